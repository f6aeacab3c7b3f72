// The pelion_recorder_* and pelion_playback_* exports, called as a C program calls them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "common/logging.h"
#include "pelion_api.h"
#include "recording_fixture.h"

namespace pelion::recording {
namespace {

using namespace testing;

// Fixture for the C-export tests: each test gets its own TempDir, and path() turns a file name
// into a full path string inside it, which the C calls take as a const char*.
class CRecordingTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return (dir / name).string(); }
    TempDir dir;
};

TEST_F(CRecordingTest, RecordsEncodedFramesAndReadsThemBack) {
    std::vector<std::string> info;
    // Keeps only Info lines from the recorder's C binding so they can be counted; exactly one is
    // expected, logged while the recorder is created.
    log::CaptureForTesting capture(
        [&](log::Level level, std::string_view target, std::string_view message) {
            if (level == log::Level::Info && target == "pelion_recorder::cbind::recorder_cpp")
                info.emplace_back(message);
        });
    // 0 limits are "none", except that two frames per file split the recording.
    PelionRecorderHandle* recorder =
        pelion_recorder_create(path("rec.bin").c_str(), false, 2, 0, 0, 3, 0, 0, 1);
    ASSERT_NE(recorder, nullptr);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_TRUE(info[0].starts_with("Creating PelionRecorder with config:\nRecorderConfig {\n"));
    EXPECT_NE(info[0].find("    Frames: 2\n"), std::string::npos);
    EXPECT_NE(info[0].find("    Duration: unlimited\n"), std::string::npos);

    std::vector<Bytes> encoded;
    // Four frames with indices 0 to 3, each encoded to the bytes a C caller would pass in.
    for (std::uint32_t i = 0; i < 4; ++i) encoded.push_back(encode(make_frame(i)));
    std::vector<int32_t> statuses;
    // The handle is passed by address to record_frame and the query calls, but by value to
    // finalize and free.
    for (const Bytes& bytes : encoded)
        statuses.push_back(pelion_recorder_record_frame(&recorder, bytes.data(), bytes.size()));
    // With two frames per file, the third call still records (frames_recorded reaches 3) yet
    // answers STOP; the fourth answers STOP and records nothing.
    EXPECT_EQ(statuses, (std::vector<int32_t>{PELION_RECORD_OK, PELION_RECORD_OK,
                                              PELION_RECORD_STOP, PELION_RECORD_STOP}));
    EXPECT_EQ(pelion_recorder_frames_recorded(&recorder), 3);
    EXPECT_EQ(pelion_recorder_split_count(&recorder), 2);
    EXPECT_EQ(pelion_recorder_finalize(recorder), 1);

    PelionPlaybackHandle* playback = pelion_playback_create(false);
    ASSERT_NE(playback, nullptr);
    EXPECT_FALSE(pelion_playback_is_file_open(&playback));
    // The second file, rec.001.bin, holds only frame 2: its first record equals encoded[2], and
    // the next read reaches the end.
    ASSERT_TRUE(pelion_playback_open_file(&playback, path("rec.001.bin").c_str()));
    EXPECT_TRUE(pelion_playback_is_file_open(&playback));
    // Starts at 99 so the check below proves that current_frame_index wrote 0 before any frame was
    // read.
    std::uint64_t index = 99;
    ASSERT_TRUE(pelion_playback_current_frame_index(&playback, &index));
    EXPECT_EQ(index, 0u);
    // next_frame answers 1 for a frame read and 0 at the end of the file; the negative answers
    // appear in PlaybackFailures.
    ASSERT_EQ(pelion_playback_next_frame(&playback), 1);

    const Bytes& expected = encoded[2];
    Bytes out(expected.size());
    // A buffer one byte short answers 0, and the exact size answers the byte count, here the
    // length of encoded[2].
    EXPECT_EQ(pelion_playback_current_frame(&playback, out.data(), out.size() - 1), 0);
    ASSERT_EQ(pelion_playback_current_frame(&playback, out.data(), out.size()),
              static_cast<int32_t>(expected.size()));
    EXPECT_EQ(out, expected);
    std::uint64_t timestamp = 0;
    ASSERT_TRUE(pelion_playback_current_frame_timestamp(&playback, &timestamp));
    // The stamp is seconds times 10^9 plus nanoseconds: make_frame's default of 1'700'000'000 s
    // and 0 ns gives 1'700'000'000'000'000'000.
    EXPECT_EQ(timestamp, 1'700'000'000'000'000'000ull);

    // At the end, next_frame keeps answering 0; reset rewinds, so the same file's first frame,
    // index 0, is read again.
    EXPECT_EQ(pelion_playback_next_frame(&playback), 0);
    EXPECT_EQ(pelion_playback_next_frame(&playback), 0);
    ASSERT_TRUE(pelion_playback_reset(&playback));
    ASSERT_EQ(pelion_playback_next_frame(&playback), 1);
    ASSERT_TRUE(pelion_playback_current_frame_index(&playback, &index));
    EXPECT_EQ(index, 0u);
    pelion_playback_free(playback);
}

TEST_F(CRecordingTest, RecorderFailures) {
    // Each create here must fail: a null path, a path containing the byte 0xFF, a buffer size of 0
    // or 65 (1 and 4 are accepted elsewhere), or a name ending in .txt.
    EXPECT_EQ(pelion_recorder_create(nullptr, false, 0, 0, 0, 0, 0, 0, 4), nullptr);
    EXPECT_EQ(pelion_recorder_create("\xff.bin", false, 0, 0, 0, 0, 0, 0, 4), nullptr);
    EXPECT_EQ(pelion_recorder_create(path("rec.bin").c_str(), false, 0, 0, 0, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(pelion_recorder_create(path("rec.bin").c_str(), false, 0, 0, 0, 0, 0, 0, 65),
              nullptr);
    EXPECT_EQ(pelion_recorder_create(path("rec.txt").c_str(), false, 0, 0, 0, 0, 0, 0, 4), nullptr);
    // A size so large that MiB-to-bytes would wrap to a valid buffer size.
    EXPECT_EQ(
        pelion_recorder_create(path("rec.bin").c_str(), false, 0, 0, 0, 0, 0, 0, (1ull << 44) + 4),
        nullptr);
    // (2^44 + 4) MiB times 2^20 is 2^64 + 4·2^20 bytes, which wraps in 64 bits to 4 MiB. That
    // create fails too, and none of the failed creates left rec.bin behind.
    EXPECT_FALSE(fs::exists(dir / "rec.bin"));
    // An existing file is refused: taken.bin already holds one byte, so create returns null.
    write_file(dir / "taken.bin", {1});
    EXPECT_EQ(pelion_recorder_create(path("taken.bin").c_str(), false, 0, 0, 0, 0, 0, 0, 4),
              nullptr);

    PelionRecorderHandle* recorder =
        pelion_recorder_create(path("rec.bin").c_str(), false, 0, 0, 0, 0, 0, 0, 4);
    ASSERT_NE(recorder, nullptr);
    const Bytes frame = encode(make_frame(0));
    const std::uint8_t garbage[] = {1, 2, 3};
    PelionRecorderHandle* none = nullptr;
    // -2 answers a missing argument: null data, a handle that is null, or a null pointer to the
    // handle.
    EXPECT_EQ(pelion_recorder_record_frame(&recorder, nullptr, 0), -2);
    EXPECT_EQ(pelion_recorder_record_frame(&none, frame.data(), frame.size()), -2);
    EXPECT_EQ(pelion_recorder_record_frame(nullptr, frame.data(), frame.size()), -2);
    // -1 answers bytes that are no usable frame: too few bytes, bytes cut short by one, or a
    // decoded frame whose type is not a frame.
    EXPECT_EQ(pelion_recorder_record_frame(&recorder, garbage, sizeof garbage), -1);
    EXPECT_EQ(pelion_recorder_record_frame(&recorder, frame.data(), frame.size() - 1), -1);
    // A default frame decodes, but its message type says it is no frame.
    const Bytes not_a_frame = encode(frame::PelionFrameWrapper{});
    EXPECT_EQ(pelion_recorder_record_frame(&recorder, not_a_frame.data(), not_a_frame.size()), -1);
    // The rejected calls recorded nothing, so the count is still 0 before the first good frame.
    EXPECT_EQ(pelion_recorder_frames_recorded(&recorder), 0);
    EXPECT_EQ(pelion_recorder_record_frame(&recorder, frame.data(), frame.size()),
              PELION_RECORD_OK);
    // Queries on a null handle answer -1, and finalize on a null handle answers -1, where a live
    // handle gives 1.
    EXPECT_EQ(pelion_recorder_frames_recorded(&none), -1);
    EXPECT_EQ(pelion_recorder_split_count(&none), -1);
    EXPECT_EQ(pelion_recorder_split_count(nullptr), -1);
    EXPECT_EQ(pelion_recorder_finalize(nullptr), -1);
    EXPECT_EQ(pelion_recorder_finalize(recorder), 1);
    // One record is a frame header plus the payload, placed after the file's first record offset,
    // so this size proves exactly one frame landed.
    EXPECT_EQ(fs::file_size(dir / "rec.bin"), kFirstRecordOffset + kFrameHeaderSize + frame.size());
}

// A C program keeps SIGXFSZ at its default, which ends the process when a write crosses the
// file-size limit. Such a write must fail as a write error instead and leave whole records.
TEST_F(CRecordingTest, FileSizeLimitFailsTheWriteInsteadOfEndingTheProcess) {
    std::vector<Bytes> frames;
    for (std::uint32_t i = 0; i < 4; ++i) frames.push_back(encode(make_frame(i)));
    // The size of one record on disk, frame header plus encoded frame, taken from frames[0].
    const std::uint64_t record_size = kFrameHeaderSize + frames[0].size();
    // The limit falls halfway through the third record, so two whole records fit and the third
    // does not.
    const std::uint64_t limit = kFirstRecordOffset + 2 * record_size + record_size / 2;
    const std::string file = path("rec.bin");

    // The limit and SIGXFSZ are changed only in a forked child, so the test runner keeps its own
    // limits and signal handling.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit status: 0 when every call answered as expected, else the number of the call.
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit capped{};
        ::getrlimit(RLIMIT_FSIZE, &capped);
        capped.rlim_cur = limit;
        // Exit codes 10 to 12 lie above the call numbers 1 to 4, so the parent can tell a setup or
        // finalize failure from a wrong answer.
        if (::setrlimit(RLIMIT_FSIZE, &capped) != 0) ::_exit(10);
        PelionRecorderHandle* recorder =
            pelion_recorder_create(file.c_str(), false, 0, 0, 0, 0, 0, 0, 1);
        if (recorder == nullptr) ::_exit(11);
        const int32_t expected[] = {PELION_RECORD_OK, PELION_RECORD_OK, -1, -1};
        for (int i = 0; i < 4; ++i) {
            // A wrong answer ends the child at once with that call's number; _exit skips exit
            // handlers and stdio flushing in the forked copy of the test runner.
            if (pelion_recorder_record_frame(&recorder, frames[i].data(), frames[i].size()) !=
                expected[i])
                ::_exit(1 + i);
        }
        ::_exit(pelion_recorder_finalize(recorder) == 1 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Had the write raised SIGXFSZ, the child would have ended by signal, and this message names
    // the signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The failed third write left no partial record: the file ends exactly after two whole
    // records.
    EXPECT_EQ(fs::file_size(file), kFirstRecordOffset + 2 * record_size);
    PelionPlaybackHandle* playback = pelion_playback_create(false);
    ASSERT_TRUE(pelion_playback_open_file(&playback, file.c_str()));
    // Playback reads the two frames and then reports the end with 0, so the capped file is still a
    // readable recording.
    EXPECT_EQ(pelion_playback_next_frame(&playback), 1);
    EXPECT_EQ(pelion_playback_next_frame(&playback), 1);
    EXPECT_EQ(pelion_playback_next_frame(&playback), 0);
    pelion_playback_free(playback);
}

TEST_F(CRecordingTest, PlaybackFailures) {
    PelionPlaybackHandle* none = nullptr;
    std::uint64_t value = 0;
    std::uint8_t byte = 0;
    // With no handle, next_frame answers -2; with a handle but no open file it answers -1, as
    // shown below.
    EXPECT_EQ(pelion_playback_next_frame(&none), -2);
    EXPECT_EQ(pelion_playback_next_frame(nullptr), -2);
    EXPECT_EQ(pelion_playback_current_frame(&none, &byte, 1), -1);
    EXPECT_FALSE(pelion_playback_current_frame_index(&none, &value));
    EXPECT_FALSE(pelion_playback_current_frame_timestamp(&none, &value));
    EXPECT_FALSE(pelion_playback_is_file_open(&none));
    EXPECT_FALSE(pelion_playback_reset(&none));
    EXPECT_FALSE(pelion_playback_open_file(&none, path("x.bin").c_str()));
    // free accepts a null handle.
    pelion_playback_free(nullptr);

    PelionPlaybackHandle* playback = pelion_playback_create(true);
    EXPECT_EQ(pelion_playback_next_frame(&playback), -1);  // no file
    EXPECT_FALSE(pelion_playback_reset(&playback));
    // A null output pointer or buffer makes the query fail even on a live handle.
    EXPECT_FALSE(pelion_playback_current_frame_index(&playback, nullptr));
    EXPECT_EQ(pelion_playback_current_frame(&playback, nullptr, 10), -1);
    EXPECT_FALSE(pelion_playback_open_file(&playback, nullptr));
    // Opening fails for a null path, a path containing the byte 0xFF, and a file that does not
    // exist.
    EXPECT_FALSE(pelion_playback_open_file(&playback, "\xff"));
    EXPECT_FALSE(pelion_playback_open_file(&playback, path("missing.bin").c_str()));

    // An invalid record is consumed: the next call reads the frame after it.
    auto heartbeat = make_frame(5);
    // Only the frame's own type changes; record() still writes the default record type, so the -1
    // below comes from the frame itself.
    heartbeat.header.message_type = frame::MessageType::Heartbeat;
    Bytes bytes = file_start();
    append(bytes, record(heartbeat));
    append(bytes, record(make_frame(6)));
    write_file(dir / "mixed.bin", bytes);
    ASSERT_TRUE(pelion_playback_open_file(&playback, path("mixed.bin").c_str()));
    // The heartbeat answers -1, the next call reads frame 6 and answers 1, and the third call
    // reaches the end.
    EXPECT_EQ(pelion_playback_next_frame(&playback), -1);
    EXPECT_EQ(pelion_playback_next_frame(&playback), 1);
    EXPECT_EQ(pelion_playback_next_frame(&playback), 0);
    pelion_playback_free(playback);
}

}  // namespace
}  // namespace pelion::recording
