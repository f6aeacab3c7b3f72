// The peak-dump session: writer thread, stop and finished flags, start failures, and the
// hand-over through the pipeline's tee.
#include "peak_dump/peak_dump_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "peak_dump/peaks_dumper.h"
#include "peak_dump_fixture.h"
#include "recording/recording_fixture.h"
#include "support/log_lines.h"

namespace pelion::peak_dump {
namespace {

using namespace std::chrono_literals;
using pelion::testing::LogLines;
using recording::testing::TempDir;
using testing::heartbeat_state;
using testing::ramps;
using testing::read_file;
using testing::read_lines;

// Polls the session's finished flag every 5 ms for up to 10 s. It returns the flag as read after
// the loop, so a session that finishes right at the deadline still counts.
bool wait_until_finished(const PeakDumpSession& session) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!session.is_finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return session.is_finished();
}

// Waits for a thread named after the writer (cut to Linux's 15 characters).
bool writer_thread_appears() {
    // Each entry in /proc/self/task is a thread of this process, and its comm file holds that
    // thread's name, so this test only works on Linux.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            // "peak-dump-write" is 15 characters, the most a thread name can keep there, so the
            // match is exact rather than a prefix.
            if (name == "peak-dump-write") return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(PeakDumpSession, StopWithoutDataFinishesWithOnlyTheHeader) {
    TempDir dir;
    // The second argument asks for a time-stamped file name (another test passes true and gets a
    // different name). A later test passes 32 as the last argument and gets 32 peaks, so here both
    // limits are left unset.
    auto started = PeakDumpSession::start(dir / "peaks.csv", false, std::nullopt, std::nullopt);
    ASSERT_TRUE(started.ok()) << started.error().chained();
    // start hands back the session together with the sending end of its channel; the test keeps
    // the sink so the channel stays open.
    auto [session, sink] = std::move(*started);
    EXPECT_EQ(session.output_path(), dir / "peaks.csv");
    // The writer thread runs as soon as start returns, before any data arrives.
    EXPECT_TRUE(writer_thread_appears());
    EXPECT_FALSE(session.is_finished());

    session.request_stop();  // the sending end stays open: only the stop can end the writer
    ASSERT_TRUE(wait_until_finished(session));
    // With no data, the file holds exactly the CSV header and nothing else.
    EXPECT_EQ(read_file(session.output_path()), kCsvHeader);
    // Once the writer has finished, its receiving end is gone, so an offer reports Closed instead
    // of queueing.
    EXPECT_EQ(sink.offer(ramps({1})), pipeline::PeakDumpSink::Offer::Closed);
}

TEST(PeakDumpSession, ReleasingTheSessionStopsItsWriter) {
    TempDir dir;
    std::filesystem::path path;
    pipeline::PeakDumpSink sink;
    {
        auto started = PeakDumpSession::start(dir / "peaks.csv", true, std::nullopt, std::nullopt);
        ASSERT_TRUE(started.ok());
        path = started->session.output_path();
        // The sink is moved out of the started result so that it outlives the session, which ends
        // at the closing brace.
        sink = std::move(started->sink);
    }
    // Destroying the session stopped the writer and released the receiving end, even though the
    // sending end is still held here.
    EXPECT_EQ(sink.offer(ramps({1})), pipeline::PeakDumpSink::Offer::Closed);
    EXPECT_EQ(read_file(path), kCsvHeader) << "the file is complete once the session is gone";
    EXPECT_NE(path.filename(), "peaks.csv") << "a time stamp was asked for";
}

TEST(PeakDumpSession, StartFailsForAnExistingFile) {
    TempDir dir;
    std::ofstream(dir / "peaks.csv") << "keep me";
    auto started = PeakDumpSession::start(dir / "peaks.csv", false, std::nullopt, std::nullopt);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().chained(),
              fmt::format("Output file {:?} already exists", (dir / "peaks.csv").string()));
    EXPECT_EQ(read_file(dir / "peaks.csv"), "keep me");
}

// Runs a dump with a peak limit through a real tee, checks that the file ends at exactly the
// limit, and checks that the tee notices the ended writer at its next batch.
TEST(PeakDumpSession, LimitReachedEndsTheSessionAtTheTee) {
    TempDir dir;
    LogLines logs("info");
    // The control is shared by the test, which installs the sink, and the tee, which picks it up
    // at poll_control.
    auto control = std::make_shared<pipeline::PeakDumpControl>();
    pipeline::PeakDumpTee tee(control);
    // The limit is reached with the last batch, so the tee forwards every batch before the
    // writer lets go of its end.
    auto started = PeakDumpSession::start(dir / "peaks.csv", false, std::nullopt, 32);
    ASSERT_TRUE(started.ok());
    auto [session, sink] = std::move(*started);
    control->install(std::move(sink));

    // The heartbeat gives the frame boundary, and the four ramps of eight channels give 4 × 8 = 32
    // peaks, which hits the limit exactly with the last batch.
    const std::vector<receiver::ReceiverBatch> batches = {
        {heartbeat_state()}, ramps({0, 1}), ramps({2, 3})};
    for (const auto& batch : batches) {
        tee.poll_control();
        tee.forward(batch);
    }
    ASSERT_TRUE(wait_until_finished(session));
    // One header line plus the 32 peaks.
    EXPECT_EQ(read_lines(session.output_path()).size(), 1u + 32u);
    EXPECT_TRUE(logs.has("Peak dump finished: 32 peaks written"));

    // The writer is gone by now, so this forward finds the channel closed and ends the session.
    // The report counts 5 messages (the heartbeat and ramps 0 to 3), and ramp 4 is counted neither
    // as forwarded nor as dropped.
    tee.poll_control();
    tee.forward(ramps({4}));
    EXPECT_FALSE(tee.has_sink());
    EXPECT_TRUE(logs.has("peak dump session ended: 5 messages forwarded, none dropped"));
}

}  // namespace
}  // namespace pelion::peak_dump
