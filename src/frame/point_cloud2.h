// A frame as the bytes of a ROS 2 sensor_msgs/msg/PointCloud2 message: CDR, little-endian,
// plain (XCDR1) encapsulation, as ROS 2 middlewares put it on the wire and in bags. One field
// layout serves the live topic and exported bags alike.
//
// Each point is one 48-byte record (point_step), fields by offset:
//    0 x, 4 y, 8 z                 float32  metres, sensor coordinates
//   12 radial_vel                  float32  metres per second
//   16 snr                         float32  linear
//   20 intensity                   float32  calibrated reflectance (RViz colours by it)
//   24 noise_mean_estimate         float32
//   28 min_ramp_snr                float32
//   32 time                        float32  seconds after header.stamp (velodyne-style clouds
//                                           that LOAM-family SLAM de-skews with)
//   36 range                       float32  metres, |(x, y, z)|
//   40 ring                        uint16   elevation index (scan line)
//   42 azimuth_idx                 uint16
//   44 drop_reason                 uint16   1 for a valid point
//   46                             two zero bytes
// header.stamp is the frame time to the nanosecond, height 1, width the number of points, and
// is_dense true when every point sent is valid and has finite x, y and z.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "frame/frame.h"

namespace pelion::frame {

inline constexpr std::uint32_t kPointCloud2PointStep = 48;

// A PointField of the layout; datatype uses the sensor_msgs/PointField codes (4 UINT16,
// 7 FLOAT32), count is 1 for each.
struct PointCloud2Field {
    std::string_view name;
    std::uint32_t offset;
    std::uint8_t datatype;
};

// The fields in offset order.
std::span<const PointCloud2Field> point_cloud2_fields();

struct PointCloud2Options {
    std::string_view frame_id = "pelion";  // header.frame_id: UTF-8 without NUL
    bool all_points = false;               // also the invalid points
};

// Exact length in bytes of the message for `frame`, from the 4-byte encapsulation header to
// is_dense. Fails for what a PointCloud2 cannot carry: a frame time outside ROS time (seconds
// beyond int32, nanoseconds outside 0 to 999,999,999), a frame_id that is not UTF-8 or holds a
// NUL, or more than 89 million points.
Result<std::size_t> point_cloud2_size(const PelionFrameWrapper& frame,
                                      const PointCloud2Options& options);

// Length for `frame` when every point is sent: a buffer this long takes the message whatever
// the options, without counting valid points first. Fails as point_cloud2_size.
Result<std::size_t> point_cloud2_capacity(const PelionFrameWrapper& frame,
                                          std::string_view frame_id);

// Writes the message at the start of `out` and returns its length. A buffer shorter than
// point_cloud2_size() fails with "Buffer too small" and nothing is written; other failures as
// point_cloud2_size.
Result<std::size_t> encode_point_cloud2(const PelionFrameWrapper& frame,
                                        const PointCloud2Options& options,
                                        std::span<std::uint8_t> out);

}  // namespace pelion::frame
