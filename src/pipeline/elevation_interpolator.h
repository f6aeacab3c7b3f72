// The optional fourth pipeline stage: replaces the points of configured elevation rows (a weak
// channel at one switch setting, say) by the average of the rows just above and below, which the
// blocks before and after measured, when those two agree; otherwise the point is marked invalid.
//
// A point of channel c in a block with switch setting s lies on row 2·s + 32·c. The sensor steps
// the switch setting by one from block to block, so rows x − 2 and x + 2 come from the previous
// and the next block: in the same channel, except at the switch-setting ends (0 and 15), where
// the neighbouring row belongs to the adjacent channel.
#pragma once

#include <bitset>
#include <optional>

#include "common/error.h"
#include "pipeline/stage_config.h"
#include "pipeline/stream_message.h"

namespace pelion::pipeline {

class ElevationInterpolator {
  public:
    // Fails with the first invalid listed row, as ElevationInterpConfig::validate reports it.
    static Result<ElevationInterpolator> create(const ElevationInterpConfig& config);

    // A block leaves when the second block after it arrives; DroppedBlocks and EndOfFrame
    // flush both held blocks ahead of themselves, so no block interpolates across a gap or a
    // frame boundary.
    StageOutput process(PointsStreamMessage message);

  private:
    // One bit per (channel, switch setting) row to replace.
    using MissingRows = std::bitset<wire::kChannels * 16>;

    ElevationInterpolator(const ElevationInterpConfig& config, MissingRows missing);
    void interpolate(PointsBlock& current, const std::optional<PointsBlock>& previous,
                     const PointsBlock* next) const;

    float range_threshold_;
    float doppler_threshold_;
    MissingRows missing_;
    std::optional<PointsBlock> previous_;
    std::optional<PointsBlock> current_;
};

}  // namespace pelion::pipeline
