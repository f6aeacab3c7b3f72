// A synthetic frame for tests and demos: a wall at a fixed range seen through a 90 x 45
// degree field of view, row by row, from a simulated device (SIM-001).
#pragma once

#include <cstdint>

#include "common/error.h"
#include "frame/frame.h"

namespace pelion::frame {

struct TestFrameOptions {
    std::int64_t timestamp_seconds = 0;
    std::int32_t timestamp_nanoseconds = 0;
    std::uint32_t frame_index = 0;
    std::uint32_t elevations = 32;  // elevation lines, below 4096
    std::uint32_t azimuths = 720;   // points per line
    float range = 10.0f;            // wall distance, metres
    bool drop_center = false;       // mark the centre window obstructed (drop reason 21)
};

// elevations x azimuths points, all azimuths of the lowest line first. Fails with "Elevation
// must be less than 4096" for 4096 or more lines.
Result<PelionFrameWrapper> create_test_frame(const TestFrameOptions& options);

}  // namespace pelion::frame
