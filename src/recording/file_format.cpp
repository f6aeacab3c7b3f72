/*
 * Converts the recording's prefix, file header and record headers to and from fixed-size
 * little-endian byte arrays, and splits a packed version word into its fields. Each encode builds
 * a Writer over its array and each decode builds a Reader; both advance a cursor by the width of
 * every field, so an encode and its decode must use the same field order and types. The field
 * widths add up to the array sizes: 4 + 4 = 8, 8 + 4 + 4 + 4 + 8 = 28, and 8 + 4 + 4 + 4 + 4 + 2 =
 * 26.
 */
#include "recording/file_format.h"

#include <cstring>
#include <type_traits>

namespace pelion::recording {

namespace {

// Sequential little-endian field writer and reader over a fixed-size record.
class Writer {
  public:
    explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
    template <class T>
    Writer& put(T value) {
        // Shifting the unsigned form keeps negative timestamps well defined; bytes go out lowest
        // first, so 0x00110152 is written as 52 01 11 00.
        auto bits = static_cast<std::make_unsigned_t<T>>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out_[at_++] = static_cast<std::uint8_t>(bits >> (8 * i));
        return *this;
    }
    Writer& put_bytes(std::span<const std::uint8_t> bytes) {
        std::memcpy(out_.data() + at_, bytes.data(), bytes.size());
        at_ += bytes.size();
        return *this;
    }

  private:
    std::span<std::uint8_t> out_;
    std::size_t at_ = 0;
};

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
    template <class T>
    T get() {
        std::make_unsigned_t<T> bits = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            bits |= static_cast<std::make_unsigned_t<T>>(in_[at_++]) << (8 * i);
        return static_cast<T>(bits);
    }
    void get_bytes(std::span<std::uint8_t> out) {
        std::memcpy(out.data(), in_.data() + at_, out.size());
        at_ += out.size();
    }

  private:
    std::span<const std::uint8_t> in_;
    std::size_t at_ = 0;
};

}  // namespace

frame::PelionVersionWrapper unpack_version(std::uint32_t word) {
    // For the word 0x00110152 this gives kind 2, release type 5, patch 1, minor 17 and major 0.
    const auto kind = static_cast<std::uint8_t>(word & 0xF);
    const auto release = static_cast<std::uint8_t>((word >> 4) & 0xF);
    return frame::PelionVersionWrapper{
        .version_type = static_cast<frame::VersionType>(kind >= 5 ? 0 : kind),
        .release_type = static_cast<frame::ReleaseType>(release >= 8 ? 0 : release),
        .major = static_cast<std::uint8_t>(word >> 24),
        .minor = static_cast<std::uint8_t>(word >> 16),
        .patch = static_cast<std::uint8_t>(word >> 8),
    };
}

std::array<std::uint8_t, kPrefixSize> DataLogPrefix::encode() const {
    std::array<std::uint8_t, kPrefixSize> bytes;
    Writer(bytes).put_bytes(magic).put(file_header_size);
    return bytes;
}

DataLogPrefix DataLogPrefix::decode(std::span<const std::uint8_t, kPrefixSize> bytes) {
    Reader in(bytes);
    DataLogPrefix prefix;
    in.get_bytes(prefix.magic);
    prefix.file_header_size = in.get<std::uint32_t>();
    return prefix;
}

std::array<std::uint8_t, kFileHeaderSize> DataLogHeader::encode() const {
    std::array<std::uint8_t, kFileHeaderSize> bytes;
    Writer(bytes)
        .put(created_seconds)
        .put(created_nanoseconds)
        .put(api_version)
        .put(frame_header_size)
        .put(total_frames);
    return bytes;
}

DataLogHeader DataLogHeader::decode(std::span<const std::uint8_t, kFileHeaderSize> bytes) {
    Reader in(bytes);
    DataLogHeader header;
    header.created_seconds = in.get<std::uint64_t>();
    header.created_nanoseconds = in.get<std::uint32_t>();
    header.api_version = in.get<std::uint32_t>();
    header.frame_header_size = in.get<std::uint32_t>();
    header.total_frames = in.get<std::uint64_t>();
    return header;
}

std::uint64_t FrameLogHeader::timestamp_ns() const {
    // The nanoseconds are sign-extended first, so a negative part subtracts: 2 s and −1 ns give
    // 1999999999.
    return static_cast<std::uint64_t>(timestamp_seconds) * 1'000'000'000u +
           static_cast<std::uint64_t>(static_cast<std::int64_t>(timestamp_nanoseconds));
}

std::array<std::uint8_t, kFrameHeaderSize> FrameLogHeader::encode() const {
    std::array<std::uint8_t, kFrameHeaderSize> bytes;
    Writer(bytes)
        .put(timestamp_seconds)
        .put(timestamp_nanoseconds)
        .put(message_version)
        .put(frame_index_log)
        .put(data_size)
        .put(message_type);
    return bytes;
}

FrameLogHeader FrameLogHeader::decode(std::span<const std::uint8_t, kFrameHeaderSize> bytes) {
    Reader in(bytes);
    FrameLogHeader header;
    // The type of each get sets how many bytes it consumes, so these must stay the types that
    // encode writes.
    header.timestamp_seconds = in.get<std::int64_t>();
    header.timestamp_nanoseconds = in.get<std::int32_t>();
    header.message_version = in.get<std::uint32_t>();
    header.frame_index_log = in.get<std::uint32_t>();
    header.data_size = in.get<std::uint32_t>();
    header.message_type = in.get<std::uint16_t>();
    return header;
}

}  // namespace pelion::recording
