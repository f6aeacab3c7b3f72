// PelionRecorder: file layout, splits, total limits, naming, and failures that must leave
// readable files behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>

#include "common/logging.h"
#include "recording/pelion_playback_base.h"
#include "recording/pelion_recorder.h"
#include "recording_fixture.h"

namespace pelion::recording {
namespace {

using namespace testing;
using Kind = RecordStatus::Kind;

// A monotonic clock the test moves by hand.
struct ManualClock {
    // The time point lives behind a shared_ptr, so the function handed to the recorder and
    // advance() read and move the same value, even after ManualClock or the lambda is copied.
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>();
    PelionRecorder::Clock clock() const {
        // Captures the pointer by value, so the recorder's copy stays valid after the test's
        // ManualClock goes out of scope and sees every later advance.
        return [now = now] { return *now; };
    }
    void advance(std::chrono::seconds by) const { *now += by; }
};

// Timestamped names are off so output paths are predictable. The buffer is 1 MiB, the lowest size
// the config checks accept.
RecorderConfig config_for(const fs::path& path) {
    return RecorderConfig{
        .output_path = path.string(), .buffer_size = kMiB, .timestamp_filename = false};
}

// Walks the records after the fixed file header. Each record is a kFrameHeaderSize header followed
// by data_size payload bytes, so the next one starts at at + kFrameHeaderSize + data_size. The
// loop stops once fewer than a header's worth of bytes remain.
std::vector<FrameLogHeader> record_headers(const fs::path& path) {
    const Bytes bytes = read_file(path);
    std::vector<FrameLogHeader> headers;
    for (std::size_t at = kFirstRecordOffset; at + kFrameHeaderSize <= bytes.size();) {
        headers.push_back(FrameLogHeader::decode(
            std::span<const std::uint8_t, kFrameHeaderSize>(bytes.data() + at, kFrameHeaderSize)));
        at += kFrameHeaderSize + headers.back().data_size;
    }
    return headers;
}

// Each test gets a fresh temporary directory, so the existence checks start from an empty
// directory.
class RecorderTest : public ::testing::Test {
  protected:
    TempDir dir;
};

TEST_F(RecorderTest, WithoutLimitsWritesOneFileNamedAfterThePath) {
    auto recorder = PelionRecorder::create(config_for(dir / "rec.bin"));
    ASSERT_TRUE(recorder.ok()) << recorder.error().chained();
    // create() writes the file header at once, so before any frame the file is exactly
    // kFirstRecordOffset bytes.
    EXPECT_EQ(read_file(dir / "rec.bin").size(), kFirstRecordOffset);  // header on disk at once

    const auto before = std::chrono::system_clock::now();
    std::uint64_t expected_size = kFirstRecordOffset;
    // After each record_frame the file on disk already holds the new record, a header plus the
    // encoded frame, so nothing waits in the buffer for finalize.
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto frame = make_frame(i + 10, 1'700'000'000 + i, 250'000'000);
        auto status = recorder->record_frame(frame);
        ASSERT_TRUE(status.ok()) << status.error().chained();
        EXPECT_EQ(*status, RecordStatus::ok());
        expected_size += kFrameHeaderSize + encode(frame).size();
        EXPECT_EQ(fs::file_size(dir / "rec.bin"), expected_size);  // flushed per frame
    }
    EXPECT_EQ(recorder->total_frames(), 3u);
    // split_count counts files opened, so a run with no split reports 1.
    EXPECT_EQ(recorder->split_count(), 1u);
    // finalize() consumes the recorder. With no per-file limit the path is used as given, with no
    // index inserted, and no other file appears.
    ASSERT_TRUE(std::move(*recorder).finalize().ok());
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.path()), {}),
              std::vector<fs::path>{dir / "rec.bin"});

    const Bytes bytes = read_file(dir / "rec.bin");
    const Bytes expected_start = {'P', 'L', 'E', 'O', 28, 0, 0, 0};
    EXPECT_TRUE(std::equal(expected_start.begin(), expected_start.end(), bytes.begin()));
    // The file header is decoded from the 28 bytes that follow the 8-byte prefix checked above.
    const auto header =
        DataLogHeader::decode(std::span<const std::uint8_t, kFileHeaderSize>(bytes.data() + 8, 28));
    EXPECT_EQ(header.api_version, 0x00110152u);
    EXPECT_EQ(header.frame_header_size, 26u);
    // The header's total_frames field reads 0 even after three frames and finalize.
    EXPECT_EQ(header.total_frames, 0u);
    // Creation time is stored as whole seconds plus a sub-second part. It is taken at create(),
    // before `before`, so the truncated seconds are at most `before`.
    const auto created =
        std::chrono::system_clock::time_point(std::chrono::seconds(header.created_seconds));
    EXPECT_LE(created, before);
    EXPECT_GT(created, before - std::chrono::seconds(60));
    EXPECT_LT(header.created_nanoseconds, 1'000'000'000u);

    // frame_index_log counts records written (0, 1, 2), independent of the frames' own indices
    // (10, 11, 12). The timestamps come from the frame.
    const auto records = record_headers(dir / "rec.bin");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].timestamp_seconds, 1'700'000'002);
    EXPECT_EQ(records[2].timestamp_nanoseconds, 250'000'000);
    EXPECT_EQ(records[2].message_version, 0x00020251u);  // Proto 0.2.2, Release
    EXPECT_EQ(records[2].frame_index_log, 2u);
    EXPECT_EQ(records[2].message_type, 2);
    EXPECT_EQ(records[2].data_size, encode(make_frame(12)).size());
}

// With two frames per file, the third and fifth frames return split: the frame that opens a new
// file reports the split and is written into it. The files are 000 (frames 0, 1), 001 (2, 3) and
// 002 (4), with the index inserted before the extension.
TEST_F(RecorderTest, FramesPerFileSplitsIntoNumberedFiles) {
    RecorderConfig config = config_for(dir / "rec.pleo");
    config.frames_per_file = 2;
    auto recorder = PelionRecorder::create(config);
    ASSERT_TRUE(recorder.ok());
    std::vector<RecordStatus> statuses;
    for (std::uint32_t i = 0; i < 5; ++i)
        statuses.push_back(*recorder->record_frame(make_frame(i)));
    EXPECT_EQ(statuses, (std::vector<RecordStatus>{RecordStatus::ok(), RecordStatus::ok(),
                                                   RecordStatus::split(StopReason::FrameLimit),
                                                   RecordStatus::ok(),
                                                   RecordStatus::split(StopReason::FrameLimit)}));
    EXPECT_EQ(recorder->split_count(), 3u);
    ASSERT_TRUE(std::move(*recorder).finalize().ok());

    const auto second = record_headers(dir / "rec.001.pleo");
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].frame_index_log, 2u);  // continues across files
    EXPECT_EQ(record_headers(dir / "rec.000.pleo").size(), 2u);
    EXPECT_EQ(record_headers(dir / "rec.002.pleo").size(), 1u);
}

// The third frame is written and also returns stop. The fourth is not written and gets stop again,
// so the stopped state persists.
TEST_F(RecorderTest, TotalFrameLimitWritesTheLastFrameThenRefuses) {
    RecorderConfig config = config_for(dir / "rec.bin");
    config.max_total_frames = 3;
    auto recorder = PelionRecorder::create(config);
    ASSERT_TRUE(recorder.ok());
    std::vector<RecordStatus> statuses;
    for (std::uint32_t i = 0; i < 4; ++i)
        statuses.push_back(*recorder->record_frame(make_frame(i)));
    const auto stop = RecordStatus::stop(StopReason::FrameLimit);
    EXPECT_EQ(statuses,
              (std::vector<RecordStatus>{RecordStatus::ok(), RecordStatus::ok(), stop, stop}));
    EXPECT_EQ(recorder->total_frames(), 3u);
    EXPECT_EQ(record_headers(dir / "rec.bin").size(), 3u);
}

TEST_F(RecorderTest, SizeLimitsCountHeadersAndRecords) {
    // Frames of about 200 KB: a 1 MiB file takes six of them (it may overshoot by one).
    const auto frame = make_frame(0, 1, 0, 8, 520);
    // Each record costs its frame header plus the encoded frame, and every file also carries its
    // own file header.
    const std::uint64_t record_size = kFrameHeaderSize + encode(frame).size();
    RecorderConfig config = config_for(dir / "rec.bin");
    config.size_per_file = kMiB;
    config.max_total_size = 2 * kMiB;
    auto recorder = PelionRecorder::create(config);
    ASSERT_TRUE(recorder.ok());

    std::vector<RecordStatus> statuses;
    while (statuses.empty() || statuses.back().kind != Kind::Stop)
        statuses.push_back(*recorder->record_frame(frame));
    // Records that fit whole after the file header, plus the one that crosses 1 MiB. At about 200
    // KB each, (1048576 - header) / record_size is 5, plus 1 is 6. So statuses[6], the seventh
    // frame, reports the split and starts file 001.
    const std::size_t per_file = (kMiB - kFirstRecordOffset) / record_size + 1;
    EXPECT_EQ(statuses[per_file], RecordStatus::split(StopReason::FileSizeLimit));
    EXPECT_EQ(statuses.back(), RecordStatus::stop(StopReason::FileSizeLimit));
    // The total ends at or above 2 MiB but below 2 MiB plus one record and one file header, since
    // the limit is checked after each write.
    EXPECT_GE(recorder->total_bytes(), 2 * kMiB);
    EXPECT_LT(recorder->total_bytes(), 2 * kMiB + record_size + kFirstRecordOffset);
    EXPECT_EQ(fs::file_size(dir / "rec.000.bin"), kFirstRecordOffset + per_file * record_size);
    EXPECT_EQ(recorder->total_bytes(),
              fs::file_size(dir / "rec.000.bin") + fs::file_size(dir / "rec.001.bin"));
    // Once stopped, further frames keep returning stop.
    EXPECT_EQ(*recorder->record_frame(frame), RecordStatus::stop(StopReason::FileSizeLimit));
}

// Trace: frame 0 at 0 s is ok, and frame 1 at 9 s is still under the 10 s per-file limit. At 10 s
// the limit is reached, so the frame splits and the new file starts then. At 24 s, 14 s into that
// file, it splits again. At 25 s the 25 s total is reached and the frame gets stop without being
// written: total_frames is 4, unlike the frame limit case.
TEST_F(RecorderTest, DurationLimitsUseWholeSecondsOfTheMonotonicClock) {
    ManualClock clock;
    RecorderConfig config = config_for(dir / "rec.bin");
    config.duration_per_file = 10;
    config.max_total_duration = 25;
    auto recorder = PelionRecorder::create(config, clock.clock());
    ASSERT_TRUE(recorder.ok());
    EXPECT_EQ(*recorder->record_frame(make_frame(0)), RecordStatus::ok());
    clock.advance(std::chrono::seconds(9));
    EXPECT_EQ(*recorder->record_frame(make_frame(1)), RecordStatus::ok());
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(*recorder->record_frame(make_frame(2)),
              RecordStatus::split(StopReason::DurationLimit));
    clock.advance(std::chrono::seconds(14));
    EXPECT_EQ(*recorder->record_frame(make_frame(3)),
              RecordStatus::split(StopReason::DurationLimit));
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(*recorder->record_frame(make_frame(4)),
              RecordStatus::stop(StopReason::DurationLimit));
    EXPECT_EQ(recorder->total_frames(), 4u);
    EXPECT_EQ(recorder->split_count(), 3u);
}

TEST_F(RecorderTest, TimeStampedNamesShareTheRecordingStart) {
    // The "sub" directory does not exist beforehand, so the recorder creates it.
    RecorderConfig config = config_for(dir / "sub/rec.bin");
    config.timestamp_filename = true;
    config.frames_per_file = 1;
    auto recorder = PelionRecorder::create(config);
    ASSERT_TRUE(recorder.ok());
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(recorder->record_frame(make_frame(i)).ok());
    ASSERT_TRUE(std::move(*recorder).finalize().ok());

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "sub"))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);
    // The name is rec_<8 digits>_<6 digits>.NNN.bin. The stamp and the index are captured, and the
    // first and last files share a stamp, so it is taken once per recording.
    const std::regex pattern(R"(rec_(\d{8}_\d{6})\.00([0-2])\.bin)");
    std::smatch first, last;
    ASSERT_TRUE(std::regex_match(names[0], first, pattern)) << names[0];
    ASSERT_TRUE(std::regex_match(names[2], last, pattern)) << names[2];
    EXPECT_EQ(first[1], last[1]);
    EXPECT_EQ(last[2], "2");
}

TEST_F(RecorderTest, NeverOverwritesAndHonoursTheUmask) {
    write_file(dir / "rec.bin", {7, 7, 7});
    // create() refuses a path that already exists and leaves its contents untouched.
    auto refused = PelionRecorder::create(config_for(dir / "rec.bin"));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().chained().find("already exists"), std::string::npos);
    EXPECT_EQ(read_file(dir / "rec.bin"), (Bytes{7, 7, 7}));

    // A split whose target exists fails that frame and writes nothing over it.
    RecorderConfig config = config_for(dir / "split.bin");
    config.frames_per_file = 1;
    write_file(dir / "split.001.bin", {9});
    // The umask is cleared only around create(), so the mode seen below is exactly what the
    // recorder requests, 0666.
    const mode_t old_mask = ::umask(0);
    auto recorder = PelionRecorder::create(config);
    ::umask(old_mask);
    ASSERT_TRUE(recorder.ok());
    struct stat info {};
    ASSERT_EQ(::stat((dir / "split.000.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);

    // The first frame fills split.000. The second needs split.001, which exists, so record_frame
    // returns an error and the frame is not counted.
    ASSERT_TRUE(recorder->record_frame(make_frame(0)).ok());
    auto failed = recorder->record_frame(make_frame(1));
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().chained().find("already exists"), std::string::npos);
    EXPECT_EQ(read_file(dir / "split.001.bin"), (Bytes{9}));
    EXPECT_EQ(recorder->total_frames(), 1u);
}

TEST_F(RecorderTest, FrameLargerThanTheBufferIsRefusedAndNothingIsWritten) {
    auto recorder = PelionRecorder::create(config_for(dir / "rec.bin"));
    ASSERT_TRUE(recorder.ok());
    // The encoded frame exceeds the 1 MiB buffer, so it is refused before any byte reaches the
    // file. The next frame gets frame_index_log 0, so the refused frame used no index.
    const auto big = make_frame(0, 1, 0, 32, 720);  // about 1.1 MB encoded
    auto status = recorder->record_frame(big);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chained(), "Buffer too small");
    EXPECT_EQ(fs::file_size(dir / "rec.bin"), kFirstRecordOffset);
    EXPECT_EQ(recorder->total_frames(), 0u);
    EXPECT_EQ(*recorder->record_frame(make_frame(1)), RecordStatus::ok());
    EXPECT_EQ(record_headers(dir / "rec.bin")[0].frame_index_log, 0u);
}

// Playback returns only records of frames; anything else would be reported recorded and lost.
TEST_F(RecorderTest, FramesWhoseMessageTypeIsNotAFrameAreRefused) {
    RecorderConfig config = config_for(dir / "rec.bin");
    // One frame per file means any accepted frame would split. The unchanged split_count and
    // header-only file show the type check runs first, and the per-file limit is why the name is
    // rec.000.bin.
    config.frames_per_file = 1;
    auto recorder = PelionRecorder::create(config);
    ASSERT_TRUE(recorder.ok());
    const std::pair<frame::MessageType, const char*> types[] = {
        {frame::MessageType::Unknown, "Unknown"},
        {frame::MessageType::PointGroup, "PointGroup"},
        {frame::MessageType::Heartbeat, "Heartbeat"}};
    for (const auto& [type, name] : types) {
        auto frame = make_frame(7);
        frame.header.message_type = type;
        auto refused = recorder->record_frame(frame);
        ASSERT_FALSE(refused.ok()) << name;
        EXPECT_EQ(
            refused.error().chained(),
            fmt::format("Cannot record frame 7: its message type is {}, not PelionFrame", name));
    }
    // A default wrapper has message type Unknown and frame index 0, as the expected text shows.
    auto empty = recorder->record_frame(frame::PelionFrameWrapper{});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().chained(),
              "Cannot record frame 0: its message type is Unknown, not PelionFrame");
    EXPECT_EQ(recorder->total_frames(), 0u);
    EXPECT_EQ(recorder->split_count(), 1u);  // refused before any split
    EXPECT_EQ(fs::file_size(dir / "rec.000.bin"), kFirstRecordOffset);
    EXPECT_EQ(*recorder->record_frame(make_frame(8)), RecordStatus::ok());
}

// Records `frame` while files may grow to `cap` bytes only: a write past it fails with EFBIG.
Result<RecordStatus> record_under_file_size_cap(PelionRecorder& recorder,
                                                const frame::PelionFrameWrapper& frame,
                                                std::uint64_t cap) {
    // With SIGXFSZ ignored, passing RLIMIT_FSIZE makes the write fail with EFBIG instead of ending
    // the process. The soft limit is lowered for this one call, then both settings are restored in
    // reverse order before the status is returned.
    auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    rlimit capped = original;
    capped.rlim_cur = cap;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    auto status = recorder.record_frame(frame);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0);
    std::signal(SIGXFSZ, previous_handler);
    return status;
}

// The frame indices of the records in `path`, read back in order, and whether the file then
// ends cleanly.
std::vector<std::uint32_t> played_back(const fs::path& path) {
    PelionPlaybackBase reader(false);
    EXPECT_TRUE(reader.open_file(path).ok()) << path;
    std::vector<std::uint32_t> indices;
    std::optional<FrameReadError> end;
    while (!(end = reader.next_frame())) indices.push_back(reader.current_frame().header.frame_index);
    EXPECT_EQ(end->kind(), FrameReadError::Kind::EndOfFile) << path << ": " << end->debug_string();
    return indices;
}

// A write that fails part-way must not leave half a record in front of later ones.
TEST_F(RecorderTest, FailedWriteLeavesOnlyCompleteRecords) {
    const auto frame = make_frame(0, 1, 0, 8, 520);
    const std::uint64_t record_size = kFrameHeaderSize + encode(frame).size();
    auto recorder = PelionRecorder::create(config_for(dir / "rec.bin"));
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(recorder->record_frame(frame).ok());

    // Cap the file size inside the second record: that write fails with EFBIG.
    const std::uint64_t cap = kFirstRecordOffset + record_size + record_size / 2;
    auto failed = record_under_file_size_cap(*recorder, frame, cap);

    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().chained().ends_with(
        fmt::format("would pass the file-size limit of {} bytes: File too large", cap)))
        << failed.error().chained();
    EXPECT_EQ(recorder->total_frames(), 1u);
    // The file is cut back to the header plus the first record, and the next frame (index 5) is
    // written after it. Playback then sees 0 and 5 only.
    EXPECT_EQ(fs::file_size(dir / "rec.bin"), kFirstRecordOffset + record_size);
    EXPECT_EQ(*recorder->record_frame(make_frame(5, 1, 0, 8, 520)), RecordStatus::ok());
    ASSERT_TRUE(std::move(*recorder).finalize().ok());

    EXPECT_EQ(played_back(dir / "rec.bin"), (std::vector<std::uint32_t>{0, 5}));
}

// The same in a later split file: the cut goes back to where that file's complete records end,
// and recording carries on in it and splits on schedule.
TEST_F(RecorderTest, FailedWriteInALaterSplitFileLeavesOnlyCompleteRecords) {
    std::vector<frame::PelionFrameWrapper> frames;
    for (std::uint32_t i = 0; i < 6; ++i) frames.push_back(make_frame(i, 1, 0, 8, 520));
    const auto record_size = [&](std::size_t i) { return kFrameHeaderSize + encode(frames[i]).size(); };
    RecorderConfig config = config_for(dir / "rec.bin");
    config.frames_per_file = 2;
    auto recorder = PelionRecorder::create(config);
    ASSERT_TRUE(recorder.ok());
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(recorder->record_frame(frames[i]).ok());
    ASSERT_EQ(recorder->split_count(), 2u);

    // The second file holds frame 2; the cap falls inside the record of frame 3.
    const std::uint64_t cap = kFirstRecordOffset + record_size(2) + record_size(3) / 2;
    auto failed = record_under_file_size_cap(*recorder, frames[3], cap);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().chained().find("File too large"), std::string::npos)
        << failed.error().chained();
    EXPECT_EQ(recorder->total_frames(), 3u);
    EXPECT_EQ(fs::file_size(dir / "rec.000.bin"),
              kFirstRecordOffset + record_size(0) + record_size(1));
    EXPECT_EQ(fs::file_size(dir / "rec.001.bin"), kFirstRecordOffset + record_size(2));

    // The failed frame 3 does not count toward frames_per_file, so frame 4 still fits in
    // rec.001.bin and frame 5 opens rec.002.bin.
    for (const auto& [i, expected] :
         {std::pair{4, RecordStatus::ok()}, {5, RecordStatus::split(StopReason::FrameLimit)}}) {
        auto status = recorder->record_frame(frames[i]);
        ASSERT_TRUE(status.ok()) << "frame " << i << ": " << status.error().chained();
        EXPECT_EQ(*status, expected) << "frame " << i;
    }
    EXPECT_EQ(recorder->total_frames(), 5u);
    ASSERT_TRUE(std::move(*recorder).finalize().ok());

    EXPECT_EQ(played_back(dir / "rec.000.bin"), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(played_back(dir / "rec.001.bin"), (std::vector<std::uint32_t>{2, 4}));
    EXPECT_EQ(played_back(dir / "rec.002.bin"), (std::vector<std::uint32_t>{5}));
}

TEST_F(RecorderTest, LogsFilesAndTotals) {
    std::vector<std::pair<log::Level, std::string>> lines;
    log::CaptureForTesting capture(
        [&](log::Level level, std::string_view target, std::string_view message) {
            // Keeps recorder lines at every level and ignores other targets.
            if (target == "pelion_recorder::pelion_recorder") lines.emplace_back(level, message);
        });
    RecorderConfig config = config_for(dir / "rec.bin");
    config.frames_per_file = 1;
    config.max_total_frames = 2;
    auto recorder = PelionRecorder::create(config);
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(recorder->record_frame(make_frame(0)).ok());
    ASSERT_TRUE(recorder->record_frame(make_frame(1)).ok());
    ASSERT_TRUE(std::move(*recorder).finalize().ok());

    const std::string first = "\"" + (dir / "rec.000.bin").string() + "\"";
    const std::string second = "\"" + (dir / "rec.001.bin").string() + "\"";
    // Paths are quoted, and sizes print in whole MB, so one small frame shows 0 MB. When frame 1
    // reaches max_total_frames, the total-limit line follows and no third file is opened.
    // finalize() logs the open file as "Final file" and then the totals.
    const std::vector<std::pair<log::Level, std::string>> expected = {
        {log::Level::Info, "Starting new file: " + first},
        {log::Level::Debug, "Splitting file due to: frame limit reached"},
        {log::Level::Debug, "Closed file: " + first + " (1 frames, 0 MB)"},
        {log::Level::Info, "Starting new file: " + second},
        {log::Level::Info, "Total limit reached: frame limit reached"},
        {log::Level::Info, "Final file: " + second + " (1 frames, 0 MB)"},
        {log::Level::Info, "Recording complete: 2 total frames in 2 files"},
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace pelion::recording
