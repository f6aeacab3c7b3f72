// The first pipeline stage: turns the receiver's messages into pipeline messages. It pairs each
// up ramp with the down ramp that follows it, notices lost and repeated ramps by the ramp
// counter, delimits and numbers frames, keeps its frame number in step with the heartbeats, and
// rides out changes of the frame geometry (a new maximum ramp count), which the ramp stream may
// show before or after the heartbeat that announces them.
//
// Ramps of a frame count from 0 to m = peaks_per_frame − 1: up ramps at even counts, down ramps
// at odd ones; a frame normally ends with the down ramp m.
#pragma once

#include <cstdint>
#include <optional>

#include "common/log_throttle.h"
#include "common/ownership_token.h"
#include "pipeline/dsp_config.h"
#include "pipeline/stream_message.h"
#include "receiver/basalt_receiver.h"
#include "sensor/sensor_state.h"
#include "wire/messages.h"

namespace pelion::pipeline {

struct PeakSequencerDropsReport {
    std::uint64_t ramps_received = 0;
    std::uint64_t ramps_dropped = 0;
    std::uint64_t duplicate_ramps = 0;
    std::uint64_t liveness_repeats = 0;  // ramps repeated by liveness heartbeats (benign)
    std::uint64_t reconfig_skipped = 0;  // ramps discarded while the geometry changed
    float ramp_drop_ratio = 0;           // dropped / (dropped + received); 0 before any ramp

    // Info lines for the totals, a warning for every non-zero loss count.
    void log_summary() const;
};

class PeakSequencer {
  public:
    PeakSequencer() = default;
    PeakSequencer(PeakSequencer&&) = default;
    PeakSequencer& operator=(PeakSequencer&&) = delete;
    // Logs "PeakSequencer shutting down" and the drops summary.
    ~PeakSequencer();

    // Takes one received message with the current sensor state (for a heartbeat, the state
    // already updated from it) and returns what it produces, in order.
    StageOutput process(const receiver::ReceiverMessage& message, const sensor::SensorState& state,
                        const DspParams& params);

    PeakSequencerDropsReport drops_report() const;

  private:
    // Waiting for the stream to end a frame at the target maximum ramp count.
    struct Reconfig {
        bool active = false;
        std::optional<std::uint16_t> previous;  // last ramp seen while waiting
        std::uint16_t target = 0;
        std::uint16_t highest = 0;
        std::uint32_t skipped = 0;
        std::uint32_t limit = 0;
    };

    void on_heartbeat(const sensor::SensorState& state, StageOutput& out);
    // Compares the frame number the ramps have counted to with the heartbeat's `frame`.
    void check_frame_count(std::uint64_t frame);
    void on_ramp(const wire::PeaksMessage& ramp, const sensor::SensorState& state,
                 const DspParams& params, StageOutput& out);
    // Emits the blocks and DroppedBlocks for `gap` lost ramps before `ramp`, then `ramp` itself.
    void handle_drops(std::uint16_t gap, const wire::PeaksMessage& ramp,
                      const sensor::SensorState& state, const DspParams& params, StageOutput& out);
    // True when `ramp_count` is discarded because the geometry is still changing.
    bool handle_reconfig_ramp(std::uint16_t ramp_count);
    void start_reconfig(std::uint16_t target, std::uint32_t limit);
    void emit_block(std::optional<wire::PeaksMessage> up, std::optional<wire::PeaksMessage> down,
                    const sensor::SensorState& state, const DspParams& params, StageOutput& out);
    void emit_end_of_frame(StageOutput& out);
    // The down ramp `ramp_count` at the maximum ends the frame.
    void end_frame_at_max(std::uint16_t ramp_count, StageOutput& out);
    // Ends the current frame if blocks of it went out and no EndOfFrame followed them yet.
    void end_open_frame(StageOutput& out);
    // Takes the heartbeat's frame number after ending the frame under way.
    void resync_frame_index(std::uint64_t frame, StageOutput& out);
    void forget_ramps();

    bool heartbeat_seen_ = false;
    std::uint64_t last_heartbeat_frame_ = 0;
    std::optional<std::uint16_t> max_ramp_count_;
    std::uint32_t frame_index_ = 0;
    std::optional<std::uint16_t> last_ramp_;
    std::optional<wire::PeaksMessage> pending_up_;
    std::uint32_t ramps_since_heartbeat_ = 0;
    // Heartbeat frame minus frame_index_ at the last comparison: a mismatch warns only when
    // this changes.
    std::int64_t frame_count_offset_ = 0;
    // Under sustained loss every datagram can carry a drop or a duplicate.
    log::LogThrottle drop_log_;
    log::LogThrottle duplicate_log_;

    bool end_of_frame_emitted_ = false;  // for the current frame
    bool blocks_since_end_ = false;      // blocks went out since the last EndOfFrame
    bool frame_counter_running_ = false;
    bool repeated_heartbeat_ = false;
    bool idle_reported_ = false;
    bool accounting_suspended_ = false;
    Reconfig reconfig_;

    PeakSequencerDropsReport counts_;
    OwnershipToken owner_;
};

}  // namespace pelion::pipeline
