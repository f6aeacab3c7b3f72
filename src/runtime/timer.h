// A timer a readiness loop can wait on with sockets: a timerfd on the monotonic clock, which is
// the clock std::chrono::steady_clock reads on Linux. Readable once it has expired, until
// `consume` is called.
#pragma once

#include <chrono>

namespace pelion::runtime {

class Timer {
  public:
    using Clock = std::chrono::steady_clock;

    Timer();
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Expires once at `at` (at once when that has passed), replacing what was set before.
    void arm_at(Clock::time_point at);
    // Expires every `period` from now on.
    void arm_every(std::chrono::nanoseconds period);
    void disarm();
    // Takes the expirations so far; true when there were any.
    bool consume();
    int fd() const { return fd_; }

  private:
    void set(Clock::time_point first, std::chrono::nanoseconds period);

    int fd_;
};

}  // namespace pelion::runtime
