// Settings of the stages after point generation: the spatial outlier filter (`spatial_filter`),
// the elevation interpolator (`elevation_interp`) and frame assembly (`frame_assembler`), with
// their validation and JSON sections.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "config/json_reader.h"

namespace pelion::pipeline {

// No block has more neighbours in the 37-block window than this.
inline constexpr std::size_t kMaxReachableNeighbors = 14;

struct SpatialOutlierConfig {
    bool enabled = true;
    std::uint8_t min_valid_neighbors = 1;  // neighbour points within four elevation rows
    std::uint8_t point_cluster_size = 1;   // neighbour points agreeing in velocity and range
    float support_threshold = 1.0f;        // before the point's own pair weight is subtracted

    // The threshold is checked even when the filter is off; the counts only when it is on.
    Status validate() const;
};

struct ElevationInterpConfig {
    float range_threshold = 5.0f;     // metres between the two neighbouring rows
    float doppler_threshold = 0.25f;  // m/s between the two neighbouring rows
    std::vector<std::uint8_t> missing_elevations;  // even, neither 0 nor 254; repeats allowed

    // Checks the listed rows in order; the thresholds are taken as given.
    Status validate() const;
};

struct FrameAssemblerConfig {
    bool filter_invalid_points = true;  // false keeps every point of every block
};

Status read_value(const config::Node& node, SpatialOutlierConfig& config);
Status read_value(const config::Node& node, ElevationInterpConfig& config);
Status read_value(const config::Node& node, FrameAssemblerConfig& config);

}  // namespace pelion::pipeline
