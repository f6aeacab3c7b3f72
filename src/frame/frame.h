// The frame: one complete scan with header, configuration text and points, and its
// encoded form (a Cap'n Proto PelionFrame message with the standard stream framing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "frame/header.h"
#include "frame/point.h"

namespace pelion::frame {

struct PelionSdlConfigWrapper {
    std::string full_config;  // UTF-8

    void set_full_config(std::string text) { full_config = std::move(text); }

    friend bool operator==(const PelionSdlConfigWrapper&, const PelionSdlConfigWrapper&) = default;
};

// Which points decoding keeps.
enum class KeepPoints : std::uint8_t {
    All,
    Valid,  // only points whose drop reason is Success, in order
};

struct PelionFrameWrapper {
    PelionSdlConfigWrapper config;
    std::vector<PointDataWrapper> points;  // in acquisition order
    PelionHeaderWrapper header;

    std::size_t count_valid_points() const;

    // Length in bytes of the encoded frame. Fails only for frames beyond the format's size
    // limits (about 89 million points, or configuration text of 512 MiB).
    Result<std::size_t> encoded_size() const;
    // Encodes the frame at the start of `buffer` and returns the number of bytes written. A
    // buffer shorter than encoded_size() fails with "Buffer too small" and is left untouched.
    Result<std::size_t> serialize_to_buffer(std::span<std::uint8_t> buffer) const;
    // Overwrites the frame from one encoded message at the start of `bytes` (trailing bytes
    // are ignored). Malformed input fails; the frame is then partly overwritten and should be
    // discarded. The point vector's storage is reused. Every point's drop reason is checked,
    // also of those `keep` leaves out.
    Status update_from_buffer(std::span<const std::uint8_t> bytes,
                              KeepPoints keep = KeepPoints::All);

    // The summary print_info writes, one line each: frame index, device, point count,
    // timestamp, the four versions and up to five sample points.
    std::string info() const;
    // Writes info() to standard output.
    void print_info() const;

    friend bool operator==(const PelionFrameWrapper&, const PelionFrameWrapper&) = default;
};

}  // namespace pelion::frame
