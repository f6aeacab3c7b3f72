/*
 * Reads a recording back one record at a time. open_file reads and checks the fixed prefix and
 * file header before it adopts the file. next_frame reads a record header, sizes the reused
 * payload buffer and reads the payload. decode_payload then decodes that payload into a spare
 * frame, which replaces the current frame only when it is a valid frame record. After an
 * oversized, cut or undecodable record the reader stands at the next record or at the end of the
 * file, so the caller can keep calling next_frame. reset and close both zero the frame count.
 */
#include "recording/pelion_playback_base.h"

#include <utility>
#include <array>

#include "common/logging.h"

namespace pelion::recording {

namespace {

const log::Logger logger{"pelion_playback_base::pelion_playback_base"};

Error ends_inside(const char* what, std::uint64_t got, std::uint64_t wanted) {
    return Error::format("file ends inside the {}: {} of {} bytes", what, got, wanted);
}

// Reads exactly `out.size()` bytes before the file may end.
Status read_exact(BufferedFileReader& reader, std::span<std::uint8_t> out, const char* what) {
    PELION_TRY(std::size_t got, reader.read_full(out));
    if (got < out.size()) return ends_inside(what, got, out.size());
    return {};
}

}  // namespace

std::string FrameReadError::debug_string() const {
    static constexpr std::array<const char*, 5> kNames = {"EndOfFile", "InvalidFrame", "IOError",
                                                          "ParseError", "DeserializeError"};
    // kNames follows the order of Kind, so the enum's value indexes it directly. EndOfFile carries
    // no message and prints its bare name. The other kinds print like IOError("No file is open"),
    // with the text escaped by {:?}.
    const char* name = kNames[static_cast<std::size_t>(kind_)];
    if (kind_ == Kind::EndOfFile) return name;
    return fmt::format("{}({:?})", name, message_);
}

PelionPlaybackBase::PelionPlaybackBase(bool filter_points)
    : filter_points_(filter_points), payload_(kInitialPayloadBuffer, 0) {}

Status PelionPlaybackBase::open_file(const std::filesystem::path& path) {
    // The operating system's reason alone ("No such file or directory") would not say which file.
    PELION_TRY(BufferedFileReader reader, BufferedFileReader::open(path).context(path.string()));

    // Everything is read into locals, and the members change only after every check passes. A
    // failed open therefore leaves any file already open, its headers and its frame count
    // untouched.
    std::array<std::uint8_t, kPrefixSize> prefix_bytes;
    PELION_TRY_STATUS(read_exact(reader, prefix_bytes, "file prefix"));
    const DataLogPrefix prefix = DataLogPrefix::decode(prefix_bytes);
    if (!prefix.has_valid_magic())
        return Error("Invalid file signature, not a valid Pelion data log.");
    logger.info(
        "Found valid Pelion data log file: DataLogPrefix {{ magic: {:?}, file_header_size: {} }}",
        std::string_view(reinterpret_cast<const char*>(prefix.magic.data()), prefix.magic.size()),
        prefix.file_header_size);

    std::array<std::uint8_t, kFileHeaderSize> header_bytes;
    PELION_TRY_STATUS(read_exact(reader, header_bytes, "file header"));
    const DataLogHeader header = DataLogHeader::decode(header_bytes);
    logger.info("Log created at: {}.{:09}", header.created_seconds, header.created_nanoseconds);
    logger.info("Logged using API version: {}", unpack_version(header.api_version).to_string());

    reader_ = std::move(reader);
    prefix_ = prefix;
    file_header_ = header;
    frames_read_ = 0;
    return {};
}

void PelionPlaybackBase::close() {
    reader_.reset();
    frames_read_ = 0;
}

Status PelionPlaybackBase::reset() {
    if (!reader_) return Error("No file is open");
    // kFirstRecordOffset lies past the prefix and the file header, so they are not checked again.
    // The frame count restarts, so current_frame_index reads 0 until a frame is read.
    PELION_TRY_STATUS(reader_->seek(kFirstRecordOffset));
    frames_read_ = 0;
    return {};
}

std::optional<FrameReadError> PelionPlaybackBase::next_frame() {
    if (!reader_) return FrameReadError::io_error("No file is open");

    std::array<std::uint8_t, kFrameHeaderSize> header_bytes;
    auto got = reader_->read_full(header_bytes);
    if (!got) return FrameReadError::io_error(got.error().chained());
    // Zero bytes (a clean end) and a partial header both count as end of file, not as an error.
    // record_header_ is replaced before the payload is read, so current_timestamp_ns follows this
    // header even if the record later fails.
    if (*got < header_bytes.size()) return FrameReadError::end_of_file();
    record_header_ = FrameLogHeader::decode(header_bytes);

    const std::uint32_t size = record_header_.data_size;
    if (size > kMaxFrameRecordSize) {
        // Not worth a buffer that large; step over the record so the next one can be read.
        if (Status skipped = reader_->skip(size); !skipped)
            return FrameReadError::io_error(skipped.error().chained());
        return FrameReadError::deserialize_error(fmt::format(
            "Frame record of {} bytes exceeds the limit of {} bytes", size, kMaxFrameRecordSize));
    }
    if (size > payload_.size()) {
        // The buffer grows only for a payload the file holds, so a damaged size costs no memory.
        // Failing, the reader ends where a read of the cut payload would have left it.
        auto left = reader_->bytes_left();
        if (!left) return FrameReadError::io_error(left.error().chained());
        // bytes_left gives an optional count. When the count is unknown this check is passed over
        // and the buffer grows as the header says. When the count is known and short, the rest of
        // the file is skipped, so the next call reports end of file.
        if (*left && **left < size) {
            if (Status skipped = reader_->skip(**left); !skipped)
                return FrameReadError::io_error(skipped.error().chained());
            return FrameReadError::io_error(ends_inside("frame payload", **left, size).chained());
        }
        // The buffer doubles from its current size: starting at 1 MiB, a 3 MiB payload grows it to
        // 2 and then 4 MiB. The size never starts at zero and the payload is at most
        // kMaxFrameRecordSize, so the loop ends.
        std::size_t grown = payload_.size();
        while (grown < size) grown *= 2;
        logger.debug("Growing frame buffer from {} to {} bytes", payload_.size(), grown);
        payload_.resize(grown, 0);
    }
    // Only the first size bytes are used; the buffer may be larger from an earlier record.
    if (Status read = read_exact(*reader_, {payload_.data(), size}, "frame payload"); !read)
        return FrameReadError::io_error(read.error().chained());

    // frames_read_ counts only records that decoded and passed both type checks.
    if (auto error = decode_payload(size)) return error;
    ++frames_read_;
    return std::nullopt;
}

std::optional<FrameReadError> PelionPlaybackBase::decode_payload(std::uint32_t size) {
    // Decoding goes into decoded_, not current_, so a failed or mistyped record leaves the last
    // good frame in place.
    const auto keep = filter_points_ ? frame::KeepPoints::Valid : frame::KeepPoints::All;
    if (Status decoded = decoded_.update_from_buffer({payload_.data(), size}, keep); !decoded)
        return FrameReadError::deserialize_error(decoded.error().chained());

    // Both the decoded content and the record header must say PelionFrame. The content is checked
    // first, so a record wrong in both reports the content type.
    const auto content_type = decoded_.header.message_type;
    if (content_type != frame::MessageType::PelionFrame) {
        return FrameReadError::invalid_frame(fmt::format(
            "Unexpected message type: {}, expected PelionFrame", frame::name(content_type)));
    }
    if (record_header_.message_type !=
        static_cast<std::uint16_t>(frame::MessageType::PelionFrame)) {
        return FrameReadError::invalid_frame(fmt::format(
            "Frame header message type ({}) doesn't match frame content message type ({})",
            record_header_.message_type, frame::name(content_type)));
    }
    // Swapping makes the new frame current without copying it; the old current frame becomes the
    // next decode target.
    std::swap(current_, decoded_);
    return std::nullopt;
}

}  // namespace pelion::recording
