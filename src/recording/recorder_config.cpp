/*
 * Validates and describes recording settings. problems checks each field in turn and collects
 * every message instead of stopping at the first. validate logs that list and turns it into one
 * error. to_string renders the limits in human units through the two formatters, and
 * to_string(StopReason) gives the text the recorder logs when a limit fires.
 */
#include "recording/recorder_config.h"

#include <fmt/format.h>

#include "common/logging.h"
#include "file_utils/output_path.h"

namespace pelion::recording {

namespace {

const log::Logger logger{"pelion_recorder::pelion_recorder"};

template <class T, class Format>
std::string or_unlimited(const std::optional<T>& value, Format format) {
    // Absent limits print as "unlimited"; present ones go through the given formatter.
    return value ? format(*value) : std::string("unlimited");
}

std::string format_count(std::uint64_t count) {
    return fmt::format("{}", count);
}

}  // namespace

std::string format_duration(std::uint64_t seconds) {
    // For 3725 s: 3725 / 3600 = 1 h, and 3725 % 3600 = 125 s, which is 2 m with 5 s left, giving
    // "1h 2m 5s".
    if (seconds < 60) return fmt::format("{}s", seconds);
    if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
    return fmt::format("{}h {}m {}s", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

std::string format_bytes(std::uint64_t bytes) {
    // The value is divided by 1024 per step and stops at TB. So 1536 bytes give "1.5 KB", and
    // anything from 1024 TB up stays in TB.
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::vector<std::string> RecorderConfig::problems() const {
    std::vector<std::string> problems;
    if (output_path.empty()) problems.emplace_back("Output path cannot be empty");

    // The extension is compared without its dot.
    const auto extension = file_utils::split_file_name(output_path).extension;
    if (!extension) {
        problems.emplace_back("Output path must have a file extension (.bin or .pleo)");
    } else if (*extension != "bin" && *extension != "pleo") {
        problems.push_back(fmt::format(
            "Invalid file extension '.{}'. Only '.bin' and '.pleo' are supported", *extension));
    }

    // A limit of 0 is refused, while an absent limit is allowed. The two size limits are checked
    // separately, against 1 MiB instead.
    const auto require_positive = [&](const char* name, auto value) {
        if (value && *value == 0)
            problems.push_back(fmt::format("{} must be greater than 0", name));
    };
    require_positive("frames_per_file", frames_per_file);
    require_positive("duration_per_file", duration_per_file);
    require_positive("max_total_frames", max_total_frames);
    require_positive("max_total_duration", max_total_duration);

    // The buffer must lie between 1 MiB and 64 MiB, both ends included.
    if (buffer_size < kMinBufferSize) {
        problems.emplace_back("buffer_size should be at least 1MB for reasonable performance");
    } else if (buffer_size > kMaxBufferSize) {
        problems.emplace_back("buffer_size should not exceed 64MB to avoid excessive memory usage");
    }

    const auto require_one_mib = [&](const char* name, const std::optional<std::uint64_t>& value) {
        if (value && *value < kMiB)
            problems.push_back(fmt::format("{} must not be less than 1 MB", name));
    };
    require_one_mib("size_per_file", size_per_file);
    require_one_mib("max_total_size", max_total_size);

    // A per-file limit above its total limit is refused, and equal values pass. The message names
    // both fields, for example "frames_per_file (100) cannot be greater than max_total_frames
    // (50)".
    const auto require_within_total = [&](const char* what, auto per_file, auto total) {
        if (per_file && total && *per_file > *total) {
            problems.push_back(
                fmt::format("{}_per_file ({}) cannot be greater than max_total_{} ({})", what,
                            *per_file, what, *total));
        }
    };
    require_within_total("frames", frames_per_file, max_total_frames);
    require_within_total("duration", duration_per_file, max_total_duration);
    require_within_total("size", size_per_file, max_total_size);
    return problems;
}

Status RecorderConfig::validate() const {
    const std::vector<std::string> found = problems();
    if (found.empty()) return {};
    logger.error("RecorderConfig validation failed");
    logger.error("{}", to_string());
    std::string list;
    // Each problem is logged on its own line and also joined with newlines, without a trailing
    // one, into the returned error.
    for (const std::string& problem : found) {
        logger.error(" - {}", problem);
        if (!list.empty()) list += '\n';
        list += " - " + problem;
    }
    return Error::format("RecorderConfig validation failed:\n{}", list);
}

std::string RecorderConfig::to_string() const {
    std::string text = "RecorderConfig {\n";
    text +=
        fmt::format("  Output: {} {}\n", output_path, timestamp_filename ? "(with timestamp)" : "");
    text += "  Per-file limits:\n";
    text += fmt::format("    Frames: {}\n", or_unlimited(frames_per_file, format_count));
    text += fmt::format("    Duration: {}\n", or_unlimited(duration_per_file, format_duration));
    text += fmt::format("    Size: {}\n", or_unlimited(size_per_file, format_bytes));
    text += "  Total limits:\n";
    text += fmt::format("    Frames: {}\n", or_unlimited(max_total_frames, format_count));
    text += fmt::format("    Duration: {}\n", or_unlimited(max_total_duration, format_duration));
    text += fmt::format("    Size: {}\n", or_unlimited(max_total_size, format_bytes));
    text += fmt::format("  Buffer size: {}\n", format_bytes(buffer_size));
    text += "}";
    return text;
}

std::string_view to_string(StopReason reason) {
    switch (reason) {
        case StopReason::FrameLimit:
            return "frame limit reached";
        case StopReason::DurationLimit:
            return "duration limit reached";
        case StopReason::FileSizeLimit:
            return "file size limit reached";
        case StopReason::TerminationSignal:
            return "termination signal received";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

}  // namespace pelion::recording
