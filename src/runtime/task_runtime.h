// The threads that carry an owner's long-lived tasks (a points client's receiver, for one). A
// task is aborted through its handle; shutting the runtime down aborts whatever still runs and
// waits for every thread, so once it returns no task touches a socket or shared state any more.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "runtime/stop_signal.h"

namespace pelion::runtime {

class TaskRuntime {
    struct Task;

  public:
    // A spawned task. Dropping the handle leaves the task running.
    class TaskHandle {
      public:
        // Asks the task to end; it sees the stop signal at once and returns promptly.
        void abort();
        // True once the body has returned and everything it captured has been released.
        bool finished() const;
        // Blocks until finished. Its thread ends right after; the runtime joins it later.
        void wait() const;

      private:
        friend class TaskRuntime;
        explicit TaskHandle(std::shared_ptr<Task> task) : task_(std::move(task)) {}
        std::shared_ptr<Task> task_;
    };

    TaskRuntime() = default;
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;
    ~TaskRuntime() { shutdown(); }

    // Runs `body` on a thread of its own until it returns; `body` must return soon after its
    // stop signal is raised. Fails after shutdown or when no thread can be started.
    Result<TaskHandle> spawn(std::function<void(const StopSignal&)> body);

    // Aborts every task and waits for their threads. Later spawns fail.
    void shutdown();

  private:
    struct Running {
        std::shared_ptr<Task> task;
        std::thread thread;
    };
    // Joins threads whose task has returned, so a long-lived runtime does not collect them.
    void reap_finished();

    std::mutex mutex_;
    std::vector<Running> running_;
    bool shut_down_ = false;
};

}  // namespace pelion::runtime
