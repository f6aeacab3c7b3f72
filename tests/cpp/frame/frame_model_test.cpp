// The frame model: version and device texts, point indices, the pipeline point conversion,
// the frame summary and the synthetic test frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "frame/frame.h"
#include "frame/test_frame.h"

namespace pelion::frame {
namespace {

// Checks that to_verbose_string prints the three components as decimal numbers joined by dots,
// adds a "-release" suffix for each release shown here except Unset, and ends with the type name
// in parentheses (Hdl prints as "HDL", Api as "API").
TEST(Version, PlainAndVerboseStrings) {
    EXPECT_EQ(kProtoVersion.to_verbose_string(), "0.2.2 (Proto)");
    EXPECT_EQ(kApiVersion.to_verbose_string(), "0.17.1 (API)");
    struct Case {
        PelionVersionWrapper version;
        const char* text;
    };
    // The 255.255.255 case checks that components at their largest byte value still print as
    // numbers; the Unknown/Unset case shows that an all-zero version prints no release suffix.
    const Case cases[] = {
        {{VersionType::Firmware, ReleaseType::Rc, 1, 4, 0}, "1.4.0-rc (Firmware)"},
        {{VersionType::Hdl, ReleaseType::Dev, 2, 0, 9}, "2.0.9-dev (HDL)"},
        {{VersionType::Unknown, ReleaseType::Unset, 0, 0, 0}, "0.0.0 (Unknown)"},
        {{VersionType::Api, ReleaseType::Alpha, 255, 255, 255}, "255.255.255-alpha (API)"},
        {{VersionType::Proto, ReleaseType::Beta, 0, 1, 0}, "0.1.0-beta (Proto)"},
        {{VersionType::Proto, ReleaseType::Deprecated, 0, 1, 0}, "0.1.0-deprecated (Proto)"},
        {{VersionType::Proto, ReleaseType::Legacy, 0, 1, 0}, "0.1.0-legacy (Proto)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.version.to_verbose_string(), c.text);
    // type_and_release packs type and release into one byte; only this exact byte is pinned here,
    // so a change to the packing fails this line.
    EXPECT_EQ(kApiVersion.type_and_release(), 0x25);
}

// device_id builds a three-letter prefix from the device type, a dash, and the serial zero-padded
// to at least three digits; wider serials such as 1234 or 65535 are printed in full and never cut.
TEST(Header, DeviceIdPadsTheSerialToThreeDigits) {
    PelionHeaderWrapper h;
    EXPECT_EQ(h.device_id(), "\?\?\?-000");
    h.device_type = DeviceType::Simulated;
    h.device_serial = 1;
    EXPECT_EQ(h.device_id(), "SIM-001");
    h.device_type = DeviceType::Basalt;
    h.device_serial = 1234;
    EXPECT_EQ(h.device_id(), "BSL-1234");
    h.device_type = DeviceType::Jxw;
    h.device_serial = 65535;
    EXPECT_EQ(h.device_id(), "JXW-65535");
    h.device_type = DeviceType::Vxn;
    h.device_serial = 42;
    // 42 gains one leading zero to reach three digits.
    EXPECT_EQ(h.device_id(), "VXN-042");
}

// point_index keeps the elevation in its low 12 bits and the azimuth above them, and
// set_point_index_components refuses any elevation that does not fit in 12 bits.
TEST(Point, IndexComponentsAndTheElevationLimit) {
    PointDataWrapper p;
    // Both fields at their maximum fill 28 bits: 65535 << 12 | 4095 = 0x0FFFFFFF.
    ASSERT_TRUE(p.set_point_index_components(65535, 4095).ok());
    EXPECT_EQ(p.point_index, 0x0FFFFFFFu);
    EXPECT_EQ(p.azimuth_index(), 65535);
    EXPECT_EQ(p.elevation_index(), 4095);
    ASSERT_TRUE(p.set_point_index_components(3, 7).ok());
    // The shift binds tighter than the bitwise or, so this is 3 * 4096 + 7 = 12295.
    EXPECT_EQ(p.point_index, 7u | 3u << 12);

    // 4096 needs a 13th bit, so the call returns an error instead of spilling into the azimuth
    // bits.
    const auto refused = p.set_point_index_components(1, 4096);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chained(), "Elevation must be less than 4096");
    EXPECT_EQ(p.point_index, 7u | 3u << 12);  // unchanged
}

// Stands in for the pipeline's point record: the conversion reads these fields only.
struct PipelinePoint {
    float range_m = 0;
    float radial_vel_mps = 0;
    float azimuth_rad = 0;
    float elevation_rad = 0;
    float calibrated_reflectance = 0;
    float snr_linear = 0;
    // Both indices are narrower than the frame's point index allows: azimuth uses 16 bits there as
    // well, but elevation has only 8 of the 12 bits the frame accepts.
    std::uint16_t azimuth_index = 0;
    std::uint8_t elevation_index = 0;
    // This is the pipeline's raw code; drop_reason_from_pipeline_code turns it into a DropReason.
    std::uint8_t drop_code = 0;
};

// The table gives the numeric DropReason for each pipeline code from 0 to 25. Several codes share
// one reason (2 and 21 recur often), and every code from 26 up maps to Unset.
TEST(Point, DropCodeTableCoversAllTwentySixPipelineCodes) {
    const std::uint16_t expected[26] = {0, 1,  2,  4,  2,  2,  9,  20, 21, 21, 21, 2,  2,
                                        2, 14, 12, 13, 21, 21, 16, 21, 21, 21, 16, 21, 21};
    // The code is streamed as int{code} because a uint8_t would print as a character in a failure
    // message.
    for (std::uint8_t code = 0; code < 26; ++code)
        EXPECT_EQ(static_cast<std::uint16_t>(drop_reason_from_pipeline_code(code)), expected[code])
            << int{code};
    EXPECT_EQ(drop_reason_from_pipeline_code(26), DropReason::Unset);
    EXPECT_EQ(drop_reason_from_pipeline_code(255), DropReason::Unset);
}

// The conversion turns range and angles into x = r·cos(el)·cos(az), y = r·cos(el)·sin(az), z =
// r·sin(el). The test compares with exact equality because it evaluates the same float
// expressions.
TEST(Point, ConvertsAPipelinePoint) {
    PipelinePoint in;
    in.range_m = 20.0f;
    in.radial_vel_mps = -3.5f;
    in.azimuth_rad = 0.5f;
    in.elevation_rad = -0.25f;
    in.calibrated_reflectance = -12.0f;
    in.snr_linear = 42.0f;
    in.azimuth_index = 1000;
    in.elevation_index = 254;
    in.drop_code = 3;

    PointDataWrapper out;
    // Both fields are preset to 9 to show that the conversion overwrites them with 0, since the
    // pipeline record has no values for them.
    out.noise_mean_estimate = 9.0f;
    out.min_ramp_snr = 9.0f;
    // The third argument is copied into nanosecs_since_frame: 77 << 14 = 77 * 16384 = 1261568.
    update_point_data_from_point(in, out, 77 << 14);
    EXPECT_EQ(out.nanosecs_since_frame, 77 * 16384);
    EXPECT_EQ(out.azimuth_index(), 1000);
    EXPECT_EQ(out.elevation_index(), 254);
    EXPECT_EQ(out.x, 20.0f * std::cos(-0.25f) * std::cos(0.5f));
    EXPECT_EQ(out.y, 20.0f * std::cos(-0.25f) * std::sin(0.5f));
    EXPECT_EQ(out.z, 20.0f * std::sin(-0.25f));
    EXPECT_EQ(out.radial_vel, -3.5f);
    EXPECT_EQ(out.snr_linear, 42.0f);
    EXPECT_EQ(out.calibrated_reflectance, -12.0f);
    EXPECT_EQ(out.noise_mean_estimate, 0.0f);
    EXPECT_EQ(out.min_ramp_snr, 0.0f);
    // Pipeline code 3 becomes reason 4, which is not a valid outcome, so is_valid turns false.
    EXPECT_EQ(out.drop_reason, DropReason::ZeroNoise);  // pipeline code 3 -> 4
    EXPECT_FALSE(out.is_valid());

    // Code 1 maps to reason 1, which is_valid accepts, and a second conversion replaces the
    // earlier drop reason on the same output.
    in.drop_code = 1;
    update_point_data_from_point(in, out, 0);
    EXPECT_TRUE(out.is_valid());
}

// info() prints a fixed header block and then one line for each of at most the first five points.
// The timestamp shows whole seconds, a dot and nanoseconds padded to nine digits.
TEST(FrameInfo, SummaryLinesOfAnEmptyAndAFullFrame) {
    const PelionFrameWrapper empty;
    EXPECT_EQ(empty.info(),
              "Frame 0:\n"
              "  Device: \?\?\?-000\n"
              "  Points: 0\n"
              "  Timestamp: 0.000000000\n"
              "  Proto version: 0.0.0 (Unknown)\n"
              "  API version: 0.0.0 (Unknown)\n"
              "  Firmware version: 0.0.0 (Unknown)\n"
              "  HDL version: 0.0.0 (Unknown)\n"
              "  Sample points:\n");

    // Two elevations by four azimuths gives 8 points, more than the five sample lines, so the cut
    // at five can be tested.
    auto frame = *create_test_frame({.timestamp_seconds = 1700000000,
                                     .timestamp_nanoseconds = 5000,
                                     .frame_index = 12,
                                     .elevations = 2,
                                     .azimuths = 4});
    // -1.235f is stored just below -1.235, so it rounds away from zero to "-1.24" when printed
    // with two decimals.
    frame.points[1].radial_vel = -1.235f;
    const std::string text = frame.info();
    EXPECT_EQ(text.substr(0, text.find("  Sample points:\n")),
              "Frame 12:\n"
              "  Device: SIM-001\n"
              "  Points: 8\n"
              "  Timestamp: 1700000000.000005000\n"
              "  Proto version: 0.2.2 (Proto)\n"
              "  API version: 0.17.1 (API)\n"
              "  Firmware version: 0.0.0 (Unknown)\n"
              "  HDL version: 0.0.0 (Unknown)\n");
    // 17 is the length of "  Sample points:\n", so samples begins at the first point line.
    const std::string samples = text.substr(text.find("  Sample points:\n") + 17);
    EXPECT_EQ(std::count(samples.begin(), samples.end(), '\n'), 5);  // the first five points
    // The first point is at range 10, elevation -22.5° and azimuth -45°: 10·cos(22.5°)·cos(45°) ≈
    // 6.533 and 10·sin(-22.5°) ≈ -3.827, printed with three decimals and the SNR with two.
    EXPECT_EQ(samples.substr(0, samples.find('\n')),
              "    Point 0: 0 (6.533, -6.533, -3.827), SNR: 10.00, Radial vel: 0.00");
    EXPECT_NE(samples.find("    Point 1: 0 ("), std::string::npos);
    EXPECT_NE(samples.find("Radial vel: -1.24\n"), std::string::npos);
    EXPECT_NE(samples.find("    Point 4: 0 ("), std::string::npos);

    // print_info writes the same text to standard output.
    testing::internal::CaptureStdout();
    frame.print_info();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), text);
}

// The default test frame has 23040 points laid out elevation by elevation with 720 azimuths per
// row, so there are 32 rows. Each group of 8 consecutive points shares one time offset, and the
// offset grows by 16384 ns for each group.
TEST(TestFrame, DefaultGeometryIndicesAndTiming) {
    const auto frame = create_test_frame({});
    ASSERT_TRUE(frame.ok());
    const auto& h = frame->header;
    EXPECT_EQ(h.message_type, MessageType::PelionFrame);
    EXPECT_EQ(h.device_id(), "SIM-001");
    EXPECT_EQ(h.proto_version, kProtoVersion);
    EXPECT_EQ(h.api_version, kApiVersion);
    EXPECT_EQ(h.firmware_version, PelionVersionWrapper{});
    EXPECT_EQ(frame->config.full_config, "");

    const auto& points = frame->points;
    ASSERT_EQ(points.size(), 23040u);
    EXPECT_EQ(points[0].azimuth_index(), 0);
    EXPECT_EQ(points[0].elevation_index(), 0);
    EXPECT_EQ(points[0].nanosecs_since_frame, 0);
    EXPECT_EQ(points[7].nanosecs_since_frame, 0);
    EXPECT_EQ(points[8].nanosecs_since_frame, 16384);
    // Index 719 is the last point of row 0; index 720 starts row 1 at azimuth 0.
    EXPECT_EQ(points[719].azimuth_index(), 719);
    EXPECT_EQ(points[720].elevation_index(), 1);
    EXPECT_EQ(points[720].azimuth_index(), 0);
    // The last point is in group 23039 / 8 = 2879, so its offset is 16384 · 2879 = 47169536 ns.
    EXPECT_EQ(points.back().nanosecs_since_frame, 16384 * (23039 / 8));
    for (const auto& p : points) {
        ASSERT_TRUE(p.is_valid());
        // Every point lies on a sphere of the default range, 10, within float rounding.
        ASSERT_NEAR(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), 10.0f, 1e-4f);
        ASSERT_EQ(p.snr_linear, 10.0f);
        ASSERT_EQ(p.noise_mean_estimate, 1.0f);
    }
    // First point: elevation -22.5 and azimuth -45 degrees.
    const float el = -22.5f * 0.017453292f;
    // 0.017453292 is π/180, the same degree-to-radian factor the expected values need for an exact
    // match.
    const float az = -45.0f * 0.017453292f;
    EXPECT_EQ(points[0].x, 10.0f * std::cos(el) * std::cos(az));
    EXPECT_EQ(points[0].y, 10.0f * std::cos(el) * std::sin(az));
    EXPECT_EQ(points[0].z, 10.0f * std::sin(el));
    // Last point: +22.5 and +45 degrees.
    EXPECT_GT(points.back().y, 0.0f);
    EXPECT_GT(points.back().z, 0.0f);
}

// With 9 elevations and 17 azimuths the grid steps are 45/8 = 5.625° and 90/16 = 5.625°. The test
// rebuilds each point's angles from its position and expects only the points in the strict centre
// window to be Obstructed, with SNR 0.
TEST(TestFrame, DropCenterMarksExactlyTheCentreWindow) {
    const auto frame = create_test_frame({.elevations = 9, .azimuths = 17, .drop_center = true});
    ASSERT_TRUE(frame.ok());
    std::size_t dropped = 0;
    for (std::size_t k = 0; k < frame->points.size(); ++k) {
        const auto& p = frame->points[k];
        // k / 17 gives the row and k % 17 the column, the same elevation-major order the frame
        // uses.
        const float el_deg = static_cast<float>(k / 17) * (45.0f / 8) - 22.5f;
        const float az_deg = static_cast<float>(k % 17) * (90.0f / 16) - 45.0f;
        // The bounds are strict, so the row at -5.625° and the columns at ±11.25° (columns 6 and
        // 10) stay valid.
        const bool centre = std::fabs(el_deg) < 5.625f && std::fabs(az_deg) < 11.25f;
        EXPECT_EQ(p.drop_reason, centre ? DropReason::Obstructed : DropReason::Success) << k;
        EXPECT_EQ(p.snr_linear, centre ? 0.0f : 10.0f) << k;
        dropped += centre;
    }
    // Steps of 5.625 and 5.625 degrees: one elevation line (0) and three azimuths (-5.6, 0, 5.6).
    EXPECT_EQ(dropped, 3u);
}

TEST(TestFrame, DegenerateSizesAndTheElevationLimit) {
    // A single point sits at the first corner, -22.5° and -45°, at the requested range 2.
    const auto single = create_test_frame({.elevations = 1, .azimuths = 1, .range = 2.0f});
    ASSERT_TRUE(single.ok());
    ASSERT_EQ(single->points.size(), 1u);
    const float el = -22.5f * 0.017453292f;
    const float az = -45.0f * 0.017453292f;
    EXPECT_EQ(single->points[0].z, 2.0f * std::sin(el));
    EXPECT_EQ(single->points[0].y, 2.0f * std::cos(el) * std::sin(az));

    // A zero count in either direction still succeeds and gives an empty point list.
    EXPECT_TRUE(create_test_frame({.elevations = 0})->points.empty());
    EXPECT_TRUE(create_test_frame({.azimuths = 0})->points.empty());
    // 4095 rows use elevation indices 0 to 4094, all within the 12-bit limit.
    EXPECT_EQ(
        create_test_frame({.elevations = 4095, .azimuths = 1})->points.back().elevation_index(),
        4094);
    // This is refused even though zero azimuths mean no point is ever built, so the number of rows
    // is checked before any point is made, with the same message as set_point_index_components.
    const auto refused = create_test_frame({.elevations = 4096, .azimuths = 0});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chained(), "Elevation must be less than 4096");

    // Azimuth positions beyond 65535 keep their low 16 bits.
    const auto wide = create_test_frame({.elevations = 1, .azimuths = 65537});
    // 65536 & 0xFFFF = 0, so the last column wraps back to index 0.
    EXPECT_EQ(wide->points[65536].azimuth_index(), 0);
    EXPECT_EQ(wide->points[65535].azimuth_index(), 65535);
}

}  // namespace
}  // namespace pelion::frame
