/*
 * Builds mirror-velocity lookup tables from frame rate, horizontal field of view and field centre,
 * then checks their encoder range, linear velocity and turnaround table against values worked out
 * by hand. A lookup inside [start_count, end_count] returns the linear velocity. A lookup d counts
 * past either edge returns turnaround_table()[d], and one beyond the table returns nothing. The
 * sign comes from the direction alone. Failed builds must give exact messages, and building from
 * sensor state falls back to an unusable zero table.
 */
#include "pipeline/mirror_velocity_lut.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/logging.h"

namespace pelion::pipeline {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Starts from the state of a default raw record and overrides only frame rate, field of view and
// field centre.
sensor::SensorState state_with(float fps, float hfov, float center) {
    sensor::SensorState state = sensor::from_raw(sensor::SensorStateRawV1{});
    state.sdl.frame_rate_fps = fps;
    state.sdl.hfov_deg = hfov;
    state.sdl.hfov_center_deg = center;
    return state;
}

TEST(MirrorVelocityLut, FullFieldAtTenFramesPerSecond) {
    auto lut = MirrorVelocityLut::build_from_params(10.0f, 120.0f, 0.0f);
    ASSERT_TRUE(lut.ok()) << lut.error().chained();
    // 60 / 0.002 is 29999.998 in single precision, so the half width is 29999 counts.
    EXPECT_EQ(lut->start_count(), -29999);
    EXPECT_EQ(lut->end_count(), 29999);
    // D = 59998 / 2744 counts per step; 61 degrees per second per count per step.
    EXPECT_NEAR(lut->linear_velocity(), 1333.7749f, 1e-3f);
    const auto& table = lut->turnaround_table();
    // Entry d is the velocity d counts past a sweep edge, for d from 0 to 1820: entry 0 equals the
    // linear velocity and the last entry is 0.
    ASSERT_EQ(table.size(), 1821u);
    EXPECT_EQ(table[0], lut->linear_velocity());
    // Worked out from the turnaround profile: step 1 lies at 21.864 counts (velocity 1333.6125),
    // steps 29 and 30 at 612.464 and 632.015 counts; the last sample (velocity 0) at 1819.76.
    EXPECT_NEAR(table[1], 1333.7675f, 2e-3f);
    EXPECT_NEAR(table[632], 1187.7484f, 2e-3f);
    EXPECT_NEAR(table[1000], 986.7300f, 2e-3f);
    EXPECT_NEAR(table[1819], 29.8638f, 2e-3f);
    EXPECT_NEAR(table[1820], 0.0f, 1e-6f);
    // The turnaround only slows the mirror: each entry is at most the previous one plus a small
    // allowance for rounding.
    for (std::size_t d = 1; d < table.size(); ++d) ASSERT_LE(table[d], table[d - 1] + 1e-3f) << d;
}

TEST(MirrorVelocityLut, LookupBySideAndDirection) {
    auto lut = MirrorVelocityLut::build_from_params(10.0f, 120.0f, 0.0f);
    ASSERT_TRUE(lut.ok());
    const float linear = lut->linear_velocity();
    const auto& table = lut->turnaround_table();
    struct Case {
        std::int32_t encoder;
        bool ccw;
        std::optional<float> velocity;
    };
    // ccw gives a positive velocity and clockwise a negative one on either side: 30000 and -30000
    // with ccw both give +table[1], one count past their edge.
    const Case cases[] = {
        {0, true, linear},
        {0, false, -linear},
        {-29999, true, linear},  // the sweep edges themselves are linear
        {29999, false, -linear},
        {-30000, true, table[1]},
        {30000, true, table[1]},
        {30000, false, -table[1]},
        {-29999 - 1820, true, table[1820]},
        {29999 + 1820, false, -table[1820]},
        {-29999 - 1821, true, std::nullopt},  // beyond the turnaround
        {29999 + 1821, true, std::nullopt},
        {-32768, true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lut->lookup(c.encoder, c.ccw), c.velocity) << c.encoder << " " << c.ccw;
}

TEST(MirrorVelocityLut, OffCentreFieldCountsFromItsCentre) {
    auto lut = MirrorVelocityLut::build_from_params(10.0f, 45.0f, 10.0f);
    ASSERT_TRUE(lut.ok());
    // 22.5 / 0.002 is 11249.999 in single precision (truncated to 11249), 10 / 0.002 exactly 5000.
    EXPECT_EQ(lut->start_count(), 5000 - 11249);
    EXPECT_EQ(lut->end_count(), 5000 + 11249);
    // D = 22498 / 2744 counts per step; the table reaches ceil(83.226 D) = 683 counts.
    EXPECT_NEAR(lut->linear_velocity(), 22498.0 / 2744.0 * 0.002 * 30500, 1e-3);
    // The 683 counts past the edge, plus entry 0.
    EXPECT_EQ(lut->turnaround_table().size(), 684u);
}

TEST(MirrorVelocityLut, BuildErrors) {
    struct Case {
        float fps, hfov, center;
        const char* message;
    };
    const Case cases[] = {
        {10.0f, 0.0f, 0.0f, "hfov_deg must be positive, got 0"},
        {10.0f, -5.0f, 0.0f, "hfov_deg must be positive, got -5"},
        {10.0f, kNaN, 0.0f, "hfov_deg must be positive, got NaN"},
        {10.0f, 120.0f, 1.0f,
         "FOV out of physical mirror range: [-59.00, 61.00] deg optical (center=1.00, hfov=120.00) "
         "— both edges must be "
         "within ±60 deg"},
        {10.0f, 20.0f, -55.5f,
         "FOV out of physical mirror range: [-65.50, -45.50] deg optical (center=-55.50, "
         "hfov=20.00) — both edges must "
         "be within ±60 deg"},
        {0.0f, 45.0f, 0.0f, "fps must be positive, got 0"},
        {kNaN, 45.0f, 0.0f, "fps must be positive, got NaN"},
        {100.0f, 45.0f, 0.0f, "linear_steps (0) must be ≥ 2 — fps too high or turnaround too long"},
        {99.7f, 45.0f, 0.0f,
         "linear_steps (1) must be ≥ 2 — fps too high or turnaround too long"},  // S = 306
        {120.0f, 45.0f, 0.0f,
         "turnaround_steps exceeds sweep_steps — fps too high for configured turnaround time"},
    };
    // Messages are compared whole, including chained context, so any change of wording fails here.
    for (const auto& c : cases) {
        auto lut = MirrorVelocityLut::build_from_params(c.fps, c.hfov, c.center);
        ASSERT_FALSE(lut.ok()) << c.message;
        EXPECT_EQ(lut.error().chained(), c.message);
    }
    // S = 30500 / 99 = 308: two linear steps are enough.
    EXPECT_TRUE(MirrorVelocityLut::build_from_params(99.0f, 45.0f, 0.0f).ok());
}

TEST(MirrorVelocityLut, BuildFromSensorStateFallsBackToTheZeroTable) {
    std::vector<std::string> warnings;
    log::CaptureForTesting capture(
        [&](log::Level level, std::string_view, std::string_view message) {
            if (level == log::Level::Warn) warnings.emplace_back(message);
        });

    // With a zero field of view, 900 fps yields the unusable table without a warning, while 10 fps
    // below logs the build error.
    const MirrorVelocityLut linescan = MirrorVelocityLut::build(state_with(900.0f, 0.0f, 0.0f));
    EXPECT_TRUE(linescan.unusable());
    EXPECT_FALSE(linescan.lookup(0, true).has_value());
    EXPECT_TRUE(warnings.empty());

    const MirrorVelocityLut half_formed = MirrorVelocityLut::build(state_with(10.0f, 0.0f, 0.0f));
    EXPECT_TRUE(half_formed.unusable());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "MirrorVelocityLut::build failed, using a zero-velocity LUT (no mirror-motion "
              "Doppler correction): "
              "hfov_deg must be positive, got 0");

    const MirrorVelocityLut swept = MirrorVelocityLut::build(state_with(10.0f, 120.0f, 0.0f));
    EXPECT_FALSE(swept.unusable());
    // The same end count as the table built straight from these parameters in the first test.
    EXPECT_EQ(swept.end_count(), 29999);
    EXPECT_TRUE(MirrorVelocityLut().unusable());
}

}  // namespace
}  // namespace pelion::pipeline
