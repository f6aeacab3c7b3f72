// SinglePointNoiseFilter: the one-call delay, the window of two blocks each way at the same point
// position, the distance rule, and what it leaves alone.
#include "points_client/single_point_noise_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "point_group_fixture.h"

namespace pelion::points_client {
namespace {

using namespace testing;

constexpr std::size_t kBlockPoints = frame::DataBlockWrapper::kPoints;
constexpr std::size_t kGroupBlocks = PointGroupWrapper::kBlocks;

// Runs `groups` through a fresh filter; element i is what the call for group i returned.
std::vector<std::optional<PointGroupWrapper>> run(const std::vector<PointGroupWrapper>& groups) {
    SinglePointNoiseFilter filter;
    std::vector<std::optional<PointGroupWrapper>> out;
    for (const auto& g : groups) {
        const auto* judged = filter.process(g);
        out.push_back(judged ? std::optional(*judged) : std::nullopt);
    }
    return out;
}

// Groups whose points are all invalid, so that only the points a test makes valid take part.
std::vector<PointGroupWrapper> invalid_stream(std::size_t count) {
    std::vector<PointGroupWrapper> groups;
    for (std::size_t i = 0; i < count; ++i)
        groups.push_back(uniform_group(0, static_cast<std::uint32_t>(i),
                                       point_at(10.0f, 0.0f, DropReason::InvalidPeak)));
    return groups;
}

// Point `k` of stream block `block` (block 0 of group 0 is stream block 0).
PointDataWrapper& at(std::vector<PointGroupWrapper>& groups, std::size_t block, std::size_t k) {
    return groups[block / kGroupBlocks].data_blocks[block % kGroupBlocks].points[k];
}

TEST(SinglePointNoiseFilter, FirstCallHoldsTheGroupAndItsLeadingBlocksAreNoise) {
    std::vector<PointGroupWrapper> groups(3, uniform_group(7, 0));
    groups[0].data_blocks[0].points[4].drop_reason = DropReason::InvalidPeak;
    const auto out = run(groups);

    EXPECT_FALSE(out[0].has_value());
    ASSERT_TRUE(out[1].has_value());
    // Blocks 0 and 1 of the very first group never had two blocks before them.
    for (std::size_t b = 0; b < kGroupBlocks; ++b) {
        for (std::size_t k = 0; k < kBlockPoints; ++k) {
            const auto expected = b < 2 ? DropReason::SpatialOutlier : DropReason::Success;
            EXPECT_EQ(out[1]->data_blocks[b].points[k].drop_reason, expected) << b << "/" << k;
        }
    }
}

TEST(SinglePointNoiseFilter, SteadyStreamOfAgreeingPointsKeepsEveryPointAndAllOtherFields) {
    std::vector<PointGroupWrapper> groups;
    for (std::uint32_t i = 0; i < 12; ++i) {
        auto g = uniform_group(100 + i / 4, 50 + i);
        g.header.timestamp_seconds = 1'700'000'000 + i;
        g.header.device_serial = 42;
        g.group_header.extra_1 = i;
        for (std::size_t k = 0; k < PointGroupWrapper::kPoints; ++k) {
            // Each position keeps its own range along the stream; positions differ widely.
            g.point(k).x = 5.0f + 3.0f * static_cast<float>(k % kBlockPoints);
            g.point(k).y = 0.01f * static_cast<float>(i);
            g.point(k).point_index = static_cast<std::uint32_t>(i * 32 + k);
        }
        groups.push_back(g);
    }
    const auto out = run(groups);
    for (std::size_t i = 2; i < groups.size(); ++i) {
        ASSERT_TRUE(out[i].has_value());
        EXPECT_EQ(*out[i], groups[i - 1]) << "group " << i - 1 << " changed";
    }
}

// A lone valid point survives exactly when a similar point sits at the same position within two
// blocks before or after it, across group boundaries in both directions.
TEST(SinglePointNoiseFilter, PartnerCountsWithinTwoBlocksEitherWayAtTheSamePosition) {
    struct Case {
        std::size_t subject_block;  // stream block; group 1 holds blocks 4 to 7
        int partner_offset;
        std::size_t partner_position;
        bool kept;
    };
    const Case cases[] = {
        {4, -3, 5, false}, {4, -2, 5, true},  {4, -1, 5, true}, {4, 1, 5, true},   {4, 2, 5, true},
        {4, 3, 5, false},  {7, -3, 5, false}, {7, -2, 5, true}, {7, -1, 5, true},  {7, 1, 5, true},
        {7, 2, 5, true},   {7, 3, 5, false},  {5, 1, 6, false}, {6, -1, 4, false},
    };
    for (const auto& c : cases) {
        auto groups = invalid_stream(4);
        at(groups, c.subject_block, 5) = point_at(10.0f);
        at(groups, c.subject_block + c.partner_offset, c.partner_position) = point_at(10.5f);
        const auto out = run(groups);
        ASSERT_TRUE(out[2].has_value());
        const auto& judged = out[2]->data_blocks[c.subject_block % kGroupBlocks].points[5];
        EXPECT_EQ(judged.drop_reason, c.kept ? DropReason::Success : DropReason::SpatialOutlier)
            << "subject block " << c.subject_block << ", partner offset " << c.partner_offset
            << " at position " << c.partner_position;
    }
}

TEST(SinglePointNoiseFilter, DistanceScalesRangeBy2Point2AndVelocityBy0Point3) {
    struct Case {
        float range_delta;
        float velocity_delta;
        bool match;
    };
    const Case cases[] = {
        {2.0f, 0.0f, true},  {2.5f, 0.0f, false},   {0.0f, 0.25f, true}, {0.0f, 0.35f, false},
        {-2.0f, 0.0f, true}, {0.0f, -0.35f, false}, {1.5f, 0.2f, true},  // 0.68² + 0.67² < 1
        {1.7f, 0.2f, false},                                             // 0.77² + 0.67² > 1
    };
    for (const auto& c : cases) {
        auto groups = invalid_stream(4);
        at(groups, 6, 3) = point_at(10.0f, 1.0f);
        at(groups, 7, 3) = point_at(10.0f + c.range_delta, 1.0f + c.velocity_delta);
        const auto out = run(groups);
        ASSERT_TRUE(out[2].has_value());
        const auto expected = c.match ? DropReason::Success : DropReason::SpatialOutlier;
        // A match counts for both points of the pair.
        EXPECT_EQ(out[2]->data_blocks[2].points[3].drop_reason, expected)
            << c.range_delta << " m, " << c.velocity_delta << " m/s";
        EXPECT_EQ(out[2]->data_blocks[3].points[3].drop_reason, expected);
    }
}

TEST(SinglePointNoiseFilter, RangeIsTheNormOfThePosition) {
    auto groups = invalid_stream(4);
    PointDataWrapper diagonal = point_at(0.0f);
    diagonal.x = 6.0f;
    diagonal.y = 8.0f;  // range 10 m, although x alone differs by 4 m
    at(groups, 6, 0) = diagonal;
    at(groups, 7, 0) = point_at(10.0f);
    const auto out = run(groups);
    EXPECT_EQ(out[2]->data_blocks[2].points[0].drop_reason, DropReason::Success);
}

TEST(SinglePointNoiseFilter, InvalidPointsOfAFullyComparedBlockKeepTheirReason) {
    std::vector<PointGroupWrapper> groups(4, uniform_group(0, 0));
    groups[1].data_blocks[2].points[0].drop_reason = DropReason::Obstructed;
    groups[1].data_blocks[0].points[7].drop_reason = DropReason::Unset;
    const auto out = run(groups);
    ASSERT_TRUE(out[2].has_value());
    EXPECT_EQ(out[2]->data_blocks[2].points[0].drop_reason, DropReason::Obstructed);
    EXPECT_EQ(out[2]->data_blocks[0].points[7].drop_reason, DropReason::Unset);
    EXPECT_EQ(out[2]->data_blocks[2].points[1].drop_reason, DropReason::Success);
}

TEST(SinglePointNoiseFilter, LogsEachComparisonAtTrace) {
    LogLines log;
    auto groups = invalid_stream(2);
    at(groups, 2, 1) = point_at(10.0f, 0.5f);
    at(groups, 3, 1) = point_at(12.0f, 0.5f);
    run(groups);
    const auto comparisons = log.messages("spn::single_point_noise_filter");
    ASSERT_EQ(comparisons.size(), 1u);
    // The newer block of the pair comes first.
    EXPECT_EQ(comparisons[0].rfind("SPN: r(12,10) , d(0.5,0.5) -> 0.90909", 0), 0u)
        << comparisons[0];
}

// The rule stated over the whole stream: a valid point stays valid when a point within two
// blocks of it at the same position is valid and close enough; the first group's blocks 0 and 1
// are noise outright.
std::vector<PointGroupWrapper> reference_judgement(const std::vector<PointGroupWrapper>& groups) {
    std::vector<PointGroupWrapper> judged = groups;
    const std::size_t blocks = groups.size() * kGroupBlocks;
    auto point = [&](std::size_t b, std::size_t k) -> const PointDataWrapper& {
        return groups[b / kGroupBlocks].data_blocks[b % kGroupBlocks].points[k];
    };
    for (std::size_t b = 0; b + 2 < blocks; ++b) {
        for (std::size_t k = 0; k < kBlockPoints; ++k) {
            auto& out = judged[b / kGroupBlocks].data_blocks[b % kGroupBlocks].points[k];
            if (b < 2) {
                out.drop_reason = DropReason::SpatialOutlier;
                continue;
            }
            if (!point(b, k).is_valid()) continue;
            bool matched = false;
            for (std::size_t other = b - 2; other <= b + 2; ++other) {
                const auto& p = point(b, k);
                const auto& q = point(other, k);
                if (other == b || !q.is_valid()) continue;
                const float dr = (std::hypot(p.x, p.y, p.z) - std::hypot(q.x, q.y, q.z)) / 2.2f;
                const float dv = (p.radial_vel - q.radial_vel) / 0.3f;
                matched = matched || dr * dr + dv * dv <= 1.0f;
            }
            if (!matched) out.drop_reason = DropReason::SpatialOutlier;
        }
    }
    return judged;
}

TEST(SinglePointNoiseFilter, AgreesWithTheRuleOnARandomStream) {
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<float> range(8.0f, 14.0f);
    std::uniform_real_distribution<float> velocity(-0.6f, 0.6f);
    std::uniform_int_distribution<int> invalid(0, 4);
    std::vector<PointGroupWrapper> groups;
    for (std::uint32_t i = 0; i < 40; ++i) {
        auto g = uniform_group(i / 10, i);
        for (std::size_t k = 0; k < PointGroupWrapper::kPoints; ++k) {
            g.point(k) = point_at(range(rng), velocity(rng),
                                  invalid(rng) == 0 ? DropReason::LowSnr : DropReason::Success);
            g.point(k).z = range(rng) / 10.0f;
        }
        groups.push_back(g);
    }
    const auto out = run(groups);
    const auto expected = reference_judgement(groups);
    std::size_t kept = 0, marked = 0;
    for (std::size_t i = 1; i < groups.size(); ++i) {
        ASSERT_TRUE(out[i].has_value());
        ASSERT_EQ(*out[i], expected[i - 1]) << "group " << i - 1;
        for (std::size_t k = 0; k < PointGroupWrapper::kPoints; ++k) {
            kept += out[i]->point(k).is_valid();
            marked += out[i]->point(k).drop_reason == DropReason::SpatialOutlier;
        }
    }
    // The stream exercises both outcomes in quantity.
    EXPECT_GT(kept, 200u);
    EXPECT_GT(marked, 200u);
}

}  // namespace
}  // namespace pelion::points_client
