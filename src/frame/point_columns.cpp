/*
 * Turns a span of point records into packed float rows for one chosen column set, one row per
 * point or per valid point, and returns how many rows were written. column_names gives each set's
 * names in row order. fill_point_columns sends each set to the fill template with a matching row
 * width and a small per-row writer; the spherical sets get their angles from the spherical helper.
 * fill_scan_index packs one uint16 azimuth or elevation index per kept point in the same way.
 */
#include "frame/point_columns.h"

#include <array>
#include <cmath>

namespace pelion::frame {
namespace {

// Each array's size is its set's row width, and the row writers in fill_point_columns store
// exactly that many floats per row, in this order.
constexpr std::array<std::string_view, 3> kXyz = {"x", "y", "z"};
constexpr std::array<std::string_view, 4> kXyzv = {"x", "y", "z", "radial_vel"};
constexpr std::array<std::string_view, 3> kSpherical = {"range", "azimuth", "elevation"};
constexpr std::array<std::string_view, 4> kSphericalV = {"range", "azimuth", "elevation",
                                                         "radial_vel"};
constexpr std::array<std::string_view, 7> kPoints = {
    "x", "y", "z", "radial_vel", "snr_linear", "nanosecs_since_frame", "drop_reason"};
constexpr std::array<std::string_view, 11> kPointsExtended = {"x",
                                                              "y",
                                                              "z",
                                                              "radial_vel",
                                                              "snr_linear",
                                                              "nanosecs_since_frame",
                                                              "drop_reason",
                                                              "calibrated_reflectance",
                                                              "noise_mean_estimate",
                                                              "min_ramp_snr",
                                                              "point_index"};
constexpr std::array<std::string_view, 5> kSpecialTest = {"azimuth_idx", "elevation_idx", "range",
                                                          "doppler", "snr"};

// 180 / pi, so an angle of pi/2 radians becomes 90 degrees.
constexpr float kDegreesPerRadian = static_cast<float>(180.0 / 3.14159265358979323846);
constexpr float kHalfPi = 1.57079632679489661923f;
// Horizontal distances and heights below this count as zero in spherical.
constexpr float kTiny = 1e-10f;

// Range, azimuth and elevation; straight up or down where the horizontal distance vanishes.
void spherical(const PointDataWrapper& p, bool degrees, float* row) {
    // h is the distance from the z axis. Below kTiny, atan2(z, h) gives way to an explicit rule: a
    // point at the origin gets elevation 0, and one on the axis gets plus or minus pi/2. For
    // example, (0, 0, -2) gives -pi/2, or -90 with degrees.
    const float h = std::sqrt(p.x * p.x + p.y * p.y);
    // atan2 gives the angle from +x toward +y, in -pi to pi.
    float azimuth = std::atan2(p.y, p.x);
    float elevation;
    if (h >= kTiny)
        elevation = std::atan2(p.z, h);
    else if (std::fabs(p.z) < kTiny)
        elevation = 0.0f;
    else
        elevation = p.z > 0.0f ? kHalfPi : -kHalfPi;
    if (degrees) {
        azimuth *= kDegreesPerRadian;
        elevation *= kDegreesPerRadian;
    }
    // Range comes from the point's own range(), not from h and z.
    row[0] = p.range();
    row[1] = azimuth;
    row[2] = elevation;
}

void points_row(const PointDataWrapper& p, float* row) {
    row[0] = p.x;
    row[1] = p.y;
    row[2] = p.z;
    row[3] = p.radial_vel;
    row[4] = p.snr_linear;
    // A float holds integers exactly only up to 2^24, so offsets above 16,777,216 ns (about 16.8
    // ms) are rounded.
    row[5] = static_cast<float>(p.nanosecs_since_frame);
    // Goes through uint16 so the enum's numeric code becomes the float, e.g. 1 becomes 1.0f.
    row[6] = static_cast<float>(static_cast<std::uint16_t>(p.drop_reason));
}

// Rows are packed: each kept point goes to row number `rows`, so skipped points leave no gaps.
// With valid_only and points [valid, invalid, valid], the second valid point lands at out + Width
// and 2 is returned.
template <std::size_t Width, class Row>
std::size_t fill(std::span<const PointDataWrapper> points, bool valid_only, float* out, Row row) {
    std::size_t rows = 0;
    for (const auto& p : points) {
        if (valid_only && !p.is_valid()) continue;
        row(p, out + rows * Width);
        ++rows;
    }
    return rows;
}

}  // namespace

std::span<const std::string_view> column_names(PointColumns columns) {
    switch (columns) {
        case PointColumns::Xyz:
            return kXyz;
        case PointColumns::Xyzv:
            return kXyzv;
        case PointColumns::Spherical:
            return kSpherical;
        case PointColumns::SphericalV:
            return kSphericalV;
        case PointColumns::Points:
            return kPoints;
        case PointColumns::PointsExtended:
            return kPointsExtended;
        case PointColumns::SpecialTest:
            return kSpecialTest;
    }
    // Reached only for a value outside the enum; the empty span means a row width of 0.
    return {};
}

std::size_t fill_point_columns(std::span<const PointDataWrapper> points, PointColumns columns,
                               ColumnOptions options, float* out) {
    const bool valid = options.valid_only;
    const bool degrees = options.degrees;
    // Each case's Width must equal the size of its name array above, or rows would overlap or
    // leave unwritten floats between them.
    switch (columns) {
        case PointColumns::Xyz:
            return fill<3>(points, valid, out, [](const PointDataWrapper& p, float* row) {
                row[0] = p.x;
                row[1] = p.y;
                row[2] = p.z;
            });
        case PointColumns::Xyzv:
            return fill<4>(points, valid, out, [](const PointDataWrapper& p, float* row) {
                row[0] = p.x;
                row[1] = p.y;
                row[2] = p.z;
                row[3] = p.radial_vel;
            });
        case PointColumns::Spherical:
            return fill<3>(points, valid, out, [degrees](const PointDataWrapper& p, float* row) {
                spherical(p, degrees, row);
            });
        case PointColumns::SphericalV:
            return fill<4>(points, valid, out, [degrees](const PointDataWrapper& p, float* row) {
                spherical(p, degrees, row);
                row[3] = p.radial_vel;
            });
        case PointColumns::Points:
            return fill<7>(points, valid, out, points_row);
        case PointColumns::PointsExtended:
            return fill<11>(points, valid, out, [](const PointDataWrapper& p, float* row) {
                // The first seven columns reuse points_row, so Points and PointsExtended agree on
                // their shared columns.
                points_row(p, row);
                row[7] = p.calibrated_reflectance;
                row[8] = p.noise_mean_estimate;
                row[9] = p.min_ramp_snr;
                row[10] = static_cast<float>(p.point_index);
            });
        case PointColumns::SpecialTest:
            return fill<5>(points, valid, out, [](const PointDataWrapper& p, float* row) {
                row[0] = static_cast<float>(p.azimuth_index());
                row[1] = static_cast<float>(p.elevation_index());
                row[2] = p.range();
                row[3] = p.radial_vel;
                row[4] = p.snr_linear;
            });
    }
    // Only for a value outside the enum; nothing is written.
    return 0;
}

std::size_t fill_scan_index(std::span<const PointDataWrapper> points, ScanIndex index,
                            bool valid_only, std::uint16_t* out) {
    std::size_t written = 0;
    for (const auto& p : points) {
        if (valid_only && !p.is_valid()) continue;
        // Same packing as fill: written counts kept points only.
        out[written++] = index == ScanIndex::Azimuth ? p.azimuth_index() : p.elevation_index();
    }
    return written;
}

}  // namespace pelion::frame
