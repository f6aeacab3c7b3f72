// PelionPlayback: pacing at a rate, looping, skipping invalid records, ending loops that find
// no frame.
#include <gtest/gtest.h>

#include "recording/pelion_playback.h"
#include "recording_fixture.h"

namespace pelion::recording {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A clock that only moves when the playback sleeps (or the test says so).
class FakeTime {
  public:
    PelionPlayback::Clock clock() {
        // The lambdas capture this, so a FakeTime must outlive every playback handed its clock or
        // sleep. The time only moves through sleep() and advance(), which makes every computed
        // wait exact.
        return [this] { return now_; };
    }
    PelionPlayback::Sleep sleep() {
        // Records each requested wait and moves time forward by exactly that much, so the next
        // deadline is measured from when the wait ended. It never returns an error.
        return [this](std::chrono::nanoseconds d) {
            sleeps_.push_back(d);
            now_ += d;
            return Status{};
        };
    }
    void advance(std::chrono::nanoseconds d) { now_ += d; }
    // Hands back the waits since the last call and empties the list, so each check sees only its
    // own phase.
    std::vector<std::chrono::nanoseconds> take_sleeps() { return std::exchange(sleeps_, {}); }

  private:
    std::chrono::steady_clock::time_point now_{};
    std::vector<std::chrono::nanoseconds> sleeps_;
};

class PacedPlaybackTest : public ::testing::Test {
  protected:
    // Frames 0..n-1, 100 ms apart.
    fs::path recording(std::uint32_t n, const std::string& name = "rec.bin") {
        Bytes bytes = file_start();
        // Frame i is stamped i * 100,000,000 ns past the same second, giving the 100 ms spacing
        // the pacing expectations assume.
        for (std::uint32_t i = 0; i < n; ++i)
            append(bytes, record(make_frame(i, 1000, static_cast<std::int32_t>(i) * 100'000'000)));
        write_file(dir / name, bytes);
        return dir / name;
    }
    PelionPlayback player(PlaybackOptions options) {
        // Every player reads the fake clock, so pacing is measured in the test's time rather than
        // real time.
        auto created = PelionPlayback::create(options, time.clock());
        EXPECT_TRUE(created.ok());
        return std::move(created).value();
    }
    // Frame indices until the iteration ends (at most `limit`).
    std::vector<std::uint32_t> drain(PelionPlayback& p, std::size_t limit = 100) {
        std::vector<std::uint32_t> indices;
        while (indices.size() < limit) {
            // Takes a fresh sleep function on each call. A null frame means the end; an error is
            // reported and also stops collecting.
            auto next = p.next(time.sleep());
            EXPECT_TRUE(next.ok()) << next.error().chained();
            if (!next.ok() || *next == nullptr) break;
            indices.push_back((*next)->header.frame_index);
        }
        return indices;
    }

    TempDir dir;
    FakeTime time;
};

TEST_F(PacedPlaybackTest, RateTwoHandsOutFramesHalfTheirSpacingApart) {
    auto p = player({.rate = 2.0});
    ASSERT_TRUE(p.open(recording(4)).ok());
    EXPECT_EQ(drain(p), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // Each read waits until the previous record is due: none before frames 0 and 1, then half
    // of 100 ms before frames 2 and 3 and before finding the end.
    EXPECT_EQ(time.take_sleeps(), (std::vector<std::chrono::nanoseconds>{50ms, 50ms, 50ms}));
}

TEST_F(PacedPlaybackTest, SlowConsumerIsNotMadeToWait) {
    auto p = player({.rate = 1.0});
    ASSERT_TRUE(p.open(recording(3)).ok());
    ASSERT_TRUE(p.next(time.sleep()).ok());
    ASSERT_TRUE(p.next(time.sleep()).ok());
    // Time jumps a second past every offset in the three-frame file, so the third read finds its
    // due time already gone and asks for no wait.
    time.advance(1s);  // far behind schedule
    ASSERT_TRUE(p.next(time.sleep()).ok());
    EXPECT_TRUE(time.take_sleeps().empty());
}

TEST_F(PacedPlaybackTest, NegativeRateNeverWaitsAndZeroOrNanIsRefused) {
    // A negative rate is accepted and turns pacing off.
    auto p = player({.rate = -1.0});
    ASSERT_TRUE(p.open(recording(3)).ok());
    EXPECT_EQ(drain(p).size(), 3u);
    EXPECT_TRUE(time.take_sleeps().empty());

    // Zero of either sign and NaN are refused when the playback is created, before any file is
    // opened.
    for (double rate : {0.0, -0.0, std::nan("")}) {
        auto refused = PelionPlayback::create({.rate = rate});
        ASSERT_FALSE(refused.ok()) << rate;
        EXPECT_NE(refused.error().chained().find("Invalid playback rate"), std::string::npos);
    }
}

TEST_F(PacedPlaybackTest, LoopbackStartsOverAndClearsThePacingReference) {
    auto p = player({.rate = 1.0, .loopback = true});
    ASSERT_TRUE(p.open(recording(3)).ok());
    // Seven reads cross two rewinds, and the reader's frame counter is back at 0 after the last
    // one.
    EXPECT_EQ(drain(p, 7), (std::vector<std::uint32_t>{0, 1, 2, 0, 1, 2, 0}));
    EXPECT_EQ(p.reader().current_frame_index(), 0u);
    // Two 100 ms waits per pass; none after a rewind.
    EXPECT_EQ(time.take_sleeps(),
              (std::vector<std::chrono::nanoseconds>{100ms, 100ms, 100ms, 100ms}));
}

TEST_F(PacedPlaybackTest, ResetKeepsThePacingReference) {
    auto p = player({.rate = 1.0});
    ASSERT_TRUE(p.open(recording(3)).ok());
    EXPECT_EQ(drain(p).size(), 3u);
    time.take_sleeps();
    ASSERT_TRUE(p.reset().ok());
    // The new pass is measured against the old reference, whose offsets have long passed.
    EXPECT_EQ(drain(p, 3).size(), 3u);
    EXPECT_TRUE(time.take_sleeps().empty());
    ASSERT_TRUE(p.open(recording(3, "again.bin")).ok());  // a new file starts a new reference
    EXPECT_EQ(drain(p, 3).size(), 3u);
    // Only three reads on the new file: the read of frame 2 waits 100 ms for frame 1 to fall due.
    // drain stops before the read that would find the end and wait again.
    EXPECT_EQ(time.take_sleeps(), (std::vector<std::chrono::nanoseconds>{100ms}));
}

TEST_F(PacedPlaybackTest, LoopOverAFileWithoutFramesEnds) {
    Bytes invalid_only = file_start();
    auto heartbeat = make_frame(0);
    heartbeat.header.message_type = frame::MessageType::Heartbeat;
    append(invalid_only, record(heartbeat));
    write_file(dir / "invalid.bin", invalid_only);
    // Holds only the file start and no records at all.
    write_file(dir / "empty.bin", file_start());

    // Neither file yields a frame even with loopback on, so the playback must end rather than
    // rewind forever.
    for (const char* name : {"empty.bin", "invalid.bin"}) {
        auto p = player({.loopback = true});
        ASSERT_TRUE(p.open(dir / name).ok());
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(drain(p).empty()) << name;
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        if (std::string_view(name) == "invalid.bin") {
            // One pass from where it stood, one after the rewind, then it gives up.
            const std::string line =
                "Warning: Skipping invalid frame: Unexpected message type: Heartbeat, expected "
                "PelionFrame\n";
            EXPECT_EQ(warnings, line + line);
        }
    }
}

TEST_F(PacedPlaybackTest, InvalidRecordsAreSkippedWithAWarningOtherErrorsEndTheCall) {
    auto heartbeat = make_frame(7);
    heartbeat.header.message_type = frame::MessageType::Heartbeat;
    Bytes bytes = file_start();
    append(bytes, record(heartbeat));
    append(bytes, record(make_frame(1)));
    const Bytes cut = record(make_frame(2));
    // Only the first 40 bytes of frame 2's record reach the file. That cuts it inside the payload,
    // leaving 40 minus kFrameHeaderSize = 14 payload bytes.
    bytes.insert(bytes.end(), cut.begin(), cut.begin() + 40);
    write_file(dir / "mixed.bin", bytes);

    auto p = player({});
    ASSERT_TRUE(p.open(dir / "mixed.bin").ok());
    ::testing::internal::CaptureStderr();
    // Within this one call the heartbeat record is skipped with a warning on stderr, and frame 1
    // is returned.
    auto first = p.next(time.sleep());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: Skipping invalid frame: Unexpected message type: Heartbeat, expected "
              "PelionFrame\n");
    ASSERT_TRUE(first.ok() && *first != nullptr);
    EXPECT_EQ((*first)->header.frame_index, 1u);

    // A cut payload is an I/O error, not an invalid frame, so it is returned from the call instead
    // of being skipped.
    auto failed = p.next(time.sleep());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chained(),
              fmt::format("Error: IOError(\"file ends inside the frame payload: 14 of {} bytes\")",
                          cut.size() - kFrameHeaderSize));
    // After the failed read the reader sits at the end of the file, which next() reports as a null
    // frame, not an error.
    auto end = p.next(time.sleep());
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, nullptr);

    // With no file opened, next() fails with an error rather than reporting an end.
    PelionPlayback closed = player({});
    auto no_file = closed.next(time.sleep());
    ASSERT_FALSE(no_file.ok());
    EXPECT_EQ(no_file.error().chained(), "Error: IOError(\"No file is open\")");
}

TEST_F(PacedPlaybackTest, SleepErrorsEndTheCall) {
    auto p = player({.rate = 1.0});
    ASSERT_TRUE(p.open(recording(3)).ok());
    ASSERT_TRUE(p.next(time.sleep()).ok());
    ASSERT_TRUE(p.next(time.sleep()).ok());
    auto interrupted =
        p.next([](std::chrono::nanoseconds) -> Status { return Error("interrupted"); });
    ASSERT_FALSE(interrupted.ok());
    EXPECT_EQ(interrupted.error().chained(), "interrupted");
    EXPECT_EQ(drain(p), std::vector<std::uint32_t>{2});  // the frame was not consumed
}

}  // namespace
}  // namespace pelion::recording
