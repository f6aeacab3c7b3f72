// A fixed set of threads that runs many short-turned jobs: each job is a body that does what is
// at hand and returns, and is run again when something wakes it. However many jobs there are, the
// threads stay as many as the pool was made with, and a job never runs on two threads at once, so
// its body needs no locking of its own.
//
// Fairness: a body should bound the work of one turn and say `More` when work is left; the job
// then goes to the back of the queue, behind every job woken meanwhile, so that one flooded job
// does not starve the others.
//
// No exception leaves a body: one that escapes is caught on the worker, logged at Error level and
// handed to the job's failure handler, and the job ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "runtime/failure_report.h"

namespace pelion::runtime {

class WorkerPool {
    struct Job;

  public:
    // What a turn leaves behind.
    enum class Turn {
        Idle,  // nothing more at hand: run again when woken
        More,  // work is left: run again after the jobs waiting now
        Done,  // finished for good: the body is released
    };
    using Body = std::function<Turn()>;

    // A job on the pool. Dropping the handle leaves the job on the pool; the pool's end or
    // cancel ends it.
    class JobHandle {
      public:
        // Runs the body soon: at once when a worker is free, after its current turn when it is
        // running. Cheap when the job is already due. Safe from any thread, also after the end.
        void wake() const;
        // Ends the job: a turn under way is finished first, no turn starts after, and the body
        // is released before this returns. Must not be called from the job's own body.
        void cancel() const;
        // Blocks until the body has returned Done, failed, or was cancelled, and is released.
        void wait() const;
        bool finished() const;

      private:
        friend class WorkerPool;
        explicit JobHandle(std::shared_ptr<Job> job) : job_(std::move(job)) {}
        std::shared_ptr<Job> job_;
    };

    // Starts `workers` threads (at least one). Throws std::system_error when none can be started.
    explicit WorkerPool(std::size_t workers);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Ends every job still on the pool (as cancel) and joins the threads.
    ~WorkerPool();

    // Adds a job; it first runs when woken.
    JobHandle add(Body body, FailureHandler on_failure = {});

    std::size_t workers() const { return threads_.size(); }

  private:
    struct Shared;
    void work();

    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};

}  // namespace pelion::runtime
