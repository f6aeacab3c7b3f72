#include "runtime/task_runtime.h"

#include <atomic>
#include <system_error>
#include <utility>

namespace pelion::runtime {

struct TaskRuntime::Task {
    runtime::StopSignal stop;
    std::atomic<bool> finished{false};
    std::mutex mutex;
    std::condition_variable ended;

    void finish() {
        {
            std::lock_guard lock(mutex);
            finished.store(true, std::memory_order_release);
        }
        ended.notify_all();
    }
};

void TaskRuntime::TaskHandle::abort() {
    task_->stop.request_stop();
}

bool TaskRuntime::TaskHandle::finished() const {
    return task_->finished.load(std::memory_order_acquire);
}

void TaskRuntime::TaskHandle::wait() const {
    std::unique_lock lock(task_->mutex);
    task_->ended.wait(lock, [&] { return task_->finished.load(std::memory_order_acquire); });
}

Result<TaskRuntime::TaskHandle> TaskRuntime::spawn(
    std::function<void(const runtime::StopSignal&)> body) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return Error("Runtime is shut down");
    reap_finished();
    auto task = std::make_shared<Task>();
    running_.reserve(running_.size() + 1);  // the push below cannot fail with a live thread
    try {
        std::thread thread([task, body = std::move(body)]() mutable {
            // What the body captured (sockets, queues) is released before the task counts as
            // finished, so a waiter may rebind its ports at once.
            std::exchange(body, nullptr)(task->stop);
            task->finish();
        });
        running_.push_back({task, std::move(thread)});
    } catch (const std::system_error& e) {
        return Error::format("Failed to start a thread: {}", e.what());
    }
    return TaskHandle(std::move(task));
}

void TaskRuntime::reap_finished() {
    std::erase_if(running_, [](Running& r) {
        if (!r.task->finished.load(std::memory_order_acquire)) return false;
        r.thread.join();
        return true;
    });
}

void TaskRuntime::shutdown() {
    std::vector<Running> running;
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        running.swap(running_);
    }
    for (auto& r : running) r.task->stop.request_stop();
    for (auto& r : running) r.thread.join();
}

}  // namespace pelion::runtime
