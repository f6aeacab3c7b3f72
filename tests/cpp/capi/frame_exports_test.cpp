// pelion_frame_decode called as a C program calls it: every point field and the header of an
// encoded frame in the C records, the count asked for before the points, and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/test_frame.h"
#include "pelion_api.h"
#include "support/log_lines.h"

namespace pelion::capi {
namespace {

using pelion::testing::LogLine;
using pelion::testing::LogLines;

// The buffer is sized from encoded_size. A failed serialize is recorded as a test failure, but the
// bytes are still returned.
std::vector<std::uint8_t> encoded(const frame::PelionFrameWrapper& frame) {
    std::vector<std::uint8_t> bytes(*frame.encoded_size());
    EXPECT_TRUE(frame.serialize_to_buffer(bytes));
    return bytes;
}

// A wall at 7.5 m seen as 5 rows of 9 points, the one in the centre of the view marked
// obstructed, and a point with a value of its own in each field the generator leaves alike.
frame::PelionFrameWrapper sample_frame() {
    frame::PelionFrameWrapper f = *frame::create_test_frame({.timestamp_seconds = 1'700'000'000,
                                                            .timestamp_nanoseconds = 123'456'789,
                                                            .frame_index = 4242,
                                                            .elevations = 5,
                                                            .azimuths = 9,
                                                            .range = 7.5f,
                                                            .drop_center = true});
    // Point 5 gets values of its own so that a field copied from the wrong source, or left unset,
    // shows up.
    frame::PointDataWrapper& p = f.points[5];
    p.radial_vel = -1.25f;
    p.calibrated_reflectance = -3.5f;
    p.noise_mean_estimate = 17.0f;
    p.min_ramp_snr = 8.25f;
    p.nanosecs_since_frame = -16384;
    return f;
}

TEST(FrameDecodeExport, EveryPointFieldAndTheHeaderReachTheCRecords) {
    const frame::PelionFrameWrapper frame = sample_frame();
    const std::vector<std::uint8_t> bytes = encoded(frame);
    const std::size_t valid = frame.count_valid_points();
    // The frame holds both valid and invalid points, so the valid_only filter has something to
    // drop.
    ASSERT_GT(valid, 0u);
    ASSERT_LT(valid, frame.points.size());

    for (const bool valid_only : {false, true}) {
        SCOPED_TRACE(valid_only);
        PelionFrameInfo info{};
        // Capacity for every point, so both modes fit.
        std::vector<PelionPoint> points(frame.points.size());
        const std::int32_t n = pelion_frame_decode(bytes.data(), bytes.size(), valid_only, &info,
                                                   points.data(), points.size());
        // The return value is the number of records written, which depends on valid_only.
        ASSERT_EQ(n, static_cast<std::int32_t>(valid_only ? valid : frame.points.size()));
        EXPECT_EQ(info.timestamp_seconds, 1'700'000'000);
        EXPECT_EQ(info.timestamp_nanoseconds, 123'456'789);
        EXPECT_EQ(info.frame_index, 4242u);
        // 45 = 5 elevations × 9 azimuths. point_count stays 45 in both modes.
        EXPECT_EQ(info.point_count, 45u);
        EXPECT_EQ(info.valid_point_count, valid);
        EXPECT_EQ(info.device_type, PELION_DEVICE_SIMULATED);
        EXPECT_EQ(info.device_serial, 1u);
        EXPECT_STREQ(info.device_id, "SIM-001");

        // next advances only for written records, so in valid_only mode the records must be packed
        // with no gaps.
        std::size_t next = 0;
        for (std::size_t i = 0; i < frame.points.size(); ++i) {
            const frame::PointDataWrapper& want = frame.points[i];
            if (valid_only && !want.is_valid()) continue;
            const PelionPoint& got = points[next++];
            SCOPED_TRACE(i);
            EXPECT_EQ(got.x, want.x);
            EXPECT_EQ(got.y, want.y);
            EXPECT_EQ(got.z, want.z);
            // Range is checked against the wall distance within 1e-5.
            EXPECT_NEAR(got.range_m, 7.5f, 1e-5f);  // every point lies on the wall
            EXPECT_EQ(got.radial_vel, want.radial_vel);
            EXPECT_EQ(got.snr_linear, want.snr_linear);
            EXPECT_EQ(got.calibrated_reflectance, want.calibrated_reflectance);
            EXPECT_EQ(got.noise_mean_estimate, want.noise_mean_estimate);
            EXPECT_EQ(got.min_ramp_snr, want.min_ramp_snr);
            EXPECT_EQ(got.nanosecs_since_frame, want.nanosecs_since_frame);
            EXPECT_EQ(got.point_index, want.point_index);
            // The generator walks the azimuths of one elevation line after another.
            EXPECT_EQ(got.azimuth_index, i % 9);
            EXPECT_EQ(got.elevation_index, i / 9);
            EXPECT_EQ(got.drop_reason, static_cast<std::uint16_t>(want.drop_reason));
        }
        // Every written record was checked, and no more were counted than returned.
        EXPECT_EQ(next, static_cast<std::size_t>(n));
    }
}

TEST(FrameDecodeExport, TheCountComesFirstAndPointsOnlyWhenTheyFit) {
    const frame::PelionFrameWrapper frame = sample_frame();
    const std::vector<std::uint8_t> bytes = encoded(frame);
    const auto valid = static_cast<std::int32_t>(frame.count_valid_points());
    // Null points with capacity 0 asks for the count only. The frame has 45 points and 44 valid
    // ones, with only the centre point dropped.
    EXPECT_EQ(pelion_frame_decode(bytes.data(), bytes.size(), false, nullptr, nullptr, 0), 45);
    EXPECT_EQ(pelion_frame_decode(bytes.data(), bytes.size(), true, nullptr, nullptr, 0), 44);
    ASSERT_EQ(valid, 44);

    // One record short: the count, and not a record touched.
    PelionPoint untouched{};
    // 0xBEEF marks records the call has not written.
    untouched.drop_reason = 0xBEEF;
    std::vector<PelionPoint> points(static_cast<std::size_t>(valid), untouched);
    PelionFrameInfo info{};
    // A capacity of 43 for 44 valid points returns the count and writes no record, but info is
    // still filled in.
    EXPECT_EQ(pelion_frame_decode(bytes.data(), bytes.size(), true, &info, points.data(),
                                  points.size() - 1),
              valid);
    EXPECT_EQ(info.frame_index, 4242u);  // the header comes all the same
    for (const PelionPoint& p : points) EXPECT_EQ(p.drop_reason, 0xBEEF);
    // info may be null while points are written.
    EXPECT_EQ(pelion_frame_decode(bytes.data(), bytes.size(), true, nullptr, points.data(),
                                  points.size()),
              valid);
    // Every valid point carries PELION_DROP_SUCCESS.
    for (const PelionPoint& p : points) EXPECT_EQ(p.drop_reason, PELION_DROP_SUCCESS);

    // An empty frame, as playback gives before its first read.
    const std::vector<std::uint8_t> empty = encoded(frame::PelionFrameWrapper{});
    EXPECT_EQ(pelion_frame_decode(empty.data(), empty.size(), false, &info, nullptr, 0), 0);
    EXPECT_EQ(info.point_count, 0u);
    EXPECT_STREQ(info.device_id, "?\?\?-000");
}

TEST(FrameDecodeExport, FailuresGiveMinusOneAndOneErrorLine) {
    const std::vector<std::uint8_t> bytes = encoded(sample_frame());
    std::vector<std::uint8_t> bad_drop_reason = bytes;
    // The last point's drop reason, the last word of the message but for its six unused bytes.
    bad_drop_reason[bad_drop_reason.size() - 8] = 22;
    // Room for all 45 points, so capacity is never the cause of failure.
    std::vector<PelionPoint> points(45);
    struct Case {
        const char* what;
        const std::uint8_t* data;
        std::size_t len;
        PelionPoint* points;
        std::size_t capacity;
        const char* error;
    };
    // A null error means the message text is not fixed; only its prefix is checked.
    const Case cases[] = {
        {"null data", nullptr, 16, points.data(), 45, "data is null"},
        {"null points", bytes.data(), bytes.size(), nullptr, 1,
         "points is null with a capacity of 1"},
        {"cut short", bytes.data(), bytes.size() - 9, points.data(), 45, nullptr},
        {"drop reason out of the schema", bad_drop_reason.data(), bad_drop_reason.size(),
         points.data(), 45, "Drop reason 22 not in schema"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh LogLines per case, so exactly one error line is expected from each call.
        LogLines log;
        PelionPoint sentinel{};
        sentinel.drop_reason = 0xBEEF;
        std::fill(points.begin(), points.end(), sentinel);
        EXPECT_EQ(pelion_frame_decode(c.data, c.len, false, nullptr, c.points, c.capacity), -1);
        const auto errors = log.messages(log::Level::Error);
        ASSERT_EQ(errors.size(), 1u);
        // rfind at position 0 is a starts-with test.
        EXPECT_EQ(errors[0].rfind("pelion_frame_decode: ", 0), 0u) << errors[0];
        if (c.error) {
            EXPECT_EQ(errors[0], std::string("pelion_frame_decode: ") + c.error);
        }
        // A failing call writes no record.
        for (const PelionPoint& p : points) EXPECT_EQ(p.drop_reason, 0xBEEF);
    }
}

}  // namespace
}  // namespace pelion::capi
