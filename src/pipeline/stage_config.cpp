/*
 * Checks the post-point-generation stage settings and reads their configuration sections. Each
 * read_value pairs every member of its struct with the key that fills it and hands that list to
 * config::read_fields. Each validate returns the first problem it finds as an Error, or an empty
 * Status.
 */
#include "pipeline/stage_config.h"

#include <cmath>

#include "config/number_text.h"

namespace pelion::pipeline {

Status SpatialOutlierConfig::validate() const {
    // "Not (finite and >= 0)" refuses NaN; -0.0 compares equal to 0 and passes.
    if (!(std::isfinite(support_threshold) && support_threshold >= 0.0f))
        return Error::format("spatial_filter.support_threshold must be finite and >= 0, got {}",
                             config::shortest(support_threshold));
    // Past the threshold check only an enabled filter is checked, so a disabled one may carry
    // neighbour counts above 14.
    if (!enabled) return {};
    // A count above the most neighbours any block can reach could never be met: 15 would reject
    // every point.
    if (min_valid_neighbors > kMaxReachableNeighbors)
        return Error::format(
            "spatial_filter.min_valid_neighbors ({}) exceeds the maximum reachable neighbor count "
            "({}); every point would be rejected",
            min_valid_neighbors, kMaxReachableNeighbors);
    if (point_cluster_size > kMaxReachableNeighbors)
        return Error::format(
            "spatial_filter.point_cluster_size ({}) exceeds the maximum reachable neighbor count "
            "({}); every point would be rejected",
            point_cluster_size, kMaxReachableNeighbors);
    return {};
}

Status ElevationInterpConfig::validate() const {
    // Rows are checked in list order and the first failure is returned. Oddness is tested first,
    // so 3 fails as odd while 0 and 254, being even, reach their boundary checks; repeated rows
    // pass.
    for (std::uint8_t index : missing_elevations) {
        if (index % 2 != 0) return Error::format("Elevation index {} must be even", index);
        if (index == 0) return Error("Cannot interpolate elevation index 0 (boundary)");
        if (index == 254) return Error("Cannot interpolate elevation index 254 (boundary)");
    }
    return {};
}

Status read_value(const config::Node& node, SpatialOutlierConfig& c) {
    return config::read_fields(node, "SpatialOutlierConfig",
                               {config::field("enabled", c.enabled),
                                config::field("min_valid_neighbors", c.min_valid_neighbors),
                                config::field("point_cluster_size", c.point_cluster_size),
                                config::field("support_threshold", c.support_threshold)});
}

Status read_value(const config::Node& node, ElevationInterpConfig& c) {
    return config::read_fields(node, "ElevationInterpConfig",
                               {config::field("range_threshold", c.range_threshold),
                                config::field("doppler_threshold", c.doppler_threshold),
                                config::field("missing_elevations", c.missing_elevations)});
}

Status read_value(const config::Node& node, FrameAssemblerConfig& c) {
    return config::read_fields(node, "FrameAssemblerConfig",
                               {config::field("filter_invalid_points", c.filter_invalid_points)});
}

}  // namespace pelion::pipeline
