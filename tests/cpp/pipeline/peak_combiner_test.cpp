#include "pipeline/peak_combiner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "block_positions.h"
#include "common/logging.h"

namespace pelion::pipeline {
namespace {

using testing::positions_of;
using testing::range;

constexpr float kBandwidth = 1e9f;
constexpr float kHzPerMetre = 2.0f * kBandwidth / kRangeScale;  // range beat per metre
constexpr float kHzPerMps = 1.0f / kVelocityPerHz;

struct Beats {
    float up;
    float down;
};

// The up and down beats of a surface at `range` moving at `velocity`.
Beats beats(float range, float velocity = 0.0f) {
    const float range_hz = range * kHzPerMetre;
    const float doppler_hz = velocity * kHzPerMps;
    return {doppler_hz + range_hz, doppler_hz - range_hz};
}

PeakResult result(float hz, std::uint8_t code = drop::kValid) {
    return PeakResult{hz, 1000.0f, 1.0f, code};
}

// The block at scan position `position` (16 blocks a column, one row after the other), its two
// ramps present and belonging together, every channel with the same beats.
PeakPairBlock block_at(int position, Beats b) {
    PeakPairBlock block;
    block.ramp_count = static_cast<std::uint16_t>(2 * position);
    block.azimuth_index = static_cast<std::uint16_t>(position / 16);
    block.elevation_index = static_cast<std::uint8_t>(2 * (position % 16));
    wire::PeaksMessage up{};
    up.ramp_count = block.ramp_count;
    up.laser_waveform_segment = 0;
    up.switch_setting = static_cast<std::uint8_t>(position % 16);
    wire::PeaksMessage down = up;
    down.ramp_count = static_cast<std::uint16_t>(up.ramp_count + 1);
    down.laser_waveform_segment = 1;
    block.up = up;
    block.down = down;
    block.up_results.fill(result(b.up));
    block.down_results.fill(result(b.down));
    return block;
}

PeakCombineConfig outlier_removal(bool on) {
    PeakCombineConfig config;
    config.beat_outlier_removal = on;
    return config;
}

class PeakCombinerTest : public ::testing::Test {
  protected:
    PeakCombinerTest() { state_.calibration.chirp_bandwidth_hz = kBandwidth; }

    StageOutput process(PeakCombiner& combiner, PointsStreamMessage message) {
        return combiner.process(std::move(message), params_, state_, lut_, mirror_);
    }

    // Every message the combiner returns for `input`, in order.
    std::vector<PointsStreamMessage> run(PeakCombiner& combiner,
                                         std::vector<PointsStreamMessage> input) {
        std::vector<PointsStreamMessage> out;
        for (auto& message : input)
            for (auto& produced : process(combiner, std::move(message)))
                out.push_back(std::move(produced));
        return out;
    }

    // The points of the block at `position` once the frame of `blocks` is over. The blocks go in
    // one after the other, so they must be consecutive scan positions.
    PointsBlock judged(const PeakCombineConfig& config, std::vector<PeakPairBlock> blocks,
                       int position) {
        for (std::size_t i = 1; i < blocks.size(); ++i)
            EXPECT_EQ(blocks[i].ramp_count, blocks[i - 1].ramp_count + 2);
        PeakCombiner combiner(config, RdOutlierConfig{});
        std::vector<PointsStreamMessage> input(blocks.begin(), blocks.end());
        input.emplace_back(EndOfFrame{0});
        for (auto& message : run(combiner, std::move(input)))
            if (auto* points = std::get_if<PointsBlock>(&message))
                if (points->ramp_count == 2 * position) return *points;
        ADD_FAILURE() << "no points for position " << position;
        return {};
    }

    // Four full columns of one surface; position 40 (column 2, row 8) has all 14 neighbours.
    static std::vector<PeakPairBlock> wall(Beats b) {
        std::vector<PeakPairBlock> blocks;
        for (int p = 0; p < 64; ++p) blocks.push_back(block_at(p, b));
        return blocks;
    }

    sensor::SensorState state_ = sensor::from_raw(sensor::SensorStateRawV1{});
    DspParams params_;
    MirrorVelocityLut lut_;  // no mirror correction
    MirrorDopplerParams mirror_;
};

TEST_F(PeakCombinerTest, BlocksLeaveEighteenLateAndFlushesFinishThemFirst) {
    PeakCombiner combiner(PeakCombineConfig{}, RdOutlierConfig{});
    std::vector<PointsStreamMessage> line;
    for (int p = 0; p < 25; ++p) line.emplace_back(block_at(p, beats(5.0f)));
    // Each block comes out when the 18th block after it arrives.
    auto out = run(combiner, line);
    EXPECT_EQ(positions_of(out), range(0, 6));

    // The end of the frame finishes the waiting blocks, then passes on.
    out = run(combiner, {EndOfFrame{4}});
    ASSERT_EQ(out.size(), 19u);
    std::vector<int> expected = range(7, 24);
    expected.push_back(-1);
    EXPECT_EQ(positions_of(out), expected);
    EXPECT_EQ(std::get<EndOfFrame>(out.back()), EndOfFrame{4});
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        for (const InternalPoint& point : std::get<PointsBlock>(out[i]).points)
            EXPECT_EQ(point.pair_source, pair_source::kOwnPairConfirmed);

    // The next frame starts without neighbours from the old one.
    out = run(combiner, {block_at(25, beats(5.0f)), EndOfFrame{5}});
    ASSERT_EQ(out.size(), 2u);
    for (const InternalPoint& point : std::get<PointsBlock>(out[0]).points)
        EXPECT_EQ(point.drop_code, drop::kNotPaired);
    // Nothing waits: an end of frame alone passes straight on.
    EXPECT_EQ(positions_of(run(combiner, {EndOfFrame{6}})), std::vector<int>{-1});
}

TEST_F(PeakCombinerTest, DroppedBlocksFinishTheBlocksBeforeTheGap) {
    PeakCombiner combiner(PeakCombineConfig{}, RdOutlierConfig{});
    std::vector<PointsStreamMessage> line;
    for (int p = 0; p < 20; ++p) line.emplace_back(block_at(p, beats(5.0f)));
    EXPECT_EQ(positions_of(run(combiner, line)), range(0, 1));

    auto out = run(combiner, {DroppedBlocks{3}});
    std::vector<int> expected = range(2, 19);
    expected.push_back(-1);
    EXPECT_EQ(positions_of(out), expected);
    EXPECT_EQ(std::get<DroppedBlocks>(out.back()), DroppedBlocks{3});
    // The last block before the gap still had its earlier neighbours.
    EXPECT_EQ(std::get<PointsBlock>(out[17]).points[0].drop_code, drop::kValid);

    // The blocks after the gap never see the ones before it.
    out = run(combiner, {block_at(23, beats(5.0f)), EndOfFrame{0}});
    ASSERT_EQ(positions_of(out), (std::vector<int>{23, -1}));
    EXPECT_EQ(std::get<PointsBlock>(out[0]).points[0].drop_code, drop::kNotPaired);
}

TEST_F(PeakCombinerTest, PointsBlocksPassThroughUnchanged) {
    PeakCombiner combiner(PeakCombineConfig{}, RdOutlierConfig{});
    PointsBlock points;
    points.ramp_count = 77;
    points.points[3].range_m = 4.5f;
    const auto out = run(combiner, {points});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<PointsBlock>(out[0]).ramp_count, 77);
    EXPECT_EQ(std::get<PointsBlock>(out[0]).points[3].range_m, 4.5f);
}

TEST_F(PeakCombinerTest, IsolatedBlocks) {
    const Beats own = beats(5.0f, 0.3f);
    PeakPairBlock lone_up = block_at(40, own);
    lone_up.down.reset();
    lone_up.down_results.fill(PeakResult{});
    PeakCombineConfig no_cluster;
    no_cluster.cluster_min_size = 0;

    struct Case {
        const char* what;
        PeakCombineConfig config;
        PeakPairBlock block;
        std::uint8_t code;
        std::uint8_t source;
    };
    const Case cases[] = {
        {"outlier removal needs a neighbour", outlier_removal(true), block_at(40, own),
         drop::kNotPaired, pair_source::kNone},
        {"without outlier removal the own pair stands", outlier_removal(false), block_at(40, own),
         drop::kValid, pair_source::kOwnPairUnchecked},
        {"a cluster of 0 needs no neighbour", no_cluster, block_at(40, own), drop::kValid,
         pair_source::kOwnPairConfirmed},
        {"no partner at all", outlier_removal(false), lone_up, drop::kNoPartnerSurvived,
         pair_source::kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PointsBlock out = judged(c.config, {c.block}, 40);
        for (const InternalPoint& point : out.points) {
            EXPECT_EQ(point.drop_code, c.code);
            EXPECT_EQ(point.pair_source, c.source);
            if (c.code == drop::kValid) {
                EXPECT_NEAR(point.range_m, 5.0f, 1e-4f);
                EXPECT_NEAR(point.radial_vel_mps, 0.3f, 1e-5f);
            }
        }
        EXPECT_EQ(out.points[0].azimuth_index, 2);
        EXPECT_EQ(out.points[1].elevation_index, 16 + 32);
    }
}

TEST_F(PeakCombinerTest, OnlyNearbyBlocksAreNeighbours) {
    // The block before the centre (column 2, row 8), placed elsewhere in the scan.
    struct Case {
        const char* what;
        int columns_apart;
        int rows_apart;
        std::uint8_t code;
    };
    const Case cases[] = {
        {"adjacent row", 0, 1, drop::kValid},         {"two rows away", 0, 2, drop::kValid},
        {"three rows away", 0, 3, drop::kNotPaired},  {"adjacent column", 1, 1, drop::kValid},
        {"two columns away", 2, 1, drop::kNotPaired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PeakPairBlock before = block_at(39, beats(5.0f));
        before.azimuth_index = static_cast<std::uint16_t>(2 + c.columns_apart);
        before.elevation_index = static_cast<std::uint8_t>(16 - 2 * c.rows_apart);
        const PointsBlock out =
            judged(PeakCombineConfig{}, {before, block_at(40, beats(5.0f))}, 40);
        EXPECT_EQ(out.points[0].drop_code, c.code);
    }
}

TEST_F(PeakCombinerTest, InsideASurfaceTheOwnPairIsConfirmed) {
    const PointsBlock out = judged(PeakCombineConfig{}, wall(beats(12.0f, -0.4f)), 40);
    for (const InternalPoint& point : out.points) {
        EXPECT_EQ(point.drop_code, drop::kValid);
        EXPECT_EQ(point.pair_source, pair_source::kOwnPairConfirmed);
        EXPECT_NEAR(point.range_m, 12.0f, 1e-4f);
        EXPECT_NEAR(point.radial_vel_mps, -0.4f, 1e-5f);
    }
}

TEST_F(PeakCombinerTest, ACorruptedRampTakesItsPartnerFromTheNeighbourhood) {
    struct Case {
        float range;
        bool corrupt_up;
        std::uint8_t source;
    };
    // The anchor's beat decides how far a synthesised pair is trusted: above 5 MHz, source 4.
    // Far surfaces too, where the agreement threshold has grown most: a down beat lies as far
    // below zero as the up beat above it and anchors just as well.
    const Case cases[] = {
        {5.0f, false, pair_source::kSynthesizedLowBeat},
        {15.0f, false, pair_source::kSynthesizedHighBeat},
        {5.0f, true, pair_source::kSynthesizedLowBeat},
        {15.0f, true, pair_source::kSynthesizedHighBeat},
        {100.0f, false, pair_source::kSynthesizedHighBeat},
        {100.0f, true, pair_source::kSynthesizedHighBeat},
        {145.0f, true, pair_source::kSynthesizedHighBeat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.range << " m, corrupt up " << c.corrupt_up);
        const Beats surface = beats(c.range, 0.5f);
        auto blocks = wall(surface);
        // One ramp of the centre saw something 2 MHz off.
        for (auto& r : c.corrupt_up ? blocks[40].up_results : blocks[40].down_results) {
            r.beat_freq_hz += 2e6f;
            r.power = 50.0f;
        }
        const PointsBlock out = judged(PeakCombineConfig{}, blocks, 40);
        for (const InternalPoint& point : out.points) {
            EXPECT_EQ(point.drop_code, drop::kValid);
            EXPECT_EQ(point.pair_source, c.source);
            EXPECT_NEAR(point.range_m, c.range, 1e-3f);
            EXPECT_NEAR(point.radial_vel_mps, 0.5f, 1e-5f);
            // Both halves of the pair are the anchor's: SNR 1000 / 1.
            EXPECT_NEAR(point.snr_linear, 1000.0f, 1e-2f);
        }
        // The neighbours keep their own pairs.
        EXPECT_EQ(judged(PeakCombineConfig{}, blocks, 41).points[0].pair_source,
                  pair_source::kOwnPairConfirmed);
    }
}

// A still surface has an up beat +f and a down beat -f: moving the centre's up beat up by d
// and moving its down beat down by d are the same disagreement, one mirroring the other, and
// must be judged alike at every range: the same source, the same range, opposite velocities.
TEST_F(PeakCombinerTest, AnUpBeatOffsetAndTheMirroredDownBeatOffsetAreJudgedAlike) {
    for (const float range : {5.0f, 40.0f, 100.0f, 145.0f}) {
        for (const float offset_hz : {50e3f, 150e3f, 300e3f, 2e6f}) {
            SCOPED_TRACE(::testing::Message() << range << " m, " << offset_hz << " Hz");
            auto up_moved = wall(beats(range));
            for (auto& r : up_moved[40].up_results) r.beat_freq_hz += offset_hz;
            auto down_moved = wall(beats(range));
            for (auto& r : down_moved[40].down_results) r.beat_freq_hz -= offset_hz;
            const InternalPoint up = judged(PeakCombineConfig{}, up_moved, 40).points[0];
            const InternalPoint down = judged(PeakCombineConfig{}, down_moved, 40).points[0];

            EXPECT_EQ(up.drop_code, drop::kValid);
            EXPECT_EQ(down.drop_code, drop::kValid);
            EXPECT_EQ(up.pair_source, down.pair_source);
            EXPECT_NEAR(up.range_m, down.range_m, 1e-4f * range);
            EXPECT_NEAR(up.radial_vel_mps, -down.radial_vel_mps, 1e-5f);
            // Far inside every threshold the own pair stands; far outside, the neighbours'.
            if (offset_hz == 50e3f) {
                EXPECT_EQ(up.pair_source, pair_source::kOwnPairConfirmed);
            }
            if (offset_hz == 2e6f) {
                EXPECT_EQ(up.pair_source, range * kHzPerMetre > 5e6f
                                              ? pair_source::kSynthesizedHighBeat
                                              : pair_source::kSynthesizedLowBeat);
                EXPECT_NEAR(up.range_m, range, 1e-4f * range);
            }
        }
    }
}

// The centre (position 40) has a true up beat and a corrupted down beat; the block before it
// agrees with its up beat and measured the true pair, the block after it agrees with the
// corrupted down beat. Which side anchors the point decides the range.
TEST_F(PeakCombinerTest, TheBetterSupportedSideAnchorsDownFirstOnEqualSupport) {
    const Beats truth = beats(5.0f);
    const float corrupted_down = -1.0e6f;
    const Beats other_surface{1.2e6f, corrupted_down};  // 0.0775 m/s

    std::vector<PeakPairBlock> blocks = {
        block_at(39, truth), block_at(40, {truth.up, corrupted_down}), block_at(41, other_surface)};
    // Down anchor: the slower of the two partners is the next block's, range from it.
    const float velocity = (other_surface.up + other_surface.down) * kVelocityPerHz * 0.5f;
    const float down_anchored = (velocity * kHzPerMps - corrupted_down) / kHzPerMetre;
    PointsBlock out = judged(outlier_removal(false), blocks, 40);
    EXPECT_EQ(out.points[0].drop_code, drop::kValid);
    EXPECT_EQ(out.points[0].pair_source, pair_source::kSynthesizedLowBeat);
    EXPECT_NEAR(out.points[0].range_m, down_anchored, 1e-3f);
    EXPECT_NEAR(out.points[0].radial_vel_mps, velocity, 1e-5f);

    // One more block agreeing with the up beat: the up side anchors, the true range results.
    blocks.insert(blocks.begin(), block_at(38, truth));
    out = judged(outlier_removal(false), blocks, 40);
    EXPECT_EQ(out.points[0].pair_source, pair_source::kSynthesizedLowBeat);
    EXPECT_NEAR(out.points[0].range_m, 5.0f, 1e-3f);
    EXPECT_NEAR(out.points[0].radial_vel_mps, 0.0f, 1e-5f);
}

TEST_F(PeakCombinerTest, OfTwoMiddlePartnersTheSlowerPairWins) {
    // Two neighbours offer partners whose pairs move at different speeds, given as up + down beat
    // sums; the partner beats sort in the order of the sums.
    struct Case {
        float first_sum_hz;
        float second_sum_hz;
        bool first_wins;
    };
    const Case cases[] = {
        {774194.0f, -516129.0f, false},  // 0.3 and -0.2 m/s: the slower is the lower beat
        {-774194.0f, 516129.0f, false},  // -0.3 and 0.2 m/s: the slower is the upper beat
        {-600000.0f, 600000.0f, true},   // equally fast: the lower beat
    };
    const float up = 4.0e6f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_sum_hz);
        // The centre's down peak is unusable, so only the neighbours offer partners.
        PeakPairBlock center = block_at(40, {up, -4.0e6f});
        center.down_results.fill(result(-4.0e6f, drop::kLowSnr));
        const std::vector<PeakPairBlock> blocks = {block_at(39, {up, c.first_sum_hz - up}), center,
                                                   block_at(41, {up, c.second_sum_hz - up})};
        const float velocity =
            (c.first_wins ? c.first_sum_hz : c.second_sum_hz) * kVelocityPerHz * 0.5f;
        const PointsBlock out = judged(outlier_removal(false), blocks, 40);
        EXPECT_EQ(out.points[0].drop_code, drop::kValid);
        EXPECT_EQ(out.points[0].pair_source, pair_source::kSynthesizedLowBeat);
        EXPECT_NEAR(out.points[0].radial_vel_mps, velocity, 1e-5f);
        EXPECT_NEAR(out.points[0].range_m, (up - velocity * kHzPerMps) / kHzPerMetre, 1e-3f);
    }
}

TEST_F(PeakCombinerTest, FixedBeatThresholdAppliesAtEveryFrequency) {
    struct Case {
        float range;
        float down_offset_hz;
        std::optional<float> fixed;
        std::uint8_t source;
    };
    const Case cases[] = {
        {5.0f, 10e3f, 20e3f, pair_source::kOwnPairConfirmed},
        {5.0f, 30e3f, 20e3f, pair_source::kSynthesizedLowBeat},
        {100.0f, 30e3f, 20e3f, pair_source::kSynthesizedHighBeat},
        // Derived from the range and Doppler thresholds: about 150 kHz at 2 MHz, 330 kHz at
        // 41 MHz.
        {100.0f, 30e3f, std::nullopt, pair_source::kOwnPairConfirmed},
        {100.0f, 250e3f, std::nullopt, pair_source::kOwnPairConfirmed},
        {5.0f, 250e3f, std::nullopt, pair_source::kSynthesizedLowBeat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.range << " m, " << c.down_offset_hz << " Hz");
        auto blocks = wall(beats(c.range));
        for (auto& r : blocks[40].down_results) r.beat_freq_hz += c.down_offset_hz;
        PeakCombineConfig config;
        config.beat_thresh_hz = c.fixed;
        const PointsBlock out = judged(config, blocks, 40);
        EXPECT_EQ(out.points[0].drop_code, drop::kValid);
        EXPECT_EQ(out.points[0].pair_source, c.source);
    }
}

TEST_F(PeakCombinerTest, InconsistentNeighboursOfferNoPartner) {
    // With the centre's down peak unusable every partner must come from a neighbour, and only a
    // neighbour whose two ramps belong together (and give a positive range) may offer one.
    struct Case {
        const char* what;
        void (*spoil)(PeakPairBlock&);
    };
    const Case cases[] = {
        {"missing down ramp", [](PeakPairBlock& b) { b.down.reset(); }},
        {"down ramp counter", [](PeakPairBlock& b) { ++b.down->ramp_count; }},
        {"switch settings", [](PeakPairBlock& b) { ++b.down->switch_setting; }},
        {"encoder counts", [](PeakPairBlock& b) { ++b.down->mirror_encoder_count_latched; }},
        {"waveform segments", [](PeakPairBlock& b) { b.up->laser_waveform_segment = 1; }},
        {"up beat below down beat",
         [](PeakPairBlock& b) {
             for (auto& r : b.down_results) r.beat_freq_hz = b.up_results[0].beat_freq_hz + 1.0f;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PeakPairBlock center = block_at(40, beats(5.0f));
        center.down_results.fill(result(0.0f, drop::kZeroNoise));
        PeakPairBlock neighbor = block_at(39, beats(5.0f));
        EXPECT_EQ(judged(outlier_removal(false), {neighbor, center}, 40).points[0].pair_source,
                  pair_source::kSynthesizedLowBeat);
        c.spoil(neighbor);
        // No partner survives the up anchor (22); the retry from the unusable down side is what
        // remains.
        const InternalPoint point =
            judged(outlier_removal(false), {neighbor, center}, 40).points[0];
        EXPECT_EQ(point.drop_code, drop::kNotPaired);
        EXPECT_EQ(point.pair_source, pair_source::kNone);
    }
}

TEST_F(PeakCombinerTest, TwinModePairsEachBlocksOwnRamps) {
    PeakCombineConfig config;
    config.twin_only = true;
    wire::PeaksMessage up{};
    up.ramp_count = 80;
    up.switch_setting = 8;
    for (auto& p : up.peaks) p = wire::PeakRecord{768, 100, 1000, 4000, 1000};
    wire::PeaksMessage down = up;
    down.ramp_count = 81;
    down.laser_waveform_segment = 1;
    for (auto& p : down.peaks) p = wire::PeakRecord{768, 4000, 1000, 4000, 1000};
    const PeakPairBlock pair = PeakPairBlock::create(up, down, 5792, params_.snr_pre_threshold);
    const PeakPairBlock lone =
        PeakPairBlock::create(up, std::nullopt, 5792, params_.snr_pre_threshold);

    const auto expected = process_peak_pair(up, down, params_, state_, lut_, mirror_);
    PointsBlock out = judged(config, {pair}, 40);
    for (std::size_t c = 0; c < wire::kChannels; ++c) {
        EXPECT_EQ(out.points[c].drop_code, drop::kValid);
        EXPECT_EQ(out.points[c].pair_source, pair_source::kTwin);
        EXPECT_EQ(out.points[c].range_m, expected[c].range_m);
    }
    out = judged(config, {lone}, 40);
    for (const InternalPoint& point : out.points) EXPECT_EQ(point.drop_code, drop::kNotPaired);
}

TEST(PeakCombinerLog, CreationLogsTheSettings) {
    std::vector<std::string> lines;
    log::CaptureForTesting capture(
        [&](log::Level level, std::string_view target, std::string_view message) {
            if (target == "basalt_pipeline::peak_combiner" && level == log::Level::Info)
                lines.emplace_back(message);
        });
    PeakCombineConfig fixed;
    fixed.beat_thresh_hz = 20000.0f;
    PeakCombineConfig derived;
    derived.snr_pre_threshold_enabled = false;
    derived.twin_only = true;
    PeakCombiner first(fixed, RdOutlierConfig{});
    PeakCombiner second(derived, RdOutlierConfig{});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "PeakCombiner: twin_only=false, beat_outlier_removal=true, cluster_min_size=1, "
              "rd_outlier=(range [0.100, 0.400]m, doppler [0.080, 0.200]m/s, ref_range 150.0m), "
              "beat_thresh=20000.0Hz (static override), snr_pre_threshold=enabled (max=13.0dB, "
              "min=10.0dB, slope=6.00e-07 dB/Hz)");
    EXPECT_EQ(lines[1],
              "PeakCombiner: twin_only=true, beat_outlier_removal=true, cluster_min_size=1, "
              "rd_outlier=(range [0.100, 0.400]m, doppler [0.080, 0.200]m/s, ref_range 150.0m), "
              "beat_thresh=range-dependent (derived from rd_outlier), snr_pre_threshold=disabled");
}

}  // namespace
}  // namespace pelion::pipeline
