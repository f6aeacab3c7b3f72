// The threads that carry an owner's long-lived tasks (a points client's receiver, for one). A
// task is aborted through its handle; shutting the runtime down aborts whatever still runs and
// waits for every thread, so once it returns no task touches a socket or shared state any more.
//
// No exception leaves a task: one that escapes a body is caught on the task's thread, logged at
// Error level, kept as the task's failure and handed to the runtime's failure handler, so that
// the owner can end what depends on the task instead of the whole process ending.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "runtime/stop_signal.h"

namespace pelion::runtime {

class TaskRuntime {
    struct Task;

  public:
    // Called on the failing task's thread with the failure's text; must not wait for tasks.
    using FailureHandler = std::function<void(const std::string& failure)>;

    // A spawned task. Dropping the handle leaves the task running.
    class TaskHandle {
      public:
        // Asks the task to end; it sees the stop signal at once and returns promptly.
        void abort();
        // True once the body has returned (or thrown) and everything it captured has been
        // released.
        bool finished() const;
        // Blocks until finished and the task's thread has ended.
        void wait() const;
        // The text of the exception that ended the body, once finished; nothing otherwise.
        std::optional<std::string> failure() const;

      private:
        friend class TaskRuntime;
        explicit TaskHandle(std::shared_ptr<Task> task) : task_(std::move(task)) {}
        std::shared_ptr<Task> task_;
    };

    explicit TaskRuntime(FailureHandler on_failure = {}) : on_failure_(std::move(on_failure)) {}
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;
    ~TaskRuntime() { shutdown(); }

    // Runs `body` on a thread of its own until it returns; `body` must return soon after its
    // stop signal is raised. Fails after shutdown or when no thread can be started.
    Result<TaskHandle> spawn(std::function<void(const StopSignal&)> body);

    // Aborts every task and waits for their threads. Later spawns fail.
    void shutdown();

  private:
    // Joins threads whose task has returned, so a long-lived runtime does not collect them.
    void reap_finished();

    const FailureHandler on_failure_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Task>> running_;
    bool shut_down_ = false;
};

}  // namespace pelion::runtime
