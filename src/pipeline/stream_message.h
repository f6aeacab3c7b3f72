// The item that flows between the pipeline's stages, and the small list each stage's `process`
// returns for one input. The list holds the longest output of any stage inside itself, so that
// no stage allocates per message: a neighbourhood stage's flush finishes at most kWindowDelay
// waiting blocks before it passes the message on (about 11 KB of stack per list).
#pragma once

#include <cstdint>
#include <variant>

#include "common/inline_vector.h"
#include "pipeline/point_generation.h"
#include "pipeline/points.h"
#include "pipeline/sliding_window.h"

namespace pelion::pipeline {

// Whole up/down pairs lost before the next block.
struct DroppedBlocks {
    std::uint16_t count = 0;
    bool operator==(const DroppedBlocks&) const = default;
};

// The end of the frame with this index.
struct EndOfFrame {
    std::uint32_t frame_index = 0;
    bool operator==(const EndOfFrame&) const = default;
};

using PointsStreamMessage = std::variant<PeakPairBlock, PointsBlock, DroppedBlocks, EndOfFrame>;
using StageOutput = InlineVector<PointsStreamMessage, kWindowDelay + 1>;

}  // namespace pelion::pipeline
