#include "simulator/scan_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "pipeline/mirror_velocity_lut.h"
#include "sensor/sensor_state.h"

namespace pelion::simulator {
namespace {

wire::SdlCommand swept(std::uint8_t frame_rate, std::uint16_t hfov) {
    return {7, frame_rate, hfov, 0, 60, 2, 3};
}

TEST(FrameTiming, RampCountAgreesWithTheHostForEveryFrameRate) {
    for (std::uint8_t rate = 2; rate <= 40; ++rate) {
        SCOPED_TRACE(int(rate));
        const FrameTiming timing = frame_timing(swept(rate, 450));
        EXPECT_EQ(timing.peaks_per_frame, sensor::peaks_per_frame_for_rate(rate));
        EXPECT_EQ(timing.period_ns, std::llround(timing.sweep_steps * 1e9 / 30500));
        // The ramps fit into the frame and leave the 5 ms turnaround free.
        EXPECT_LE(timing.peaks_per_frame * kRampPeriodNs, timing.period_ns - 5'000'000);
        EXPECT_FALSE(timing.linescan);
    }
    const FrameTiming ten = frame_timing(swept(20, 450));
    EXPECT_EQ(ten.peaks_per_frame, 5792u);
    EXPECT_EQ(ten.period_ns, 100'000'000);

    const FrameTiming line = frame_timing({7, 170, 0, 0, 60, 2, 3});
    EXPECT_TRUE(line.linescan);
    EXPECT_EQ(line.peaks_per_frame, 64u);
    EXPECT_EQ(line.period_ns, 1'111'111);
}

// The Doppler the simulated mirror adds is removed by the host through its velocity table, so the
// table looked up at the latched encoder count must give the mirror's actual velocity.
TEST(MirrorSweep, HostVelocityTableDescribesTheMotion) {
    struct Case {
        std::uint8_t frame_rate;
        std::uint16_t hfov;
    };
    for (const Case c : {Case{20, 450}, Case{20, 1200}, Case{40, 1000}, Case{10, 300}}) {
        SCOPED_TRACE(testing::Message() << "rate " << int(c.frame_rate) << " hfov " << c.hfov);
        const auto config = swept(c.frame_rate, c.hfov);
        const MirrorSweep sweep(config);
        auto lut =
            pipeline::MirrorVelocityLut::build_from_params(c.frame_rate * 0.5f, c.hfov * 0.1f, 0);
        ASSERT_TRUE(lut);
        EXPECT_EQ(sweep.start_count(), lut->start_count());
        EXPECT_EQ(sweep.end_count(), lut->end_count());
        const double linear = lut->linear_velocity();
        // The Doppler of the linear sweep: millimetres to centimetres per second.
        const double sweep_doppler = std::abs(mirror_doppler_mps(0, linear, {}));
        EXPECT_GT(sweep_doppler, 0.005);
        const std::uint32_t blocks = frame_timing(config).peaks_per_frame / 2;
        for (bool ccw : {false, true}) {
            std::uint32_t inside = 0;
            double previous = ccw ? -1e9 : 1e9;
            for (std::uint32_t b = 0; b < blocks; ++b) {
                const auto sample = sweep.at(2 * b * kRampPeriodNs, ccw);
                const auto count = static_cast<std::int32_t>(std::lround(sample.encoder_count));
                const auto table = lut->lookup(count, ccw);
                ASSERT_TRUE(table) << "block " << b << " count " << count;
                const bool in_sweep = count >= lut->start_count() && count <= lut->end_count();
                if (in_sweep) {
                    ASSERT_NEAR(*table, sample.velocity_deg_per_s, 1e-4 * linear);
                }
                // In the turnaround the table is indexed by whole counts, coarse where the mirror
                // comes to rest; what matters is that the Doppler it implies stays close.
                const auto e = static_cast<std::int16_t>(count);
                ASSERT_NEAR(mirror_doppler_mps(e, *table, {}),
                            mirror_doppler_mps(e, sample.velocity_deg_per_s, {}),
                            0.1 * sweep_doppler)
                    << "block " << b;
                // The sweep runs one way through the whole frame.
                ASSERT_TRUE(ccw ? sample.encoder_count >= previous
                                : sample.encoder_count <= previous);
                previous = sample.encoder_count;
                inside += in_sweep;
            }
            EXPECT_GT(inside, blocks * 8 / 10);
        }
    }
}

TEST(MirrorSweep, StaticLineRestsAtTheCentre) {
    const MirrorSweep sweep({7, 170, 0, 0, 60, 2, 3});
    const auto sample = sweep.at(30 * kRampPeriodNs, true);
    EXPECT_EQ(sample.encoder_count, 0);
    EXPECT_EQ(sample.velocity_deg_per_s, 0);
}

TEST(BeamAngles, FollowTheEncoderModelAndTheRowLayout) {
    constexpr double kDeg = std::numbers::pi / 180;
    SensorCalibration calibration;
    // One encoder count is 0.002° of optical angle.
    EXPECT_NEAR(beam_azimuth_rad(15000, calibration), 30 * kDeg, 1e-12);
    EXPECT_NEAR(beam_azimuth_rad(-5000, calibration), -10 * kDeg, 1e-12);
    calibration.encoder_azimuth_offset = 500;
    calibration.encoder_eccentricity_coeffs = {0.5f, 0.01f, 0, 0, 0, 0};
    // t = (1500 - 500) × 0.001 = 1; A = t + 0.5 + 0.01 t.
    EXPECT_NEAR(beam_azimuth_rad(1500, calibration), 2 * (1 + 0.5 + 0.01) * kDeg, 1e-7);

    const double fov = 30 * kDeg;
    EXPECT_NEAR(beam_elevation_rad(0, 0, fov), fov / 2, 1e-12);
    EXPECT_NEAR(beam_elevation_rad(7, 15, fov), -fov / 2, 1e-12);
    EXPECT_NEAR(beam_elevation_rad(3, 8, fov), fov / 2 - fov / 254 * 112, 1e-12);
}

}  // namespace
}  // namespace pelion::simulator
