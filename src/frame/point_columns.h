// Float columns of a frame's points, the rows behind the Python frame's NumPy arrays.
#pragma once

#include <cstddef>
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

}  // namespace pelion::frame
