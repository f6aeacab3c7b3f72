// The simulated stream through the host's point generation: every twin-paired
// point must land on the surface the scene puts on its beam.
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/point_generation.h"
#include "sensor/sensor_state.h"
#include "simulator/stream_generator.h"

namespace pelion::simulator {
namespace {

struct Recovery {
    std::size_t points = 0;
    std::size_t valid = 0;
    std::size_t on_box = 0;
    double worst_range_error = 0;
    double worst_velocity_error = 0;
    double range_square_sum = 0;
    double velocity_square_sum = 0;

    double rms_range_error() const { return std::sqrt(range_square_sum / valid); }
    double rms_velocity_error() const { return std::sqrt(velocity_square_sum / valid); }
};

// Generates one frame and runs every up/down pair through process_peak_pair with the sensor
// state the host would build from the simulator's heartbeat.
Recovery recover_frame(const Scene& scene, const SensorCalibration& calibration,
                       const PeakModelConfig& peaks, const wire::SdlCommand& config, bool ccw,
                       std::int64_t start_ns) {
    StreamGenerator generator(scene, calibration, peaks, 30.0, 11);
    generator.begin_frame(config, ccw, start_ns);
    const std::uint32_t ramps = generator.timing().peaks_per_frame;

    SensorProfile profile;
    profile.calibration = calibration;
    wire::SdlCommand running = config;
    running.msg_status = 3;
    const auto heartbeat =
        make_heartbeat(profile, running, {.total_frame_count = 1}, generator.ramp(0, {}));
    sensor::SensorStateRawV1 raw;
    sensor::update_from_heartbeat(raw, heartbeat, 1);
    const sensor::SensorState state = sensor::from_raw(raw);
    auto params = pipeline::resolve_into_params(pipeline::DspConfig{}, pipeline::BoundsConfig{});
    EXPECT_TRUE(params);
    const auto lut = pipeline::MirrorVelocityLut::build(state);
    const auto mirror = pipeline::MirrorDopplerParams::from_state(state);

    Recovery result;
    generator.begin_frame(config, ccw, start_ns);
    for (std::uint32_t k = 0; k + 1 < ramps; k += 2) {
        const auto up = generator.ramp(static_cast<std::uint16_t>(k), {});
        const auto down = generator.ramp(static_cast<std::uint16_t>(k + 1), {});
        const auto points = pipeline::process_peak_pair(up, down, *params, state, lut, mirror);
        const double time_s = (start_ns + static_cast<std::int64_t>(k) * kRampPeriodNs) * 1e-9;
        for (const auto& point : points) {
            ++result.points;
            if (point.drop_code != pipeline::drop::kValid) continue;
            ++result.valid;
            // The truth: the scene along the beam the host says the point was measured on.
            auto hit = scene.cast(beam_direction(point.azimuth_rad, point.elevation_rad), time_s);
            if (!hit) {
                ADD_FAILURE() << "valid point on an empty beam";
                continue;
            }
            result.on_box += hit->radial_velocity_mps != 0;
            const double range_error = point.range_m - hit->range_m;
            const double velocity_error = point.radial_vel_mps - hit->radial_velocity_mps;
            result.worst_range_error = std::max(result.worst_range_error, std::abs(range_error));
            result.worst_velocity_error =
                std::max(result.worst_velocity_error, std::abs(velocity_error));
            result.range_square_sum += range_error * range_error;
            result.velocity_square_sum += velocity_error * velocity_error;
        }
    }
    return result;
}

TEST(PointRecovery, HostReproducesTheSceneFromTheStream) {
    SensorCalibration calibration;  // datum 25 mm ahead of the mirror
    SensorCalibration off_nominal = calibration;
    off_nominal.encoder_azimuth_offset = -700;
    off_nominal.encoder_eccentricity_coeffs = {0.02f, 0.003f, 0, 0, 0, 0};
    off_nominal.doppler_calibration_mirror_bias = 1500;
    off_nominal.doppler_calibration_mirror_offset = -2000;
    off_nominal.datum_delta_mm = {-40, 3, 0};

    PeakModelConfig peaks;
    peaks.miss_probability = 0;

    struct Case {
        const char* what;
        SensorCalibration calibration;
        wire::SdlCommand config;
        bool ccw;
    };
    const Case cases[] = {
        {"10 fps, 45°, clockwise", calibration, {7, 20, 450, 0, 60, 2, 3}, false},
        {"10 fps, 45°, counter-clockwise", calibration, {7, 20, 450, 0, 60, 2, 3}, true},
        {"20 fps, 100°, off-nominal calibration", off_nominal, {7, 40, 1000, 0, 60, 2, 3}, true},
        {"5 fps, 120°, 3 GHz chirp", calibration, {7, 10, 1200, 0, 30, 2, 3}, false},
        {"static line", off_nominal, {7, 170, 0, 0, 60, 2, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The box crosses the view centre about 3 s into its walk.
        const Recovery r =
            recover_frame(Scene::room(), c.calibration, peaks, c.config, c.ccw, 2'950'000'000);
        EXPECT_GT(r.valid, r.points * 98 / 100) << r.valid << " of " << r.points;
        // Measurement noise is a few millimetres; anything systematic would show in the mean.
        EXPECT_LT(r.rms_range_error(), 0.01);
        EXPECT_LT(r.worst_range_error, 0.05);
        EXPECT_LT(r.rms_velocity_error(), 0.01);
        EXPECT_LT(r.worst_velocity_error, 0.06);
        if (c.config.req_hfov != 0) {
            EXPECT_GT(r.on_box, 50u);
        }
    }
}

TEST(PointRecovery, WeakAndMissingReturnsAreNotPoints) {
    Scene far;
    far.planes = {{{40, 0, 0}, {-1, 0, 0}, 0.05}};  // a dark wall at 40 m: below the pre-threshold
    PeakModelConfig peaks;
    peaks.miss_probability = 0;
    const wire::SdlCommand config{7, 20, 450, 0, 60, 2, 3};
    EXPECT_EQ(recover_frame(far, {}, peaks, config, false, 0).valid, 0u);
    // Nothing in view at all.
    EXPECT_EQ(recover_frame(Scene{}, {}, peaks, config, false, 0).valid, 0u);
    // Every return lost on purpose.
    peaks.miss_probability = 1;
    EXPECT_EQ(recover_frame(Scene::room(), {}, peaks, config, false, 0).valid, 0u);
}

}  // namespace
}  // namespace pelion::simulator
