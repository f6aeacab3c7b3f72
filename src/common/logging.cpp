/*
 * Writes log records to standard error and decides, per logger, which levels pass. A filter string
 * is read once at init from an environment variable and holds comma-separated directives. Each
 * Logger registers its target when it is constructed and caches its resolved maximum level
 * together with a global generation counter. It recomputes that level only after init or a test
 * capture bumps the counter. Until init or a capture, a global flag disables every level without
 * taking a lock.
 */
#include "common/logging.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

namespace pelion::log {
namespace {

// Shared by init, writing and capture; every field is read and written under the mutex.
struct LoggerState {
    std::mutex mutex;
    bool installed = false;
    std::string filter_spec;
    Level default_level = Level::Info;
    CaptureForTesting::Sink capture;  // set only while a test captures
};

LoggerState& state() {
    static LoggerState s;
    return s;
}

// Bumped whenever the filter changes so that loggers refresh their cached level.
std::atomic<std::uint32_t> g_generation{1};
// False while no logger is installed: every level is then disabled without a lock.
std::atomic<bool> g_active{false};

// Matches case-insensitively and only whole words: "WARN" and "Warn" both give Warn, "warning"
// gives nothing.
std::optional<Level> parse_level(std::string_view word) {
    auto lower = [](std::string_view w, std::string_view lit) {
        if (w.size() != lit.size()) return false;
        for (size_t i = 0; i < w.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(w[i])) != lit[i]) return false;
        return true;
    };
    if (lower(word, "off")) return Level::Off;
    if (lower(word, "error")) return Level::Error;
    if (lower(word, "warn")) return Level::Warn;
    if (lower(word, "info")) return Level::Info;
    if (lower(word, "debug")) return Level::Debug;
    if (lower(word, "trace")) return Level::Trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// `prefix` matches `target` when equal or when target continues with "::".
bool path_prefix_matches(std::string_view prefix, std::string_view target) {
    // "pelion" matches "pelion" and "pelion::client", but not "pelionx", because the next two
    // characters must be "::".
    if (target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

void write_line(std::string_view line) {
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        // A failed or zero-byte write drops the rest of the line instead of retrying.
        if (n <= 0) return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

constexpr std::string_view kLevelWords = "trace, debug, info, warn, error, off";

// One comma-separated directive of a filter: a bare level word (the default for every target),
// a bare target path (everything for that target), or "path=level".
struct Directive {
    std::string_view text;       // as written, trimmed
    std::string_view path;       // empty for a bare level word
    std::optional<Level> level;  // empty when the level word is no level
    bool assigned = false;       // written as "path=level"
};

// Calls `visit` with each non-empty directive of `spec`, in order.
template <class Visit>
void for_each_directive(std::string_view spec, Visit&& visit) {
    while (!spec.empty()) {
        const size_t comma = spec.find(',');
        // Without a comma, substr(0, npos) takes the rest of spec, and spec becomes empty so the
        // loop ends after this directive.
        const std::string_view text = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (text.empty()) continue;
        const size_t eq = text.find('=');
        if (eq != std::string_view::npos) {
            visit(Directive{text, trim(text.substr(0, eq)), parse_level(trim(text.substr(eq + 1))),
                            true});
        } else if (auto level = parse_level(text)) {
            visit(Directive{text, {}, level});
        } else {
            // A word that is not a level is read as a target path at Trace, which lets everything
            // for that target through.
            visit(Directive{text, text, Level::Trace});
        }
    }
}

// The targets of every logger constructed in this process so far.
struct TargetRegistry {
    std::mutex mutex;
    std::vector<std::string> targets;
};

TargetRegistry& registry() {
    static TargetRegistry r;
    return r;
}

// Depends on which loggers have been constructed so far; a target whose logger is built later is
// not known yet.
bool names_a_target(std::string_view path) {
    TargetRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    return std::any_of(r.targets.begin(), r.targets.end(), [&](const std::string& target) {
        return path_prefix_matches(path, target);
    });
}

std::string timestamp_now() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    // The fraction is taken from the time before it is truncated to seconds, so the printed
    // microseconds lie between 0 and 999999.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    // gmtime_r gives UTC, which matches the trailing "Z".
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string format_record(Level level, std::string_view target, std::string_view message) {
    return fmt::format("{} {:<5} {}: {}\n", timestamp_now(), level_name(level), target, message);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Off:
            return "OFF";
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "?";
}

// A later bare level word overrides an earlier one. Among the paths that match, the longest wins,
// and a later directive wins a tie because of >=. For example,
// "info,pelion=warn,pelion::client=debug" gives Debug for "pelion::client::rx", Warn for
// "pelion::dds" and Info for "other".
Level max_level_for(std::string_view filter_spec, std::string_view target, Level default_level) {
    Level result = default_level;
    size_t best_prefix = 0;
    bool have_target_match = false;
    for_each_directive(filter_spec, [&](const Directive& d) {
        if (!d.level || (d.assigned && d.path.empty())) return;  // malformed: skipped
        if (d.path.empty()) {
            default_level = *d.level;
        } else if (path_prefix_matches(d.path, target) && d.path.size() >= best_prefix) {
            best_prefix = d.path.size();
            have_target_match = true;
            result = *d.level;
        }
    });
    // The default applies only when no path directive matched, even if the default was written
    // after that directive.
    return have_target_match ? result : default_level;
}

std::vector<std::string> filter_problems(std::string_view filter_spec) {
    std::vector<std::string> problems;
    for_each_directive(filter_spec, [&](const Directive& d) {
        if (d.assigned && d.path.empty())
            problems.push_back(fmt::format("'{}' names no target", d.text));
        else if (!d.level)
            problems.push_back(
                fmt::format("'{}' has no level word ({}) after '='", d.text, kLevelWords));
        else if (d.path.empty() || names_a_target(d.path))
            return;
        else if (d.assigned)
            problems.push_back(fmt::format("'{}': no logger has the target '{}' or one below it",
                                           d.text, d.path));
        else
            problems.push_back(fmt::format("'{}' is neither a level ({}) nor a logging target",
                                           d.text, kLevelWords));
    });
    return problems;
}

std::string one_line(std::string_view message) {
    constexpr std::string_view kBreaks = "\r\n";
    const size_t first = message.find_first_not_of(kBreaks);
    if (first == std::string_view::npos) return {};
    // Trims only CR and LF at the ends; spaces and tabs at the ends are kept.
    message = message.substr(first, message.find_last_not_of(kBreaks) - first + 1);
    std::string line;
    line.reserve(message.size());
    for (size_t i = 0; i < message.size();) {
        if (kBreaks.find(message[i]) == std::string_view::npos) {
            line += message[i++];
            continue;
        }
        i = message.find_first_not_of("\r\n \t", i);  // never npos: the message ends in text
        // Each run of line breaks, together with the spaces and tabs that follow it, becomes one
        // space; a space already written is not doubled. For example, "a\n  b" gives "a b".
        if (line.back() != ' ') line += ' ';
    }
    return line;
}

Logger::Logger(std::string_view target) : target_(target) {
    TargetRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.targets.emplace_back(target);
}

bool Logger::enabled(Level level) const {
    if (!g_active.load(std::memory_order_acquire)) return false;
    std::uint32_t generation = g_generation.load(std::memory_order_acquire);
    std::uint32_t cached = cached_.load(std::memory_order_relaxed);
    // The upper 24 bits of cached_ hold the generation it was computed at, and the low 8 bits hold
    // the level. The level is recomputed under the mutex only when the generation has moved.
    if ((cached >> 8) != (generation & 0xFFFFFF)) {
        LoggerState& s = state();
        std::lock_guard lock(s.mutex);
        generation = g_generation.load(std::memory_order_acquire);
        Level max = max_level_for(s.filter_spec, target_, s.default_level);
        cached = ((generation & 0xFFFFFF) << 8) | static_cast<std::uint32_t>(max);
        cached_.store(cached, std::memory_order_relaxed);
    }
    // Off never passes; any other level passes when its numeric value is at most the cached
    // maximum.
    return level != Level::Off && static_cast<std::uint32_t>(level) <= (cached & 0xff);
}

void Logger::write(Level level, std::string_view message) const {
    LoggerState& s = state();
    std::unique_lock lock(s.mutex);
    if (s.capture) {
        // The sink is copied and called after the lock is released, so a sink that logs does not
        // wait on this mutex.
        auto sink = s.capture;
        lock.unlock();
        sink(level, target_, message);
        return;
    }
    lock.unlock();
    // Line breaks are collapsed so that each record occupies one line of stderr.
    write_line(format_record(level, target_, one_line(message)));
}

Status init_pelion_logging() {
    LoggerState& s = state();
    std::lock_guard lock(s.mutex);
    // Fails on a second call, which leaves the filter already in force untouched.
    if (s.installed)
        return Error(
            "Logging has already been initialized. Call init_pelion_logging() only once.");
    s.installed = true;
    const char* spec = std::getenv(kFilterVariable);
    s.filter_spec = spec ? spec : "";
    // Written whatever the filter says: it is the filter that is in question.
    for (const std::string& problem : filter_problems(s.filter_spec))
        write_line(format_record(Level::Warn, "logging_utils",
                                 fmt::format("{}: {}; ignored", kFilterVariable, problem)));
    s.default_level = Level::Info;
    // The generation is bumped before activation, so every logger's cached level is recomputed
    // against the new filter.
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    g_active.store(true, std::memory_order_release);
    return {};
}

namespace {
struct SavedState {
    bool installed;
    std::string filter_spec;
    Level default_level;
};
std::optional<SavedState> g_saved;
}  // namespace

// Activates logging even when init was never called, and bumps the generation so loggers re-read
// the capture's filter. The state before it is kept in a single saved slot.
CaptureForTesting::CaptureForTesting(Sink sink, std::string filter_spec) {
    LoggerState& s = state();
    std::lock_guard lock(s.mutex);
    g_saved = SavedState{s.installed, s.filter_spec, s.default_level};
    s.capture = std::move(sink);
    s.filter_spec = std::move(filter_spec);
    s.default_level = Level::Info;
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    g_active.store(true, std::memory_order_release);
}

CaptureForTesting::~CaptureForTesting() {
    LoggerState& s = state();
    std::lock_guard lock(s.mutex);
    s.capture = nullptr;
    s.filter_spec = g_saved->filter_spec;
    s.default_level = g_saved->default_level;
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    // Logging stays active afterwards only if it had been installed before the capture.
    g_active.store(g_saved->installed, std::memory_order_release);
    g_saved.reset();
}

}  // namespace pelion::log
