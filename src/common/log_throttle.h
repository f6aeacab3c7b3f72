// Keeps a warning that can come with every datagram (a lost ramp under sustained loss) from
// flooding a log that runs for weeks: the first few in each interval go out at their own level,
// the rest at Debug, and the next one let through first says how many were held back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/logging.h"

namespace pelion::log {

class LogThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(std::size_t burst = 5,
                         Clock::duration interval = std::chrono::seconds(10))
        : burst_(burst), interval_(interval) {}

    // True when this occurrence goes out at its own level; `held` then says how many were held
    // back since the last one that did.
    bool admit(std::uint64_t& held, Clock::time_point now = Clock::now()) {
        if (!started_ || now - window_start_ >= interval_) {
            started_ = true;
            window_start_ = now;
            admitted_ = 0;
        }
        if (admitted_ == burst_) {
            ++held_;
            return false;
        }
        ++admitted_;
        held = std::exchange(held_, 0);
        return true;
    }

  private:
    std::size_t burst_;
    Clock::duration interval_;
    bool started_ = false;
    Clock::time_point window_start_;
    std::size_t admitted_ = 0;
    std::uint64_t held_ = 0;
};

// Logs a warning through `throttle`: at Warn while it lets them through, else at Debug.
template <class... Args>
void warn_throttled(const Logger& logger, LogThrottle& throttle,
                    fmt::format_string<Args...> format, Args&&... args) {
    std::uint64_t held = 0;
    if (!throttle.admit(held)) return logger.debug(format, std::forward<Args>(args)...);
    if (held > 0) logger.warn("{} more warnings like the next were logged at debug level", held);
    logger.warn(format, std::forward<Args>(args)...);
}

}  // namespace pelion::log
