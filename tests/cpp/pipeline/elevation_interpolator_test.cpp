/*
 * Tests ElevationInterpolator, a stage that rebuilds the points on listed even elevation rows from
 * the rows on either side. Those neighbouring rows were measured by the previous and the next
 * block. Helpers build synthetic blocks in which the row of each channel follows from the switch
 * setting. run() pushes blocks through and then an EndOfFrame, so every held block comes out. The
 * cases cover the agreement thresholds and the failure causes, the neighbour row falling into an
 * adjacent channel at the switch-setting ends, the two-block hold and its flush on DroppedBlocks
 * and EndOfFrame, and rejected row lists.
 */
#include "pipeline/elevation_interpolator.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/logging.h"

namespace pelion::pipeline {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A block of valid points at switch setting `s`: channel c lies on row 2·s + 32·c, at range
// 10 + c and velocity 0.1·c.
PointsBlock block(std::uint16_t ramp_count, std::uint8_t s, bool ccw = true) {
    PointsBlock b;
    b.ramp_count = ramp_count;
    b.frame_start_toggle = ccw ? 1 : 0;
    for (std::size_t c = 0; c < wire::kChannels; ++c) {
        InternalPoint& p = b.points[c];
        p.elevation_index = static_cast<std::uint8_t>(2 * s + 32 * c);
        p.range_m = 10.0f + static_cast<float>(c);
        p.radial_vel_mps = 0.1f * static_cast<float>(c);
        p.snr_linear = 100.0f;
        p.calibrated_reflectance = 20.0f;
        p.drop_code = drop::kValid;
        p.pair_source = pair_source::kTwin;
    }
    return b;
}

ElevationInterpolator interpolator(std::vector<std::uint8_t> rows) {
    ElevationInterpConfig config;
    config.missing_elevations = std::move(rows);
    auto created = ElevationInterpolator::create(config);
    EXPECT_TRUE(created.ok());
    return std::move(created).value();
}

// Feeds the blocks and an EndOfFrame; returns the blocks that come out, in order.
std::vector<PointsBlock> run(ElevationInterpolator& stage, std::vector<PointsBlock> blocks) {
    std::vector<PointsBlock> out;
    // Keeps only PointsBlock outputs; markers such as EndOfFrame are dropped.
    auto take = [&](StageOutput produced) {
        for (auto& m : produced)
            if (auto* b = std::get_if<PointsBlock>(&m)) out.push_back(*b);
    };
    for (auto& b : blocks) take(stage.process(std::move(b)));
    // Without this EndOfFrame the last two blocks would stay held inside the stage.
    take(stage.process(EndOfFrame{0}));
    return out;
}

TEST(ElevationInterpolator, ReplacesAListedRowByItsAgreeingNeighbours) {
    struct Case {
        const char* what;
        std::function<void(std::vector<PointsBlock>&)> change;
        std::uint8_t code;
    };
    // Row 2 is channel 0 at switch setting 1; counter-clockwise the previous block measured row 0
    // and the next one row 4.
    const Case cases[] = {
        {"neighbours agree", [](auto&) {}, drop::kValid},
        {"ranges differ by less than the threshold",
         [](auto& b) { b[2].points[0].range_m = 14.9f; }, drop::kValid},
        {"ranges differ by exactly the threshold", [](auto& b) { b[2].points[0].range_m = 15.0f; },
         drop::kInterpolationFailed},
        {"velocities differ by the threshold",
         [](auto& b) { b[2].points[0].radial_vel_mps = 0.25f; }, drop::kInterpolationFailed},
        {"a neighbour range is NaN", [](auto& b) { b[0].points[0].range_m = kNaN; },
         drop::kInterpolationFailed},
        {"a neighbour is invalid", [](auto& b) { b[2].points[0].drop_code = 19; },
         drop::kInterpolationFailed},
        {"a ramp lost before", [](auto& b) { b[0].ramp_count = 0; }, drop::kInterpolationFailed},
        {"a ramp lost after", [](auto& b) { b[2].ramp_count = 10; }, drop::kInterpolationFailed},
        {"no previous block", [](auto& b) { b.erase(b.begin()); }, drop::kInterpolationFailed},
        {"no next block", [](auto& b) { b.pop_back(); }, drop::kInterpolationFailed},
    };
    // All channel-0 ranges are 10, so raising the next block's range to 14.9 passes while 15
    // fails: the difference must stay strictly below the threshold. Ramp counts step by 2, so a
    // count of 0 before 6, or 10 after 6, counts as a lost ramp.
    for (const Case& c : cases) {
        std::vector<PointsBlock> blocks = {block(4, 0), block(6, 1), block(8, 2)};
        c.change(blocks);
        // After the previous block is erased, the block at ramp 6 is first. Every case checks that
        // block.
        const std::size_t index = blocks[0].ramp_count == 6 ? 0 : 1;
        ElevationInterpolator stage = interpolator({2});
        const std::vector<PointsBlock> out = run(stage, blocks);
        ASSERT_EQ(out.size(), blocks.size()) << c.what;
        const InternalPoint& p = out[index].points[0];
        EXPECT_EQ(p.drop_code, c.code) << c.what;
        if (c.code == drop::kValid) {
            // Only reached with index 1, so both neighbours exist. The rebuilt point takes the
            // mean of their range and velocity and keeps its own row and pair source.
            const InternalPoint& a = blocks[index - 1].points[0];
            const InternalPoint& n = blocks[index + 1].points[0];
            EXPECT_EQ(p.range_m, (a.range_m + n.range_m) * 0.5f) << c.what;
            EXPECT_EQ(p.radial_vel_mps, (a.radial_vel_mps + n.radial_vel_mps) * 0.5f) << c.what;
            EXPECT_EQ(p.elevation_index, 2) << c.what;
            EXPECT_EQ(p.pair_source, pair_source::kTwin) << c.what;
        }
        // Nothing else changes.
        for (std::size_t i = 0; i < out.size(); ++i) {
            for (std::size_t ch = 0; ch < wire::kChannels; ++ch) {
                if (i == index && ch == 0) continue;
                EXPECT_EQ(out[i].points[ch].drop_code, blocks[i].points[ch].drop_code) << c.what;
            }
        }
    }
}

TEST(ElevationInterpolator, AtTheSwitchSettingEndsTheNeighbourRowIsInTheAdjacentChannel) {
    // Row 32 is channel 1 at switch setting 0; row 30 is channel 0 at switch setting 15.
    // Clockwise the switch setting steps down: 1, 0, then 15 of the next column.
    // Counter-clockwise it steps up: 15 of the previous column, 0, 1.
    for (bool ccw : {false, true}) {
        // In either direction the middle block at switch setting 0 puts row 32 on channel 1. Row
        // 30 comes from channel 0 at setting 15 (range 10) and row 34 from channel 1 at setting 1
        // (range 11), so the mean is 10.5.
        std::vector<PointsBlock> blocks =
            ccw ? std::vector{block(4, 15, true), block(6, 0, true), block(8, 1, true)}
                : std::vector{block(4, 1, false), block(6, 0, false), block(8, 15, false)};
        // Rows 30 and 34 hold ranges 10 and 11 (channels 0 and 1).
        ElevationInterpolator stage = interpolator({32});
        const std::vector<PointsBlock> out = run(stage, blocks);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[1].points[1].drop_code, drop::kValid) << ccw;
        EXPECT_EQ(out[1].points[1].range_m, 10.5f) << ccw;
        EXPECT_EQ(out[1].points[0].drop_code, drop::kValid) << ccw;  // row 0 is not listed
    }
}

TEST(ElevationInterpolator, HoldsTwoBlocksAndFlushesThemAheadOfGapsAndFrameEnds) {
    // A duplicated row is accepted.
    ElevationInterpolator stage = interpolator({2, 2});
    // Blocks wait until their next neighbour arrives: the third block releases the first, and the
    // stage keeps the last two.
    EXPECT_EQ(stage.process(block(0, 0)).size(), 0u);
    EXPECT_EQ(stage.process(block(2, 1)).size(), 0u);
    StageOutput out = stage.process(block(4, 2));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<PointsBlock>(out[0]).ramp_count, 0);

    // A gap flushes both held blocks ahead of the DroppedBlocks marker, in order, since no later
    // block can serve as their neighbour.
    out = stage.process(DroppedBlocks{3});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(std::get<PointsBlock>(out[0]).ramp_count, 2);
    EXPECT_EQ(std::get<PointsBlock>(out[1]).ramp_count, 4);
    EXPECT_EQ(std::get<DroppedBlocks>(out[2]).count, 3);

    // After the flush the next block has no previous one: its listed row stays invalid.
    stage.process(block(12, 1));
    stage.process(block(14, 2));
    out = stage.process(EndOfFrame{9});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(std::get<PointsBlock>(out[0]).points[0].drop_code, drop::kInterpolationFailed);
    EXPECT_EQ(std::get<EndOfFrame>(out[2]).frame_index, 9u);
    // With nothing held, an EndOfFrame passes through alone.
    EXPECT_EQ(stage.process(EndOfFrame{10}).size(), 1u);

    std::vector<std::string> errors;
    log::CaptureForTesting capture([&](log::Level level, std::string_view, std::string_view m) {
        if (level == log::Level::Error) errors.emplace_back(m);
    });
    // A PeakPairBlock yields no output, only one error-level log line.
    EXPECT_EQ(stage.process(PeakPairBlock{}).size(), 0u);
    EXPECT_EQ(errors, std::vector<std::string>{
                          "ElevationInterpolator received unexpected PeakPairBlock — should have "
                          "been converted upstream"});
}

TEST(ElevationInterpolator, RefusesRowsItCannotInterpolate) {
    struct Case {
        std::vector<std::uint8_t> rows;
        const char* error;
    };
    // The first case shows the odd check. In the second, row 0 is refused before the odd row 3 is
    // reached, so rows are checked in list order and the first failure is reported. Rows 0 and 254
    // lack a neighbour row on one side.
    const Case cases[] = {
        {{3, 0}, "Elevation index 3 must be even"},
        {{0, 3}, "Cannot interpolate elevation index 0 (boundary)"},
        {{2, 254}, "Cannot interpolate elevation index 254 (boundary)"},
    };
    for (const Case& c : cases) {
        ElevationInterpConfig config;
        config.missing_elevations = c.rows;
        auto created = ElevationInterpolator::create(config);
        ASSERT_FALSE(created.ok());
        EXPECT_EQ(created.error().chained(), c.error);
    }
}

}  // namespace
}  // namespace pelion::pipeline
