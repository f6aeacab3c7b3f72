// The demo's own simple frame builder, a stand-in for the pipeline stages
// (sequencer, combiner, frame assembler) the sensor client will run. It keeps
// the raw sensor state current from the heartbeats, pairs each up ramp with
// the down ramp that follows it by twin pairing, and collects every point of
// a frame, invalid ones included, into a PelionFrameWrapper.
//
// Frame boundaries: a heartbeat of a streaming sensor opens a frame (its
// embedded record is ramp 0); the down ramp at the last ramp count closes it,
// or the next heartbeat does when that ramp was lost. Ramps outside an open
// frame (before the first heartbeat, or after a lost heartbeat) are skipped,
// and so are repeated and late (reordered) ramps.
#pragma once

#include <cstdint>
#include <optional>

#include "frame/frame.h"
#include "pipeline/dsp_config.h"
#include "pipeline/mirror_velocity_lut.h"
#include "pipeline/point_generation.h"
#include "receiver/basalt_receiver.h"
#include "sensor/enums.h"
#include "sensor/sensor_state.h"

namespace pelion::demo {

struct BuiltFrame {
    frame::PelionFrameWrapper frame;
    sensor::DspFrameStartToggle direction = sensor::DspFrameStartToggle::CW;
    std::uint32_t blocks = 0;           // up/down pairs, eight points each
    std::uint32_t unpaired_blocks = 0;  // blocks that lost one of their ramps
};

class DemoFrameBuilder {
  public:
    explicit DemoFrameBuilder(pipeline::DspParams params) : params_(params) {}

    // Takes one received item in stream order; returns the frame it completed, if any.
    std::optional<BuiltFrame> add(const receiver::ReceiverMessage& message);

    // The raw state of the latest heartbeat and its conversion; nothing before the first.
    const std::optional<sensor::SensorStateRawV1>& raw_state() const { return raw_; }
    const sensor::SensorState& state() const { return state_; }

  private:
    std::optional<BuiltFrame> on_heartbeat(const sensor::SensorStateRawV1& raw);
    std::optional<BuiltFrame> on_ramp(const wire::PeaksMessage& ramp);
    void add_block(const std::optional<wire::PeaksMessage>& up,
                   const std::optional<wire::PeaksMessage>& down);
    // Hands out the open frame; nothing when none is open.
    std::optional<BuiltFrame> finish();

    pipeline::DspParams params_;
    std::optional<sensor::SensorStateRawV1> raw_;
    sensor::SensorState state_{};
    pipeline::MirrorVelocityLut lut_;
    pipeline::MirrorDopplerParams mirror_;
    std::optional<BuiltFrame> open_;
    std::optional<wire::PeaksMessage> pending_up_;
    std::optional<std::uint16_t> last_ramp_;  // of the open frame
};

}  // namespace pelion::demo
