// The PointCloud2 encoder's buffer rule and refusals; the bytes themselves are checked against
// an independent CDR implementation in the Python tests.
#include "frame/point_cloud2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "frame/test_frame.h"

namespace pelion::frame {
namespace {

// Builds an 8 × 40 test frame (320 points), with the centre points optionally dropped. It uses
// EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions that
// return void.
PelionFrameWrapper wall(bool drop_center) {
    auto frame = create_test_frame(
        {.timestamp_seconds = 1'700'000'000, .timestamp_nanoseconds = 5, .elevations = 8,
         .azimuths = 40, .drop_center = drop_center});
    EXPECT_TRUE(frame.ok());
    return *frame;
}

// Reads four bytes at any offset in host byte order; memcpy avoids an unaligned load.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// point_cloud2_size must give exactly the room encode_point_cloud2 needs. A buffer one byte short
// is refused before anything is written, and a larger buffer gives identical bytes and the same
// returned length.
TEST(PointCloud2, ExactSizeFitsOneByteLessWritesNothing) {
    const PelionFrameWrapper frame = wall(true);
    for (const bool all : {false, true}) {
        const PointCloud2Options options{.frame_id = "lidar", .all_points = all};
        const auto size = point_cloud2_size(frame, options);
        ASSERT_TRUE(size.ok());
        // Filling with 0xAA makes any byte the encoder writes, or fails to write, detectable.
        std::vector<std::uint8_t> exact(*size, 0xAA);
        ASSERT_EQ(encode_point_cloud2(frame, options, exact).value(), *size);

        std::vector<std::uint8_t> short_by_one(*size - 1, 0xAA);
        const auto refused = encode_point_cloud2(frame, options, short_by_one);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().chained(), "Buffer too small");
        EXPECT_EQ(short_by_one, std::vector<std::uint8_t>(*size - 1, 0xAA));

        // A buffer with room for every point takes the same bytes without counting first.
        std::vector<std::uint8_t> roomy(point_cloud2_capacity(frame, "lidar").value() + 7, 0xAA);
        ASSERT_EQ(encode_point_cloud2(frame, options, roomy).value(), *size);
        // Only the first *size bytes are compared; the roomy buffer's tail is not part of the
        // message.
        EXPECT_TRUE(std::equal(exact.begin(), exact.end(), roomy.begin())) << all;
    }
}

// Each case is (drop_center, all_points, dense). The message is dense unless invalid points are
// actually written, so a frame with drops is dense only when the valid-points-only default leaves
// them out.
TEST(PointCloud2, ValidPointsOnlyByDefaultAndDenseOnlyWithoutInvalidPoints) {
    struct Case {
        bool drop_center;
        bool all_points;
        bool dense;
    };
    for (const Case c : {Case{true, false, true}, Case{true, true, false},
                         Case{false, true, true}, Case{false, false, true}}) {
        const PelionFrameWrapper frame = wall(c.drop_center);
        const PointCloud2Options options{.frame_id = "", .all_points = c.all_points};
        std::vector<std::uint8_t> bytes(point_cloud2_size(frame, options).value());
        ASSERT_TRUE(encode_point_cloud2(frame, options, bytes).ok());
        // width is the number of points written: every point, or only the valid ones by default.
        const std::size_t width = c.all_points ? frame.points.size() : frame.count_valid_points();
        // An empty frame_id is a string of length 1 (its NUL); height then sits at byte 20.
        EXPECT_EQ(u32_at(bytes, 12), 1u);
        EXPECT_EQ(u32_at(bytes, 20), 1u);
        EXPECT_EQ(u32_at(bytes, 24), width);
        // Each left-out point shortens the message by exactly one point step compared with
        // point_cloud2_capacity, which assumes every point is written.
        EXPECT_EQ(bytes.size(), point_cloud2_capacity(frame, "").value() -
                                    (frame.points.size() - width) * kPointCloud2PointStep);
        // The last byte of the message is the dense flag.
        EXPECT_EQ(bytes.back(), c.dense ? 1 : 0);
    }
    // Guards that the dropped-centre frame really has invalid points, so the first two cases
    // differ.
    EXPECT_LT(wall(true).count_valid_points(), wall(true).points.size());
}

// Times must fit a ROS time, meaning int32 seconds and nanoseconds from 0 to 999999999, and
// frame_id must be UTF-8 without NUL. Both the size query and the encoder refuse each bad input
// with the same text.
TEST(PointCloud2, RefusesWhatTheMessageCannotCarry) {
    struct Case {
        std::int64_t seconds;
        std::int32_t nanoseconds;
        std::string frame_id;
        const char* error;  // nullptr: accepted
    };
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    const std::string not_utf8 = "\xff";
    // The length-taking constructor keeps the embedded NUL, which a plain C string would cut off.
    const std::string with_nul("a\0b", 3);
    const Case cases[] = {
        {kMin, 0, "x", nullptr},
        {kMax, 999'999'999, "x", nullptr},
        {std::int64_t{kMax} + 1, 0, "x",
         "frame time 2147483648 s + 0 ns is not a ROS time (whole seconds within int32, "
         "nanoseconds 0 to 999999999)"},
        {std::int64_t{kMin} - 1, 0, "x", "frame time -2147483649 s + 0 ns is not a ROS time"},
        {0, -1, "x", "frame time 0 s + -1 ns is not a ROS time"},
        {0, 1'000'000'000, "x", "frame time 0 s + 1000000000 ns is not a ROS time"},
        {0, 0, not_utf8, "frame_id must be UTF-8 text without NUL characters"},
        {0, 0, with_nul, "frame_id must be UTF-8 text without NUL characters"},
    };
    for (const Case& c : cases) {
        PelionFrameWrapper frame = wall(false);
        frame.header.timestamp_seconds = c.seconds;
        frame.header.timestamp_nanoseconds = c.nanoseconds;
        const PointCloud2Options options{.frame_id = c.frame_id};
        // A 1 MiB buffer rules out buffer size as the cause of any refusal here.
        std::vector<std::uint8_t> bytes(1 << 20);
        const auto size = point_cloud2_size(frame, options);
        const auto written = encode_point_cloud2(frame, options, bytes);
        ASSERT_EQ(size.ok(), c.error == nullptr) << c.seconds;
        ASSERT_EQ(written.ok(), c.error == nullptr) << c.seconds;
        if (c.error == nullptr) continue;
        EXPECT_TRUE(size.error().chained().starts_with(c.error)) << size.error().chained();
        // The encoder repeats the size query's error word for word.
        EXPECT_EQ(written.error().chained(), size.error().chained());
    }
}

}  // namespace
}  // namespace pelion::frame
