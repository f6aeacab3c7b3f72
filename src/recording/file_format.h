// The recording file format: a prefix ("PLEO" and the file header's size), a file header, then
// frame records (a record header and one encoded frame) until the end of the file. Every
// integer is little-endian and fixed-width, with no padding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/version.h"

namespace pelion::recording {

inline constexpr std::array<std::uint8_t, 4> kMagic{'P', 'L', 'E', 'O'};
inline constexpr std::size_t kPrefixSize = 8;
inline constexpr std::size_t kFileHeaderSize = 28;
inline constexpr std::size_t kFrameHeaderSize = 26;
inline constexpr std::size_t kFirstRecordOffset = kPrefixSize + kFileHeaderSize;  // 36

// Version word: major (bits 31-24), minor, patch, release type (bits 7-4), kind (bits 3-0).
constexpr std::uint32_t pack_version(const frame::PelionVersionWrapper& version) {
    return static_cast<std::uint32_t>(version.major) << 24 |
           static_cast<std::uint32_t>(version.minor) << 16 |
           static_cast<std::uint32_t>(version.patch) << 8 |
           static_cast<std::uint32_t>(version.release_type) << 4 |
           static_cast<std::uint32_t>(version.version_type);
}
// Kinds of 5 or more and release types of 8 or more read as 0.
frame::PelionVersionWrapper unpack_version(std::uint32_t word);

inline constexpr std::uint32_t kApiVersionWord = pack_version(frame::kApiVersion);
static_assert(kApiVersionWord == 0x00110152);

struct DataLogPrefix {
    std::array<std::uint8_t, 4> magic = kMagic;
    std::uint32_t file_header_size = kFileHeaderSize;

    bool has_valid_magic() const { return magic == kMagic; }
    std::array<std::uint8_t, kPrefixSize> encode() const;
    static DataLogPrefix decode(std::span<const std::uint8_t, kPrefixSize> bytes);
};

struct DataLogHeader {
    std::uint64_t created_seconds = 0;
    std::uint32_t created_nanoseconds = 0;
    std::uint32_t api_version = kApiVersionWord;
    std::uint32_t frame_header_size = kFrameHeaderSize;
    std::uint64_t total_frames = 0;  // always written 0; not maintained

    std::array<std::uint8_t, kFileHeaderSize> encode() const;
    static DataLogHeader decode(std::span<const std::uint8_t, kFileHeaderSize> bytes);
};

struct FrameLogHeader {
    std::int64_t timestamp_seconds = 0;
    std::int32_t timestamp_nanoseconds = 0;
    std::uint32_t message_version = 0;  // packed proto version of the frame
    std::uint32_t frame_index_log = 0;  // frames written earlier in the same recording
    std::uint32_t data_size = 0;        // length of the encoded frame that follows
    std::uint16_t message_type = 0;     // 2 for a frame

    // seconds * 1e9 + nanoseconds, in wrapping unsigned arithmetic.
    std::uint64_t timestamp_ns() const;

    std::array<std::uint8_t, kFrameHeaderSize> encode() const;
    static FrameLogHeader decode(std::span<const std::uint8_t, kFrameHeaderSize> bytes);
};

}  // namespace pelion::recording
