// Helpers for tests of the pipeline's block stages: the order in which blocks leave a stage.
#pragma once

#include <variant>
#include <vector>

#include "pipeline/stream_message.h"

namespace pelion::pipeline::testing {

// The scan position of every block in `messages`, in order; -1 for every other message.
inline std::vector<int> positions_of(const std::vector<PointsStreamMessage>& messages) {
    std::vector<int> positions;
    for (const auto& message : messages) {
        if (const auto* points = std::get_if<PointsBlock>(&message))
            positions.push_back(points->ramp_count / 2);
        else
            positions.push_back(-1);
    }
    return positions;
}

// first, first + 1, ..., last.
inline std::vector<int> range(int first, int last) {
    std::vector<int> r;
    for (int i = first; i <= last; ++i) r.push_back(i);
    return r;
}

}  // namespace pelion::pipeline::testing
