// The peak-dump tee and its control: sinks taken up at the next batch, never-waiting copies,
// drops with one warning per episode, and the session report when a sink ends.
#include "pipeline/peak_dump_tee.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "peak_dump_fixture.h"
#include "support/log_lines.h"

namespace pelion::pipeline {
namespace {

using namespace std::chrono_literals;
using peak_dump::testing::heartbeat_state;
using peak_dump::testing::ramps;
using pelion::testing::LogLines;

// Uses std::get, which throws if the batch does not start with a DSP record.
std::uint16_t first_ramp(const receiver::ReceiverBatch& batch) {
    return std::get<wire::PeaksMessage>(batch.front()).ramp_count;
}

// The fixture holds one control and one tee wired to it, as the pipeline does.
class PeakDumpTeeTest : public ::testing::Test {
  protected:
    // What the pipeline does at the start of every batch.
    void offer(const receiver::ReceiverBatch& batch) {
        // Polling before forwarding means a sink installed between batches is used from the next
        // batch on, never in the middle of one.
        tee.poll_control();
        tee.forward(batch);
    }

    std::shared_ptr<PeakDumpControl> control = std::make_shared<PeakDumpControl>();
    PeakDumpTee tee{control};
};

TEST_F(PeakDumpTeeTest, ForwardsCopiesOfWholeBatchesOnceInstalled) {
    // Without a sink the batch is discarded; nothing is queued for a sink installed later.
    offer(ramps({1}));  // before any sink: nowhere to go
    auto [sink, source] = make_peak_dump_channel(8);
    control->install(std::move(sink));
    // install only hands the sink to the control; the tee takes it at its next poll_control.
    EXPECT_FALSE(tee.has_sink()) << "taken up only at the next batch";

    // A heartbeat appended to the ramps must travel in the same batch, in its place, as the third
    // element.
    receiver::ReceiverBatch batch = ramps({2, 3});
    batch.emplace_back(heartbeat_state());
    offer(batch);
    offer(ramps({4}));
    EXPECT_TRUE(tee.has_sink());

    // A zero wait returns at once, so this only succeeds if the batch was already queued when
    // forward returned.
    auto first = source.receive_for(0ms);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 3u);
    EXPECT_EQ(first_ramp(*first), 2);
    EXPECT_EQ(std::get<wire::PeaksMessage>((*first)[1]).ramp_count, 3);
    EXPECT_EQ(std::get<sensor::SensorStateRawV1>((*first)[2]).total_frame_count, 1u);
    auto second = source.receive_for(0ms);
    ASSERT_TRUE(second);
    EXPECT_EQ(first_ramp(*second), 4);
    // The queue is empty but still open, because the tee holds the sending end.
    EXPECT_FALSE(source.receive_for(0ms));
    EXPECT_FALSE(source.closed());
}

// The channel holds one batch, so every batch offered while it is full is dropped whole. The final
// report counts messages: forwarded are 1 and 2, then 7 (3 in all); dropped are 3, 4, 5, 6 and 8
// (5 in all).
TEST_F(PeakDumpTeeTest, FullSinkDropsAndWarnsOncePerEpisode) {
    LogLines logs("info");
    {
        auto [sink, source] = make_peak_dump_channel(1);
        control->install(std::move(sink));
        offer(ramps({1, 2}));     // queued
        offer(ramps({3, 4, 5}));  // full: warns
        offer(ramps({6}));        // full: still the same episode
        // Taking the queued batch frees the slot, so the next offer gets through and ends the
        // first drop episode.
        ASSERT_TRUE(source.receive_for(0ms));
        offer(ramps({7}));  // gets through, ending the episode
        offer(ramps({8}));  // full again: warns again
        auto queued = source.receive_for(0ms);
        ASSERT_TRUE(queued);
        EXPECT_EQ(first_ramp(*queued), 7);
    }  // the receiving end goes
    // The tee only learns that the receiving end is gone when it next forwards.
    EXPECT_TRUE(tee.has_sink());
    // Ramp 9 finds the channel closed; it is counted neither as forwarded nor as dropped, which is
    // why the report still says 5 dropped.
    offer(ramps({9}));
    EXPECT_FALSE(tee.has_sink());

    // One warning is logged per run of drops, not per dropped batch, so the two runs give two
    // warnings.
    EXPECT_EQ(logs.count("peak-dump sink full; dropping batches until the writer catches up"), 2u);
    const auto records = logs.lines();
    ASSERT_FALSE(records.empty());
    // When there were drops, the session report is the last record logged, at warning level, under
    // the tee's target.
    EXPECT_EQ(records.back().level, log::Level::Warn);
    EXPECT_EQ(records.back().target, "basalt_pipeline::peak_dump_tee");
    EXPECT_EQ(records.back().message,
              "peak dump session ended: 3 messages forwarded, 5 DROPPED to backpressure");
}

TEST_F(PeakDumpTeeTest, ReleasedReceivingEndEndsTheSession) {
    LogLines logs("info");
    auto [sink, source] = make_peak_dump_channel(4);
    control->install(std::move(sink));
    offer(ramps({1, 2}));
    { auto gone = std::move(source); }
    // This batch finds no receiver, so the report counts only the 2 messages of the earlier batch.
    offer(ramps({3}));
    EXPECT_FALSE(tee.has_sink());
    EXPECT_TRUE(logs.has("peak dump session ended: 2 messages forwarded, none dropped"));
    offer(ramps({4}));
    // The single logged line is the session report: ramp 4 has no sink to go to and logs nothing.
    EXPECT_EQ(logs.lines().size(), 1u) << "a session is reported once";
}

TEST_F(PeakDumpTeeTest, ReleasedSendingEndClosesTheChannelAfterItsBatches) {
    auto [sink, source] = make_peak_dump_channel(4);
    control->install(std::move(sink));
    offer(ramps({1}));
    offer(ramps({2}));
    // Assigning a fresh tee destroys the old one and the sink it held; batches already queued stay
    // in the channel.
    tee = PeakDumpTee(control);  // the pipeline goes, and its sink with it
    EXPECT_FALSE(source.closed()) << "two batches still to come";
    EXPECT_TRUE(source.receive_for(0ms));
    EXPECT_TRUE(source.receive_for(0ms));
    const auto before = std::chrono::steady_clock::now();
    // With the channel empty and closed, receive_for returns at once instead of waiting the full 5
    // s, which the elapsed-time check confirms.
    EXPECT_FALSE(source.receive_for(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s) << "a closed channel does not wait";
    EXPECT_TRUE(source.closed());
}

TEST_F(PeakDumpTeeTest, InstallReplacesThePendingAndTheCurrentSink) {
    LogLines logs("info");
    auto [first, first_source] = make_peak_dump_channel(4);
    auto [second, second_source] = make_peak_dump_channel(4);
    auto [third, third_source] = make_peak_dump_channel(4);

    control->install(std::move(first));
    control->install(std::move(second));
    // The second install replaces a sink the tee has not yet taken, and the replaced one is
    // released, which closes its channel.
    EXPECT_TRUE(first_source.closed()) << "a pending sink that was replaced is released";
    offer(ramps({1}));
    EXPECT_TRUE(second_source.receive_for(0ms));

    // A sink installed while another is in use replaces it at the next poll_control; the old
    // session is reported with its 1 forwarded message, and ramp 2 goes only to the new sink.
    control->install(std::move(third));
    offer(ramps({2}));
    EXPECT_TRUE(second_source.closed()) << "the tee ends its current sink for the new one";
    EXPECT_TRUE(logs.has("peak dump session ended: 1 messages forwarded, none dropped"));
    auto batch = third_source.receive_for(0ms);
    ASSERT_TRUE(batch);
    EXPECT_EQ(first_ramp(*batch), 2);
}

TEST_F(PeakDumpTeeTest, ClearCancelsOnlyASinkNotYetTaken) {
    auto [pending, pending_source] = make_peak_dump_channel(4);
    control->install(std::move(pending));
    // clear discards the pending sink, so the tee never picks it up and its channel closes.
    control->clear();
    offer(ramps({1}));
    EXPECT_FALSE(tee.has_sink());
    EXPECT_TRUE(pending_source.closed());

    auto [taken, taken_source] = make_peak_dump_channel(4);
    control->install(std::move(taken));
    offer(ramps({2}));
    // Once the tee has taken a sink, clear has nothing pending to cancel, so batches 2 and 3 both
    // still arrive.
    control->clear();
    offer(ramps({3}));
    EXPECT_TRUE(tee.has_sink()) << "a sink in use stays until its receiving end goes";
    EXPECT_TRUE(taken_source.receive_for(0ms));
    EXPECT_TRUE(taken_source.receive_for(0ms));
}

}  // namespace
}  // namespace pelion::pipeline
