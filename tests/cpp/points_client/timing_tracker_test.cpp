// Histogram bins and totals, and the points client's timing tracker.
#include "points_client/timing_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace pelion::points_client {
namespace {

// Each case must fail in create with exactly this chained error text: a lower bound equal to or
// above the upper gets the range message, a zero width gets its own.
TEST(Histogram, RefusesEmptyRangesAndZeroWidth) {
    struct Case {
        std::uint64_t lower, upper, width;
        const char* error;
    };
    for (const Case& c : {Case{0, 100, 0, "Bin size must be positive"},
                          Case{100, 100, 10, "Max must be greater than min"},
                          Case{200, 100, 10, "Max must be greater than min"}}) {
        auto h = Histogram::create(c.lower, c.upper, c.width);
        ASSERT_FALSE(h.ok());
        EXPECT_EQ(h.error().chained(), c.error);
    }
}

TEST(Histogram, BinsValuesAndKeepsTotals) {
    // A width of 3 over 10 to 20 needs 4 bins, because the last bin is kept whole and so ends at
    // 22, past the upper bound.
    auto h = Histogram::create(10, 20, 3);  // bins [10,13) [13,16) [16,19) [19,22)
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->bin_count(), 4u);
    // With nothing recorded, min holds the largest uint64 as its starting value and mean reports
    // 0.
    const auto empty = h->snapshot();
    EXPECT_EQ(empty.min, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(empty.mean(), 0.0);

    // Trace: 10 and 12 fall in bin 0, 13 in bin 1, 19 and 21 in bin 3, 9 lands below the range,
    // and 22 and 1000 land above it. Values out of range still count toward count, min, max and
    // sum.
    for (std::uint64_t v : {9u, 10u, 12u, 13u, 19u, 21u, 22u, 1000u}) h->record(v);
    const auto s = h->snapshot();
    EXPECT_EQ(s.count, 8u);
    EXPECT_EQ(s.min, 9u);
    EXPECT_EQ(s.max, 1000u);
    EXPECT_EQ(s.sum, 9u + 10 + 12 + 13 + 19 + 21 + 22 + 1000);
    EXPECT_EQ(s.below_range, 1u);
    EXPECT_EQ(s.bins, (std::vector<std::uint64_t>{2, 1, 0, 2}));
    EXPECT_EQ(s.above_range, 2u);  // past the last bin, not merely past `upper`
}

// Enabled gives latency 5000/200 = 25 bins and inter-arrival 500/25 = 20 bins. Disabled gives 500
// and 1000 bins.
TEST(TimingTracker, SettingsFollowWhetherTimingWasAskedFor) {
    const auto on = TimingTracker::for_point_groups(true);
    const auto off = TimingTracker::for_point_groups(false);
    EXPECT_TRUE(on.enabled());
    EXPECT_FALSE(off.enabled());
    EXPECT_EQ(on.name(), "PointsClient - PointGroup stream");
    EXPECT_EQ(on.latency().upper(), 5000u);
    EXPECT_EQ(on.latency().width(), 200u);
    EXPECT_EQ(on.inter_arrival().upper(), 500u);
    EXPECT_EQ(on.inter_arrival().width(), 25u);
    EXPECT_EQ(off.latency().upper(), 50000u);
    EXPECT_EQ(off.latency().width(), 100u);
    EXPECT_EQ(off.inter_arrival().upper(), 1000u);
    EXPECT_EQ(off.inter_arrival().width(), 1u);
}

TEST(TimingTracker, InterArrivalStartsWithTheSecondReceiptAndNegativeLatencyIsIgnored) {
    auto tracker = TimingTracker::for_point_groups(true);
    const auto t0 = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    tracker.record_arrival(t0);
    // The first arrival only sets the reference, so it adds no gap.
    EXPECT_EQ(tracker.inter_arrival().snapshot().count, 0u);
    tracker.record_arrival(t0 + std::chrono::microseconds(120));
    tracker.record_arrival(t0 + std::chrono::microseconds(100));  // out of order: a gap of 0
    const auto gaps = tracker.inter_arrival().snapshot();
    EXPECT_EQ(gaps.count, 2u);
    EXPECT_EQ(gaps.max, 120u);
    EXPECT_EQ(gaps.min, 0u);

    // The count of 1 shows the -5 left no trace. The 250 lands in the second bin, whose width is
    // 200.
    tracker.record_latency(-5);
    tracker.record_latency(250);
    const auto latency = tracker.latency().snapshot();
    EXPECT_EQ(latency.count, 1u);
    EXPECT_EQ(latency.bins[1], 1u);
}

}  // namespace
}  // namespace pelion::points_client
