/*
 * Waits on the eventfd: take without waiting, then, while empty, ppoll on it and an optional stop
 * descriptor until the deadline.
 */
#include "runtime/notify.h"

#include <poll.h>

#include <cerrno>

namespace pelion::runtime {

bool Notify::wait(std::chrono::nanoseconds timeout, const StopSignal* stop) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Stop is checked first, so a raised stop returns false and leaves a pending signal
        // pending.
        if (stop != nullptr && stop->stop_requested()) return false;
        if (signal_.take()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                            static_cast<long>(left.count() % 1'000'000'000)};
        // A negative descriptor is skipped by ppoll.
        pollfd fds[2] = {{signal_.fd(), POLLIN, 0}, {stop != nullptr ? stop->fd() : -1, POLLIN, 0}};
        // A ppoll error other than EINTR ends the wait after one last take.
        if (::ppoll(fds, 2, &wait, nullptr) < 0 && errno != EINTR) return signal_.take();
    }
}

}  // namespace pelion::runtime
