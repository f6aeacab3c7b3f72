/*
 * Builds one synthetic frame in memory: a header stamped as a simulated device with the library's
 * two versions, and a grid of points all at the given range from the origin, with elevation lines
 * in the outer loop and azimuths in the inner one. Angles are spread evenly across fixed fields of
 * view centred on zero. An optional centre window is marked obstructed with zero SNR. Nothing is
 * kept between calls.
 */
#include "frame/test_frame.h"

#include <algorithm>
#include <cmath>

namespace pelion::frame {
namespace {

constexpr float kAzimuthFovDeg = 90.0f;
constexpr float kElevationFovDeg = 45.0f;
constexpr float kCenterFraction = 0.25f;
constexpr float kRadiansPerDegree = 0.017453292f;

float step_deg(float fov, std::uint32_t count) {
    return fov / static_cast<float>(std::max<std::int64_t>(std::int64_t{count} - 1, 1));
}

}  // namespace

Result<PelionFrameWrapper> create_test_frame(const TestFrameOptions& options) {
    if (options.elevations >= 4096) return Error("Elevation must be less than 4096");

    PelionFrameWrapper frame;
    auto& header = frame.header;
    header.timestamp_seconds = options.timestamp_seconds;
    header.timestamp_nanoseconds = options.timestamp_nanoseconds;
    header.frame_index = options.frame_index;
    header.message_type = MessageType::PelionFrame;
    header.device_type = DeviceType::Simulated;
    header.device_serial = 1;
    header.proto_version = kProtoVersion;
    header.api_version = kApiVersion;

    const float elevation_step = step_deg(kElevationFovDeg, options.elevations);
    const float azimuth_step = step_deg(kAzimuthFovDeg, options.azimuths);
    // These are the half-widths of the centre window, each a quarter of its field: 5.625 degrees
    // of elevation and 11.25 degrees of azimuth on either side of zero.
    const float center_elevation = kElevationFovDeg * kCenterFraction / 2.0f;
    const float center_azimuth = kAzimuthFovDeg * kCenterFraction / 2.0f;
    frame.points.reserve(std::size_t{options.elevations} * options.azimuths);
    std::uint32_t k = 0;  // point counter; nanoseconds wrap like the sensor's 32-bit field
    for (std::uint32_t e = 0; e < options.elevations; ++e) {
        const float elevation_deg =
            static_cast<float>(e) * elevation_step - kElevationFovDeg / 2.0f;
        const float el = elevation_deg * kRadiansPerDegree;
        for (std::uint32_t a = 0; a < options.azimuths; ++a, ++k) {
            const float azimuth_deg = static_cast<float>(a) * azimuth_step - kAzimuthFovDeg / 2.0f;
            const float az = azimuth_deg * kRadiansPerDegree;
            auto& p = frame.points.emplace_back();
            p.x = options.range * std::cos(el) * std::cos(az);
            p.y = options.range * std::cos(el) * std::sin(az);
            p.z = options.range * std::sin(el);
            p.point_index =
                compose_point_index(static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(e));
            // Each run of eight consecutive points shares one time offset, which rises by 16384
            // per run. Point k = 17 gets 2 x 16384 = 32768.
            p.nanosecs_since_frame = static_cast<std::int32_t>(16384u * (k / 8));
            p.radial_vel = 0.0f;
            p.snr_linear = 10.0f;
            p.calibrated_reflectance = 0.0f;
            p.noise_mean_estimate = 1.0f;
            p.min_ramp_snr = 0.0f;
            p.drop_reason = DropReason::Success;
            if (options.drop_center && std::fabs(elevation_deg) < center_elevation &&
                std::fabs(azimuth_deg) < center_azimuth) {
                p.drop_reason = DropReason::Obstructed;
                p.snr_linear = 0.0f;
            }
        }
    }
    return frame;
}

}  // namespace pelion::frame
