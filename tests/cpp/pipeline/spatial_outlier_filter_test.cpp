/*
 * Drives SpatialOutlierFilter through whole message streams and checks the drop codes it writes,
 * its counters and its log lines. The helpers build blocks at a scan position (block_at,
 * surface_block, set_valid) and feed a list of messages through process (run). judge_frame wraps
 * one frame's blocks with DroppedBlocks gaps and a closing EndOfFrame. The tests show that a block
 * leaves only once 18 later blocks have arrived, or when a gap or the end of the frame flushes the
 * window. They also show that a valid point is judged against agreeing points in nearby blocks. A
 * fixture captures the filter's log to check the settings line written at creation and the summary
 * written at release.
 */
#include "pipeline/spatial_outlier_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "block_positions.h"
#include "common/logging.h"

namespace pelion::pipeline {
namespace {

using testing::positions_of;
using testing::range;

// NaN never compares within a threshold, so a neighbour carrying it shows that no agreement is
// found.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The block at scan position `position` (16 blocks a column, one row after the other), its points
// placeholders until set.
PointsBlock block_at(int position) {
    PointsBlock block;
    // The ramp count is twice the position, so judge_frame can recover positions from it: position
    // 40 gives 80, the value the first test searches for.
    block.ramp_count = static_cast<std::uint16_t>(2 * position);
    for (std::size_t c = 0; c < wire::kChannels; ++c) {
        InternalPoint& point = block.points[c];
        // Position 40 lands in column 40 / 16 = 2 and row 8, with elevation 2 * 8 = 16. Each
        // further channel adds 32 to the elevation, so channel 1 sits at 48, channel 2 at 80, and
        // so on.
        point.azimuth_index = static_cast<std::uint16_t>(position / 16);
        point.elevation_index = static_cast<std::uint8_t>(2 * (position % 16) + 32 * c);
        // Points start as kNotPaired, which the filter leaves untouched. Only points later marked
        // kValid are judged, as the untouched channels in the first test show.
        point.drop_code = drop::kNotPaired;
    }
    return block;
}

// Makes a point valid, the only state the filter judges. It also sets the range, radial velocity
// and pair source that decide agreement and support.
void set_valid(InternalPoint& point, float range, float velocity, std::uint8_t source) {
    point.range_m = range;
    point.radial_vel_mps = velocity;
    point.pair_source = source;
    point.drop_code = drop::kValid;
}

// Every point valid, on one surface.
PointsBlock surface_block(int position, float range = 10.0f) {
    PointsBlock block = block_at(position);
    for (InternalPoint& point : block.points) set_valid(point, range, 0.0f, pair_source::kTwin);
    return block;
}

// Feeds each message in turn and joins whatever process returns. A single call may return nothing
// while blocks wait in the window, or several blocks at once when a flush happens.
std::vector<PointsStreamMessage> run(SpatialOutlierFilter& filter,
                                     std::vector<PointsStreamMessage> input) {
    std::vector<PointsStreamMessage> out;
    for (auto& message : input)
        for (auto& produced : filter.process(std::move(message)))
            out.push_back(std::move(produced));
    return out;
}

// Judges the blocks of one frame, given in scan order; positions skipped become a gap
// (DroppedBlocks), which keeps the blocks after it at their scan distance from the ones before.
std::vector<PointsBlock> judge_frame(SpatialOutlierFilter& filter,
                                     const std::vector<PointsBlock>& blocks) {
    std::vector<PointsStreamMessage> input;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0) {
            // Blocks 40 and 42 carry ramp counts 80 and 84, so (84 - 80) / 2 - 1 = 1 dropped block
            // goes between them. Adjacent positions give 0 and add no message. The blocks must
            // already be in scan order; otherwise the difference turns negative and no gap is
            // sent.
            const int gap = (blocks[i].ramp_count - blocks[i - 1].ramp_count) / 2 - 1;
            if (gap > 0) input.emplace_back(DroppedBlocks{static_cast<std::uint16_t>(gap)});
        }
        input.emplace_back(blocks[i]);
    }
    // EndOfFrame flushes the window, so every block comes back within this one run.
    input.emplace_back(EndOfFrame{0});
    std::vector<PointsBlock> out;
    for (auto& message : run(filter, std::move(input)))
        if (auto* points = std::get_if<PointsBlock>(&message)) out.push_back(*points);
    EXPECT_EQ(out.size(), blocks.size());
    return out;
}

TEST(SpatialOutlierFilter, ChannelZeroOfTheCentreAgainstItsNeighbours) {
    // The centre is position 40 (column 2, row 8, elevation 16); each neighbour has one valid
    // point, on channel 0 unless its elevation says otherwise.
    struct Neighbor {
        int offset;
        float range = 10.0f;
        float velocity = 0.0f;
        std::uint8_t source = pair_source::kOwnPairConfirmed;  // weight 0.5
        std::optional<int> elevation;
        int azimuth_shift = 0;
    };
    struct Case {
        const char* what;
        std::vector<Neighbor> neighbors;
        std::uint8_t code;
        std::uint8_t source = pair_source::kOwnPairConfirmed;  // needs support 0.5
        float range = 10.0f;
        SpatialOutlierConfig config = {};
    };
    // A cluster size of 0 lets a neighbour whose range disagrees still count towards support, as
    // the case "velocity alone earns support" shows.
    SpatialOutlierConfig no_cluster;
    no_cluster.point_cluster_size = 0;
    SpatialOutlierConfig two_neighbors;
    two_neighbors.min_valid_neighbors = 2;
    SpatialOutlierConfig nothing_required;
    nothing_required.min_valid_neighbors = 0;
    nothing_required.point_cluster_size = 0;
    nothing_required.support_threshold = 0.0f;

    // The defaults accept 10.1 m against 10 m and 0.08 m/s against 0, but reject 10.2 m and 0.1
    // m/s. In the cases after the drop code, the fields source, range and config are filled by
    // position; the bare 2 is a raw pair_source value that must come back unchanged.
    const std::vector<Case> cases = {
        {"no neighbour", {}, drop::kIsolated},
        {"agreeing neighbour in the row above", {{.offset = -1}}, drop::kValid},
        {"agreeing neighbour in the next column",
         {{.offset = 16, .range = 10.1f, .velocity = 0.08f}},
         drop::kValid},
        {"every neighbour slot", {{.offset = -18}, {.offset = 18}}, drop::kValid},
        {"a block two columns away", {{.offset = -1, .azimuth_shift = 2}}, drop::kIsolated},
        {"a point 4 rows away", {{.offset = -1, .elevation = 12}}, drop::kValid},
        {"a point 5 rows away", {{.offset = -1, .elevation = 11}}, drop::kIsolated},
        {"a point 4 rows below", {{.offset = -1, .elevation = 20}}, drop::kValid},
        {"range disagrees", {{.offset = -1, .range = 10.2f}}, drop::kIsolated},
        {"velocity disagrees", {{.offset = -1, .velocity = 0.1f}}, drop::kIsolated},
        {"NaN velocity never agrees", {{.offset = -1, .velocity = kNaN}}, drop::kIsolated},
        {"one neighbour where two are needed",
         {{.offset = -1}},
         drop::kIsolated,
         2,
         10.0f,
         two_neighbors},
        {"velocity alone earns support",
         {{.offset = -1, .range = 11.0f}},
         drop::kValid,
         2,
         10.0f,
         no_cluster},
        {"no velocity agreement, no support",
         {{.offset = -1, .range = 11.0f, .velocity = 0.5f}},
         drop::kLowSupport,
         2,
         10.0f,
         no_cluster},
        {"an unpaired neighbour gives no support",
         {{.offset = -1, .source = pair_source::kNone}},
         drop::kLowSupport},
        {"a twin-paired point needs no support",
         {{.offset = -1, .source = pair_source::kNone}},
         drop::kValid,
         pair_source::kTwin},
        {"a synthesised point needs 0.75",
         {{.offset = -1}},
         drop::kLowSupport,
         pair_source::kSynthesizedHighBeat},
        {"two confirmed neighbours give 1.0",
         {{.offset = -1}, {.offset = 1}},
         drop::kValid,
         pair_source::kSynthesizedHighBeat},
        {"a weakly synthesised point needs 0.9375",
         {{.offset = -1}, {.offset = 1, .source = pair_source::kSynthesizedHighBeat}},
         drop::kLowSupport,
         pair_source::kSynthesizedLowBeat},
        // At 150 m the thresholds reach 0.4 m and 0.2 m/s.
        {"far points agree more loosely",
         {{.offset = -1, .range = 150.35f, .velocity = 0.15f}},
         drop::kValid,
         2,
         150.0f},
        {"nothing required", {}, drop::kValid, 2, 10.0f, nothing_required},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<PointsBlock> blocks;
        PointsBlock center = block_at(40);
        set_valid(center.points[0], c.range, 0.0f, c.source);
        blocks.push_back(center);
        for (const Neighbor& n : c.neighbors) {
            PointsBlock neighbor = block_at(40 + n.offset);
            set_valid(neighbor.points[0], n.range, n.velocity, n.source);
            // The override touches only channel 0. With the centre at elevation 16, both 12 and 20
            // differ by 4 and pass, while 11 differs by 5 and fails.
            if (n.elevation)
                neighbor.points[0].elevation_index = static_cast<std::uint8_t>(*n.elevation);
            // Every channel is shifted, so the whole block moves. Position 39 shifted by 2 lands
            // in column 4, two columns from the centre's column 2.
            for (InternalPoint& point : neighbor.points)
                point.azimuth_index =
                    static_cast<std::uint16_t>(point.azimuth_index + n.azimuth_shift);
            blocks.push_back(neighbor);
        }
        // The centre was pushed first, but judge_frame needs scan order to compute its gaps.
        std::sort(blocks.begin(), blocks.end(),
                  [](const auto& a, const auto& b) { return a.ramp_count < b.ramp_count; });

        // A fresh filter is built for each case, so no window or counters carry over between
        // cases.
        SpatialOutlierFilter filter(c.config, RdOutlierConfig{});
        const auto out = judge_frame(filter, blocks);
        const auto judged =
            std::find_if(out.begin(), out.end(), [](const auto& b) { return b.ramp_count == 80; });
        ASSERT_NE(judged, out.end());
        EXPECT_EQ(judged->points[0].drop_code, c.code);
        // Only the code changes.
        EXPECT_EQ(judged->points[0].range_m, c.range);
        EXPECT_EQ(judged->points[0].pair_source, c.source);
        for (std::size_t ch = 1; ch < wire::kChannels; ++ch)
            EXPECT_EQ(judged->points[ch].drop_code, drop::kNotPaired);
    }
}

TEST(SpatialOutlierFilter, AnIsolatedBlockIsRejectedPointByPoint) {
    SpatialOutlierFilter filter(SpatialOutlierConfig{}, RdOutlierConfig{});
    PointsBlock lone = surface_block(3);
    // A kLowSnr point is not valid, so the filter leaves it alone and judges only the other seven.
    lone.points[5].drop_code = drop::kLowSnr;
    const auto out = judge_frame(filter, {lone});
    for (std::size_t c = 0; c < wire::kChannels; ++c)
        EXPECT_EQ(out[0].points[c].drop_code, c == 5 ? drop::kLowSnr : drop::kIsolated);
    // Each of the seven valid points counts once as a cluster rejection. None of them reaches the
    // support check or the validated count.
    EXPECT_EQ(filter.counters().rejected_cluster, 7u);
    EXPECT_EQ(filter.counters().rejected_support, 0u);
    EXPECT_EQ(filter.counters().points_validated, 0u);
}

TEST(SpatialOutlierFilter, BlocksLeaveEighteenLateAndFramesDoNotMix) {
    SpatialOutlierFilter filter(SpatialOutlierConfig{}, RdOutlierConfig{});
    std::vector<PointsStreamMessage> line;
    for (int p = 0; p < 25; ++p) line.emplace_back(surface_block(p));
    // After 25 blocks, positions 0 through 6 have come out: a block leaves once 18 later blocks
    // have arrived, and 24 - 18 = 6.
    EXPECT_EQ(positions_of(run(filter, line)), range(0, 6));

    // The end of the frame judges every waiting block, then passes on last.
    const auto out = run(filter, {EndOfFrame{9}});
    std::vector<int> expected = range(7, 24);
    // The -1 entry is the EndOfFrame, which is checked below as the last message.
    expected.push_back(-1);
    EXPECT_EQ(positions_of(out), expected);
    EXPECT_EQ(std::get<EndOfFrame>(out.back()), EndOfFrame{9});
    // All 25 blocks of 8 points count as validated, 200 in total, because on one flat surface
    // every point finds agreeing neighbours.
    EXPECT_EQ(filter.counters().points_validated, 25u * 8u);

    // The next frame starts with an empty window.
    const auto next = judge_frame(filter, {surface_block(25)});
    EXPECT_EQ(next[0].points[0].drop_code, drop::kIsolated);
}

TEST(SpatialOutlierFilter, DroppedBlocksAreCountedNotPassedOn) {
    SpatialOutlierFilter filter(SpatialOutlierConfig{}, RdOutlierConfig{});
    std::vector<PointsStreamMessage> line;
    for (int p = 0; p < 25; ++p) line.emplace_back(surface_block(p));
    EXPECT_EQ(positions_of(run(filter, line)), range(0, 6));

    // A long gap judges every waiting block (without the neighbours beyond the gap) and nothing
    // else.
    EXPECT_EQ(positions_of(run(filter, {DroppedBlocks{100}})), range(7, 24));
    // The dropped count goes into the counter even though the message itself is not forwarded.
    EXPECT_EQ(filter.counters().upstream_dropped_blocks, 100u);
    EXPECT_EQ(filter.counters().points_validated, 25u * 8u);

    // A short gap judges only as many blocks as it is long.
    line.clear();
    // The window is empty again, so 20 new blocks release only positions 0 and 1.
    for (int p = 0; p < 20; ++p) line.emplace_back(surface_block(p));
    EXPECT_EQ(positions_of(run(filter, line)), range(0, 1));
    // DroppedBlocks{3} stands for three blocks that will never arrive, so it releases three
    // waiting blocks, positions 2 to 4. The counter now holds 100 + 3 = 103.
    EXPECT_EQ(positions_of(run(filter, {DroppedBlocks{3}})), range(2, 4));
    EXPECT_EQ(filter.counters().upstream_dropped_blocks, 103u);
}

TEST(SpatialOutlierFilter, RejectedPointsStillVouchForLaterBlocks) {
    // With two agreeing neighbours required: position 40 has one (42), 42 has two (40 and 43),
    // 43 has one (42; 40 is three rows away). 42 passes only if 40 still counts after its own
    // rejection.
    SpatialOutlierConfig config;
    config.point_cluster_size = 2;
    SpatialOutlierFilter filter(config, RdOutlierConfig{});
    std::vector<PointsBlock> blocks;
    // The channel 0 elevations are 16, 20 and 22. Positions 40 and 43 are therefore 6 apart,
    // beyond the 4 that the first test accepts. judge_frame puts a one-block gap between 40 and
    // 42.
    for (int position : {40, 42, 43}) {
        blocks.push_back(block_at(position));
        set_valid(blocks.back().points[0], 10.0f, 0.0f, pair_source::kTwin);
    }
    const auto out = judge_frame(filter, blocks);
    EXPECT_EQ(out[0].points[0].drop_code, drop::kIsolated);
    EXPECT_EQ(out[1].points[0].drop_code, drop::kValid);
    EXPECT_EQ(out[2].points[0].drop_code, drop::kIsolated);
}

TEST(SpatialOutlierFilter, DisabledFilterOnlyDelaysAndCounts) {
    SpatialOutlierConfig config;
    config.enabled = false;
    SpatialOutlierFilter filter(config, RdOutlierConfig{});
    PointsBlock lone = surface_block(3, 7.5f);
    lone.points[2].drop_code = drop::kRangeOutOfBounds;
    std::vector<PointsStreamMessage> line{lone};
    // Eighteen blocks follow, positions 4 to 21, which is exactly enough to release block 3 and no
    // other.
    for (int p = 4; p < 22; ++p) line.emplace_back(surface_block(p));
    const auto out = run(filter, line);
    ASSERT_EQ(positions_of(out), std::vector<int>{3});
    const PointsBlock& passed = std::get<PointsBlock>(out[0]);
    for (std::size_t c = 0; c < wire::kChannels; ++c) {
        EXPECT_EQ(passed.points[c].drop_code, lone.points[c].drop_code);
        EXPECT_EQ(passed.points[c].range_m, 7.5f);
    }
    // Even when disabled, the filter counts the seven valid points as validated. The
    // kRangeOutOfBounds point is not counted, and nothing is rejected.
    EXPECT_EQ(filter.counters().points_validated, 7u);
    EXPECT_EQ(filter.counters().rejected_cluster + filter.counters().rejected_support, 0u);
}

struct LogLine {
    log::Level level;
    std::string message;
};

class SpatialOutlierFilterLog : public ::testing::Test {
  protected:
    // This member is declared before capture_, so it is built first and destroyed after the
    // callback that appends to it, since members are destroyed in reverse order.
    std::vector<LogLine> lines_;
    log::CaptureForTesting capture_{
        [this](log::Level level, std::string_view target, std::string_view message) {
            // Only lines from the filter's own log target are kept.
            if (target == "basalt_pipeline::spatial_outlier_filter")
                lines_.push_back({level, std::string(message)});
        }};
};

TEST_F(SpatialOutlierFilterLog, UpstreamPeakPairBlocksAreReportedAndDropped) {
    SpatialOutlierFilter filter(SpatialOutlierConfig{}, RdOutlierConfig{});
    // The constructor has already written its settings line; clearing it here leaves only the line
    // that process writes.
    lines_.clear();
    EXPECT_TRUE(filter.process(PeakPairBlock{}).empty());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].level, log::Level::Error);
    EXPECT_EQ(lines_[0].message,
              "SpatialOutlierFilter received unexpected PeakPairBlock — should have been "
              "converted upstream");
}

TEST_F(SpatialOutlierFilterLog, SettingsAtCreationSummaryAtRelease) {
    {
        SpatialOutlierFilter filter(SpatialOutlierConfig{}, RdOutlierConfig{});
        judge_frame(filter, {surface_block(3)});
        // Five dropped blocks make the summary report them at Warn, on the fourth captured line.
        filter.process(DroppedBlocks{5});
        // Only the filter that holds the window reports.
        SpatialOutlierFilter moved(std::move(filter));
    }
    {
        SpatialOutlierConfig config;
        config.enabled = false;
        config.support_threshold = 0.25f;
        SpatialOutlierFilter idle(config, RdOutlierConfig{});
    }
    // The first filter's single block has no neighbours, so all 8 of its points fail the cluster
    // check: 8 of 8 rejected is 100.00%. The idle filter judged nothing, and 0 of 0 is shown as
    // 0.00%.
    const std::vector<std::string> expected = {
        "SpatialOutlierFilter: enabled=true, rd_outlier=(range [0.10, 0.40]m, doppler [0.08, "
        "0.20]m/s, ref_range 150.0m), min_valid_neighbors=1, point_cluster_size=1, "
        "support_threshold=1.000",
        "SpatialOutlierFilter shutting down",
        "  Points validated: 0, rejected: 8 (cluster: 8, support: 0) [100.00%]",
        "  Dropped blocks (from upstream): 5",
        "SpatialOutlierFilter: enabled=false, rd_outlier=(range [0.10, 0.40]m, doppler [0.08, "
        "0.20]m/s, ref_range 150.0m), min_valid_neighbors=1, point_cluster_size=1, "
        "support_threshold=0.250",
        "SpatialOutlierFilter shutting down",
        "  Points validated: 0, rejected: 0 (cluster: 0, support: 0) [0.00%]",
        "  No dropped blocks from upstream",
    };
    ASSERT_EQ(lines_.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines_[i].message, expected[i]);
        EXPECT_EQ(lines_[i].level, i == 3 ? log::Level::Warn : log::Level::Info);
    }
}

}  // namespace
}  // namespace pelion::pipeline
