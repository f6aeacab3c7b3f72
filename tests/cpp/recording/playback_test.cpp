// PelionPlaybackBase: reading back what the recorder wrote, and every kind of damaged file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/logging.h"
#include "recording/pelion_playback_base.h"
#include "recording/pelion_recorder.h"
#include "recording_fixture.h"

namespace pelion::recording {
namespace {

using namespace testing;
using ErrorKind = FrameReadError::Kind;

class PlaybackTest : public ::testing::Test {
  protected:
    fs::path file(const std::string& name, const Bytes& bytes) {
        write_file(dir / name, bytes);
        return dir / name;
    }
    // The prefix, header and the records of `frames`.
    fs::path recording(const std::string& name,
                       const std::vector<frame::PelionFrameWrapper>& frames) {
        Bytes bytes = file_start();
        for (const auto& f : frames) append(bytes, record(f));
        return file(name, bytes);
    }

    TempDir dir;
    // Filtering is off, so frames read back compare equal to the frames written, invalid points
    // included.
    PelionPlaybackBase reader{false};
};

TEST_F(PlaybackTest, ReadsBackWhatTheRecorderWrote) {
    std::vector<frame::PelionFrameWrapper> frames;
    // The file is produced by the real recorder with a 1 MiB buffer. timestamp_filename is false
    // so the output keeps the plain name rec.bin.
    auto recorder = PelionRecorder::create({.output_path = (dir / "rec.bin").string(),
                                            .buffer_size = kMiB,
                                            .timestamp_filename = false});
    ASSERT_TRUE(recorder.ok());
    for (std::uint32_t i = 0; i < 3; ++i) {
        frames.push_back(make_frame(i, 1'700'000'000 + i, 5));
        // Each frame gets its own config text, so the comparisons below also cover the
        // configuration carried by each record.
        frames.back().config.set_full_config("{\"k\": " + std::to_string(i) + "}");
        ASSERT_TRUE(recorder->record_frame(frames.back()).ok());
    }
    // finalize() consumes the recorder; the file is only opened for reading after it has returned.
    ASSERT_TRUE(std::move(*recorder).finalize().ok());

    EXPECT_FALSE(reader.is_file_open());
    ASSERT_TRUE(reader.open_file(dir / "rec.bin").ok());
    EXPECT_TRUE(reader.is_file_open());
    EXPECT_EQ(reader.file_header().api_version, kApiVersionWord);
    EXPECT_EQ(reader.current_frame_index(), 0u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        // next_frame() returns an empty error on success, and the decoded frame is then read
        // through current_frame().
        ASSERT_FALSE(reader.next_frame());
        EXPECT_EQ(reader.current_frame(), frames[i]);
        EXPECT_EQ(reader.current_frame_index(), i);
        // The timestamp is seconds times 1e9 plus the nanoseconds; for frame 1 that is
        // 1,700,000,001 * 1e9 + 5.
        EXPECT_EQ(reader.current_timestamp_ns(), (1'700'000'000ull + i) * 1'000'000'000ull + 5);
    }
    // The end is reported again on every later read, so callers may poll past it.
    EXPECT_EQ(reader.next_frame()->kind(), ErrorKind::EndOfFile);
    EXPECT_EQ(reader.next_frame()->kind(), ErrorKind::EndOfFile);
    EXPECT_TRUE(reader.is_file_open());  // the end does not close the file

    // reset() goes back to the first record without reading it, which is why current_frame() below
    // still holds the last frame.
    ASSERT_TRUE(reader.reset().ok());
    EXPECT_EQ(reader.current_frame_index(), 0u);
    EXPECT_EQ(reader.current_frame(), frames[2]);  // stays until the next read
    ASSERT_FALSE(reader.next_frame());
    EXPECT_EQ(reader.current_frame(), frames[0]);
}

TEST_F(PlaybackTest, FilterPointsDropsInvalidOnesInOrder) {
    auto frame = make_frame(0, 1, 0, 1, 3);
    // The middle of the three points is given a drop reason that makes it invalid; the checks
    // below show how filtering treats it.
    frame.points[1].drop_reason = frame::DropReason::Reserved5;
    const auto path = recording("rec.bin", {frame});
    for (bool filter : {true, false}) {
        PelionPlaybackBase filtered(filter);
        ASSERT_TRUE(filtered.open_file(path).ok());
        ASSERT_FALSE(filtered.next_frame());
        const auto& points = filtered.current_frame().points;
        ASSERT_EQ(points.size(), filter ? 2u : 3u);
        // The last point is the same with filtering on and off, so dropping the middle one keeps
        // the remaining points in their order.
        EXPECT_EQ(points.back(), frame.points[2]);
    }
}

// Frames are decoded into storage kept from earlier ones: whatever sizes follow each other and
// whatever fails in between, a frame read shows its own points and no others.
TEST_F(PlaybackTest, ReusedStorageShowsOnlyTheCurrentFramesPoints) {
    // Invalid points spread over each frame, so filtering moves records within the storage.
    auto with_drops = [](std::uint32_t index, std::uint32_t azimuths, std::size_t every) {
        auto frame = make_frame(index, 1, 0, 4, azimuths);
        // Marks the first point and every `every`-th one after it as obstructed, so invalid points
        // are spread through the frame.
        for (std::size_t i = 0; i < frame.points.size(); i += every)
            frame.points[i].drop_reason = frame::DropReason::Obstructed;
        return frame;
    };
    // Point counts swing from large to small and back across these frames, so each read either
    // grows or shrinks what the previous one left in the storage.
    const std::vector<frame::PelionFrameWrapper> good = {
        with_drops(0, 900, 7), with_drops(1, 2, 3), with_drops(2, 1000, 2), with_drops(3, 1, 5)};
    // After the largest frame: one whose last point has a drop reason outside the schema, then
    // one whose last segment is a point short of its list. Neither may leave points behind.
    auto bad_reason = with_drops(9, 1000, 2);
    // 22 lies outside the schema's drop reasons, as the expected error below confirms.
    bad_reason.points.back().drop_reason = static_cast<frame::DropReason>(22);
    Bytes short_list = encode(with_drops(9, 1000, 2));
    std::uint32_t last_segment = 0, words = 0;
    // Reads the first word, taken as the number of the last segment, then that segment's size in
    // words at offset 4 + 4 * last_segment. The count is cut by 6 words, and 48 bytes (6 words of
    // 8 bytes) are dropped from the end. The table then matches the bytes while the list in that
    // segment runs past it.
    std::memcpy(&last_segment, short_list.data(), 4);
    std::memcpy(&words, short_list.data() + 4 + 4 * last_segment, 4);
    words -= 6;
    std::memcpy(short_list.data() + 4 + 4 * last_segment, &words, 4);
    short_list.resize(short_list.size() - 48);

    Bytes bytes = file_start();
    for (const auto* part : {&good[0], &good[1], &good[2]}) append(bytes, record(*part));
    append(bytes, record(bad_reason));
    // This header is written by hand with data_size equal to the shortened payload. After the
    // decode error, the reader therefore lands exactly on good[3]'s record.
    append(bytes, FrameLogHeader{.data_size = static_cast<std::uint32_t>(short_list.size()),
                                 .message_type = 2}
                      .encode());
    append(bytes, short_list);
    append(bytes, record(good[3]));
    const auto path = file("reuse.bin", bytes);

    for (bool filter : {false, true}) {
        SCOPED_TRACE(filter);
        auto expected = [&](std::size_t i) {
            auto frame = good[i];
            // The filtered expectation removes exactly the points is_valid() rejects; erase_if
            // keeps the rest in order.
            if (filter) std::erase_if(frame.points, [](const auto& p) { return !p.is_valid(); });
            return frame;
        };
        PelionPlaybackBase playback(filter);
        ASSERT_TRUE(playback.open_file(path).ok());
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_FALSE(playback.next_frame());
            EXPECT_EQ(playback.current_frame(), expected(i));
        }
        auto error = playback.next_frame();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->debug_string(), "DeserializeError(\"Drop reason 22 not in schema\")");
        error = playback.next_frame();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ErrorKind::DeserializeError);
        EXPECT_THAT(error->message(), ::testing::HasSubstr("out-of-bounds list pointer"));
        // Both failures left good[2] as the current frame. The one-azimuth frame that follows must
        // show none of the larger frames' points left behind.
        EXPECT_EQ(playback.current_frame(), expected(2));
        ASSERT_FALSE(playback.next_frame());
        EXPECT_EQ(playback.current_frame(), expected(3));
        ASSERT_TRUE(playback.reset().ok());
        ASSERT_FALSE(playback.next_frame());
        EXPECT_EQ(playback.current_frame(), expected(0));
    }
}

TEST_F(PlaybackTest, OpenFailuresLeaveTheOpenFileInPlace) {
    const auto good = recording("good.bin", {make_frame(0), make_frame(1)});
    ASSERT_TRUE(reader.open_file(good).ok());
    ASSERT_FALSE(reader.next_frame());

    Bytes wrong_magic = file_start();
    // Each of these files fails at a different stage of opening, after a good file was opened and
    // read once; none may replace it.
    wrong_magic[0] = 'X';
    Bytes short_file = file_start();
    short_file.pop_back();
    const std::pair<fs::path, std::string> failures[] = {
        {file("magic.bin", wrong_magic), "Invalid file signature, not a valid Pelion data log."},
        {file("short.bin", short_file), "file ends inside the file header: 27 of 28 bytes"},
        {file("tiny.bin", {'P', 'L'}), "file ends inside the file prefix: 2 of 8 bytes"},
        {dir / "missing.bin", (dir / "missing.bin").string() + ": No such file or directory"},
    };
    for (const auto& [path, message] : failures) {
        Status status = reader.open_file(path);
        ASSERT_FALSE(status.ok()) << path;
        EXPECT_EQ(status.error().chained(), message);
    }
    EXPECT_TRUE(reader.is_file_open());
    ASSERT_FALSE(reader.next_frame());
    EXPECT_EQ(reader.current_frame().header.frame_index, 1u);  // kept its position
}

TEST_F(PlaybackTest, HeaderOnlyFileOpensAndEndsAtOnce) {
    std::vector<std::string> lines;
    log::CaptureForTesting capture(
        [&](log::Level, std::string_view target, std::string_view message) {
            // Only the reader's own log target is collected, in order, so the three messages
            // logged on open can be compared exactly.
            if (target == "pelion_playback_base::pelion_playback_base") lines.emplace_back(message);
        });
    Bytes bytes = file_start();
    DataLogHeader header;
    header.created_seconds = 1'700'000'000;
    header.created_nanoseconds = 42;
    // Overwrites the header that file_start() wrote with one carrying a creation time. The log
    // prints it as seconds.nanoseconds, with the nanoseconds padded to nine digits.
    std::copy_n(header.encode().begin(), kFileHeaderSize, bytes.begin() + kPrefixSize);
    ASSERT_TRUE(reader.open_file(file("empty.bin", bytes)).ok());
    EXPECT_EQ(reader.next_frame()->kind(), ErrorKind::EndOfFile);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "Found valid Pelion data log file: DataLogPrefix { magic: \"PLEO\", "
                  "file_header_size: 28 }",
                  "Log created at: 1700000000.000000042", "Logged using API version: 0.17.1"}));
}

TEST_F(PlaybackTest, DamagedRecordsGiveTheirErrorsAndTheReaderGoesOn) {
    const auto first = make_frame(1);
    const auto last = make_frame(9);
    auto heartbeat = make_frame(2);
    heartbeat.header.message_type = frame::MessageType::Heartbeat;
    Bytes corrupt = record(make_frame(3));
    // Eight 0xFF bytes at the start of the payload make it undecodable while the record length
    // stays right, so the reader can go on to the next record.
    std::fill(corrupt.begin() + kFrameHeaderSize, corrupt.begin() + kFrameHeaderSize + 8, 0xFF);

    Bytes bytes = file_start();
    append(bytes, record(first));
    append(bytes, record(heartbeat));
    // The second argument writes message type 1 into the record header over a frame payload, which
    // gives the mismatch error below.
    append(bytes, record(make_frame(4), 1));
    append(bytes, corrupt);
    append(bytes, record(last));
    ASSERT_TRUE(reader.open_file(file("damaged.bin", bytes)).ok());

    ASSERT_FALSE(reader.next_frame());
    auto error = reader.next_frame();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->debug_string(),
              "InvalidFrame(\"Unexpected message type: Heartbeat, expected PelionFrame\")");
    error = reader.next_frame();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->debug_string(),
              "InvalidFrame(\"Frame header message type (1) doesn't match frame content message "
              "type (PelionFrame)\")");
    error = reader.next_frame();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ErrorKind::DeserializeError);
    EXPECT_EQ(reader.current_frame(), first);  // failed reads leave the last good frame
    // current_frame_index counts frames read successfully, not records passed or the frames' own
    // indices: frame 1 is at 0, frame 9 at 1.
    EXPECT_EQ(reader.current_frame_index(), 0u);

    ASSERT_FALSE(reader.next_frame());
    EXPECT_EQ(reader.current_frame(), last);
    EXPECT_EQ(reader.current_frame_index(), 1u);
    EXPECT_EQ(reader.next_frame()->kind(), ErrorKind::EndOfFile);
}

TEST_F(PlaybackTest, TruncatedTails) {
    const Bytes whole = record(make_frame(1));
    struct Case {
        std::size_t keep;  // bytes of the second record that reach the file
        ErrorKind kind;
    };
    // A cut inside the record header reads as a clean end of file. Once the whole header is there,
    // a short payload is an I/O error; for example, keep = kFrameHeaderSize reports 0 of the
    // payload size.
    for (const Case c :
         {Case{1, ErrorKind::EndOfFile}, Case{kFrameHeaderSize - 1, ErrorKind::EndOfFile},
          Case{kFrameHeaderSize, ErrorKind::IOError}, Case{whole.size() - 1, ErrorKind::IOError}}) {
        Bytes bytes = file_start();
        append(bytes, record(make_frame(0)));
        bytes.insert(bytes.end(), whole.begin(), whole.begin() + static_cast<long>(c.keep));
        ASSERT_TRUE(reader.open_file(file("cut.bin", bytes)).ok());
        ASSERT_FALSE(reader.next_frame());
        auto error = reader.next_frame();
        ASSERT_TRUE(error) << c.keep;
        EXPECT_EQ(error->kind(), c.kind) << c.keep;
        if (c.kind == ErrorKind::IOError) {
            EXPECT_EQ(error->message(),
                      fmt::format("file ends inside the frame payload: {} of {} bytes",
                                  c.keep - kFrameHeaderSize, whole.size() - kFrameHeaderSize));
        }
        // After either kind of cut, the next read reports the end, and reset() below shows the
        // reader still works.
        EXPECT_EQ(reader.next_frame()->kind(), ErrorKind::EndOfFile);
        ASSERT_TRUE(reader.reset().ok());  // still usable
        ASSERT_FALSE(reader.next_frame());
        EXPECT_EQ(reader.current_frame().header.frame_index, 0u);
    }
}

TEST_F(PlaybackTest, AbsurdDataSizeIsRefusedWithoutAllocating) {
    Bytes bytes = file_start();
    // The claimed size is refused against the 64 MiB limit before any buffer grows. The reader
    // then steps over the claimed length, past the real frame behind it.
    append(bytes, FrameLogHeader{.data_size = 0xFFFFFFFF, .message_type = 2}.encode());
    append(bytes, record(make_frame(1)));
    ASSERT_TRUE(reader.open_file(file("absurd.bin", bytes)).ok());
    auto error = reader.next_frame();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->debug_string(),
              "DeserializeError(\"Frame record of 4294967295 bytes exceeds the limit of 67108864 "
              "bytes\")");
    EXPECT_EQ(reader.payload_buffer_size(), kInitialPayloadBuffer);
    EXPECT_EQ(reader.next_frame()->kind(), ErrorKind::EndOfFile);  // stepped over the record
    ASSERT_TRUE(reader.reset().ok());
    // After reset the same record fails again, so the refusal depends on the file, not on the
    // reader's state.
    EXPECT_EQ(reader.next_frame()->kind(), ErrorKind::DeserializeError);
}

// A size under the limit that the file does not hold: a cut payload, found without allocating.
TEST_F(PlaybackTest, PayloadLargerThanTheRestOfTheFileIsACutWithoutAllocating) {
    // 60 MiB is under the 64 MiB limit, so this size passes the limit and is instead found too
    // large for the bytes left in the file.
    constexpr std::uint32_t kClaimed = 60 * kMiB;
    const Bytes frame = encode(make_frame(1));
    Bytes bytes = file_start();
    append(bytes, FrameLogHeader{.data_size = kClaimed, .message_type = 2}.encode());
    append(bytes, frame);
    ASSERT_TRUE(reader.open_file(file("claim.bin", bytes)).ok());
    auto error = reader.next_frame();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->debug_string(),
              fmt::format("IOError(\"file ends inside the frame payload: {} of {} bytes\")",
                          frame.size(), kClaimed));
    // The buffer kept its starting size: the claim was checked against the file before growing
    // anything.
    EXPECT_EQ(reader.payload_buffer_size(), kInitialPayloadBuffer);
    EXPECT_EQ(reader.next_frame()->kind(), ErrorKind::EndOfFile);
}

TEST_F(PlaybackTest, PayloadBufferGrowsByDoublingOnce) {
    std::vector<std::string> lines;
    log::CaptureForTesting capture(
        [&](log::Level level, std::string_view, std::string_view message) {
            if (level == log::Level::Debug) lines.emplace_back(message);
        });
    const auto big = make_frame(0, 1, 0, 64, 1024);  // about 3 MiB encoded
    ASSERT_GT(encode(big).size(), 2 * kMiB);
    ASSERT_TRUE(reader.open_file(recording("big.bin", {big, make_frame(1)})).ok());
    ASSERT_FALSE(reader.next_frame());
    EXPECT_EQ(reader.current_frame(), big);
    ASSERT_FALSE(reader.next_frame());
    // One growth step, logged once, took the buffer from 1 MiB to 4 MiB, enough for the roughly 3
    // MiB record. Reading the small frame afterwards left it at that size.
    EXPECT_EQ(reader.payload_buffer_size(), 4 * kMiB);
    EXPECT_EQ(lines,
              std::vector<std::string>{"Growing frame buffer from 1048576 to 4194304 bytes"});
}

// A record larger than the first buffer that ends exactly where its file ends: what a split
// file holding one full-size frame looks like. The file holds all of it, so it reads whole.
TEST_F(PlaybackTest, ALargeFrameEndingTheFileReadsWhole) {
    const auto big = make_frame(0, 1, 0, 64, 1024);  // about 3 MiB encoded
    ASSERT_GT(encode(big).size(), kInitialPayloadBuffer);
    // The large frame is read once as the first record and once after a small one, so it meets
    // both a fresh buffer and one already in use.
    const std::vector<frame::PelionFrameWrapper> lists[] = {{big}, {make_frame(1), big}};
    for (const auto& frames : lists) {
        SCOPED_TRACE(frames.size());
        PelionPlaybackBase playback(false);
        ASSERT_TRUE(playback.open_file(recording("big_last.bin", frames)).ok());
        for (const auto& frame : frames) {
            const auto error = playback.next_frame();
            ASSERT_FALSE(error) << error->debug_string();
            EXPECT_EQ(playback.current_frame(), frame);
        }
        EXPECT_EQ(playback.next_frame()->kind(), ErrorKind::EndOfFile);
    }

    // As the recorder splits them: one full-size frame a file.
    auto recorder = PelionRecorder::create({.output_path = (dir / "split.bin").string(),
                                            .frames_per_file = 1,
                                            .buffer_size = 4 * kMiB,
                                            .timestamp_filename = false});
    ASSERT_TRUE(recorder.ok());
    const auto second = make_frame(1, 2, 0, 64, 1024);
    ASSERT_TRUE(recorder->record_frame(big).ok());
    ASSERT_TRUE(recorder->record_frame(second).ok());
    ASSERT_TRUE(std::move(*recorder).finalize().ok());
    // frames_per_file = 1 puts each frame in its own file, numbered into the name before the
    // extension.
    for (const auto& [name, frame] : {std::pair{"split.000.bin", &big}, {"split.001.bin", &second}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(reader.open_file(dir / name).ok());
        const auto error = reader.next_frame();
        ASSERT_FALSE(error) << error->debug_string();
        EXPECT_EQ(reader.current_frame(), *frame);
        EXPECT_EQ(reader.next_frame()->kind(), ErrorKind::EndOfFile);
    }
}

TEST_F(PlaybackTest, WithoutAFile) {
    // Reading before any file is opened is an I/O error, and reset() fails the same way with a
    // plain message.
    auto error = reader.next_frame();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->debug_string(), "IOError(\"No file is open\")");
    Status reset = reader.reset();
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error().chained(), "No file is open");
    // EndOfFile carries no message, so its debug string is the bare kind name.
    EXPECT_EQ(FrameReadError::end_of_file().debug_string(), "EndOfFile");
}

TEST(FileFormat, VersionWordPackingAndUnpacking) {
    // The current API version must pack into this word and unpack back unchanged.
    EXPECT_EQ(pack_version(frame::kApiVersion), 0x00110152u);
    EXPECT_EQ(unpack_version(0x00110152u), frame::kApiVersion);
    const auto odd = unpack_version(0x01020385u);  // release 8 and kind 5 are out of range
    EXPECT_EQ(odd.to_string(), "1.2.3");
    EXPECT_EQ(odd.version_type, frame::VersionType::Unknown);
    EXPECT_EQ(odd.release_type, frame::ReleaseType::Unset);
    // to_verbose_string adds the release kind and the version kind to the plain number, which
    // to_string leaves out.
    EXPECT_EQ(unpack_version(0x01040043u).to_verbose_string(), "1.4.0-rc (Firmware)");
}

}  // namespace
}  // namespace pelion::recording
