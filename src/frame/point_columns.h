// Float columns of a frame's points, the rows behind the Python frame's NumPy arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "frame/point.h"

namespace pelion::frame {

enum class PointColumns {
    Xyz,             // x, y, z
    Xyzv,            // x, y, z, radial_vel
    Spherical,       // range, azimuth, elevation
    SphericalV,      // range, azimuth, elevation, radial_vel
    Points,          // x, y, z, radial_vel, snr_linear, nanosecs_since_frame, drop_reason
    PointsExtended,  // Points, then calibrated_reflectance, noise_mean_estimate, min_ramp_snr,
                     // point_index
    SpecialTest,     // azimuth_idx, elevation_idx, range, doppler, snr
};

// The column names of a column set, in row order; their count is the row width.
std::span<const std::string_view> column_names(PointColumns columns);

struct ColumnOptions {
    bool valid_only = false;  // rows for valid points only, in point order
    bool degrees = false;     // spherical angles in degrees instead of radians
};

// Writes one row per point (per valid point with valid_only) into `out`, which must have room
// for points.size() rows, in one pass. Returns the number of rows written. Integer fields
// become the nearest float (point_index above 2^24 loses its lowest bits).
std::size_t fill_point_columns(std::span<const PointDataWrapper> points, PointColumns columns,
                               ColumnOptions options, float* out);

// The two halves of point_index.
enum class ScanIndex {
    Azimuth,    // bits 12 to 27: the scan column
    Elevation,  // bits 0 to 11: the scan row
};

// Writes one index per point (per valid point with valid_only) into `out`, which must have room
// for points.size() values. Returns the number written.
std::size_t fill_scan_index(std::span<const PointDataWrapper> points, ScanIndex index,
                            bool valid_only, std::uint16_t* out);

}  // namespace pelion::frame
