// The neighbourhood stages against the sensor simulator: a simulated frame goes through point
// generation, the peak combiner and the spatial outlier filter, and every point that survives
// must lie on the surface the scene puts on its beam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "pipeline/peak_combiner.h"
#include "pipeline/spatial_outlier_filter.h"
#include "sensor/sensor_state.h"
#include "simulator/scan_model.h"
#include "simulator/stream_generator.h"

namespace pelion::pipeline {
namespace {

struct Outcome {
    std::size_t points = 0;
    std::size_t valid = 0;
    std::size_t synthesized = 0;  // valid points whose partner came from a neighbour
    std::size_t far_off = 0;      // valid points more than 10 cm from the surface
    double range_square_sum = 0;
    double velocity_square_sum = 0;

    double rms_range_error() const { return std::sqrt(range_square_sum / valid); }
    double rms_velocity_error() const { return std::sqrt(velocity_square_sum / valid); }
};

// Generates one frame of the room scene and runs it through the stages as the pipeline does,
// ending with the frame's end.
Outcome run_frame(const simulator::PeakModelConfig& peaks, bool ccw) {
    const simulator::Scene scene = simulator::Scene::room();
    const wire::SdlCommand config{7, 20, 450, 0, 60, 2, 3};  // 10 fps, 45°, 6 GHz
    const std::int64_t start_ns = 2'950'000'000;             // the box crosses the view centre
    simulator::SensorProfile profile;
    simulator::StreamGenerator generator(scene, profile.calibration, peaks, 30.0, 5);
    generator.begin_frame(config, ccw, start_ns);

    const auto heartbeat =
        simulator::make_heartbeat(profile, config, {.total_frame_count = 1}, generator.ramp(0, {}));
    sensor::SensorStateRawV1 raw;
    sensor::update_from_heartbeat(raw, heartbeat, 1);
    const sensor::SensorState state = sensor::from_raw(raw);
    const auto params = resolve_into_params(DspConfig{}, BoundsConfig{});
    EXPECT_TRUE(params.ok());
    const auto lut = MirrorVelocityLut::build(state);
    const auto mirror = MirrorDopplerParams::from_state(state);

    PeakCombiner combiner(PeakCombineConfig{}, RdOutlierConfig{});
    SpatialOutlierFilter filter(SpatialOutlierConfig{}, RdOutlierConfig{});
    Outcome outcome;
    const auto judge = [&](PointsStreamMessage message) {
        for (auto& combined : combiner.process(std::move(message), *params, state, lut, mirror)) {
            for (auto& filtered : filter.process(std::move(combined))) {
                const auto* block = std::get_if<PointsBlock>(&filtered);
                if (!block) continue;
                const double time_s =
                    (start_ns + block->ramp_count * simulator::kRampPeriodNs) * 1e-9;
                for (const InternalPoint& point : block->points) {
                    ++outcome.points;
                    if (point.drop_code != drop::kValid) continue;
                    ++outcome.valid;
                    outcome.synthesized += point.pair_source == pair_source::kSynthesizedHighBeat ||
                                           point.pair_source == pair_source::kSynthesizedLowBeat;
                    const auto hit = scene.cast(
                        simulator::beam_direction(point.azimuth_rad, point.elevation_rad), time_s);
                    if (!hit) {
                        ADD_FAILURE() << "valid point on an empty beam";
                        continue;
                    }
                    const double range_error = point.range_m - hit->range_m;
                    const double velocity_error = point.radial_vel_mps - hit->radial_velocity_mps;
                    outcome.far_off += std::abs(range_error) > 0.1;
                    outcome.range_square_sum += range_error * range_error;
                    outcome.velocity_square_sum += velocity_error * velocity_error;
                }
            }
        }
    };

    const std::uint32_t ramps = generator.timing().peaks_per_frame;
    for (std::uint32_t k = 0; k + 1 < ramps; k += 2) {
        const auto up = generator.ramp(static_cast<std::uint16_t>(k), {});
        const auto down = generator.ramp(static_cast<std::uint16_t>(k + 1), {});
        judge(PeakPairBlock::create(up, down, state.peaks_per_frame, params->snr_pre_threshold));
    }
    judge(EndOfFrame{0});
    EXPECT_EQ(outcome.points, ramps / 2 * wire::kChannels);  // every block came out
    return outcome;
}

TEST(NeighborhoodScene, SurvivingPointsLieOnTheScene) {
    for (bool ccw : {false, true}) {
        SCOPED_TRACE(ccw ? "counter-clockwise" : "clockwise");
        simulator::PeakModelConfig peaks;  // one return in a thousand lost
        const Outcome o = run_frame(peaks, ccw);
        // The room fills the view: nearly every point is valid and on its surface.
        EXPECT_GT(o.valid, o.points * 99 / 100) << o.valid << " of " << o.points;
        EXPECT_LT(o.rms_range_error(), 0.01);
        EXPECT_LT(o.rms_velocity_error(), 0.02);
        EXPECT_LT(o.far_off, o.valid / 1000) << o.far_off;
    }
}

TEST(NeighborhoodScene, LostReturnsAreRecoveredFromTheNeighbourhood) {
    // One ramp in twenty loses its return: twin pairing would lose about a tenth of the points;
    // the combiner rebuilds them from the ramp that saw the surface and its neighbours' velocity.
    simulator::PeakModelConfig peaks;
    peaks.miss_probability = 0.05;
    const Outcome o = run_frame(peaks, false);
    EXPECT_GT(o.synthesized, o.points * 7 / 100) << o.synthesized;
    EXPECT_GT(o.valid, o.points * 98 / 100) << o.valid << " of " << o.points;
    EXPECT_LT(o.rms_range_error(), 0.02);
    EXPECT_LT(o.far_off, o.valid / 500) << o.far_off;
}

}  // namespace
}  // namespace pelion::pipeline
