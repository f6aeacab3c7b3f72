/*
 * Runs many descriptor watches on one epoll instance: watch registers a descriptor under a fresh
 * id, run calls the matching handler with no lock held, and cancel or the destructor ends a watch.
 * Shared is owned by the loop and every watch, so a handle outliving the loop still works.
 * `calling` and each watch's Active, Releasing, Ended state, guarded by one mutex, keep ending and
 * calling apart.
 */
#include "runtime/readiness_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "common/logging.h"

namespace pelion::runtime {
namespace {

const log::Logger logger{"pelion_runtime::readiness_loop"};

// The event that carries this id is the stop signal.
constexpr std::uint64_t kStopId = 0;

}  // namespace

struct ReadinessLoop::Shared {
    explicit Shared(int epoll) : epoll_fd(epoll) {}
    ~Shared() { ::close(epoll_fd); }

    const int epoll_fd;
    std::mutex mutex;
    std::condition_variable call_ended;  // a handler returned or a watch ended
    std::unordered_map<std::uint64_t, std::shared_ptr<Watch>> watches;
    // Ids start above kStopId, so no watch is mistaken for the stop event and `calling` can use 0
    // for none.
    std::uint64_t next_id = kStopId + 1;
    std::uint64_t calling = 0;  // the watch whose handler runs now
};

struct ReadinessLoop::Watch {
    enum class State { Active, Releasing, Ended };

    std::shared_ptr<Shared> shared;
    std::uint64_t id = 0;
    int fd = -1;
    Handler handler;
    FailureHandler on_failure;
    State state = State::Active;

    // Takes the watch off the loop, then releases the handler outside the lock (it may own the
    // descriptor, which it closes).
    void end(std::unique_lock<std::mutex>& lock) {
        shared->watches.erase(id);
        ::epoll_ctl(shared->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        // The descriptor leaves epoll before the handler, which may own and close it, is
        // destroyed, and that destructor runs unlocked.
        Handler released = std::exchange(handler, nullptr);
        state = State::Releasing;
        lock.unlock();
        released = nullptr;
        lock.lock();
        state = State::Ended;
        shared->call_ended.notify_all();
    }
};

void ReadinessLoop::WatchHandle::cancel() const {
    Shared& shared = *watch_->shared;
    std::unique_lock lock(shared.mutex);
    if (watch_->state == Watch::State::Active) {
        // Waits out a handler call for this watch, then rechecks: the handler may have returned
        // false and ended the watch meanwhile.
        shared.call_ended.wait(lock, [&] { return shared.calling != watch_->id; });
        if (watch_->state == Watch::State::Active) watch_->end(lock);
    }
    shared.call_ended.wait(lock, [&] { return watch_->state == Watch::State::Ended; });
}

bool ReadinessLoop::WatchHandle::active() const {
    std::lock_guard lock(watch_->shared->mutex);
    return watch_->state == Watch::State::Active;
}

ReadinessLoop::ReadinessLoop(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<std::shared_ptr<ReadinessLoop>> ReadinessLoop::create() {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return Error::format("cannot create an epoll instance: {}", std::strerror(errno));
    return std::shared_ptr<ReadinessLoop>(new ReadinessLoop(std::make_shared<Shared>(epoll)));
}

ReadinessLoop::~ReadinessLoop() {
    std::unique_lock lock(shared_->mutex);
    // end erases the entry and unlocks, so each round restarts at begin; the local pointer keeps
    // the watch alive across the unlock.
    while (!shared_->watches.empty()) {
        const std::shared_ptr<Watch> watch = shared_->watches.begin()->second;
        watch->end(lock);
    }
}

Result<ReadinessLoop::WatchHandle> ReadinessLoop::watch(int fd, Handler handler,
                                                        FailureHandler on_failure) {
    auto watch = std::make_shared<Watch>();
    watch->shared = shared_;
    watch->fd = fd;
    watch->handler = std::move(handler);
    watch->on_failure = std::move(on_failure);
    std::lock_guard lock(shared_->mutex);
    watch->id = shared_->next_id++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = watch->id;
    if (::epoll_ctl(shared_->epoll_fd, EPOLL_CTL_ADD, fd, &event) < 0)
        return Error::format("cannot watch descriptor {}: {}", fd, std::strerror(errno));
    shared_->watches.emplace(watch->id, watch);
    return WatchHandle(std::move(watch));
}

void ReadinessLoop::run(const StopSignal& stop) {
    Shared& shared = *shared_;
    epoll_event stop_event{};
    stop_event.events = EPOLLIN;
    stop_event.data.u64 = kStopId;
    // The stop eventfd stays readable once raised, so epoll_wait, which waits without timeout,
    // returns after a stop.
    if (::epoll_ctl(shared.epoll_fd, EPOLL_CTL_ADD, stop.fd(), &stop_event) < 0)
        throw std::system_error(errno, std::generic_category(), "cannot watch the stop signal");
    std::array<epoll_event, 64> events;
    while (!stop.stop_requested()) {
        const int n = ::epoll_wait(shared.epoll_fd, events.data(), events.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "waiting for readable sockets");
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            // Skips the rest of the batch; the while condition then sees the stop, which is set
            // before its descriptor turns readable.
            if (id == kStopId) break;
            std::shared_ptr<Watch> watch;
            {
                std::lock_guard lock(shared.mutex);
                const auto found = shared.watches.find(id);
                if (found == shared.watches.end()) continue;  // ended since the wait returned
                watch = found->second;
                // Marks the call in progress so cancel waits for it; the handler then runs
                // unlocked and may itself add watches.
                shared.calling = id;
            }
            bool keep = false;
            std::optional<std::string> failure;
            try {
                keep = watch->handler();
            } catch (...) {
                failure = current_exception_text();
            }
            if (failure) report_failure(logger, "socket handler", *failure, watch->on_failure);
            std::unique_lock lock(shared.mutex);
            shared.calling = 0;
            // A handler that threw leaves keep false, so its watch ends; the state check skips one
            // already ended elsewhere.
            if (!keep && watch->state == Watch::State::Active) watch->end(lock);
            shared.call_ended.notify_all();
        }
    }
}

}  // namespace pelion::runtime
