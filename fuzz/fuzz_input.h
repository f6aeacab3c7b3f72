// The fuzz targets that read their input as a script take it one byte at a time through this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelion::fuzz {

// Reads one byte of the input, or 0 past its end.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool done() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

}  // namespace pelion::fuzz
