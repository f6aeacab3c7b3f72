// Log lines recorded from any thread for the recorder's lifetime, for tests that check what was
// logged, at which level and under which target.
#pragma once

#include <algorithm>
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
    // The messages logged under `target`, in order.
    std::vector<std::string> messages(std::string_view target) const {
        std::vector<std::string> out;
        for (const auto& line : lines())
            if (line.target == target) out.push_back(line.message);
        return out;
    }
    bool has(const LogLine& wanted) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), wanted) != all.end();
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
