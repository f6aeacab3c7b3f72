// Writes frames to recording files, one flushed record per frame, splitting into numbered files
// at per-file limits and reporting when a total limit is reached. Runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/logging.h"
#include "frame/frame.h"
#include "recording/buffered_file.h"
#include "recording/recorder_config.h"

namespace pelion::recording {

class PelionRecorder {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Validates `config` and opens the first file. `clock` (the monotonic clock by default)
    // drives the duration limits.
    static Result<PelionRecorder> create(RecorderConfig config, Clock clock = {});

    PelionRecorder(PelionRecorder&&) = default;
    PelionRecorder& operator=(PelionRecorder&&) = delete;
    // Flushes the current file, ignoring errors.
    ~PelionRecorder();

    // Records one frame, or tells why not: Stop once a total limit is reached (the frame that
    // reaches it is written, later ones are not). On an error the frame is not counted. A frame
    // whose message type is not PelionFrame is refused.
    Result<RecordStatus> record_frame(const frame::PelionFrameWrapper& frame);

    // Flushes and closes the current file. The recorder is spent afterwards.
    Status finalize() &&;

    const RecorderConfig& config() const { return config_; }
    std::uint32_t total_frames() const { return total_frames_; }
    std::uint32_t split_count() const { return split_count_; }  // files opened, the first included
    std::uint64_t bytes_in_file() const { return bytes_in_file_; }
    std::uint64_t total_bytes() const { return total_bytes_; }
    const std::filesystem::path& current_path() const { return current_path_; }

  private:
    PelionRecorder(RecorderConfig config, Clock clock);

    Status start_new_file();
    Status write_record(const frame::PelionFrameWrapper& frame, std::size_t payload_size);
    std::optional<StopReason> total_limit_reached() const;
    std::optional<StopReason> file_limit_reached() const;
    std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) const;
    void log_file_closed(log::Level level, std::string_view what) const;

    RecorderConfig config_;
    Clock clock_;
    std::vector<std::uint8_t> buffer_;  // serialisation buffer, reused for every frame
    std::optional<BufferedFileWriter> writer_;
    std::filesystem::path current_path_;
    std::chrono::steady_clock::time_point recording_start_;
    std::chrono::steady_clock::time_point file_start_;
    std::tm start_time_{};  // local time of the start, in every file name of the recording
    std::uint64_t bytes_in_file_ = 0;
    std::uint64_t total_bytes_ = 0;
    std::uint32_t frame_index_log_ = 0;
    std::uint32_t frames_in_file_ = 0;
    std::uint32_t total_frames_ = 0;
    std::uint32_t split_count_ = 0;
};

}  // namespace pelion::recording
