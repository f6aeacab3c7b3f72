// Column extraction for the Python frame's arrays.
#include "frame/point_columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace pelion::frame {
namespace {

// Makes a point with only its coordinates and drop reason set; Success is the default, so the
// point counts as valid.
PointDataWrapper point_at(float x, float y, float z, DropReason reason = DropReason::Success) {
    PointDataWrapper p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.drop_reason = reason;
    return p;
}

// Sizes the output for every point and prefills it with -999, then trims it to the rows
// fill_point_columns reports times the column count. With valid_only, only the rows actually
// written remain.
std::vector<float> rows(const std::vector<PointDataWrapper>& points, PointColumns columns,
                        ColumnOptions options = {}) {
    std::vector<float> out(points.size() * column_names(columns).size(), -999.0f);
    out.resize(fill_point_columns(points, columns, options, out.data()) *
               column_names(columns).size());
    return out;
}

// Spherical gives range, azimuth atan2(y, x) and elevation for each point. The poles get ±π/2 with
// azimuth 0, the origin gives three zeros rather than NaN, and (1, 1, √2) has range 2 with both
// angles π/4.
TEST(PointColumns, SphericalAnglesIncludingThePolesAndTheOrigin) {
    const std::vector<PointDataWrapper> points = {point_at(0, 0, 2), point_at(0, 0, -2),
                                                  point_at(0, 0, 0), point_at(3, 4, 0),
                                                  point_at(1, 1, std::sqrt(2.0f))};
    const auto r = rows(points, PointColumns::Spherical);
    const float half_pi = std::numbers::pi_v<float> / 2;
    const std::vector<float> expected = {2,
                                         0,
                                         half_pi,  //
                                         2,
                                         0,
                                         -half_pi,  //
                                         0,
                                         0,
                                         0,  //
                                         5,
                                         std::atan2(4.0f, 3.0f),
                                         0,
                                         2,
                                         std::numbers::pi_v<float> / 4,
                                         std::numbers::pi_v<float> / 4};
    ASSERT_EQ(r.size(), expected.size());
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_NEAR(r[i], expected[i], 1e-6f) << i;

    // SphericalV has four columns (20 values for 5 points). The degrees option scales only the
    // angles, multiplying by 57.29578, so d[13] matches exactly and the range at d[12] is left as
    // it is.
    const auto d = rows(points, PointColumns::SphericalV, {.degrees = true});
    ASSERT_EQ(d.size(), 20u);
    EXPECT_FLOAT_EQ(d[2], 90.0f);
    EXPECT_FLOAT_EQ(d[6], -90.0f);
    EXPECT_EQ(d[12], 5.0f);  // range unchanged
    EXPECT_EQ(d[13], std::atan2(4.0f, 3.0f) * 57.29578f);
    EXPECT_FLOAT_EQ(d[18], 45.0f);
}

// valid_only drops the LowSnr point but keeps the others in their order. Integer fields (time
// offset, drop reason, point index) come out as floats.
TEST(PointColumns, ValidFormsKeepOrderAndIntegerFieldsConvertAsFloats) {
    std::vector<PointDataWrapper> points = {
        point_at(1, 2, 3), point_at(4, 5, 6, DropReason::LowSnr), point_at(7, 8, 9)};
    points[2].nanosecs_since_frame = -16384;
    points[2].point_index = 0x0FFFFFFF;  // above 2^24: rounds to the nearest float
    points[2].radial_vel = 1.5f;
    points[2].snr_linear = 12.0f;
    points[2].calibrated_reflectance = -3.0f;
    points[2].noise_mean_estimate = 0.5f;
    points[2].min_ramp_snr = 2.0f;

    // Without options every point is written, invalid ones included.
    EXPECT_EQ(rows(points, PointColumns::Xyz), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(rows(points, PointColumns::Xyz, {.valid_only = true}),
              (std::vector<float>{1, 2, 3, 7, 8, 9}));
    // The fourth Xyzv column is radial_vel: 0 for the first point and 1.5 for the third.
    EXPECT_EQ(rows(points, PointColumns::Xyzv, {.valid_only = true}),
              (std::vector<float>{1, 2, 3, 0, 7, 8, 9, 1.5f}));
    const auto ext = rows(points, PointColumns::PointsExtended);
    ASSERT_EQ(ext.size(), 33u);
    // Row 1, column 6 is the drop-reason column; LowSnr's numeric value is 14.
    EXPECT_EQ(ext[11 + 6], 14.0f);  // drop reason LowSnr
    const std::vector<float> last(ext.begin() + 22, ext.end());
    // The third point's row reads x, y, z, radial_vel, snr, time offset, drop reason (1 for
    // Success), reflectance, noise, min ramp SNR and point index. 0x0FFFFFFF becomes 2^28 =
    // 268435456 as a float.
    EXPECT_EQ(last, (std::vector<float>{7, 8, 9, 1.5f, 12, -16384, 1, -3, 0.5f, 2, 268435456.0f}));
    // Points is the first seven columns of PointsExtended; after the filter, row 1 is the third
    // point.
    const auto p = rows(points, PointColumns::Points, {.valid_only = true});
    EXPECT_EQ(std::vector<float>(p.begin() + 7, p.end()),
              std::vector<float>(last.begin(), last.begin() + 7));

    const auto special = rows(points, PointColumns::SpecialTest);
    // Row 2 of SpecialTest splits 0x0FFFFFFF into azimuth 65535 and elevation 4095, followed by
    // range √(7² + 8² + 9²), radial velocity and SNR.
    EXPECT_EQ(std::vector<float>(special.begin() + 10, special.end()),
              (std::vector<float>{65535, 4095, std::sqrt(49.0f + 64.0f + 81.0f), 1.5f, 12}));

    // Unset does not count as valid, so filtering leaves no rows at all.
    for (auto& q : points) q.drop_reason = DropReason::Unset;
    EXPECT_TRUE(rows(points, PointColumns::PointsExtended, {.valid_only = true}).empty());
}

TEST(PointColumns, NamesOfEverySet) {
    EXPECT_EQ(column_names(PointColumns::Xyz).size(), 3u);
    EXPECT_EQ(column_names(PointColumns::SpecialTest)[0], "azimuth_idx");
    const auto ext = column_names(PointColumns::PointsExtended);
    ASSERT_EQ(ext.size(), 11u);
    EXPECT_EQ(ext[6], "drop_reason");
    EXPECT_EQ(ext[10], "point_index");
    const auto points = column_names(PointColumns::Points);
    // The Points names are a prefix of the PointsExtended names, matching the column check above.
    EXPECT_TRUE(std::equal(points.begin(), points.end(), ext.begin()));
}

}  // namespace
}  // namespace pelion::frame
