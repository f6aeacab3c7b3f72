#include "runtime/timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace pelion::runtime {
namespace {

timespec to_timespec(std::chrono::nanoseconds ns) {
    return {static_cast<time_t>(ns.count() / 1'000'000'000),
            static_cast<long>(ns.count() % 1'000'000'000)};
}

}  // namespace

Timer::Timer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    // Out of descriptors: the wake-ups this carries cannot be done without it.
    if (fd_ < 0) {
        std::perror("timerfd_create");
        std::abort();
    }
}

Timer::~Timer() {
    ::close(fd_);
}

void Timer::set(Clock::time_point first, std::chrono::nanoseconds period) {
    // An all-zero expiry would disarm the timer: the earliest time it takes is 1 ns.
    const auto at = std::max(std::chrono::nanoseconds(1),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 first.time_since_epoch()));
    const itimerspec spec{to_timespec(period), to_timespec(at)};
    // Fails only for values out of range, which no time_point of this clock gives.
    ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Timer::arm_at(Clock::time_point at) {
    consume();
    set(at, std::chrono::nanoseconds::zero());
}

void Timer::arm_every(std::chrono::nanoseconds period) {
    consume();
    set(Clock::now() + period, period);
}

void Timer::disarm() {
    const itimerspec none{};
    ::timerfd_settime(fd_, 0, &none, nullptr);
    consume();
}

bool Timer::consume() {
    std::uint64_t expirations = 0;
    for (;;) {
        if (::read(fd_, &expirations, sizeof expirations) == sizeof expirations) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace pelion::runtime
