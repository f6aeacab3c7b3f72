// Log lines recorded from any thread for the recorder's lifetime, for tests that check what was
// logged, at which level and under which target.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"

namespace pelion::testing {

struct LogLine {
    log::Level level;
    std::string target;
    std::string message;

    friend bool operator==(const LogLine&, const LogLine&) = default;
};

class LogLines {
  public:
    using Keep = std::function<bool(const LogLine&)>;

    explicit LogLines(std::string filter = "trace")
        : capture_(
              [this](log::Level level, std::string_view target, std::string_view message) {
                  std::lock_guard lock(mutex_);
                  lines_.push_back({level, std::string(target), std::string(message)});
              },
              std::move(filter)) {}

    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The messages of the lines `keep` accepts, in order.
    std::vector<std::string> messages_if(const Keep& keep) const {
        std::vector<std::string> out;
        for (const auto& line : lines())
            if (keep(line)) out.push_back(line.message);
        return out;
    }
    // The messages logged under `target`, in order.
    std::vector<std::string> messages(std::string_view target) const {
        return messages_if([&](const LogLine& line) { return line.target == target; });
    }
    // The messages logged at exactly `level`, in order.
    std::vector<std::string> messages(log::Level level) const {
        return messages_if([&](const LogLine& line) { return line.level == level; });
    }
    // The messages logged at `level` or more severe, in order.
    std::vector<std::string> messages_at_least(log::Level level) const {
        return messages_if([&](const LogLine& line) { return line.level <= level; });
    }
    std::size_t count_if(const Keep& keep) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), keep));
    }
    // How often `message` was logged, at any level and under any target.
    std::size_t count(std::string_view message) const {
        return count_if([&](const LogLine& line) { return line.message == message; });
    }
    bool has(std::string_view message) const { return count(message) > 0; }
    bool has(log::Level level, std::string_view message) const {
        return count_if([&](const LogLine& line) {
                   return line.level == level && line.message == message;
               }) > 0;
    }
    bool has(const LogLine& wanted) const {
        return count_if([&](const LogLine& line) { return line == wanted; }) > 0;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    log::CaptureForTesting capture_;
};

}  // namespace pelion::testing
