/*
 * Copies peaks messages from a channel into a CSV file, one line per channel, on the thread that
 * calls run. Messages are ignored until the first frame boundary: a heartbeat, or a ramp counter
 * lower than the last one seen. The stop request and the frame limit are checked only at
 * boundaries; the peak limit is checked after each written message. Each written ramp is compared
 * with the one before it to count gaps and repeats, which are reported when the file closes.
 */
#include "peak_dump/peaks_dumper.h"

#include <iterator>
#include <span>
#include <variant>

#include "common/logging.h"
#include "file_utils/output_path.h"
#include "receiver/sequence_gap.h"
#include "sensor/enums.h"
#include "sensor/sensor_state.h"

namespace pelion::peak_dump {

namespace {

const log::Logger logger{"basalt_peaks::peaks_dumper"};

// Every ramp adds a whole group of lines, so the peak count meets each flush point exactly.
static_assert(kFlushEveryPeaks % wire::kChannels == 0);

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<PeaksDumper> PeaksDumper::create(pipeline::PeakDumpSource source,
                                        const std::filesystem::path& path, bool add_timestamp,
                                        PeakDumpLimits limits,
                                        std::shared_ptr<const std::atomic<bool>> stop_requested) {
    PELION_TRY(std::filesystem::path output_path,
               file_utils::generate_output_path({.path = path, .add_timestamp = add_timestamp}));
    auto file = recording::BufferedFileWriter::create_new(output_path, kWriterBufferSize);
    if (!file) {
        return std::move(file).error().context(
            fmt::format("Failed to create peak dump file {:?}", output_path.string()));
    }
    return PeaksDumper(std::move(source), std::move(file).value(), std::move(output_path), limits,
                       std::move(stop_requested));
}

PeaksDumper::PeaksDumper(pipeline::PeakDumpSource source, recording::BufferedFileWriter file,
                         std::filesystem::path output_path, PeakDumpLimits limits,
                         std::shared_ptr<const std::atomic<bool>> stop_requested)
    : source_(std::move(source)),
      file_(std::move(file)),
      output_path_(std::move(output_path)),
      limits_(limits),
      stop_requested_(std::move(stop_requested)) {}

Status PeaksDumper::run() {
    PELION_TRY_STATUS(file_.write(as_bytes(kCsvHeader)));
    for (bool done = false; !done;) {
        // Waits at most kIdleFlush. An empty result sends control to the closed check or to the
        // idle branch.
        if (auto batch = source_.receive_for(kIdleFlush)) {
            for (const receiver::ReceiverMessage& message : *batch) {
                // An error from handling ends run at once, before the file is closed and
                // completeness is logged. done stops the rest of the batch from being handled.
                PELION_TRY(done, handle_message(message));
                if (done) break;
            }
        } else if (source_.closed()) {
            logger.info("Channel closed, finishing up...");
            done = true;
        } else {
            // When idle, buffered lines still reach the file without new data arriving. This
            // branch is also where a stop is taken when no frames arrive.
            PELION_TRY_STATUS(file_.flush());
            if (stop_requested()) {
                logger.info("Stop requested with no data flowing — finalizing peak dump");
                done = true;
            }
        }
    }
    logger.info("Peak dump finishing — flushing final data...");
    PELION_TRY_STATUS(file_.close());
    log_completeness();
    return {};
}

Result<bool> PeaksDumper::handle_message(const receiver::ReceiverMessage& message) {
    // Before the first boundary, a stop ends the dump at once instead of waiting for a boundary
    // that may never come.
    if (!started_ && stop_requested()) {
        logger.info("Stop requested before the first frame boundary — ending peak dump");
        return true;
    }

    if (const auto* state = std::get_if<sensor::SensorStateRawV1>(&message)) {
        // Every heartbeat opens a frame; the ramps before it say nothing about those after.
        boundary_ramp_.reset();
        written_ramp_.reset();
        if (on_frame_boundary()) return true;
        const std::uint32_t peaks_per_frame = sensor::peaks_per_frame(state->sdl);
        // A known count must give a last ramp that fits in 16 bits. 1024 peaks per frame gives
        // max_ramp_ 1023, while 0, 1 or more than 65536 leave the maximum unknown, and check_ramp
        // then uses its plain comparison.
        max_ramp_valid_ = peaks_per_frame >= 2 && peaks_per_frame <= 65536;
        max_ramp_ = max_ramp_valid_ ? static_cast<std::uint16_t>(peaks_per_frame - 1) : 0;
        logger.debug(
            "Heartbeat: frame={}, ramps={}, total_drops_count={}, mirror_dir={}",
            state->total_frame_count, state->total_ramp_count, state->total_drops_count,
            sensor::name(state->frame_start_toggle == 1 ? sensor::DspFrameStartToggle::CCW
                                                        : sensor::DspFrameStartToggle::CW));
        return false;
    }

    const auto& peaks = std::get<wire::PeaksMessage>(message);
    const std::uint16_t ramp = peaks.ramp_count;
    // A ramp counter that goes back opens a frame too (a heartbeat may have been lost).
    const bool boundary = boundary_ramp_ && ramp < *boundary_ramp_;
    // The ramp is tracked even before the dump starts, so a first backward jump such as 1021,
    // 1022, 3 can open the dump at ramp 3.
    boundary_ramp_ = ramp;
    if (boundary && on_frame_boundary()) return true;
    // Peaks before the first boundary are dropped, so the file begins at a frame start.
    if (!started_) return false;
    // The ramp is compared with the last written one before that value is replaced. written_ramp_
    // survives a ramp-counter boundary, so that jump is checked too.
    check_ramp(ramp);
    written_ramp_ = ramp;
    return write_peaks(peaks);
}

bool PeaksDumper::on_frame_boundary() {
    if (!started_) {
        started_ = true;
        logger.info("Frame boundary reached — starting peak dump");
    }
    if (stop_requested()) {
        logger.info("Stop requested — ending peak dump at frame boundary");
        return true;
    }
    // The frame is counted before the limit test. With max_frames 2, the third boundary ends the
    // dump after two whole frames.
    ++counters_.frames_seen;
    if (limits_.max_frames && counters_.frames_seen > *limits_.max_frames) {
        logger.info("Reached max frames target {}", *limits_.max_frames);
        return true;
    }
    return false;
}

void PeaksDumper::check_ramp(std::uint16_t ramp) {
    // The first ramp after a heartbeat, or at the start, has nothing to compare with.
    if (!written_ramp_) return;
    const std::uint16_t previous = *written_ramp_;
    const auto repeat = [&] {
        ++counters_.repeated_ramps;
        logger.warn("Peak dump duplicate: ramp {} written twice in a row", ramp);
    };
    const auto gap = [&](std::uint16_t missing) {
        ++counters_.discontinuities;
        counters_.missing_ramps += missing;
        logger.warn("Peak dump gap: ramp {} -> {} (at least {} ramp(s) missing)", previous, ramp,
                    missing);
    };

    if (max_ramp_valid_) {
        // Fails only for ramps beyond the frame's last; then judge as if the maximum were unknown.
        if (auto missing = receiver::count_drops_with_max(previous, ramp, max_ramp_);
            missing.ok()) {
            // An ok result with no value is read as a repeat, a positive count as a gap, and zero
            // as consecutive.
            if (!missing->has_value()) {
                repeat();
            } else if (**missing > 0) {
                gap(**missing);
            }
            return;
        }
    }
    // The 16-bit cast counts 65535 followed by 0 as consecutive.
    if (ramp == static_cast<std::uint16_t>(previous + 1)) return;
    if (ramp == previous) {
        repeat();
        return;
    }
    // Backwards without a known maximum: at least the ramps from 0 up to this one are missing.
    const auto missing = static_cast<std::uint16_t>(ramp > previous ? ramp - previous - 1 : ramp);
    if (missing != 0) gap(missing);
}

Result<bool> PeaksDumper::write_peaks(const wire::PeaksMessage& message) {
    // One buffer is reused for every message, and clear keeps its capacity.
    lines_.clear();
    const wire::Timestamp stamp = message.timestamp;
    // The first column continues the running peak index, so the lines of consecutive messages are
    // numbered without a break.
    for (std::size_t channel = 0; channel < wire::kChannels; ++channel) {
        const wire::PeakRecord peak = message.peaks[channel];
        // Packed fields are copied out (unary +) rather than bound to references.
        fmt::format_to(std::back_inserter(lines_), "{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n",
                       counters_.peaks_written + channel, stamp.seconds(), stamp.nanoseconds(),
                       +message.frame_start_toggle, +message.laser_waveform_segment,
                       +message.switch_setting, +message.ramp_count,
                       +message.mirror_encoder_count_latched, channel, +peak.noise_mean_estimate,
                       +peak.frequency_bin, +peak.left_bin_power, +peak.center_bin_power,
                       +peak.right_bin_power);
    }
    // Each message is written as one block. The counters advance only after the write has
    // succeeded.
    PELION_TRY_STATUS(file_.write(as_bytes(std::string_view(lines_.data(), lines_.size()))));
    counters_.peaks_written += wire::kChannels;
    if (counters_.peaks_written % kFlushEveryPeaks == 0) {
        logger.debug("Written {} peaks", counters_.peaks_written);
        PELION_TRY_STATUS(file_.flush());
    }
    // The limit is checked after whole messages only, so the file may exceed max_peaks by fewer
    // than kChannels peaks.
    if (limits_.max_peaks && counters_.peaks_written >= *limits_.max_peaks) {
        logger.info("Reached max peaks target {}", *limits_.max_peaks);
        return true;
    }
    return false;
}

void PeaksDumper::log_completeness() const {
    // missing_ramps is a lower bound, because each gap counts only what the comparison can prove.
    if (counters_.discontinuities > 0) {
        logger.warn(
            "Peak dump completeness: {} ramp discontinuities, at least {} ramps MISSING from the "
            "file",
            counters_.discontinuities, counters_.missing_ramps);
    } else {
        logger.info("Peak dump completeness: no ramp discontinuities detected");
    }
    if (counters_.repeated_ramps > 0) {
        logger.warn(
            "Peak dump completeness: {} ramp(s) written more than once (duplicate delivery)",
            counters_.repeated_ramps);
    }
}

}  // namespace pelion::peak_dump
