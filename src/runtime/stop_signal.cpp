/*
 * Implements StopSignal as an atomic flag plus an eventfd that the first stop request makes
 * readable; nothing here reads it, so it stays readable.
 */
#include "runtime/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace pelion::runtime {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without the descriptor no stop could ever be delivered; there is no sane fallback.
    if (fd_ < 0) {
        std::perror("eventfd");
        std::abort();
    }
}

StopSignal::~StopSignal() {
    ::close(fd_);
}

void StopSignal::request_stop() {
    // Only the first request writes; the flag is set before it, so a thread woken by the
    // descriptor sees stop_requested() true.
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

bool StopSignal::wait_for(std::chrono::nanoseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!stop_requested()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // The rounded-down remainder gets one extra millisecond, e.g. 2.7 ms left polls 3 ms.
        int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (r < 0 && errno != EINTR) return stop_requested();
    }
    return true;
}

}  // namespace pelion::runtime
