// Reads recording files back record by record into one reused frame: checks the prefix on
// open, decodes the next frame on request, optionally drops invalid points, and rewinds.
// Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "frame/frame.h"
#include "recording/buffered_file.h"
#include "recording/file_format.h"
#include "recording/recorder_config.h"

namespace pelion::recording {

// Largest payload a record may announce: the recorder cannot encode more, and anything larger
// is a damaged header rather than a frame worth allocating for.
inline constexpr std::uint32_t kMaxFrameRecordSize = kMaxBufferSize;
// The payload buffer's starting size; it grows by doubling and never shrinks.
inline constexpr std::size_t kInitialPayloadBuffer = kMiB;

// Why reading one frame failed.
class FrameReadError {
  public:
    enum class Kind : std::uint8_t {
        EndOfFile,         // the file ends before or inside a record header
        InvalidFrame,      // a decodable record that is not a frame record (message types)
        IOError,           // no open file, a failed read, or a file ending inside a payload
        ParseError,        // a record header that cannot be decoded; the fixed-width header
                           // always decodes, so this reader never reports it
        DeserializeError,  // a payload that is not a valid encoded frame, or one over the limit
    };

    static FrameReadError end_of_file() { return FrameReadError(Kind::EndOfFile, {}); }
    static FrameReadError invalid_frame(std::string m) {
        return {Kind::InvalidFrame, std::move(m)};
    }
    static FrameReadError io_error(std::string m) { return {Kind::IOError, std::move(m)}; }
    static FrameReadError deserialize_error(std::string m) {
        return {Kind::DeserializeError, std::move(m)};
    }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The case name, with the text quoted in parentheses when there is one: IOError("...").
    std::string debug_string() const;

  private:
    FrameReadError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

class PelionPlaybackBase {
  public:
    explicit PelionPlaybackBase(bool filter_points);

    // Opens `path` and checks its prefix; on success it replaces the open file, on failure
    // nothing changes.
    Status open_file(const std::filesystem::path& path);
    // Reads the next record into the current frame; nothing on success. After an invalid
    // frame or payload the whole record has been consumed.
    [[nodiscard]] std::optional<FrameReadError> next_frame();
    // Back to the first record; the current frame and timestamp stay until the next read.
    Status reset();
    void close();

    bool is_file_open() const { return reader_.has_value(); }
    bool filter_points() const { return filter_points_; }
    // The last frame read successfully.
    const frame::PelionFrameWrapper& current_frame() const { return current_; }
    // Frames read since opening or rewinding, minus one (0 when none).
    std::uint64_t current_frame_index() const { return frames_read_ == 0 ? 0 : frames_read_ - 1; }
    // Timestamp of the last record whose header was read, in nanoseconds.
    std::uint64_t current_timestamp_ns() const { return record_header_.timestamp_ns(); }
    const DataLogPrefix& prefix() const { return prefix_; }
    const DataLogHeader& file_header() const { return file_header_; }
    std::size_t payload_buffer_size() const { return payload_.size(); }

  private:
    std::optional<FrameReadError> decode_payload(std::uint32_t size);

    bool filter_points_;
    std::optional<BufferedFileReader> reader_;
    std::vector<std::uint8_t> payload_;
    frame::PelionFrameWrapper current_;
    frame::PelionFrameWrapper decoded_;  // decode target; becomes current only when valid
    FrameLogHeader record_header_;
    DataLogPrefix prefix_;
    DataLogHeader file_header_;
    std::uint64_t frames_read_ = 0;
};

}  // namespace pelion::recording
