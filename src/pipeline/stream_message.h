// The item that flows between the pipeline's stages, and the small list each stage's `process`
// returns for one input: room for four messages inside the list, so the per-message path does not
// allocate; a flush that yields more spills to the heap.
#pragma once

#include <cstdint>
#include <variant>

#include "common/inline_vector.h"
#include "pipeline/point_generation.h"
#include "pipeline/points.h"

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
using StageOutput = InlineVector<PointsStreamMessage, 4>;

}  // namespace pelion::pipeline
