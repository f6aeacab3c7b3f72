// The frame point, and its conversion from the pipeline's point record.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/error.h"
#include "frame/enums.h"

namespace pelion::frame {

// Field order and widths equal the data section of the wire struct PointData, so the first
// kWireBytes bytes move to and from the wire as one block.
struct PointDataWrapper {
    std::int32_t nanosecs_since_frame = 0;
    std::uint32_t point_index = 0;  // bits 0-11 elevation index, bits 12-27 azimuth index
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float radial_vel = 0.0f;
    float snr_linear = 0.0f;
    float calibrated_reflectance = 0.0f;
    float noise_mean_estimate = 0.0f;
    float min_ramp_snr = 0.0f;
    DropReason drop_reason = DropReason::Unset;

    static constexpr std::size_t kWireBytes = 42;

    bool is_valid() const { return drop_reason == DropReason::Success; }
    // Distance from the sensor, metres.
    float range() const { return std::sqrt(x * x + y * y + z * z); }
    std::uint16_t azimuth_index() const { return static_cast<std::uint16_t>(point_index >> 12); }
    std::uint16_t elevation_index() const {
        return static_cast<std::uint16_t>(point_index & 0xFFF);
    }

    // point_index = elevation | azimuth << 12. An elevation of 4096 or more fails with
    // "Elevation must be less than 4096" and leaves the record unchanged.
    Status set_point_index_components(std::uint16_t azimuth_index, std::uint16_t elevation_index);

    friend bool operator==(const PointDataWrapper&, const PointDataWrapper&) = default;
};
static_assert(std::is_standard_layout_v<PointDataWrapper> &&
              std::is_trivially_copyable_v<PointDataWrapper>);
static_assert(offsetof(PointDataWrapper, drop_reason) + sizeof(DropReason) ==
              PointDataWrapper::kWireBytes);

// elevation | azimuth << 12, for an elevation index already known to be below 4096.
constexpr std::uint32_t compose_point_index(std::uint16_t azimuth_index,
                                            std::uint16_t elevation_index) {
    return static_cast<std::uint32_t>(elevation_index) | static_cast<std::uint32_t>(azimuth_index)
                                                             << 12;
}

// The frame's drop reason for a pipeline drop code (0 to 25); codes beyond the table read as
// Unset, so they stay invalid.
DropReason drop_reason_from_pipeline_code(std::uint8_t code);

// Fills a frame point from a pipeline point (any record with the pipeline point's fields
// range_m, radial_vel_mps, azimuth_rad, elevation_rad, calibrated_reflectance, snr_linear,
// azimuth_index, elevation_index and drop_code). The frame assembler passes the block's ramp
// count times 16,384 as nanosecs_since_frame.
template <class PipelinePoint>
void update_point_data_from_point(const PipelinePoint& point, PointDataWrapper& record,
                                  std::int32_t nanosecs_since_frame) {
    // An 8-bit elevation row is always below 4096, so the index needs no check.
    static_assert(sizeof(point.elevation_index) == 1);
    record.nanosecs_since_frame = nanosecs_since_frame;
    record.point_index = compose_point_index(point.azimuth_index, point.elevation_index);
    const float r = point.range_m;
    const float cos_el = std::cos(point.elevation_rad);
    record.x = r * cos_el * std::cos(point.azimuth_rad);
    record.y = r * cos_el * std::sin(point.azimuth_rad);
    record.z = r * std::sin(point.elevation_rad);
    record.radial_vel = point.radial_vel_mps;
    record.snr_linear = point.snr_linear;
    record.calibrated_reflectance = point.calibrated_reflectance;
    record.noise_mean_estimate = 0.0f;
    record.min_ramp_snr = 0.0f;
    record.drop_reason = drop_reason_from_pipeline_code(point.drop_code);
}

}  // namespace pelion::frame
