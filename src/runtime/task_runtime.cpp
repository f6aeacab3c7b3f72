#include "runtime/task_runtime.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <utility>

#include "common/logging.h"
#include "runtime/failure_report.h"

namespace pelion::runtime {
namespace {

const log::Logger logger{"pelion_runtime::task_runtime"};

}  // namespace

struct TaskRuntime::Task {
    runtime::StopSignal stop;
    std::atomic<bool> finished{false};
    std::optional<std::string> failure;  // written before `finished`, read after it
    std::mutex mutex;
    std::condition_variable ended;
    // Joined by whoever comes first: a waiter, the reaper or the shutdown.
    std::mutex join_mutex;
    std::thread thread;

    void finish() {
        {
            std::lock_guard lock(mutex);
            finished.store(true, std::memory_order_release);
        }
        ended.notify_all();
    }

    void join() {
        std::lock_guard lock(join_mutex);
        // A task never waits for itself; its own thread cannot be joined from inside.
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
};

void TaskRuntime::TaskHandle::abort() {
    task_->stop.request_stop();
}

bool TaskRuntime::TaskHandle::finished() const {
    return task_->finished.load(std::memory_order_acquire);
}

void TaskRuntime::TaskHandle::wait() const {
    {
        std::unique_lock lock(task_->mutex);
        task_->ended.wait(lock, [&] { return task_->finished.load(std::memory_order_acquire); });
    }
    task_->join();
}

std::optional<std::string> TaskRuntime::TaskHandle::failure() const {
    if (!finished()) return std::nullopt;
    return task_->failure;
}

Result<TaskRuntime::TaskHandle> TaskRuntime::spawn(
    std::function<void(const runtime::StopSignal&)> body) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return Error("Runtime is shut down");
    reap_finished();
    auto task = std::make_shared<Task>();
    running_.reserve(running_.size() + 1);  // the push below cannot fail with a live thread
    try {
        task->thread = std::thread([task, body = std::move(body),
                                    on_failure = &on_failure_]() mutable {
            // What the body captured (sockets, queues) is released before the task counts as
            // finished, so a waiter may rebind its ports at once.
            try {
                std::exchange(body, nullptr)(task->stop);
            } catch (...) {
                task->failure = current_exception_text();
                report_failure(logger, "background task", *task->failure, *on_failure);
            }
            task->finish();
        });
    } catch (const std::system_error& e) {
        return Error::format("Failed to start a thread: {}", e.what());
    }
    running_.push_back(task);
    return TaskHandle(std::move(task));
}

void TaskRuntime::reap_finished() {
    std::erase_if(running_, [](const std::shared_ptr<Task>& task) {
        if (!task->finished.load(std::memory_order_acquire)) return false;
        task->join();
        return true;
    });
}

void TaskRuntime::shutdown() {
    std::vector<std::shared_ptr<Task>> running;
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        running.swap(running_);
    }
    for (auto& task : running) task->stop.request_stop();
    for (auto& task : running) task->join();
}

}  // namespace pelion::runtime
