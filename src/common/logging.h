// Process-wide logging: one logger writing to standard error, a level per
// target (the module path of the code that logs) taken from the PELION_LOG
// environment variable, and cheap checks for disabled levels.
//
// Records logged before the logger is installed (init_pelion_logging) are
// discarded, as are records whose level the filter turns off. Every record is
// written as one line: line breaks inside a message are folded (see one_line).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pelion::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

// The environment variable holding the filter, e.g. "warn,basalt_pipeline=debug" or "off".
inline constexpr const char* kFilterVariable = "PELION_LOG";

// One logging target. Declare one per component:
//   static const pelion::log::Logger logger{"basalt_pipeline::peak_combiner"};
//
// Every logger registers its target when it is constructed, so that a filter naming a target
// no logger has can be reported.
class Logger {
  public:
    explicit Logger(std::string_view target);

    std::string_view target() const { return target_; }
    bool enabled(Level level) const;

    template <class... Args>
    void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
        if (enabled(level)) write(level, fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void error(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Error, f, std::forward<Args>(a)...);
    }
    template <class... Args>
    void warn(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Warn, f, std::forward<Args>(a)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Info, f, std::forward<Args>(a)...);
    }
    template <class... Args>
    void debug(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Debug, f, std::forward<Args>(a)...);
    }
    template <class... Args>
    void trace(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Trace, f, std::forward<Args>(a)...);
    }

    void write(Level level, std::string_view message) const;

  private:
    std::string_view target_;
    // (filter generation << 8) | max level, refreshed when the filter changes.
    mutable std::atomic<std::uint32_t> cached_{0};
};

// Installs the standard-error logger with Info as default level, overridden by
// PELION_LOG when set; each directive of PELION_LOG that filter_problems finds
// fault with is reported in one Warn line. Fails with "Logging has already been
// initialized. Call init_pelion_logging() only once." when a logger is already
// installed.
Status init_pelion_logging();

// The maximum level a filter string gives to a target: the longest
// matching `::`-path prefix wins, a bare level word applies to all targets.
// Malformed directives are skipped.
Level max_level_for(std::string_view filter_spec, std::string_view target, Level default_level);

// One message per directive of `filter_spec` that cannot do what it says: a level that is not
// one of the level words, or a target path that matches no logger of this process.
std::vector<std::string> filter_problems(std::string_view filter_spec);

// `message` as one line: line breaks at its start and end are dropped, and every line break
// inside, together with the blanks that indent the next line, becomes one blank.
std::string one_line(std::string_view message);

// Routes every record to `sink` with the given filter for the sink's lifetime;
// restores the previous state afterwards. Meant for tests of log output.
class CaptureForTesting {
  public:
    using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
    CaptureForTesting(Sink sink, std::string filter_spec = "trace");
    ~CaptureForTesting();
    CaptureForTesting(const CaptureForTesting&) = delete;
    CaptureForTesting& operator=(const CaptureForTesting&) = delete;
};

}  // namespace pelion::log
