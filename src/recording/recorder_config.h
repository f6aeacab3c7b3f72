// Settings of a recording: per-file limits that split it into files, total limits that end it,
// the output path and the serialisation buffer size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pelion::recording {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kMinBufferSize = kMiB;
inline constexpr std::uint64_t kMaxBufferSize = 64 * kMiB;

struct RecorderConfig {
    std::optional<std::uint64_t> duration_per_file;   // seconds
    std::optional<std::uint64_t> size_per_file;       // bytes
    std::optional<std::uint64_t> max_total_duration;  // seconds
    std::optional<std::uint64_t> max_total_size;      // bytes
    std::string output_path;                          // extension "bin" or "pleo"
    std::optional<std::uint32_t> frames_per_file;
    std::optional<std::uint32_t> max_total_frames;
    std::uint64_t buffer_size = 4 * kMiB;  // largest encoded frame that can be recorded
    bool timestamp_filename = true;

    // Collects every problem; on failure logs them (with the display form) and returns
    // "RecorderConfig validation failed:\n - problem\n - problem".
    Status validate() const;
    // The problems validate() reports, in order; empty when valid.
    std::vector<std::string> problems() const;

    // Multi-line description with limits in human units ("unlimited" when absent).
    std::string to_string() const;

    // Whether any per-file limit is set, so that file names carry a split number.
    bool splits_files() const {
        return frames_per_file.has_value() || duration_per_file.has_value() ||
               size_per_file.has_value();
    }
};

// MiB to bytes, saturating: a limit too large to represent is as good as none, and a buffer
// size too large still fails validation.
constexpr std::uint64_t mib_to_bytes(std::uint64_t mib) {
    return mib > UINT64_MAX / kMiB ? UINT64_MAX : mib * kMiB;
}

// "59s", "1m 0s", "1h 0m 0s".
std::string format_duration(std::uint64_t seconds);
// "512 B", "1.0 KB", "64.0 MB".
std::string format_bytes(std::uint64_t bytes);

enum class StopReason : std::uint8_t {
    FrameLimit = 0,
    DurationLimit = 1,
    FileSizeLimit = 2,
    TerminationSignal = 3,  // for callers that stop on a signal; the recorder never reports it
};
std::string_view to_string(StopReason reason);

// Outcome of recording one frame.
struct RecordStatus {
    enum class Kind : std::uint8_t {
        Ok,     // written to the current file
        Split,  // a per-file limit fired; written as the first frame of a new file
        Stop,   // a total limit fired; the caller should stop recording
    };
    Kind kind = Kind::Ok;
    std::optional<StopReason> reason;  // set for Split and Stop

    static RecordStatus ok() { return {}; }
    static RecordStatus split(StopReason why) { return {Kind::Split, why}; }
    static RecordStatus stop(StopReason why) { return {Kind::Stop, why}; }

    friend bool operator==(const RecordStatus&, const RecordStatus&) = default;
};

}  // namespace pelion::recording
