// The second pipeline stage: turns every up/down ramp pair into eight points. In twin mode each
// block's own up and down peaks are paired. Otherwise each block is judged, 18 blocks after it
// arrived, against its neighbours in the scan (adjacent rows and columns): the side (up or down)
// the neighbourhood supports becomes the anchor, and the point either keeps the block's own pair,
// when its partner peak agrees with the neighbourhood's median partner, or takes its velocity
// from the median neighbour. A single corrupted ramp thus costs no point.
#pragma once

#include <optional>

#include "pipeline/dsp_config.h"
#include "pipeline/mirror_velocity_lut.h"
#include "pipeline/point_generation.h"
#include "pipeline/sliding_window.h"
#include "pipeline/stream_message.h"
#include "sensor/sensor_state.h"

namespace pelion::pipeline {

class PeakCombiner {
  public:
    // Logs the settings.
    PeakCombiner(const PeakCombineConfig& config, const RdOutlierConfig& rd_outlier);

    // Blocks come out 18 blocks late, as PointsBlocks; DroppedBlocks and EndOfFrame first finish
    // the blocks still waiting, then pass on. PointsBlocks pass through unchanged.
    StageOutput process(PointsStreamMessage message, const DspParams& params,
                        const sensor::SensorState& state, const MirrorVelocityLut& lut,
                        const MirrorDopplerParams& mirror);

  private:
    struct Inputs {
        const DspParams& params;
        const sensor::SensorState& state;
        const MirrorVelocityLut& lut;
        const MirrorDopplerParams& mirror;
    };

    // Shifts `block` (moved from) or, when null, an empty slot into the window and appends the
    // points of the block now in the centre, if there is one.
    void push_and_process(PeakPairBlock* block, const Inputs& in, StageOutput& out);
    PointsBlock combine_center(const PeakPairBlock& center, const Inputs& in) const;

    PeakCombineConfig config_;
    RdOutlierConfig rd_outlier_;
    SlidingWindow<PeakPairBlock> window_;
};

}  // namespace pelion::pipeline
