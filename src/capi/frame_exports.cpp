// Encoded frames read into plain C records, so that C programs need no Cap'n Proto for points.
#include <algorithm>
#include <cstddef>
#include <string>

#include "capi/ffi_boundary.h"
#include "frame/frame.h"
#include "pelion_api.h"

using namespace pelion;

static_assert(sizeof(PelionPoint) == 52 && offsetof(PelionPoint, range_m) == 12 &&
              offsetof(PelionPoint, nanosecs_since_frame) == 36 &&
              offsetof(PelionPoint, azimuth_index) == 44 &&
              offsetof(PelionPoint, drop_reason) == 48);
static_assert(sizeof(PelionFrameInfo) == 48 && offsetof(PelionFrameInfo, frame_index) == 12 &&
              offsetof(PelionFrameInfo, device_type) == 26 &&
              offsetof(PelionFrameInfo, device_id) == 27);
static_assert(PELION_DROP_SUCCESS == static_cast<int>(frame::DropReason::Success) &&
              PELION_DROP_INVALID_PEAK == static_cast<int>(frame::DropReason::InvalidPeak) &&
              PELION_DROP_ZERO_NOISE == static_cast<int>(frame::DropReason::ZeroNoise) &&
              PELION_DROP_INTERPOLATION_FAILED ==
                  static_cast<int>(frame::DropReason::InterpolationFailed) &&
              PELION_DROP_AZIMUTH_OUT_OF_BOUNDS ==
                  static_cast<int>(frame::DropReason::AzimuthOutOfBounds) &&
              PELION_DROP_ELEVATION_OUT_OF_BOUNDS ==
                  static_cast<int>(frame::DropReason::ElevationOutOfBounds) &&
              PELION_DROP_LOW_SNR == static_cast<int>(frame::DropReason::LowSnr) &&
              PELION_DROP_SPATIAL_OUTLIER == static_cast<int>(frame::DropReason::SpatialOutlier) &&
              PELION_DROP_REJECTED == static_cast<int>(frame::DropReason::Rejected) &&
              PELION_DROP_OBSTRUCTED == static_cast<int>(frame::DropReason::Obstructed));
static_assert(PELION_DEVICE_BASALT == static_cast<int>(frame::DeviceType::Basalt) &&
              PELION_DEVICE_SIMULATED == static_cast<int>(frame::DeviceType::Simulated));

namespace {

const log::Logger logger{"frame_utils::cbind"};

PelionPoint point_record(const frame::PointDataWrapper& p) {
    return PelionPoint{
        .x = p.x,
        .y = p.y,
        .z = p.z,
        .range_m = p.range(),
        .radial_vel = p.radial_vel,
        .snr_linear = p.snr_linear,
        .calibrated_reflectance = p.calibrated_reflectance,
        .noise_mean_estimate = p.noise_mean_estimate,
        .min_ramp_snr = p.min_ramp_snr,
        .nanosecs_since_frame = p.nanosecs_since_frame,
        .point_index = p.point_index,
        .azimuth_index = p.azimuth_index(),
        .elevation_index = p.elevation_index(),
        .drop_reason = static_cast<std::uint16_t>(p.drop_reason),
    };
}

PelionFrameInfo frame_info(const frame::PelionFrameWrapper& frame, std::size_t valid_points) {
    const auto& header = frame.header;
    PelionFrameInfo info{
        .timestamp_seconds = header.timestamp_seconds,
        .timestamp_nanoseconds = header.timestamp_nanoseconds,
        .frame_index = header.frame_index,
        .point_count = static_cast<std::uint32_t>(frame.points.size()),
        .valid_point_count = static_cast<std::uint32_t>(valid_points),
        .device_serial = header.device_serial,
        .device_type = static_cast<std::uint8_t>(header.device_type),
        .device_id = {},
    };
    // At most "???-65535" and its NUL.
    const std::string id = header.device_id();
    std::copy_n(id.begin(), std::min(id.size(), sizeof info.device_id - 1), info.device_id);
    return info;
}

}  // namespace

// A decodable message holds far fewer points than INT32_MAX: the reader stops at 64 MiB.
extern "C" int32_t pelion_frame_decode(const uint8_t* data, size_t len, bool valid_only,
                                       PelionFrameInfo* info, PelionPoint* points,
                                       size_t capacity) {
    return capi::ffi_call(logger, "pelion_frame_decode", int32_t{-1}, [&]() -> Result<int32_t> {
        PELION_TRY(const uint8_t* bytes, capi::require(data, "data"));
        if (points == nullptr && capacity > 0)
            return Error::format("points is null with a capacity of {}", capacity);
        frame::PelionFrameWrapper frame;
        PELION_TRY_STATUS(frame.update_from_buffer({bytes, len}));
        const std::size_t valid = frame.count_valid_points();
        const std::size_t count = valid_only ? valid : frame.points.size();
        if (info != nullptr) *info = frame_info(frame, valid);
        if (count <= capacity) {
            for (const auto& point : frame.points)
                if (!valid_only || point.is_valid()) *points++ = point_record(point);
        }
        return static_cast<int32_t>(count);
    });
}
