/*
 * Runs jobs on a fixed set of threads that share one Shared block: a mutex guarding the ready
 * queue, the list of unfinished jobs and the stopping flag, plus two condition variables. A
 * handle's wake moves an Idle job to Queued and appends it to the ready queue. A worker in work()
 * pops it and runs the body unlocked in state Running, then requeues it, parks it as Idle or
 * releases it, depending on the returned Turn, a wake during the turn, cancellation or shutdown.
 * Release frees the body and ends in Finished, which cancel, wait and the destructor block on
 * through turn_ended.
 */
#include "runtime/worker_pool.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "common/logging.h"

namespace pelion::runtime {
namespace {

const log::Logger logger{"pelion_runtime::worker_pool"};

}  // namespace

// Owned jointly by the pool and every Job, so a handle used after the pool is gone still finds a
// live mutex and sees stopping set.
struct WorkerPool::Shared {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable turn_ended;  // a turn ended or a job finished
    std::deque<std::shared_ptr<Job>> ready;
    // Lets the destructor reach idle jobs, which sit in no queue; finished entries are pruned only
    // in add.
    std::vector<std::shared_ptr<Job>> jobs;  // every job not yet finished, and some finished
    bool stopping = false;
};

struct WorkerPool::Job {
    // Idle goes to Queued on wake, and Queued to Running when a worker pops it. Running becomes
    // RunningWoken on a wake during the turn. After the turn the job is Queued, Idle or Releasing,
    // and Releasing always ends in Finished.
    enum class State { Idle, Queued, Running, RunningWoken, Releasing, Finished };

    std::shared_ptr<Shared> shared;
    Body body;
    FailureHandler on_failure;
    State state = State::Idle;
    // Sticky; checked when a queued job is popped and again after each turn.
    bool cancelled = false;

    bool running() const { return state == State::Running || state == State::RunningWoken; }

    // Releases the body outside the lock (what it owns may wake jobs as it goes), then marks the
    // job finished.
    void release(std::unique_lock<std::mutex>& lock) {
        Body released = std::exchange(body, nullptr);
        // While Releasing, wake falls to its default case and ignores the job, and cancel's second
        // wait keeps blocking until Finished.
        state = State::Releasing;
        lock.unlock();
        released = nullptr;
        lock.lock();
        state = State::Finished;
        shared->turn_ended.notify_all();
    }
};

void WorkerPool::JobHandle::wake() const {
    Shared& shared = *job_->shared;
    {
        std::lock_guard lock(shared.mutex);
        // Only an Idle job is pushed, so a job is in the ready queue at most once. A wake during a
        // turn is only recorded, and the worker requeues the job after the turn. Queued,
        // RunningWoken, Releasing and Finished jobs ignore the wake.
        switch (job_->state) {
            case Job::State::Idle:
                if (job_->cancelled || shared.stopping) return;
                job_->state = Job::State::Queued;
                shared.ready.push_back(job_);
                break;
            case Job::State::Running:
                job_->state = Job::State::RunningWoken;
                return;
            default:
                return;
        }
    }
    // Notified after the lock is dropped, so the woken worker does not block straight away on the
    // mutex.
    shared.work_ready.notify_one();
}

void WorkerPool::JobHandle::cancel() const {
    Shared& shared = *job_->shared;
    std::unique_lock lock(shared.mutex);
    job_->cancelled = true;
    // A worker that sees the cancel after its turn releases the job itself.
    shared.turn_ended.wait(lock, [&] { return !job_->running(); });
    // Removed from the queue under the same lock, so no worker can pop it after this.
    if (job_->state == Job::State::Queued) std::erase(shared.ready, job_);
    if (job_->state == Job::State::Idle || job_->state == Job::State::Queued)
        job_->release(lock);
    // Covers a release under way on another thread, such as a worker or the destructor.
    shared.turn_ended.wait(lock, [&] { return job_->state == Job::State::Finished; });
}

void WorkerPool::JobHandle::wait() const {
    Shared& shared = *job_->shared;
    std::unique_lock lock(shared.mutex);
    shared.turn_ended.wait(lock, [&] { return job_->state == Job::State::Finished; });
}

bool WorkerPool::JobHandle::finished() const {
    std::lock_guard lock(job_->shared->mutex);
    return job_->state == Job::State::Finished;
}

WorkerPool::WorkerPool(std::size_t workers) : shared_(std::make_shared<Shared>()) {
    // A request for 0 workers gets one.
    workers = std::max<std::size_t>(workers, 1);
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // A failed start after at least one thread keeps the pool with fewer threads; the
            // exception propagates only when even the first thread cannot start.
            if (!threads_.empty()) break;  // fewer workers still serve
            throw;
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        // Queued jobs are marked so the workers drain the queue by releasing them instead of
        // running them; work() returns only when the queue is empty.
        for (const std::shared_ptr<Job>& job : shared_->ready) job->cancelled = true;
    }
    shared_->work_ready.notify_all();
    for (std::thread& thread : threads_) thread.join();
    // What is left was idle or queued: no worker will run it again.
    std::unique_lock lock(shared_->mutex);
    shared_->ready.clear();
    // Iterates a moved-out list because release drops the lock, and an add made meanwhile changes
    // shared_->jobs.
    std::vector<std::shared_ptr<Job>> jobs = std::move(shared_->jobs);
    for (const std::shared_ptr<Job>& job : jobs) {
        if (job->state == Job::State::Finished) continue;
        job->cancelled = true;
        job->release(lock);
    }
}

WorkerPool::JobHandle WorkerPool::add(Body body, FailureHandler on_failure) {
    auto job = std::make_shared<Job>();
    job->shared = shared_;
    job->body = std::move(body);
    job->on_failure = std::move(on_failure);
    std::lock_guard lock(shared_->mutex);
    // Pruning here keeps the list bounded by the unfinished jobs plus those finished since the
    // last add.
    std::erase_if(shared_->jobs, [](const std::shared_ptr<Job>& held) {
        return held->state == Job::State::Finished;
    });
    shared_->jobs.push_back(job);
    return JobHandle(std::move(job));
}

void WorkerPool::work() {
    Shared& shared = *shared_;
    std::unique_lock lock(shared.mutex);
    for (;;) {
        shared.work_ready.wait(lock, [&] { return shared.stopping || !shared.ready.empty(); });
        // Workers keep popping while stopping until the queue is empty, so every queued job gets
        // released.
        if (shared.stopping && shared.ready.empty()) return;
        std::shared_ptr<Job> job = std::move(shared.ready.front());
        shared.ready.pop_front();
        if (job->cancelled) {
            job->release(lock);
            continue;
        }
        job->state = Job::State::Running;
        // The body runs unlocked while the job is in no queue, so no second worker can take it
        // during the turn.
        lock.unlock();
        // Stays Done when the body throws, so a failed job is released below.
        Turn turn = Turn::Done;
        std::optional<std::string> failure;
        try {
            turn = job->body();
        } catch (...) {
            failure = current_exception_text();
        }
        if (failure) report_failure(logger, "pooled job", *failure, job->on_failure);
        lock.lock();
        if (turn == Turn::Done || job->cancelled || shared.stopping) {
            job->release(lock);
            continue;
        }
        // A job woken mid-turn is requeued even when the body returned Idle, so that wake is not
        // lost.
        if (turn == Turn::More || job->state == Job::State::RunningWoken) {
            job->state = Job::State::Queued;
            shared.ready.push_back(std::move(job));
        } else {
            job->state = Job::State::Idle;
        }
        // Lets a cancel waiting for this turn to end go on.
        shared.turn_ended.notify_all();
    }
}

}  // namespace pelion::runtime
