/*
 * Pairs up and down ramp messages into PeakPairBlocks and cuts the ramp stream into frames marked
 * by EndOfFrame, checking the frames against the sensor heartbeats. process sends PeaksMessages to
 * on_ramp and every other message to on_heartbeat. A frame ends on the down ramp whose count
 * equals the maximum ramp count derived from peaks_per_frame, or, as a fallback, when the counter
 * falls. Gaps reported by count_drops_with_max become DroppedBlocks markers plus half-filled
 * blocks. A changed maximum, or a count outside the window, starts a reconfig phase that discards
 * ramps until a frame ends at the target, or gives up and suspends accounting.
 */
#include "pipeline/peak_sequencer.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "common/logging.h"
#include "receiver/sequence_gap.h"
#include "sensor/enums.h"
#include "sensor/sdl_command.h"

namespace pelion::pipeline {
namespace {

const log::Logger logger{"basalt_pipeline::peak_sequencer"};

// The ramp counter's top value never numbers a real ramp.
constexpr std::uint16_t kInvalidRampCount = std::numeric_limits<std::uint16_t>::max();
// In static-line mode the blocks of ramps 0 to 31 carry no usable points.
constexpr std::uint16_t kStaticLineSettlingLastRamp = 31;

// m = peaks_per_frame − 1, when that makes a window the 16-bit ramp counter can hold.
std::optional<std::uint16_t> max_ramp_count_for(std::uint32_t peaks_per_frame) {
    // Counts run 0..m, so fewer than two peaks leaves no window; for example, 512 peaks per frame
    // gives m = 511.
    if (peaks_per_frame < 2 || peaks_per_frame > 65536) return std::nullopt;
    return static_cast<std::uint16_t>(peaks_per_frame - 1);
}

bool is_static_line(const sensor::SensorState& state) {
    // Exact float comparisons: static-line mode requires a horizontal FOV of exactly zero and the
    // linescan line rate.
    return state.sdl.hfov_deg == 0.0f && state.sdl.frame_rate_fps == sensor::kLinescanLineRateFps;
}

sensor::SdlState sdl_state(const sensor::SensorState& state) {
    return static_cast<sensor::SdlState>(state.sdl.device_state);
}

// Renders the optional for logs as "Some(511)" or "None".
std::string optional_text(std::optional<std::uint16_t> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

// The percentage is ramp_drop_ratio, filled in by drops_report; for example, 3 dropped and 997
// received prints 3 / 1000 [0.300000000%].
void PeakSequencerDropsReport::log_summary() const {
    logger.info("Total received ramps: {}", ramps_received);
    if (ramps_dropped > 0) {
        logger.warn("Dropped ramps detected: {} / {} [{:.9f}%]", ramps_dropped,
                    ramps_dropped + ramps_received, ramp_drop_ratio * 100.0f);
    } else {
        logger.info("No dropped ramps detected");
    }
    if (duplicate_ramps > 0) {
        logger.warn("Duplicate ramps: {}", duplicate_ramps);
    } else {
        logger.info("No duplicate ramps");
    }
    if (liveness_repeats > 0)
        logger.info("Ramp repeats from liveness heartbeats (benign): {}", liveness_repeats);
    if (reconfig_skipped > 0)
        logger.info("Ramps discarded during SDL reconfig: {}", reconfig_skipped);
}

PeakSequencer::~PeakSequencer() {
    // Only an instance with owner_ set logs the shutdown summary.
    if (!owner_) return;
    logger.info("PeakSequencer shutting down");
    drops_report().log_summary();
}

PeakSequencerDropsReport PeakSequencer::drops_report() const {
    PeakSequencerDropsReport report = counts_;
    const std::uint64_t total = report.ramps_dropped + report.ramps_received;
    // Dropped over dropped plus received, computed in double; it is zero when nothing has been
    // counted, so there is no division by zero.
    report.ramp_drop_ratio = total == 0
                                 ? 0.0f
                                 : static_cast<float>(static_cast<double>(report.ramps_dropped) /
                                                      static_cast<double>(total));
    return report;
}

StageOutput PeakSequencer::process(const receiver::ReceiverMessage& message,
                                   const sensor::SensorState& state, const DspParams& params) {
    StageOutput out;
    // Every message other than a PeaksMessage is handled as a heartbeat.
    if (const auto* ramp = std::get_if<wire::PeaksMessage>(&message)) {
        on_ramp(*ramp, state, params, out);
    } else {
        on_heartbeat(state, out);
    }
    return out;
}

void PeakSequencer::on_heartbeat(const sensor::SensorState& state, StageOutput& out) {
    const std::optional<std::uint16_t> max = max_ramp_count_for(state.peaks_per_frame);
    const std::uint64_t frame = state.counters.total_frame_count;
    const sensor::SdlState sdl = sdl_state(state);
    const bool streaming = sdl == sensor::SdlState::PointCloud;

    // A change is only recognised after the first heartbeat has recorded a window. A window that
    // changes from none to none is not a change.
    if (heartbeat_seen_ && max != max_ramp_count_) {
        if (max) {
            logger.info(
                "SDL reconfig: max ramp count {} -> {}; discarding ramps until the stream "
                "conforms",
                optional_text(max_ramp_count_), *max);
            // The give-up limit covers eight passes over the wider of the old and new windows plus
            // eight; for example, 255 -> 511 allows 8 × 511 + 8 = 4096 discarded ramps.
            const std::uint32_t widest = std::max<std::uint32_t>(*max, max_ramp_count_.value_or(0));
            start_reconfig(*max, 8 * widest + 8);
        } else {
            // No window to wait for: frames end by rollover only.
            reconfig_ = Reconfig{};
        }
        // The open frame is closed and the last ramp forgotten, so ramps in the new window are not
        // judged against counts from the old one; a window change also lifts a suspension.
        end_open_frame(out);
        forget_ramps();
        accounting_suspended_ = false;
    }
    max_ramp_count_ = max;

    // Ramps since the previous heartbeat; this also resets on a repeated heartbeat, because the
    // exchange happens before that early return.
    const std::uint32_t ramps = std::exchange(ramps_since_heartbeat_, 0);
    if (!heartbeat_seen_) {
        logger.info("Received first heartbeat - starting point processing");
        heartbeat_seen_ = true;
        // The frame index is taken from the heartbeat count, truncated to 32 bits. The counter is
        // treated as running only if the SDL state is PointCloud.
        frame_index_ = static_cast<std::uint32_t>(frame);
        frame_counter_running_ = streaming;
    } else {
        if (ramps <= 1 && streaming && !idle_reported_) {
            logger.info("Stream idle while SDL state reads PointCloud (SDL transition or stall)");
            idle_reported_ = true;
        } else {
            // While fewer than two ramps arrive per heartbeat the flag stays set, so one idle
            // spell logs only once.
            idle_reported_ = ramps < 2;
        }

        const std::uint64_t previous = last_heartbeat_frame_;
        if (frame == previous) {
            // Marks the next ramp, so that a duplicate count on it is tallied as a liveness repeat
            // rather than a duplicate.
            repeated_heartbeat_ = true;
            logger.debug("Repeated heartbeat for frame {} in {} (liveness re-emission)", frame,
                         sensor::name(sdl));
            return;
        }
        if (frame > previous) {
            if (frame > previous + 1)
                logger.warn("Missed {} heartbeat(s): expected frame {}, got {}",
                            frame - previous - 1, previous + 1, frame);
            // Counting frames by ramps is trusted only while streaming, with the counter already
            // running at the previous heartbeat, more than one ramp since then and no reconfig;
            // otherwise the index is reset to the heartbeat's frame.
            if (streaming && frame_counter_running_ && ramps > 1 && !reconfig_.active) {
                // The ramps delimit the frames; the heartbeat only confirms the count.
                check_frame_count(frame);
            } else {
                resync_frame_index(frame, out);
            }
            frame_counter_running_ = streaming;
        } else {
            logger.warn("Heartbeat went backwards. Resyncing frame_index {} -> {}", frame_index_,
                        frame);
            resync_frame_index(frame, out);
            // Marking the counter stopped makes the next advancing heartbeat resync again instead
            // of checking the count.
            frame_counter_running_ = false;
        }
    }

    last_heartbeat_frame_ = frame;
    logger.debug("Heartbeat: frame={}, ramps={}, total_drops_count={}, mirror_dir={}", frame,
                 state.counters.total_ramp_count, state.counters.total_drops_count,
                 sensor::name(static_cast<sensor::DspFrameStartToggle>(
                     state.dsp_header.frame_start_toggle)));
}

void PeakSequencer::check_frame_count(std::uint64_t frame) {
    // A frame lost whole (its heartbeat and all its ramps) leaves the count short by one for the
    // rest of the run, and the heartbeats come ten a second: what is news is a mismatch that
    // appears or changes, and the count agreeing again.
    const auto offset = static_cast<std::int64_t>(frame - frame_index_);
    if (offset == 0) {
        if (frame_count_offset_ != 0)
            logger.info("Frame count agrees with the heartbeats again: frame_index={}",
                        frame_index_);
    } else {
        logger.log(offset == frame_count_offset_ ? log::Level::Debug : log::Level::Warn,
                   "Frame count mismatch in latest heartbeat: frame_index={}, hb_frame={}",
                   frame_index_, frame);
    }
    frame_count_offset_ = offset;
}

void PeakSequencer::on_ramp(const wire::PeaksMessage& ramp, const sensor::SensorState& state,
                            const DspParams& params, StageOutput& out) {
    // Saturating increment, so a long silence cannot wrap the count back to zero.
    if (ramps_since_heartbeat_ != std::numeric_limits<std::uint32_t>::max())
        ++ramps_since_heartbeat_;
    // The repeated-heartbeat mark applies only to the first ramp after that heartbeat.
    const bool after_repeated_heartbeat = std::exchange(repeated_heartbeat_, false);
    const std::uint16_t r = ramp.ramp_count;
    if (r == kInvalidRampCount) {
        logger.warn("Ramp count hit u16::MAX - discarding message");
        return;
    }
    // During a reconfig the ramp is discarded before any accounting; false here means either no
    // reconfig is active or it completed on this ramp, which is then processed normally.
    if (handle_reconfig_ramp(r)) return;

    const std::optional<std::uint16_t> max = max_ramp_count_for(state.peaks_per_frame);
    // After a give-up, accounting returns only once the previous ramp sat at the reported max and
    // the counter then fell, which means a frame visibly ended at the max.
    if (accounting_suspended_ && max && last_ramp_ == *max && r < *last_ramp_) {
        logger.info(
            "Stream now ends frames at the reported max ramp count {} - restoring ramp accounting",
            *max);
        accounting_suspended_ = false;
    }
    const bool accounting = max && !accounting_suspended_;

    // Computed before last_ramp_ is updated; after forget_ramps no ramp counts as repeated.
    const bool repeated = last_ramp_ == r;
    if (last_ramp_) {
        const std::uint16_t q = *last_ramp_;
        bool rolled_over = false;
        // end_of_frame_emitted_ suppresses this fallback after end_frame_at_max: for example 511
        // then 0, with the frame already ended at 511, produces no second EndOfFrame.
        if (r < q && !end_of_frame_emitted_) {
            logger.debug("Frame boundary detected (rollover fallback): ramp {} -> {}", q, r);
            emit_end_of_frame(out);
            rolled_over = true;
        }
        if (accounting) {
            auto gap = receiver::count_drops_with_max(q, r, *max);
            if (!gap.ok()) {
                logger.info(
                    "Out-of-window ramp count ({} -> {}, max={}): {} - likely an SDL reconfig "
                    "ahead of its heartbeat; discarding ramps until the stream conforms",
                    q, r, *max, gap.error().outermost());
                // The frame is ended only if neither the rollover nor a max-ramp end already did
                // it. This ramp is then fed in as the first discarded one, so the reconfig's
                // previous and highest counts start from it.
                if (!rolled_over && !end_of_frame_emitted_) emit_end_of_frame(out);
                forget_ramps();
                start_reconfig(*max, 8 * std::max<std::uint32_t>(*max, r) + 8);
                handle_reconfig_ramp(r);
                return;
            }
            if (!gap->has_value()) {
                if (after_repeated_heartbeat) {
                    ++counts_.liveness_repeats;
                    logger.debug("Duplicate ramp count: {} -> {} (liveness heartbeat re-emission)",
                                 q, r);
                } else {
                    ++counts_.duplicate_ramps;
                    const sensor::SdlState sdl = sdl_state(state);
                    // Duplicates in these states draw a throttled warning; in other states the
                    // frame counter is not running, so they are logged at debug level only.
                    if (sdl == sensor::SdlState::WarmUp || sdl == sensor::SdlState::Idle ||
                        sdl == sensor::SdlState::PointCloud || sdl == sensor::SdlState::CoolDown) {
                        log::warn_throttled(logger, duplicate_log_, "Duplicate ramp count: {} -> {}",
                                            q, r);
                    } else {
                        logger.debug(
                            "Duplicate ramp count: {} -> {} in {} (frame counter not running - "
                            "expected)",
                            q, r, sensor::name(sdl));
                    }
                }
            } else if (const std::uint16_t g = **gap; g > 0) {
                // Counts both the missing ramps and this one. last_ramp_ is set here because
                // returning to handle_drops skips the normal update and pairing below.
                counts_.ramps_dropped += g;
                ++counts_.ramps_received;
                log::warn_throttled(logger, drop_log_, "Ramp drop detected: {} -> {} ({} dropped)",
                                    q, r, g);
                end_of_frame_emitted_ = false;
                last_ramp_ = r;
                handle_drops(g, ramp, state, params, out);
                return;
            } else {
                ++counts_.ramps_received;
            }
        }
    }

    // A repeated ramp does not open a new frame: a repeat of the last ramp of a frame must not
    // let the next ramp 0 end the frame a second time.
    if (!repeated) end_of_frame_emitted_ = false;
    last_ramp_ = r;

    // Segment 0 is an up ramp and 1 a down ramp; a new up ramp replaces an unpaired pending one
    // without emitting it, and a down ramp with no pending up is discarded.
    switch (ramp.laser_waveform_segment) {
        case 0:
            pending_up_ = ramp;
            break;
        case 1:
            if (pending_up_) {
                emit_block(std::exchange(pending_up_, std::nullopt), ramp, state, params, out);
                // The frame ends on the down ramp whose count equals m, unless accounting is off.
                if (accounting && r == *max) end_frame_at_max(r, out);
            }
            pending_up_.reset();
            break;
        default:
            logger.warn("Received peak - not identified as valid up or down ramp");
            break;
    }
}

void PeakSequencer::handle_drops(std::uint16_t gap, const wire::PeaksMessage& ramp,
                                 const sensor::SensorState& state, const DspParams& params,
                                 StageOutput& out) {
    const bool had_pending = pending_up_.has_value();
    if (had_pending)
        emit_block(std::exchange(pending_up_, std::nullopt), std::nullopt, state, params, out);
    // A pending up ramp is first emitted alone. With a pending up and a down ramp now, g/2 − 1
    // blocks are reported when g > 3 (g = 5 gives DroppedBlocks{1}). Otherwise g/2 blocks are
    // reported when g > 1 (g = 4 gives DroppedBlocks{2}).
    const auto pairs = static_cast<std::uint16_t>(gap / 2);
    const bool up = ramp.laser_waveform_segment == 0;
    if (had_pending && !up) {
        // The pending up ramp's own down ramp is among the lost ones.
        if (gap > 3) out.push_back(DroppedBlocks{static_cast<std::uint16_t>(pairs - 1)});
    } else {
        if (gap > 1) out.push_back(DroppedBlocks{pairs});
        if (up) {
            // An up ramp after the gap waits for its down ramp as usual.
            pending_up_ = ramp;
            return;
        }
    }
    // A down ramp whose up ramp was lost still gets a block, with the up side empty.
    emit_block(std::nullopt, ramp, state, params, out);
    // The comparison with the optional holds only when a window exists and equals this count.
    if (ramp.ramp_count == max_ramp_count_for(state.peaks_per_frame)) {
        end_frame_at_max(ramp.ramp_count, out);
    }
}

bool PeakSequencer::handle_reconfig_ramp(std::uint16_t ramp_count) {
    if (!reconfig_.active) return false;
    // The reconfig completes when the previous ramp was exactly the target and the counter falls,
    // meaning a frame ended at the target; that falling ramp is not discarded.
    if (reconfig_.previous && *reconfig_.previous > ramp_count &&
        *reconfig_.previous == reconfig_.target) {
        logger.info("SDL reconfig complete: discarded {} ramps waiting for max ramp count {}",
                    reconfig_.skipped, reconfig_.target);
        reconfig_ = Reconfig{};
        return false;
    }
    reconfig_.previous = ramp_count;
    reconfig_.highest = std::max(reconfig_.highest, ramp_count);
    ++reconfig_.skipped;
    ++counts_.reconfig_skipped;
    // On giving up, pairing resumes but accounting stays suspended until a frame visibly ends at
    // the max or the window changes.
    if (reconfig_.skipped >= reconfig_.limit) {
        logger.warn(
            "SDL reconfig gave up after {} ramps: no frame ended at the reported max ramp count {} "
            "(highest ramp seen: {}) - the reported window disagrees with the stream; pairing "
            "resumes without ramp accounting until the window changes",
            reconfig_.skipped, reconfig_.target, reconfig_.highest);
        reconfig_ = Reconfig{};
        accounting_suspended_ = true;
    }
    return true;
}

void PeakSequencer::start_reconfig(std::uint16_t target, std::uint32_t limit) {
    reconfig_ = Reconfig{.active = true, .target = target, .limit = limit};
}

void PeakSequencer::emit_block(std::optional<wire::PeaksMessage> up,
                               std::optional<wire::PeaksMessage> down,
                               const sensor::SensorState& state, const DspParams& params,
                               StageOutput& out) {
    PeakPairBlock block = PeakPairBlock::create(std::move(up), std::move(down),
                                                state.peaks_per_frame, params.snr_pre_threshold);
    // Settling blocks are still emitted, marked dropped, so the frame keeps every ramp position.
    if (is_static_line(state) && block.ramp_count <= kStaticLineSettlingLastRamp)
        block.mark_all_dropped(drop::kStaticLineSettling);
    out.push_back(std::move(block));
    // Tells end_open_frame that the current frame has content worth closing.
    blocks_since_end_ = true;
}

void PeakSequencer::emit_end_of_frame(StageOutput& out) {
    // The marker carries the index of the frame that just ended; discarding the pending up ramp
    // stops an up ramp from pairing with a down ramp across the boundary.
    out.push_back(EndOfFrame{frame_index_});
    ++frame_index_;
    blocks_since_end_ = false;
    pending_up_.reset();
}

void PeakSequencer::end_frame_at_max(std::uint16_t ramp_count, StageOutput& out) {
    logger.debug("EOF emitted at max ramp count: {}", ramp_count);
    // Keeps the rollover fallback from ending the same frame again when the next, lower count
    // arrives.
    end_of_frame_emitted_ = true;
    emit_end_of_frame(out);
}

void PeakSequencer::end_open_frame(StageOutput& out) {
    // A frame with no blocks since the last EndOfFrame gets no marker, so resyncs and reconfigs
    // produce no empty frames.
    if (blocks_since_end_) emit_end_of_frame(out);
}

void PeakSequencer::resync_frame_index(std::uint64_t frame, StageOutput& out) {
    // The frame under way ends here with its own index, so its blocks do not run into the
    // frame that starts now.
    end_open_frame(out);
    frame_index_ = static_cast<std::uint32_t>(frame);
    forget_ramps();
}

void PeakSequencer::forget_ramps() {
    // The next ramp then starts fresh: no rollover, gap or duplicate check is made against a count
    // from before the reset.
    last_ramp_.reset();
    pending_up_.reset();
}

}  // namespace pelion::pipeline
