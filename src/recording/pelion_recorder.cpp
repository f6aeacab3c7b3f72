/*
 * Records frames into a sequence of files. create validates the configuration and opens the first
 * file. Each record_frame call checks the total limits, splits to a new file when a per-file limit
 * is reached, serialises the frame into the reused buffer, and appends a header plus payload,
 * flushing each record. Byte, frame and time counters are kept per file and for the whole
 * recording; the per-file ones restart in start_new_file, and all of them advance only after a
 * record is fully written. finalize flushes and closes the last file, while the destructor only
 * flushes.
 */
#include "recording/pelion_recorder.h"

#include "common/logging.h"
#include "file_utils/output_path.h"
#include "recording/file_format.h"

namespace pelion::recording {

namespace {

const log::Logger logger{"pelion_recorder::pelion_recorder"};

std::string quoted(const std::filesystem::path& path) {
    // {:?} prints the path as a quoted, escaped string for log and error messages.
    return fmt::format("{:?}", path.string());
}

Result<DataLogHeader> header_made_now() {
    // The creation time comes from the wall clock, not the injected clock, and is split into whole
    // seconds and the remainder: 5,000,000,123 ns since the epoch gives 5 s and 123 ns. A negative
    // count is refused because both fields are unsigned.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return Error("System clock is before the Unix epoch");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    DataLogHeader header;
    header.created_seconds = static_cast<std::uint64_t>(seconds.count());
    header.created_nanoseconds = static_cast<std::uint32_t>(nanoseconds.count());
    return header;
}

}  // namespace

// Without a clock the monotonic steady_clock is used. The serialisation buffer is allocated once
// at buffer_size and reused for every frame.
PelionRecorder::PelionRecorder(RecorderConfig config, Clock clock)
    : config_(std::move(config)),
      clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)),
      buffer_(config_.buffer_size, 0) {}

Result<PelionRecorder> PelionRecorder::create(RecorderConfig config, Clock clock) {
    PELION_TRY_STATUS(config.validate());
    PelionRecorder recorder(std::move(config), std::move(clock));
    // The recording start is taken before the first file opens. start_time_ is fixed once, so
    // every file name of the recording carries the same time.
    recorder.recording_start_ = recorder.clock_();
    recorder.start_time_ = file_utils::local_time_now();
    PELION_TRY_STATUS(recorder.start_new_file());
    return recorder;
}

PelionRecorder::~PelionRecorder() {
    if (writer_) (void)writer_->flush();
}

void PelionRecorder::log_file_closed(log::Level level, std::string_view what) const {
    // bytes_in_file_ >> 20 gives whole MiB, rounded down: 3,500,000 bytes log as 3 MB.
    logger.log(level, "{}: {} ({} frames, {} MB)", what, quoted(current_path_), frames_in_file_,
               bytes_in_file_ >> 20);
}

Status PelionRecorder::start_new_file() {
    // The old file is closed even when its flush fails, and that error is returned only after the
    // writer is dropped. The new file is then not opened, so writer_ stays empty until a later
    // split opens one; meanwhile record_frame reports no active writer.
    if (writer_) {
        Status flushed = writer_->flush();
        if (flushed) log_file_closed(log::Level::Debug, "Closed file");
        (void)writer_->close();
        writer_.reset();
        PELION_TRY_STATUS(std::move(flushed));
    }

    // split_count_ counts the files opened so far. With splitting, the first file is passed number
    // 0 and the next one 1; without per-file limits no number is passed.
    PELION_TRY(std::filesystem::path path,
               file_utils::generate_output_path(file_utils::OutputPathOptions{
                   .path = config_.output_path,
                   .number = config_.splits_files() ? std::optional(split_count_) : std::nullopt,
                   .add_timestamp = config_.timestamp_filename,
                   .fixed_time = start_time_,
               }));
    logger.info("Starting new file: {}", quoted(path));

    auto created = BufferedFileWriter::create_new(path);
    if (!created)
        return std::move(created).error().context(fmt::format("Failed to create {}", quoted(path)));
    BufferedFileWriter writer = std::move(created).value();
    PELION_TRY(DataLogHeader header, header_made_now());
    // The prefix and file header are written and flushed before the writer is adopted. On any
    // failure writer_ stays empty and no counter changes.
    PELION_TRY_STATUS(writer.write(DataLogPrefix{}.encode()));
    PELION_TRY_STATUS(writer.write(header.encode()));
    PELION_TRY_STATUS(writer.flush());

    writer_ = std::move(writer);
    current_path_ = std::move(path);
    // The per-file size starts at kFirstRecordOffset, so size limits count the prefix and header,
    // and total_bytes_ counts them once per file.
    bytes_in_file_ = kFirstRecordOffset;
    total_bytes_ += kFirstRecordOffset;
    frames_in_file_ = 0;
    file_start_ = clock_();
    ++split_count_;
    return {};
}

std::uint64_t PelionRecorder::whole_seconds_since(
    std::chrono::steady_clock::time_point start) const {
    // Elapsed time is truncated to whole seconds and clamped at 0 if an injected clock runs
    // backwards. For example, 2.9 s elapsed counts as 2, so a 3 s limit is not yet reached.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_() - start).count();
    return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

std::optional<StopReason> PelionRecorder::total_limit_reached() const {
    // Limits are checked in the order frames, duration, size, and the first one reached names the
    // reason. Each uses >=, so a limit of 10 frames is reached once 10 are counted.
    if (config_.max_total_frames && total_frames_ >= *config_.max_total_frames)
        return StopReason::FrameLimit;
    if (config_.max_total_duration &&
        whole_seconds_since(recording_start_) >= *config_.max_total_duration)
        return StopReason::DurationLimit;
    if (config_.max_total_size && total_bytes_ >= *config_.max_total_size)
        return StopReason::FileSizeLimit;
    return std::nullopt;
}

std::optional<StopReason> PelionRecorder::file_limit_reached() const {
    // Same order and comparisons as the total limits, but against the counters of the current
    // file.
    if (config_.frames_per_file && frames_in_file_ >= *config_.frames_per_file)
        return StopReason::FrameLimit;
    if (config_.duration_per_file && whole_seconds_since(file_start_) >= *config_.duration_per_file)
        return StopReason::DurationLimit;
    if (config_.size_per_file && bytes_in_file_ >= *config_.size_per_file)
        return StopReason::FileSizeLimit;
    return std::nullopt;
}

Status PelionRecorder::write_record(const frame::PelionFrameWrapper& frame,
                                    std::size_t payload_size) {
    // frame_index_log_ counts records across the whole recording and is not reset at a split.
    const FrameLogHeader header{
        .timestamp_seconds = frame.header.timestamp_seconds,
        .timestamp_nanoseconds = frame.header.timestamp_nanoseconds,
        .message_version = pack_version(frame.header.proto_version),
        .frame_index_log = frame_index_log_,
        .data_size = static_cast<std::uint32_t>(payload_size),
        .message_type = static_cast<std::uint16_t>(frame.header.message_type),
    };
    // Header, payload and flush run in sequence and stop at the first failure, whose error is
    // returned.
    Status written = writer_->write(header.encode());
    if (written) written = writer_->write({buffer_.data(), payload_size});
    if (written) written = writer_->flush();
    // On failure bytes_in_file_ still ends at the last complete record, because the counters
    // advance only in record_frame after success. The truncation below cuts the file back to that
    // point.
    if (written) return {};

    // Part of the record may be in the file. Cut it off so that later records stay readable;
    // if that fails too, the file ends with the damaged record and gets no more.
    if (Status cut = writer_->truncate_to(bytes_in_file_); !cut) {
        logger.error("Cannot remove the incomplete frame record from {}: {}", quoted(current_path_),
                     cut.error().chained());
        (void)writer_->close();
        writer_.reset();
    }
    return written;
}

Result<RecordStatus> PelionRecorder::record_frame(const frame::PelionFrameWrapper& frame) {
    // Total limits are checked before anything is written, so once Stop has been returned, every
    // later call returns it again without writing.
    if (auto reason = total_limit_reached()) {
        logger.info("Total limit reached: {}", to_string(*reason));
        return RecordStatus::stop(*reason);
    }
    // Playback returns only records of frames: recording anything else would report success
    // for a record that is then skipped.
    if (frame.header.message_type != frame::MessageType::PelionFrame)
        return Error::format("Cannot record frame {}: its message type is {}, not PelionFrame",
                             frame.header.frame_index, frame::name(frame.header.message_type));
    // The split happens before serialising, so the frame that finds a limit reached becomes the
    // first record of the new file. With frames_per_file 2, the third frame opens the second file
    // and returns Split(FrameLimit).
    const std::optional<StopReason> split = file_limit_reached();
    if (split) {
        logger.debug("Splitting file due to: {}", to_string(*split));
        PELION_TRY_STATUS(start_new_file());
    }

    // A serialisation failure returns before any write. If a split just happened, the new file
    // stays open with no records.
    PELION_TRY(std::size_t payload_size, frame.serialize_to_buffer(buffer_));
    if (!writer_) {
        auto error = Error::format("Cannot record frame {}: no active file writer",
                                   frame.header.frame_index);
        logger.error("{}", error.outermost());
        return error;
    }
    PELION_TRY_STATUS(write_record(frame, payload_size));

    // Counters advance only after the record is written and flushed. A record costs
    // kFrameHeaderSize plus its payload.
    bytes_in_file_ += kFrameHeaderSize + payload_size;
    total_bytes_ += kFrameHeaderSize + payload_size;
    ++frame_index_log_;
    ++frames_in_file_;
    ++total_frames_;

    // The limits are checked again so that the frame reaching a total limit is written and
    // reported as Stop, which takes precedence over Split. With max_total_frames 3, the third
    // frame is written and returns Stop(FrameLimit).
    if (auto reason = total_limit_reached()) {
        logger.info("Total limit reached: {}", to_string(*reason));
        return RecordStatus::stop(*reason);
    }
    return split ? RecordStatus::split(*split) : RecordStatus::ok();
}

Status PelionRecorder::finalize() && {
    // A flush failure returns with the writer still set, so the destructor flushes again. A close
    // failure is returned after the writer is dropped.
    if (writer_) {
        PELION_TRY_STATUS(writer_->flush());
        log_file_closed(log::Level::Info, "Final file");
        Status closed = writer_->close();
        writer_.reset();
        PELION_TRY_STATUS(std::move(closed));
    }
    logger.info("Recording complete: {} total frames in {} files", total_frames_, split_count_);
    return {};
}

}  // namespace pelion::recording
