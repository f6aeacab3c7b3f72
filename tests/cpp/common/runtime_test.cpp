#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"

#include "runtime/bounded_queue.h"
#include "runtime/notify.h"
#include "runtime/stop_signal.h"
#include "runtime/task_runtime.h"

namespace pelion::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, FullQueueRefusesWithoutWaiting) {
    BoundedQueue<int> queue(2);
    EXPECT_TRUE(queue.try_push(1));
    EXPECT_TRUE(queue.try_push(2));
    int third = 3;
    EXPECT_FALSE(queue.try_push(third));
    EXPECT_EQ(third, 3);  // a refused item stays with the caller
    EXPECT_EQ(queue.pop(), 1);
    EXPECT_EQ(queue.pop_for(1ms), 2);
    EXPECT_EQ(queue.pop_for(1ms), std::nullopt);
}

TEST(BoundedQueue, CloseWakesWaitingConsumer) {
    BoundedQueue<int> queue(1);
    std::thread consumer([&] { EXPECT_EQ(queue.pop(), std::nullopt); });
    std::this_thread::sleep_for(10ms);
    queue.close();
    consumer.join();
    EXPECT_FALSE(queue.try_push(1));
}

TEST(BoundedQueue, KeepsNoMoreSparesThanCanBeInUse) {
    BoundedQueue<int> queue(2);
    EXPECT_EQ(queue.take_spare(), std::nullopt);
    for (int i = 0; i < 10; ++i) queue.recycle(int{i});
    // A full queue, the item being filled and the one being consumed.
    EXPECT_EQ(queue.spares(), 4u);
    EXPECT_EQ(queue.take_spare(), 3);
    EXPECT_EQ(queue.spares(), 3u);
}

TEST(StopSignal, WakesSleeperPromptly) {
    StopSignal stop;
    EXPECT_FALSE(stop.wait_for(1ms));
    auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    EXPECT_TRUE(stop.wait_for(10s));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(stop.stop_requested());
}

TEST(TaskRuntime, AbortEndsATaskAndShutdownWaitsForTheRest) {
    TaskRuntime runtime;
    std::atomic<int> ended{0};
    auto body = [&](const StopSignal& stop) {
        while (!stop.wait_for(1s)) {
        }
        ended.fetch_add(1);
    };
    auto first = runtime.spawn(body);
    auto second = runtime.spawn(body);
    ASSERT_TRUE(first.ok() && second.ok());
    first->abort();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!first->finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(first->finished());
    EXPECT_FALSE(second->finished());
    runtime.shutdown();
    EXPECT_TRUE(second->finished());
    EXPECT_EQ(ended.load(), 2);
    EXPECT_FALSE(runtime.spawn(body).ok());
}

TEST(TaskRuntime, WaitReturnsOnceTheBodyAndItsCapturesAreGone) {
    TaskRuntime runtime;
    auto resource = std::make_shared<int>(1);
    std::weak_ptr<int> watch = resource;
    auto task = runtime.spawn([resource = std::move(resource)](const StopSignal& stop) {
        while (!stop.wait_for(1s)) {
        }
    });
    ASSERT_TRUE(task.ok());
    EXPECT_FALSE(task->finished());
    task->abort();
    task->wait();
    EXPECT_TRUE(task->finished());
    EXPECT_TRUE(watch.expired());  // a socket it held would be closed by now
    task->wait();                  // a finished task does not block
}

// The thread a task ran on has ended when wait returns: what the thread does after the body (here
// a thread-local object's destructor, slow on purpose) is over too.
TEST(TaskRuntime, WaitReturnsOnceTheTasksThreadHasEnded) {
    static std::atomic<bool> thread_ended{false};
    struct AtThreadExit {
        ~AtThreadExit() {
            std::this_thread::sleep_for(50ms);
            thread_ended = true;
        }
    };
    TaskRuntime runtime;
    for (int i = 0; i < 3; ++i) {
        thread_ended = false;
        auto task = runtime.spawn([](const StopSignal&) {
            thread_local AtThreadExit at_exit;
            (void)at_exit;
        });
        ASSERT_TRUE(task.ok());
        task->wait();
        EXPECT_TRUE(thread_ended);
    }
}

// An exception that escapes a task ends that task only: it is logged, kept as the task's failure
// and handed to the runtime's failure handler; the process and the other tasks go on.
TEST(TaskRuntime, AnExceptionEndsItsTaskOnlyAndIsReported) {
    std::vector<std::string> errors;
    std::mutex mutex;
    log::CaptureForTesting capture([&](log::Level level, std::string_view, std::string_view m) {
        std::lock_guard lock(mutex);
        if (level == log::Level::Error) errors.emplace_back(m);
    });
    std::vector<std::string> handled;
    TaskRuntime runtime([&](const std::string& failure) {
        std::lock_guard lock(mutex);
        handled.push_back(failure);
    });
    auto steady = runtime.spawn([](const StopSignal& stop) {
        while (!stop.wait_for(1s)) {
        }
    });
    auto failing = runtime.spawn(
        [](const StopSignal&) { throw std::length_error("the batch cannot grow"); });
    auto odd = runtime.spawn([](const StopSignal&) { throw 42; });
    ASSERT_TRUE(steady.ok() && failing.ok() && odd.ok());
    failing->wait();
    odd->wait();
    EXPECT_EQ(failing->failure(), "the batch cannot grow");
    EXPECT_EQ(odd->failure(), "unknown exception");
    EXPECT_FALSE(steady->finished());
    EXPECT_EQ(steady->failure(), std::nullopt);
    {
        std::lock_guard lock(mutex);
        std::sort(handled.begin(), handled.end());
        EXPECT_EQ(handled, (std::vector<std::string>{"the batch cannot grow", "unknown exception"}));
        EXPECT_EQ(errors.size(), 2u);
        EXPECT_TRUE(std::find(errors.begin(), errors.end(),
                              "A background task failed: the batch cannot grow") != errors.end());
    }
    // The runtime still takes new tasks and ends the rest as usual.
    auto later = runtime.spawn([](const StopSignal&) {});
    ASSERT_TRUE(later.ok());
    later->wait();
    EXPECT_EQ(later->failure(), std::nullopt);
    runtime.shutdown();
    EXPECT_TRUE(steady->finished());
}

TEST(Notify, SignalsMergeIntoOnePendingWakeUp) {
    Notify notify;
    EXPECT_FALSE(notify.wait_for(1ms));
    notify.notify();
    notify.notify();
    EXPECT_TRUE(notify.wait_for(0ms));   // consumed at once
    EXPECT_FALSE(notify.wait_for(1ms));  // the second signal merged into the first
    std::thread raiser([&] {
        std::this_thread::sleep_for(5ms);
        notify.notify();
    });
    EXPECT_TRUE(notify.wait_for(5s));  // wakes a waiter that is already waiting
    raiser.join();
}

TEST(Notify, StopEndsTheWaitAndLeavesThePendingSignal) {
    Notify notify;
    StopSignal stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(notify.wait_for(10s, stop));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    stopper.join();
    notify.notify();
    EXPECT_FALSE(notify.wait_for(1s, stop));  // a raised stop wins over a pending signal
    EXPECT_TRUE(notify.wait_for(0ms));        // which is still there for the next wait
}

}  // namespace
}  // namespace pelion::runtime
