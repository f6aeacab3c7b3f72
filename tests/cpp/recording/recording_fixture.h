// Helpers for recording tests: a scratch directory, small frames, and hand-made recording
// files for the reader's bad-input cases.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/test_frame.h"
#include "recording/file_format.h"
#include "support/temp_dir.h"

namespace pelion::recording::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using pelion::testing::TempDir;

// A small valid frame (elevations x azimuths points) with the given index and time.
inline frame::PelionFrameWrapper make_frame(std::uint32_t index,
                                            std::int64_t seconds = 1'700'000'000,
                                            std::int32_t nanoseconds = 0,
                                            std::uint32_t elevations = 2,
                                            std::uint32_t azimuths = 4) {
    // The frame is built from designated fields; a failed build is recorded by EXPECT_TRUE before
    // the value is moved out of the result.
    auto frame = frame::create_test_frame({.timestamp_seconds = seconds,
                                           .timestamp_nanoseconds = nanoseconds,
                                           .frame_index = index,
                                           .elevations = elevations,
                                           .azimuths = azimuths});
    EXPECT_TRUE(frame.ok());
    return std::move(frame).value();
}

inline Bytes encode(const frame::PelionFrameWrapper& frame) {
    // The buffer is sized by encoded_size before serialising, so the returned bytes are the
    // frame's whole encoding.
    Bytes bytes(*frame.encoded_size());
    EXPECT_TRUE(frame.serialize_to_buffer(bytes).ok());
    return bytes;
}

inline void append(Bytes& out, std::span<const std::uint8_t> bytes) {
    // Adds the bytes in order to the end of out; it joins prefix, headers and payloads into one
    // file image.
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Prefix and file header as the recorder writes them.
inline Bytes file_start() {
    Bytes bytes;
    append(bytes, DataLogPrefix{}.encode());
    append(bytes, DataLogHeader{}.encode());
    return bytes;
}

// One frame record; `message_type` overrides the record header's type.
inline Bytes record(const frame::PelionFrameWrapper& frame, std::uint16_t message_type = 2) {
    // The record header copies the frame's own stamp, version and index, and data_size is the
    // encoded length. Header and payload therefore agree unless the caller overrides message_type.
    const Bytes payload = encode(frame);
    FrameLogHeader header{.timestamp_seconds = frame.header.timestamp_seconds,
                          .timestamp_nanoseconds = frame.header.timestamp_nanoseconds,
                          .message_version = pack_version(frame.header.proto_version),
                          .frame_index_log = frame.header.frame_index,
                          .data_size = static_cast<std::uint32_t>(payload.size()),
                          .message_type = message_type};
    Bytes bytes;
    append(bytes, header.encode());
    append(bytes, payload);
    return bytes;
}

inline void write_file(const fs::path& path, const Bytes& bytes) {
    // A temporary stream opened in binary mode truncates any existing file and writes the bytes
    // without newline translation.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator in binary mode reads every byte, whitespace included; the
    // default-constructed iterator marks the end of the stream.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace pelion::recording::testing
