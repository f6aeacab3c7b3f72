// The peak-dump writer: takes raw batches from a peak-dump channel and writes one CSV line per
// peak, starting at the first frame boundary it sees and ending at one, and checks the ramp
// counters for gaps and repeats.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "pipeline/peak_dump_tee.h"
#include "receiver/basalt_receiver.h"
#include "recording/buffered_file.h"

namespace pelion::peak_dump {

inline constexpr std::string_view kCsvHeader =
    "peak_index,timestamp_secs,timestamp_nanosecs,frame_start_toggle,laser_waveform_segment,"
    "switch_setting,ramp_count,mirror_encoder_count_latched,channel,noise_mean_estimate,"
    "frequency_bin,left_bin_power,center_bin_power,right_bin_power\n";
static_assert(kCsvHeader.size() == 232);

inline constexpr std::size_t kWriterBufferSize = 1 << 20;
// The buffer goes out after this many peaks, and whenever no batch came for kIdleFlush.
inline constexpr std::uint64_t kFlushEveryPeaks = 10'000;
inline constexpr std::chrono::milliseconds kIdleFlush{100};

struct PeakDumpLimits {
    std::optional<std::uint64_t> max_frames;  // frames written; absent = unbounded
    std::optional<std::uint64_t> max_peaks;   // peaks written, checked after each whole ramp
};

struct PeaksDumperCounters {
    std::uint64_t frames_seen = 0;      // frame boundaries since the dump started
    std::uint64_t discontinuities = 0;  // gaps in the ramp counter
    std::uint64_t missing_ramps = 0;    // ramps missing in those gaps (a lower bound)
    std::uint64_t repeated_ramps = 0;   // ramps written twice in a row
    std::uint64_t peaks_written = 0;
};

class PeaksDumper {
  public:
    // Names the file (generate_output_path with `path` and `add_timestamp`) and creates it with
    // permissions 0666 before the umask; it must not exist. `stop_requested` is read on every
    // message and whenever no data comes.
    static Result<PeaksDumper> create(pipeline::PeakDumpSource source,
                                      const std::filesystem::path& path, bool add_timestamp,
                                      PeakDumpLimits limits,
                                      std::shared_ptr<const std::atomic<bool>> stop_requested);

    // Writes the header, then batches as they come until a stop at a frame boundary, a limit, a
    // stop request while no data flows, or the channel closing; flushes and closes the file and
    // logs the completeness report. Call once.
    Status run();

    // One message of a batch; true when the dump is done.
    Result<bool> handle_message(const receiver::ReceiverMessage& message);

    const std::filesystem::path& output_path() const { return output_path_; }
    const PeaksDumperCounters& counters() const { return counters_; }

  private:
    PeaksDumper(pipeline::PeakDumpSource source, recording::BufferedFileWriter file,
                std::filesystem::path output_path, PeakDumpLimits limits,
                std::shared_ptr<const std::atomic<bool>> stop_requested);

    bool stop_requested() const { return stop_requested_->load(); }
    // A frame boundary: starts the dump, or ends it on a stop request or the frame limit.
    bool on_frame_boundary();
    void check_ramp(std::uint16_t ramp);
    Result<bool> write_peaks(const wire::PeaksMessage& message);
    void log_completeness() const;

    pipeline::PeakDumpSource source_;
    recording::BufferedFileWriter file_;
    std::filesystem::path output_path_;
    PeakDumpLimits limits_;
    std::shared_ptr<const std::atomic<bool>> stop_requested_;
    PeaksDumperCounters counters_;
    fmt::memory_buffer lines_;  // the lines of one ramp, before they go to the file buffer

    bool started_ = false;
    std::optional<std::uint16_t> boundary_ramp_;  // previous ramp since the last heartbeat
    std::optional<std::uint16_t> written_ramp_;   // previous ramp written
    std::uint16_t max_ramp_ = 0;                  // the last ramp of a frame, from the heartbeat
    bool max_ramp_valid_ = false;
};

}  // namespace pelion::peak_dump
