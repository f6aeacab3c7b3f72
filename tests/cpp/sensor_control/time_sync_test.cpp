// The computations of the clock synchronisation: conversions, one bracketed measurement, the
// best of several, verdicts, jitter and staleness.
#include "sensor_control/time_sync.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelion::sensor_control {
namespace {

using namespace std::chrono_literals;

// FPGA time keeps whole seconds above bit 32 and nanoseconds in the low 32 bits, so one second is
// 2^32.
constexpr UInt128 kOneSecond = UInt128{1} << 32;

TEST(FpgaTime, ConversionsBetweenNanosecondsAndRegisterBytes) {
    // 1 500 000 000 ns splits into 1 s and 500 000 000 ns.
    EXPECT_TRUE(unix_ns_to_fpga_time(1'500'000'000) == kOneSecond + 500'000'000);
    // Seconds round toward minus infinity, the remainder stays non-negative.
    EXPECT_TRUE(unix_ns_to_fpga_time(-1) ==
                static_cast<UInt128>(Int128{-1} * static_cast<Int128>(kOneSecond)) + 999'999'999);
    EXPECT_TRUE(fpga_time_to_ns(kOneSecond + 100) == 1'000'000'100);
    EXPECT_TRUE(fpga_time_to_ns(unix_ns_to_fpga_time(1'700'000'000'123'456'789)) ==
                1'700'000'000'123'456'789);

    // Two's complement, lowest byte first: −2 is 0xFE followed by sign bytes 0xFF up to the
    // requested width.
    EXPECT_EQ(offset_ns_to_le_bytes(-2, 12), (wire::Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // 0x0102 puts 0x02 first, then 0x01, then zero padding.
    EXPECT_EQ(offset_ns_to_le_bytes(0x0102, 12), (wire::Bytes{2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Beyond 16 bytes: zeros, or the sign for a negative offset.
    EXPECT_EQ(u128_to_le_bytes(~UInt128{0}, 18).back(), 0);
    EXPECT_EQ(offset_ns_to_le_bytes(-1, 18), wire::Bytes(18, 0xFF));

    wire::Bytes bytes(20, 0);
    bytes[0] = 0x34;
    bytes[15] = 0x80;
    bytes[16] = 0xFF;  // past 16 bytes: not read
    // Byte 0 is the lowest and byte 15 the highest, so 0x80 in byte 15 fills bits 120–127.
    EXPECT_TRUE(le_bytes_to_u128(bytes) == ((UInt128{0x80} << 120) | 0x34));
    // Twelve bytes hold 96 bits, enough for this value to survive the round trip.
    EXPECT_TRUE(le_bytes_to_u128(u128_to_le_bytes(kOneSecond + 7, 12)) == kOneSecond + 7);
}

// Builds a read with host send and receive times and the FPGA reading as 12 little-endian bytes.
TimedRead timed_read(std::uint64_t t_send, std::uint64_t t_recv, UInt128 fpga_time) {
    return {t_send, t_recv, u128_to_le_bytes(fpga_time, 12)};
}

TEST(OffsetMeasurement, MidpointOfTheBracketMinusTheFpgaReading) {
    // Midpoint (1 000 000 000 + 1 000 000 500) / 2 = 1 000 000 250, minus the FPGA's 1 000 000 100
    // ns, gives 150; the round trip is 500.
    const auto m =
        offset_from_timed_read(timed_read(1'000'000'000, 1'000'000'500, kOneSecond + 100));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->offset_ns == 150);
    EXPECT_TRUE(m->round_trip_ns == 500);
    EXPECT_EQ(sync_quality_for(m->offset_ns), SyncQuality::Excellent);

    // An FPGA ahead of the host gives a negative offset; the midpoint rounds down.
    const auto ahead = offset_from_timed_read(timed_read(1'000, 1'001, 3 * kOneSecond));
    ASSERT_TRUE(ahead);
    // Midpoint 1 000.5 rounds to 1 000; the FPGA reads 3 s = 3 000 000 000 ns.
    EXPECT_TRUE(ahead->offset_ns == 1'000 - 3'000'000'000);
}

TEST(OffsetMeasurement, HostClockFaultsAreErrors) {
    const struct {
        std::uint64_t t_send, t_recv;
        const char* message;
    } cases[] = {
        {0, 500, "host clock unavailable during timed read (pre-epoch)"},
        {500, 0, "host clock unavailable during timed read (pre-epoch)"},
        {2'000, 1'500, "non-monotonic host clock during timed read (round-trip -500 ns)"},
    };
    // A zero timestamp on either side is rejected as pre-epoch, and a receive before its send
    // reports the negative round trip, here 1 500 − 2 000.
    for (const auto& c : cases) {
        const auto m = offset_from_timed_read(timed_read(c.t_send, c.t_recv, kOneSecond));
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().chained(), c.message);
    }
}

TEST(OffsetMeasurement, ShortestRoundTripWinsEarliestOnTies) {
    const OffsetMeasurement measurements[] = {
        {1, 90'000}, {2, 40'000}, {3, 40'000}, {4, 70'000}, {5, 60'000}};
    // Offsets 2 and 3 both take 40 000 ns, and the earlier one, 2, wins.
    EXPECT_TRUE(shortest_round_trip(measurements).offset_ns == 2);
    const OffsetMeasurement one[] = {{-7, 10}};
    EXPECT_TRUE(shortest_round_trip(one).offset_ns == -7);
}

TEST(SyncQuality, ThresholdsOnTheOffsetMagnitude) {
    // Bands on |offset|: up to 1 000 Excellent, up to 100 000 Good, up to 1 000 000 Fair, beyond
    // that Poor, with no overflow at int64 min or 2^100.
    const struct {
        Int128 offset;
        SyncQuality quality;
    } cases[] = {
        {0, SyncQuality::Excellent},
        {1'000, SyncQuality::Excellent},
        {-1'000, SyncQuality::Excellent},
        {1'001, SyncQuality::Good},
        {100'000, SyncQuality::Good},
        {-100'001, SyncQuality::Fair},
        {1'000'000, SyncQuality::Fair},
        {1'000'001, SyncQuality::Poor},
        {std::numeric_limits<std::int64_t>::min(), SyncQuality::Poor},
        {Int128{1} << 100, SyncQuality::Poor},
        {-(Int128{1} << 100), SyncQuality::Poor},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sync_quality_for(c.offset), c.quality) << static_cast<double>(c.offset);
}

TEST(SyncQuality, JitterIsThePopulationDeviationRoundedHalfAway) {
    EXPECT_EQ(offset_jitter_ns({}), 0);
    EXPECT_EQ(offset_jitter_ns({12'345}), 0);
    // Mean 200, each value 100 away, so the deviation is 100.
    EXPECT_EQ(offset_jitter_ns({100, 300}), 100);
    EXPECT_EQ(offset_jitter_ns({0, 1}), 1);  // 0.5 rounds away from zero
    EXPECT_EQ(offset_jitter_ns({-5, -5, -5, -5}), 0);
    // Mean 5, squared deviations sum to 32, 32 / 8 = 4, root 2.
    EXPECT_EQ(offset_jitter_ns({2, 4, 4, 4, 5, 5, 7, 9}), 2);
    // Far beyond 64 bits the deviation saturates instead of wrapping.
    EXPECT_GT(offset_jitter_ns({Int128{1} << 100, -(Int128{1} << 100)}), 9'000'000'000'000'000'000);
}

class SyncHistoryTest : public ::testing::Test {
  protected:
    // A window of 32 offsets, stale after 5 s; t0_ anchors every time point in the tests.
    SyncHistory history_{32, 5s};
    const SyncHistory::Clock::time_point t0_ = SyncHistory::Clock::now();
};

TEST_F(SyncHistoryTest, NeverMeasuredIsUnsyncedWithTheLargestAge) {
    const TimeSyncState state = history_.state(t0_);
    EXPECT_EQ(state.quality, static_cast<std::uint8_t>(SyncQuality::Unsynced));
    EXPECT_FALSE(state.valid);
    EXPECT_EQ(state.offset_ns, 0);
    EXPECT_EQ(state.round_trip_ns, 0);
    EXPECT_EQ(state.jitter_ns, 0);
    EXPECT_EQ(state.sample_count, 0u);
    // The largest age marks a history that was never measured.
    EXPECT_EQ(state.age_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(SyncHistoryTest, FreshUntilTheStaleWindowHasPassed) {
    history_.record({50'000, 120'000}, t0_);
    // At exactly 5 s the measurement is still fresh: the stale bound is inclusive. An offset of 50
    // 000 falls in the Good band.
    TimeSyncState state = history_.state(t0_ + 5s);
    EXPECT_TRUE(state.valid);
    EXPECT_EQ(state.quality, static_cast<std::uint8_t>(SyncQuality::Good));
    EXPECT_EQ(state.offset_ns, 50'000);
    EXPECT_EQ(state.round_trip_ns, 120'000);
    EXPECT_EQ(state.sample_count, 1u);
    EXPECT_EQ(state.age_ms, 5'000u);

    // One nanosecond past the window makes it stale and Unsynced.
    state = history_.state(t0_ + 5s + 1ns);
    EXPECT_FALSE(state.valid);
    EXPECT_EQ(state.quality, static_cast<std::uint8_t>(SyncQuality::Unsynced));
    EXPECT_EQ(state.offset_ns, 50'000);  // kept while stale
    EXPECT_EQ(history_.state(t0_ + 42s + 999ms).age_ms, 42'999u);

    // A new measurement makes it fresh again.
    history_.record({-500, 80'000}, t0_ + 43s);
    state = history_.state(t0_ + 43s + 2ms);
    EXPECT_TRUE(state.valid);
    // Quality follows the newest offset, −500, which is within 1 000.
    EXPECT_EQ(state.quality, static_cast<std::uint8_t>(SyncQuality::Excellent));
    EXPECT_EQ(state.age_ms, 2u);
    // Mean 24 750, each offset 25 250 away, so the jitter is 25 250.
    EXPECT_EQ(state.jitter_ns, 25'250);  // offsets 50 000 and −500
}

TEST_F(SyncHistoryTest, TheWindowKeepsTheLast32Offsets) {
    history_.record({1'000'000'000, 1}, t0_);  // far off, the oldest
    for (int i = 0; i < 31; ++i) history_.record({0, 1}, t0_);
    TimeSyncState state = history_.state(t0_);
    EXPECT_EQ(state.sample_count, 32u);
    EXPECT_GT(state.jitter_ns, 0);
    history_.record({0, 1}, t0_);  // the 33rd drops the oldest
    state = history_.state(t0_);
    EXPECT_EQ(state.sample_count, 32u);
    // Only zeros remain, so the deviation is 0: the far offset that left was the oldest.
    EXPECT_EQ(state.jitter_ns, 0);
}

TEST_F(SyncHistoryTest, OffsetsBeyond64BitsAreClampedWhenPublished) {
    history_.record({Int128{1} << 70, -(Int128{1} << 70)}, t0_);
    const TimeSyncState state = history_.state(t0_);
    // 2^70 clamps to int64 max, and −2^70 for the round trip clamps to int64 min.
    EXPECT_EQ(state.offset_ns, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(state.round_trip_ns, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(state.quality, static_cast<std::uint8_t>(SyncQuality::Poor));
}

}  // namespace
}  // namespace pelion::sensor_control
