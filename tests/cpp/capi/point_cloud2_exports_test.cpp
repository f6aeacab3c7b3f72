// pelion_frame_to_point_cloud2, called as a C program calls it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frame/point_cloud2.h"
#include "frame/test_frame.h"
#include "pelion_api.h"

namespace {

using namespace pelion;

// The frame and its encoding are kept together so that results can be compared with the C++
// encoder run on the same frame.
struct Encoded {
    frame::PelionFrameWrapper frame;
    std::vector<std::uint8_t> bytes;
};

Encoded encoded_wall() {
    Encoded e;
    // 4 elevations × 50 azimuths with the centre point dropped, so the two all_points modes give
    // different point counts.
    e.frame = frame::create_test_frame({.timestamp_seconds = 1'700'000'000, .elevations = 4,
                                        .azimuths = 50, .drop_center = true})
                  .value();
    e.bytes.resize(e.frame.encoded_size().value());
    EXPECT_TRUE(e.frame.serialize_to_buffer(e.bytes).ok());
    return e;
}

TEST(CPointCloud2, AsksForTheLengthThenWritesTheCoreEncoderBytes) {
    const Encoded e = encoded_wall();
    for (const bool all : {false, true}) {
        const frame::PointCloud2Options options{.frame_id = "base_link", .all_points = all};
        // Reference bytes from the C++ encoder; the export must produce exactly these.
        std::vector<std::uint8_t> expected(frame::point_cloud2_size(e.frame, options).value());
        ASSERT_TRUE(frame::encode_point_cloud2(e.frame, options, expected).ok());
        const auto n = static_cast<std::int64_t>(expected.size());

        // A null buffer with length 0 returns the needed length and writes nothing.
        EXPECT_EQ(pelion_frame_to_point_cloud2(e.bytes.data(), e.bytes.size(), "base_link", all,
                                               nullptr, 0),
                  n);
        // One byte short: the call returns the needed length, and the 0x5A fill shows nothing was
        // written.
        std::vector<std::uint8_t> short_by_one(expected.size() - 1, 0x5A);
        EXPECT_EQ(pelion_frame_to_point_cloud2(e.bytes.data(), e.bytes.size(), "base_link", all,
                                               short_by_one.data(), short_by_one.size()),
                  n);
        EXPECT_EQ(short_by_one, std::vector<std::uint8_t>(expected.size() - 1, 0x5A));
        // A buffer with 3 spare bytes: only the first n must match.
        std::vector<std::uint8_t> out(expected.size() + 3, 0x5A);
        EXPECT_EQ(pelion_frame_to_point_cloud2(e.bytes.data(), e.bytes.size(), "base_link", all,
                                               out.data(), out.size()),
                  n);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << all;
    }
}

TEST(CPointCloud2, FailuresGiveMinusOne) {
    Encoded e = encoded_wall();
    // 1 MiB, so buffer size never causes the failures below.
    std::vector<std::uint8_t> out(1 << 20);
    const auto call = [&](const std::uint8_t* frame, std::size_t len, const char* id,
                          std::uint8_t* buffer, std::size_t buffer_len) {
        return pelion_frame_to_point_cloud2(frame, len, id, false, buffer, buffer_len);
    };
    EXPECT_EQ(call(nullptr, e.bytes.size(), "x", out.data(), out.size()), -1);
    EXPECT_EQ(call(e.bytes.data(), e.bytes.size(), nullptr, out.data(), out.size()), -1);
    // The single byte 0xFF is not valid UTF-8, so the frame id is refused.
    EXPECT_EQ(call(e.bytes.data(), e.bytes.size(), "\xff", out.data(), out.size()), -1);
    // A null buffer fails when its length is non-zero, unlike the length query.
    EXPECT_EQ(call(e.bytes.data(), e.bytes.size(), "x", nullptr, out.size()), -1);
    EXPECT_EQ(call(e.bytes.data(), 7, "x", out.data(), out.size()), -1);  // cut short

    e.frame.header.timestamp_seconds = std::int64_t{1} << 31;  // past 2038: no ROS time
    // The frame is re-encoded into the same buffer with the out-of-range timestamp.
    ASSERT_TRUE(e.frame.serialize_to_buffer(e.bytes).ok());
    EXPECT_EQ(call(e.bytes.data(), e.bytes.size(), "x", out.data(), out.size()), -1);
}

}  // namespace
