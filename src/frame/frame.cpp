/*
 * Counts a frame's valid points and builds its text summary. print_info writes exactly the string
 * info returns, so the two cannot differ.
 */
#include "frame/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace pelion::frame {

std::size_t PelionFrameWrapper::count_valid_points() const {
    return static_cast<std::size_t>(
        std::count_if(points.begin(), points.end(), [](const auto& p) { return p.is_valid(); }));
}

std::string PelionFrameWrapper::info() const {
    std::string text;
    auto out = std::back_inserter(text);
    fmt::format_to(out, "Frame {}:\n", header.frame_index);
    fmt::format_to(out, "  Device: {}\n", header.device_id());
    fmt::format_to(out, "  Points: {}\n", points.size());
    // Nanoseconds are padded to nine digits, so 3 s and 5 ns prints as 3.000000005.
    fmt::format_to(out, "  Timestamp: {}.{:09}\n", header.timestamp_seconds,
                   header.timestamp_nanoseconds);
    fmt::format_to(out, "  Proto version: {}\n", header.proto_version.to_verbose_string());
    fmt::format_to(out, "  API version: {}\n", header.api_version.to_verbose_string());
    fmt::format_to(out, "  Firmware version: {}\n", header.firmware_version.to_verbose_string());
    fmt::format_to(out, "  HDL version: {}\n", header.hdl_version.to_verbose_string());
    fmt::format_to(out, "  Sample points:\n");
    // At most five samples are printed. An empty frame prints the heading and no points.
    const std::size_t samples = std::min<std::size_t>(points.size(), 5);
    for (std::size_t i = 0; i < samples; ++i) {
        const auto& p = points[i];
        fmt::format_to(
            out, "    Point {}: {} ({:.3f}, {:.3f}, {:.3f}), SNR: {:.2f}, Radial vel: {:.2f}\n", i,
            p.nanosecs_since_frame, p.x, p.y, p.z, p.snr_linear, p.radial_vel);
    }
    return text;
}

void PelionFrameWrapper::print_info() const {
    const std::string text = info();
    std::fwrite(text.data(), 1, text.size(), stdout);
    // The flush makes the summary appear at once even when stdout is fully buffered, as with a
    // pipe.
    std::fflush(stdout);
}

}  // namespace pelion::frame
