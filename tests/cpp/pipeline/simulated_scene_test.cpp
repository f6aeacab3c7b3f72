// Point generation against the sensor simulator: the simulator turns a known scene into peaks
// (the inverse of the point formulas), twin pairing must give the scene back.
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/point_generation.h"
#include "sensor/sdl_command.h"
#include "simulator/scan_model.h"
#include "simulator/sensor_profile.h"
#include "simulator/stream_generator.h"

namespace pelion::pipeline {
namespace {

// Tally for one frame. returns counts channels whose simulated return exists with snr of at least
// 100, and valid counts those whose paired point kept drop_code kValid. The two worst errors are
// maxima of absolute differences over valid points, so they stay 0 if no point is valid.
struct Recovery {
    int returns = 0;  // channels with a detectable return
    int valid = 0;    // of those, valid points
    double worst_range_error = 0;
    double worst_velocity_error = 0;
};

// A wall 12 m ahead and a box receding at 1 m/s in front of it.
simulator::Scene wall_and_box() {
    simulator::Scene scene;
    scene.planes.push_back({.point = {12, 0, 0}, .normal = {-1, 0, 0}, .reflectance = 0.5});
    scene.boxes.push_back(
        {.center = {6, 0.5, 0}, .half_extents = {0.5, 1.5, 0.8}, .velocity = {1, 0, 0}});
    return scene;
}

// Drives one simulated frame in the given sweep direction. The host state is built from a
// heartbeat that carries ramp 0. Ramps 2k and 2k+1 are then paired through process_peak_pair, and
// each detectable channel's point is compared with the return the simulator modelled for block k.
Recovery run_frame(bool counter_clockwise) {
    const simulator::SensorProfile profile;
    wire::SdlCommand running = sensor::default_sdl_command();
    // The generator's frame and the heartbeat both take their geometry from this command, so the
    // configure call must succeed before begin_frame.
    EXPECT_TRUE(sensor::configure(running, sensor::SdlState::PointCloud,
                                  sensor::SdlRampLength::V16_384us, 10.0f, 60.0f, 0.0f, 6.0f)
                    .ok());

    simulator::PeakModelConfig peaks;
    simulator::StreamGenerator generator(wall_and_box(), profile.calibration, peaks, 30.0, 7);
    generator.begin_frame(running, counter_clockwise, 1'000'000'000);

    // The host learns the configuration and calibration from a heartbeat.
    const wire::Timestamp stamp{0, 1};
    const wire::HeartbeatMessage heartbeat = simulator::make_heartbeat(
        profile, running, simulator::HeartbeatCounters{.total_frame_count = 1},
        generator.ramp(0, stamp));
    sensor::SensorStateRawV1 raw;
    sensor::update_from_heartbeat(raw, heartbeat, heartbeat.total_frame_count);
    const sensor::SensorState state = sensor::from_raw(raw);
    // This ties the heartbeat decoding to the generator's timing, and the block loop below is
    // bounded by state.peaks_per_frame.
    EXPECT_EQ(state.peaks_per_frame, generator.timing().peaks_per_frame);
    const MirrorVelocityLut lut = MirrorVelocityLut::build(state);
    EXPECT_FALSE(lut.unusable());
    const MirrorDopplerParams mirror = MirrorDopplerParams::from_state(state);
    auto params = resolve_into_params(DspConfig{}, BoundsConfig{});
    EXPECT_TRUE(params.ok());

    const simulator::MirrorSweep sweep(running);
    Recovery recovery;
    // Only complete up/down pairs are processed. For example, 7 peaks gives blocks 0 to 2 and
    // leaves ramp 6 unpaired.
    for (std::uint32_t block = 0; 2 * block + 1 < state.peaks_per_frame; ++block) {
        const wire::PeaksMessage up = generator.ramp(static_cast<std::uint16_t>(2 * block), stamp);
        const wire::PeaksMessage down =
            generator.ramp(static_cast<std::uint16_t>(2 * block + 1), stamp);
        const auto points = process_peak_pair(up, down, *params, state, lut, mirror);
        const auto returns = generator.block_returns(static_cast<std::uint16_t>(block));
        // What the moving mirror added, as the simulator modelled it.
        const double mirror_velocity_deg_s =
            sweep
                .at(2 * static_cast<std::int64_t>(block) * simulator::kRampPeriodNs,
                    counter_clockwise)
                .velocity_deg_per_s;
        // A still mirror adds no Doppler, so the conversion is skipped at zero velocity.
        const double mirror_mps =
            mirror_velocity_deg_s == 0.0
                ? 0.0
                : simulator::mirror_doppler_mps(up.mirror_encoder_count_latched,
                                                mirror_velocity_deg_s, profile.calibration);
        for (std::size_t channel = 0; channel < wire::kChannels; ++channel) {
            const auto& ret = returns[channel];
            // Missing or weak returns stay out of the count, so they do not enter the 99% valid
            // check.
            if (!ret || ret->snr < 100) continue;
            ++recovery.returns;
            const InternalPoint& p = points[channel];
            if (p.drop_code != drop::kValid) continue;
            ++recovery.valid;
            // Expected range removes the first datum delta, converted from mm to m. Expected
            // velocity removes the mirror's Doppler. What remains should match the pipeline's
            // point.
            const double range = ret->range_m - profile.calibration.datum_delta_mm[0] * 1e-3;
            const double velocity = ret->velocity_mps - mirror_mps;
            recovery.worst_range_error =
                std::max(recovery.worst_range_error, std::fabs(p.range_m - range));
            recovery.worst_velocity_error =
                std::max(recovery.worst_velocity_error, std::fabs(p.radial_vel_mps - velocity));
        }
    }
    return recovery;
}

TEST(SimulatedScene, TwinPairingRecoversRangeAndVelocity) {
    // Each direction is its own frame with its own sweep. r.returns * 99 / 100 uses integer
    // division, so for example 10001 returns need more than 9900 valid points.
    for (bool ccw : {false, true}) {
        const Recovery r = run_frame(ccw);
        EXPECT_GT(r.returns, 10000) << ccw;
        EXPECT_GT(r.valid, r.returns * 99 / 100) << ccw;
        EXPECT_LT(r.worst_range_error, 0.02) << ccw;
        EXPECT_LT(r.worst_velocity_error, 0.03) << ccw;
    }
}

}  // namespace
}  // namespace pelion::pipeline
