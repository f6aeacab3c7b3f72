// The machinery clients share: a worker pool whose jobs run in turns, never two turns of one job
// at once and never one job starving another; and a readiness loop that serves many descriptors
// from one thread, a flooded one included.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/readiness_loop.h"
#include "runtime/task_runtime.h"
#include "runtime/worker_pool.h"
#include "support/eventually.h"

namespace pelion::runtime {
namespace {

using namespace std::chrono_literals;
using pelion::testing::eventually;
using Turn = WorkerPool::Turn;

// Counts itself in `alive` while it exists: shows when a body (and what it owns) is released.
struct Owned {
    explicit Owned(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
    ~Owned() { --alive_; }
    std::atomic<int>& alive_;
};

// Each test declares its pool after what the jobs touch, so that the pool ends first.
TEST(WorkerPool, AJobNeverRunsTwiceAtOnceAndEveryWakeIsServed) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> pending{0};  // wakes not yet served
    WorkerPool pool(2);
    WorkerPool::JobHandle job = pool.add([&] {
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(50us);
        pending.store(0);
        inside.fetch_sub(1);
        return Turn::Idle;
    });
    std::vector<std::thread> wakers;
    for (int t = 0; t < 3; ++t)
        wakers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                pending.store(1);
                job.wake();
            }
        });
    for (std::thread& waker : wakers) waker.join();
    // A wake during a turn runs the job again after it: the last wake is never lost.
    EXPECT_TRUE(eventually([&] { return pending.load() == 0; }));
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(WorkerPool, AJobWithWorkLeftGoesBehindTheOthers) {
    std::atomic<bool> flood_on{true};
    std::atomic<int> flood_turns{0};
    std::atomic<int> quiet_turns{0};
    WorkerPool pool(1);
    WorkerPool::JobHandle flood = pool.add([&] {
        ++flood_turns;
        return flood_on.load() ? Turn::More : Turn::Idle;
    });
    WorkerPool::JobHandle quiet = pool.add([&] {
        ++quiet_turns;
        return Turn::Idle;
    });
    flood.wake();
    ASSERT_TRUE(eventually([&] { return flood_turns.load() > 10; }));
    for (int i = 1; i <= 100; ++i) {
        quiet.wake();
        ASSERT_TRUE(eventually([&] { return quiet_turns.load() == i; })) << i;
    }
    flood_on.store(false);
}

TEST(WorkerPool, EndsReleaseTheBody) {
    std::atomic<int> alive{0};
    std::string failure;
    {
        std::atomic<bool> in_turn{false};
        std::atomic<bool> release_turn{false};
        WorkerPool pool(1);
        // Cancelled while a turn runs: cancel returns after the turn, with the body released.
        WorkerPool::JobHandle busy = pool.add([owned = std::make_shared<Owned>(alive), &in_turn,
                                               &release_turn] {
            in_turn.store(true);
            while (!release_turn.load()) std::this_thread::sleep_for(1ms);
            return Turn::More;
        });
        busy.wake();
        ASSERT_TRUE(eventually([&] { return in_turn.load(); }));
        std::thread releaser([&] {
            std::this_thread::sleep_for(20ms);
            release_turn.store(true);
        });
        busy.cancel();
        EXPECT_TRUE(release_turn.load());
        EXPECT_TRUE(busy.finished());
        releaser.join();
        EXPECT_EQ(alive.load(), 0);

        // Done and a failure end the job on the worker; the failure goes to its handler.
        WorkerPool::JobHandle done =
            pool.add([owned = std::make_shared<Owned>(alive)] { return Turn::Done; });
        WorkerPool::JobHandle failing = pool.add(
            [owned = std::make_shared<Owned>(alive)]() -> Turn {
                throw std::runtime_error("out of luck");
            },
            [&](const std::string& reason) { failure = reason; });
        done.wake();
        failing.wake();
        done.wait();
        failing.wait();
        EXPECT_EQ(failure, "out of luck");
        failing.wake();  // harmless after the end

        // An idle job is released with the pool.
        pool.add([owned = std::make_shared<Owned>(alive)] { return Turn::Idle; });
        EXPECT_EQ(alive.load(), 1);
    }
    EXPECT_EQ(alive.load(), 0);
}

// An eventfd that stays readable until drained: a flood that never ends unless taken.
struct Readable {
    Readable() : fd(::eventfd(0, EFD_NONBLOCK)) {}
    ~Readable() { ::close(fd); }
    void signal() const {
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    void drain() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
    }
    int fd;
};

// A loop running on `runtime`'s task; declared after what the handlers touch, the runtime ends
// the loop first.
std::shared_ptr<ReadinessLoop> running_loop(TaskRuntime& runtime) {
    auto created = ReadinessLoop::create();
    EXPECT_TRUE(created.ok());
    std::shared_ptr<ReadinessLoop> loop = *created;
    EXPECT_TRUE(runtime.spawn([loop](const StopSignal& stop) { loop->run(stop); }).ok());
    return loop;
}

TEST(ReadinessLoop, AFloodedDescriptorDoesNotStarveTheOthers) {
    Readable flooded;
    Readable quiet;
    std::atomic<int> flood_calls{0};
    std::atomic<int> quiet_calls{0};
    TaskRuntime runtime;
    std::shared_ptr<ReadinessLoop> loop = running_loop(runtime);
    flooded.signal();  // never drained: readable at every wait
    auto flood_watch = loop->watch(flooded.fd, [&] {
        ++flood_calls;
        return true;
    });
    auto quiet_watch = loop->watch(quiet.fd, [&] {
        quiet.drain();
        ++quiet_calls;
        return true;
    });
    ASSERT_TRUE(flood_watch.ok() && quiet_watch.ok());
    ASSERT_TRUE(eventually([&] { return flood_calls.load() > 10; }));
    for (int i = 1; i <= 50; ++i) {
        quiet.signal();
        ASSERT_TRUE(eventually([&] { return quiet_calls.load() == i; })) << i;
    }
    flood_watch->cancel();
    EXPECT_FALSE(flood_watch->active());
    const int calls = flood_calls.load();
    quiet.signal();
    ASSERT_TRUE(eventually([&] { return quiet_calls.load() == 51; }));
    EXPECT_EQ(flood_calls.load(), calls);  // none after cancel returned
}

TEST(ReadinessLoop, AWatchEndsByItsHandlerByAFailureOrByCancel) {
    std::atomic<int> alive{0};
    Readable ending;
    Readable failing;
    Readable cancelled;
    std::string failure;
    TaskRuntime runtime;
    std::shared_ptr<ReadinessLoop> loop = running_loop(runtime);
    auto ends = loop->watch(ending.fd, [owned = std::make_shared<Owned>(alive)] { return false; });
    auto fails = loop->watch(
        failing.fd,
        [owned = std::make_shared<Owned>(alive)]() -> bool { throw std::runtime_error("broken"); },
        [&](const std::string& reason) { failure = reason; });
    auto stays = loop->watch(cancelled.fd, [owned = std::make_shared<Owned>(alive)] {
        return true;
    });
    ASSERT_TRUE(ends.ok() && fails.ok() && stays.ok());
    ending.signal();
    failing.signal();
    EXPECT_TRUE(eventually([&] { return !ends->active() && !fails->active(); }));
    EXPECT_TRUE(eventually([&] { return alive.load() == 1; }));
    EXPECT_EQ(failure, "broken");
    EXPECT_TRUE(stays->active());
    stays->cancel();
    EXPECT_EQ(alive.load(), 0);
}

}  // namespace
}  // namespace pelion::runtime
