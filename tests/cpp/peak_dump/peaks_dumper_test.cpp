// The peak-dump writer: CSV format, frame-boundary start and stop, limits, ramp gap and repeat
// accounting, flushing.
#include "peak_dump/peaks_dumper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "peak_dump_fixture.h"
#include "recording/recording_fixture.h"
#include "support/log_lines.h"

namespace pelion::peak_dump {
namespace {

using namespace std::chrono_literals;
using pelion::testing::LogLines;
using recording::testing::TempDir;
using testing::csv_line;
using testing::heartbeat_state;
using testing::ramp_message;
using testing::ramp_of;
using testing::ramps;
using testing::read_file;
using testing::read_lines;

// The fixture gives each dumper its own file and channel and keeps the sending end, so a test can
// choose when the channel closes. The shared stop flag lets a test request a stop at any point.
class PeaksDumperTest : public ::testing::Test {
  protected:
    // The channel holds 1000 batches, so the offers made before run() never fill it. Each call
    // writes to a new file name, so several dumps in one test do not share a file.
    PeaksDumper make_dumper(PeakDumpLimits limits = {}) {
        auto [sink, source] = pipeline::make_peak_dump_channel(1000);
        sink_ = std::move(sink);
        auto dumper = PeaksDumper::create(
            std::move(source), dir_ / fmt::format("peaks{}.csv", ++files_), false, limits, stop_);
        EXPECT_TRUE(dumper.ok()) << dumper.error().chained();
        return std::move(dumper).value();
    }

    // Runs a dump over `batches` (the channel then closes) and returns the data lines.
    std::vector<std::string> dump(const std::vector<receiver::ReceiverBatch>& batches,
                                  PeakDumpLimits limits = {}) {
        PeaksDumper dumper = make_dumper(limits);
        for (const auto& batch : batches)
            EXPECT_EQ(sink_.offer(batch), pipeline::PeakDumpSink::Offer::Sent);
        // Replacing sink_ releases the sending end, so run() drains the queued batches, finds the
        // channel closed and returns.
        sink_ = pipeline::PeakDumpSink();
        const Status status = dumper.run();
        EXPECT_TRUE(status.ok()) << status.error().chained();
        // The counters are kept so that tests can check them after dump has returned only the
        // lines.
        counters_ = dumper.counters();
        std::vector<std::string> lines = read_lines(dumper.output_path());
        EXPECT_FALSE(lines.empty());
        if (!lines.empty()) {
            // The first line must be the header; it is removed so that the returned lines are data
            // lines only.
            EXPECT_EQ(lines.front() + "\n", kCsvHeader);
            lines.erase(lines.begin());
        }
        return lines;
    }

    // The ramp count of every eighth line, checking that each ramp has channels 0..7 in order
    // and that peak_index runs from 0.
    static std::vector<std::uint16_t> ramps_written(const std::vector<std::string>& lines) {
        EXPECT_EQ(lines.size() % 8, 0u);
        std::vector<std::uint16_t> written;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::uint16_t ramp = ramp_of(lines[i]);
            EXPECT_EQ(lines[i], csv_line(i, ramp_message(ramp), i % 8));
            if (i % 8 == 0) written.push_back(ramp);
        }
        return written;
    }

    // TempDir is a fixture member, so every file the dumpers write lives for the whole test.
    TempDir dir_;
    // The stop flag is shared with each dumper, so a store here is seen by a dumper that is
    // already running.
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    pipeline::PeakDumpSink sink_;
    PeaksDumperCounters counters_;
    // Counts the files made so far, numbering the next one.
    int files_ = 0;
};

using Ramps = std::vector<std::uint16_t>;

// Writes one record with extreme values in every field and checks that each column prints them as
// plain decimals, with no wrap-around.
TEST_F(PeaksDumperTest, WritesTheExactCsvFormat) {
    wire::PeaksMessage message{};
    // As the expected lines show, the seconds column prints the largest int64 value and the
    // nanoseconds column prints 999999999.
    message.timestamp = wire::Timestamp{1'234'567'890u, 0xFFFF'FFFF'FFFF'FFFFull};  // both clamp
    message.ramp_count = 65535;
    message.laser_waveform_segment = 255;
    message.mirror_encoder_count_latched = -32768;
    message.switch_setting = 15;
    message.frame_start_toggle = 1;
    for (std::uint16_t c = 0; c < 8; ++c)
        message.peaks[c] = {static_cast<std::uint16_t>(c), 65535, 4'294'967'295u, c, 7};
    // The heartbeat first provides the frame boundary; without one, nothing would be written.
    receiver::ReceiverBatch batch{heartbeat_state()};
    batch.emplace_back(message);

    const auto lines = dump({batch});
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0],
              "0,9223372036854775807,999999999,1,255,15,65535,-32768,0,0,65535,4294967295,0,7");
    EXPECT_EQ(lines[7],
              "7,9223372036854775807,999999999,1,255,15,65535,-32768,7,7,65535,4294967295,7,7");
}

TEST_F(PeaksDumperTest, FileIsCreatedReadWriteForAllBeforeTheUmask) {
    // With a umask of 0, the file's mode shows exactly the bits the dumper asked for; the previous
    // umask is restored right after creation.
    const mode_t previous = ::umask(0);
    PeaksDumper dumper = make_dumper();
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(dumper.output_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
}

// Ramps seen before the first boundary are not written. A boundary is either a heartbeat or the
// ramp counter falling back (4001 to 0); without one, only the header is written.
TEST_F(PeaksDumperTest, StartsAtTheFirstFrameBoundary) {
    struct Case {
        const char* name;
        std::vector<receiver::ReceiverBatch> batches;
        Ramps expected;
    };
    const Case cases[] = {
        {"heartbeat", {ramps({4000, 4001}), {heartbeat_state()}, ramps({0, 1, 2})}, {0, 1, 2}},
        {"ramp counter wrap", {ramps({4000, 4001, 0, 1})}, {0, 1}},
        {"no boundary", {ramps({10, 11, 12})}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ramps_written(dump(c.batches)), c.expected);
    }
}

TEST_F(PeaksDumperTest, FrameLimitWritesWholeFrames) {
    // A second heartbeat, for frame 2, followed by ramp 0 of that frame.
    receiver::ReceiverBatch frame2{heartbeat_state(20, 2)};
    frame2.emplace_back(ramp_message(0));
    // Ramps 5790 and 5791 come before any boundary and are skipped. Frame 1 writes ramps 0 to 3,
    // and the frame-2 heartbeat reaches the one-frame limit, so neither ramp 0 after it nor ramp 1
    // is written. That heartbeat is still counted, so frames_seen is 2.
    const auto one =
        dump({ramps({5790, 5791}), {heartbeat_state()}, ramps({0, 1, 2, 3}), frame2, ramps({1})},
             {.max_frames = 1});
    EXPECT_EQ(ramps_written(one), (Ramps{0, 1, 2, 3}));
    EXPECT_EQ(counters_.frames_seen, 2u);

    // Boundaries found by the ramp counter count alike.
    const auto two = dump({ramps({9, 0, 1, 2, 0, 1, 0, 1})}, {.max_frames = 2});
    EXPECT_EQ(ramps_written(two), (Ramps{0, 1, 2, 0, 1}));
}

TEST_F(PeaksDumperTest, PeakLimitIsCheckedAfterEachWholeRamp) {
    LogLines logs("info");
    // After ramp 0, 8 peaks are below the limit of 10; after ramp 1, 16 peaks reach it, so ramps 2
    // and 3 are never written.
    const auto lines = dump({{heartbeat_state()}, ramps({0, 1, 2, 3})}, {.max_peaks = 10});
    EXPECT_EQ(lines.size(), 16u);
    EXPECT_EQ(counters_.peaks_written, 16u);
    EXPECT_TRUE(logs.has("Reached max peaks target 10"));
}

TEST_F(PeaksDumperTest, StopRequestedBeforeAnyBoundaryLeavesOnlyTheHeader) {
    // The stop is set before the dumper exists, so no boundary is ever written through.
    stop_->store(true);
    PeaksDumper dumper = make_dumper();
    sink_.offer(ramps({10, 11}));
    sink_.offer({heartbeat_state()});
    // The sending end stays: the dump must end on the first message, not on a closed channel.
    ASSERT_TRUE(dumper.run().ok());
    EXPECT_EQ(read_file(dumper.output_path()), kCsvHeader);
}

TEST_F(PeaksDumperTest, StopWhileDataFlowsEndsAtTheNextBoundary) {
    PeaksDumper dumper = make_dumper();
    const auto handle = [&](const receiver::ReceiverMessage& message) {
        // handle_message yields true once the dump is done; the lambda folds an error into false
        // after flagging it.
        auto done = dumper.handle_message(message);
        EXPECT_TRUE(done.ok());
        return done.ok() && *done;
    };
    EXPECT_FALSE(handle(heartbeat_state()));
    EXPECT_FALSE(handle(ramp_message(0)));
    // The stop does not cut the current frame: ramp 1 is still written, and the next boundary (the
    // frame-2 heartbeat) ends the dump with 2 × 8 = 16 peaks.
    stop_->store(true);
    EXPECT_FALSE(handle(ramp_message(1)));
    EXPECT_TRUE(handle(heartbeat_state(20, 2)));
    EXPECT_EQ(dumper.counters().peaks_written, 16u);
}

TEST_F(PeaksDumperTest, CountsGapsAndRepeatsOfTheRampCounter) {
    struct Case {
        const char* name;
        std::uint8_t frame_rate;  // 20: last ramp 5791; 0: unknown; 170 with HFOV 0: 63
        bool linescan;
        Ramps ramps;
        std::uint64_t discontinuities, missing, repeated;
    };
    // Worked cases: 5 to 8 is one gap with 6 and 7 missing; 5790 to 0 skips the last ramp, 5791;
    // with an unknown maximum, 40000 to 3 is read as a wrap that misses 0, 1 and 2; with a
    // linescan maximum of 63, 70 to 75 misses 71 to 74, even though both ramps are above that
    // maximum.
    const Case cases[] = {
        {"consecutive", 20, false, {0, 1, 2}, 0, 0, 0},
        {"gap", 20, false, {5, 8}, 1, 2, 0},
        {"last ramp to 0", 20, false, {5790, 5791, 0, 1}, 0, 0, 0},
        {"wrap past a missing last ramp", 20, false, {5790, 0}, 1, 1, 0},
        {"repeat", 20, false, {7, 7, 8}, 0, 0, 1},
        {"unknown maximum: 65535 to 0", 0, false, {65534, 65535, 0}, 0, 0, 0},
        {"unknown maximum: backwards", 0, false, {40000, 3}, 1, 3, 0},
        {"unknown maximum: gap", 0, false, {5, 8}, 1, 2, 0},
        {"unknown maximum: repeat", 0, false, {9, 9}, 0, 0, 1},
        {"beyond the maximum", 170, true, {70, 75}, 1, 4, 0},
        {"within the linescan maximum", 170, true, {62, 63, 0}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sensor::SensorStateRawV1 heartbeat = heartbeat_state(c.frame_rate);
        // A horizontal field of view of 0 gives the linescan maximum that the case comment names.
        if (c.linescan) heartbeat.sdl.hfov = 0;
        receiver::ReceiverBatch batch{heartbeat};
        for (std::uint16_t ramp : c.ramps) batch.emplace_back(ramp_message(ramp));
        const auto lines = dump({batch});
        EXPECT_EQ(ramps_written(lines), c.ramps) << "repeats and gaps are written as they come";
        EXPECT_EQ(counters_.discontinuities, c.discontinuities);
        EXPECT_EQ(counters_.missing_ramps, c.missing);
        EXPECT_EQ(counters_.repeated_ramps, c.repeated);
    }
}

// The first ramp after a heartbeat is neither a boundary nor a gap: the heartbeat forgot the
// ramps before it.
TEST_F(PeaksDumperTest, HeartbeatForgetsThePreviousRamp) {
    // After ramp 6, the frame-2 heartbeat resets the last ramp seen, so ramp 2 causes neither a
    // gap nor a new boundary; the heartbeat itself is what counts as the second frame.
    const auto lines =
        dump({{heartbeat_state()}, ramps({5, 6}), {heartbeat_state(20, 2)}, ramps({2})});
    EXPECT_EQ(ramps_written(lines), (Ramps{5, 6, 2}));
    EXPECT_EQ(counters_.discontinuities, 0u);
    EXPECT_EQ(counters_.frames_seen, 2u);
}

TEST_F(PeaksDumperTest, CompletenessReport) {
    LogLines logs("info");
    // 1 to 4 misses 2 and 3, 4 to 4 is a repeat, and 4 to 9 misses 5 to 8. That gives 2
    // discontinuities, 2 + 4 = 6 missing ramps and 1 repeat.
    dump({{heartbeat_state()}, ramps({1, 4, 4, 9})});
    EXPECT_TRUE(logs.has(
        "Peak dump completeness: 2 ramp discontinuities, at least 6 ramps MISSING from the file"));
    EXPECT_TRUE(
        logs.has("Peak dump completeness: 1 ramp(s) written more than once (duplicate delivery)"));
    EXPECT_TRUE(logs.has("Peak dump gap: ramp 4 -> 9 (at least 4 ramp(s) missing)"));
    EXPECT_TRUE(logs.has("Peak dump duplicate: ramp 4 written twice in a row"));
    // dump releases the sending end, so this run ends on the closed channel.
    EXPECT_TRUE(logs.has("Channel closed, finishing up..."));

    // A second capture covers a run with no gaps or repeats; there the repeat line is left out
    // entirely rather than printed with 0.
    LogLines clean("info");
    dump({{heartbeat_state()}, ramps({0, 1})});
    EXPECT_TRUE(clean.has("Peak dump completeness: no ramp discontinuities detected"));
    EXPECT_FALSE(
        clean.has("Peak dump completeness: 0 ramp(s) written more than once (duplicate delivery)"));
}

TEST_F(PeaksDumperTest, FlushesEveryTenThousandPeaks) {
    PeaksDumper dumper = make_dumper();
    ASSERT_TRUE(dumper.handle_message(heartbeat_state()).ok());
    // Each ramp adds 8 peaks, so this many ramps make exactly kFlushEveryPeaks peaks.
    const std::uint16_t ramps_per_flush = kFlushEveryPeaks / 8;
    // One ramp short of the threshold, nothing has reached the file yet, not even the header.
    for (std::uint16_t ramp = 0; ramp + 1 < ramps_per_flush; ++ramp)
        ASSERT_TRUE(dumper.handle_message(ramp_message(ramp)).ok());
    EXPECT_EQ(std::filesystem::file_size(dumper.output_path()), 0u) << "still in the buffer";
    // The last ramp brings the count to kFlushEveryPeaks and triggers the flush, after which the
    // file holds exactly that many lines.
    ASSERT_TRUE(dumper.handle_message(ramp_message(ramps_per_flush - 1)).ok());
    const auto lines = read_lines(dumper.output_path());
    // The file read here holds exactly kFlushEveryPeaks lines, with no line for the header.
    ASSERT_EQ(lines.size(), kFlushEveryPeaks);
    EXPECT_EQ(lines.back(), csv_line(kFlushEveryPeaks - 1, ramp_message(ramps_per_flush - 1), 7));
}

TEST_F(PeaksDumperTest, IdleWriterFlushesAndEndsOnStop) {
    LogLines logs("info");
    PeaksDumper dumper = make_dumper();
    // run() blocks on the channel, so it runs on its own thread while the test feeds it and then
    // stops it.
    std::thread writer([&] { EXPECT_TRUE(dumper.run().ok()); });
    receiver::ReceiverBatch batch{heartbeat_state()};
    batch.emplace_back(ramp_message(0));
    sink_.offer(batch);
    // The writer keeps running: what reaches the disk came from the flush after 100 ms idle.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t lines = 0;
    // 9 lines are the header plus the 8 channels of ramp 0; the loop polls because the flush
    // happens on the writer's own schedule.
    while (lines < 9 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        lines = read_lines(dumper.output_path()).size();
    }
    EXPECT_EQ(lines, 9u);
    // A stop without a boundary and without data: the writer ends on its own, with the sending
    // end still open.
    stop_->store(true);
    writer.join();
    EXPECT_TRUE(logs.has("Stop requested with no data flowing — finalizing peak dump"));
    // The writer ended because of the stop, not because the channel closed, since sink_ still
    // holds the sending end.
    EXPECT_FALSE(logs.has("Channel closed, finishing up..."));
}

}  // namespace
}  // namespace pelion::peak_dump
