/*
 * Drives the frame assembler with hand-built point blocks, dropped-block notices and frame ends,
 * and checks what reaches the subscribers through the senders vector each test owns. Blocks build
 * up a frame that is published to every sender only when an EndOfFrame arrives. The frame takes
 * its index from that end and its timestamp from its first block. The tests also cover the
 * per-subscriber bounded buffers (a full one drops the frame, counts it and warns), removal of
 * released subscriptions, the bound on frame size, handing senders over from an inbox, and the
 * totals logged when the assembler is destroyed.
 */
#include "pipeline/frame_assembler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logging.h"
#include "frame/capnp_message.h"
#include "frame/version.h"

namespace pelion::pipeline {
namespace {

// A block whose channel c point is valid when bit c of `valid_mask` is set (code 19 otherwise).
PointsBlock block(std::uint16_t ramp_count, std::uint8_t valid_mask = 0xFF,
                  std::int64_t seconds = 100) {
    PointsBlock b;
    b.ramp_count = ramp_count;
    b.timestamp_seconds = seconds;
    b.timestamp_nanoseconds = 250;
    for (std::size_t c = 0; c < wire::kChannels; ++c) {
        InternalPoint& p = b.points[c];
        // Range 5 + c metres and elevation index 32·c tell the channels apart in the checks:
        // channel 2 has range 7 and index 64.
        p.range_m = 5.0f + static_cast<float>(c);
        p.elevation_index = static_cast<std::uint8_t>(32 * c);
        // All channels share the azimuth index derived from the ramp count; the checks below
        // expect a point's time since the frame to be ramp_count × 16384 ns.
        p.azimuth_index = static_cast<std::uint16_t>(ramp_count / 32);
        p.drop_code = (valid_mask >> c) & 1 ? drop::kValid : drop::kIsolated;
    }
    return b;
}

// Wraps one bounded subscription. The constructor puts the sender half into the shared vector the
// assembler publishes to and keeps the receiving half in an optional, so a test can reset it to
// release the subscription.
struct Subscriber {
    explicit Subscriber(std::size_t capacity, std::vector<SubscriberSender>& senders) {
        auto pair = SubscriberSender::new_buffered(capacity);
        EXPECT_TRUE(pair.ok());
        senders.push_back(std::move(pair->first));
        subscription.emplace(std::move(pair->second));
    }
    // Takes every frame currently buffered and returns their frame indices in the order received,
    // stopping at the first null from try_recv.
    std::vector<std::uint32_t> take_all() {
        std::vector<std::uint32_t> indices;
        while (SharedFrame frame = subscription->try_recv())
            indices.push_back(frame->header.frame_index);
        return indices;
    }
    std::optional<FrameSubscription> subscription;
};

TEST(FrameAssembler, FillsAFrameFromItsBlocksAndPublishesItAtItsEnd) {
    std::vector<SubscriberSender> senders;
    Subscriber subscriber(8, senders);
    FrameAssembler assembler(FrameAssemblerConfig{});

    // Mask 0b101 leaves only channels 0 and 2 valid; with the all-valid block after it, the frame
    // should hold 2 + 8 points.
    assembler.process(block(6, 0b0000'0101, 100), senders);
    // A notice of dropped blocks adds no points and does not end the frame.
    assembler.process(DroppedBlocks{2}, senders);
    // This block's later timestamp (101 s) must not change the frame's date.
    assembler.process(block(14, 0xFF, 101), senders);
    EXPECT_EQ(subscriber.subscription->try_recv(), nullptr);  // nothing before the frame's end
    assembler.process(EndOfFrame{41}, senders);

    SharedFrame frame = subscriber.subscription->try_recv();
    ASSERT_NE(frame, nullptr);
    // Dated by its first block, numbered by its end.
    EXPECT_EQ(frame->header.frame_index, 41u);
    EXPECT_EQ(frame->header.timestamp_seconds, 100);
    EXPECT_EQ(frame->header.timestamp_nanoseconds, 250);
    EXPECT_EQ(frame->header.message_type, frame::MessageType::PelionFrame);
    EXPECT_EQ(frame->header.device_type, frame::DeviceType::Basalt);
    EXPECT_EQ(frame->header.device_serial, 0);
    EXPECT_EQ(frame->header.proto_version, frame::kProtoVersion);
    EXPECT_EQ(frame->header.api_version, frame::kApiVersion);
    EXPECT_EQ(frame->header.firmware_version, frame::PelionVersionWrapper{});
    // Only valid points: channels 0 and 2 of the first block, all eight of the second.
    ASSERT_EQ(frame->points.size(), 10u);
    EXPECT_EQ(frame->points[1].x, 7.0f);  // channel 2, elevation 64 is 0 rad here: range on x
    // Ramp 6 gives 6 × 16384 = 98304 ns; points[9], the last point, comes from ramp 14 and gives
    // 229376 ns.
    EXPECT_EQ(frame->points[1].nanosecs_since_frame, 6 * 16384);
    EXPECT_EQ(frame->points[1].elevation_index(), 64);
    EXPECT_EQ(frame->points[9].nanosecs_since_frame, 14 * 16384);
    // The counters cover only published frames and their points.
    EXPECT_EQ(assembler.frames_assembled(), 1u);
    EXPECT_EQ(assembler.points_assembled(), 10u);

    // An end without blocks publishes nothing; a frame of invalid points is published empty.
    assembler.process(EndOfFrame{42}, senders);
    assembler.process(block(0, 0), senders);
    assembler.process(EndOfFrame{43}, senders);
    frame = subscriber.subscription->try_recv();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->header.frame_index, 43u);
    EXPECT_TRUE(frame->points.empty());
    // Frame 42 left nothing in the buffer, so 43 was the only publication.
    EXPECT_EQ(subscriber.subscription->try_recv(), nullptr);
    EXPECT_EQ(assembler.frames_assembled(), 2u);
}

TEST(FrameAssembler, KeepsInvalidPointsWhenNotFiltering) {
    std::vector<SubscriberSender> senders;
    Subscriber subscriber(1, senders);
    FrameAssembler assembler(FrameAssemblerConfig{.filter_invalid_points = false});
    // Mask 0x0F keeps channels 0–3 valid and 4–7 invalid, and the next block is wholly invalid: 16
    // points, 4 of them valid.
    assembler.process(block(0, 0x0F), senders);
    assembler.process(block(2, 0x00), senders);
    assembler.process(EndOfFrame{1}, senders);
    const SharedFrame frame = subscriber.subscription->try_recv();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->points.size(), 16u);
    EXPECT_EQ(frame->count_valid_points(), 4u);
    // points[4] is channel 4 of the first block, its first invalid point; its pipeline drop code
    // carries over into the frame's drop reason.
    EXPECT_EQ(frame->points[4].drop_reason, frame::drop_reason_from_pipeline_code(drop::kIsolated));
}

// A frame whose end never comes (a stuck ramp counter, invalid points kept) is dropped whole at
// the bound instead of growing; the frame after its end is published as usual.
TEST(FrameAssembler, AFrameReachingTheBoundIsDroppedWithAWarningAndCounted) {
    std::vector<SubscriberSender> senders;
    Subscriber subscriber(4, senders);
    std::vector<std::string> warnings;
    // The filter string sets the assembler's logger to warn and the rest to error, so the captured
    // warnings come from the assembler.
    log::CaptureForTesting capture(
        [&](log::Level level, std::string_view, std::string_view m) {
            if (level == log::Level::Warn) warnings.emplace_back(m);
        },
        "error,basalt_pipeline::frame_assembler=warn");
    {
        FrameAssembler assembler(FrameAssemblerConfig{.filter_invalid_points = false});
        // One hundred blocks more than kMaxFramePoints can hold, all of them kept because
        // filtering is off, so the frame crosses the bound partway through.
        const std::size_t blocks = frame::kMaxFramePoints / wire::kChannels + 100;
        for (std::size_t i = 0; i < blocks; ++i) assembler.process(block(7, 0x00), senders);
        // The frame is counted once, although many blocks arrive after it crossed the bound.
        EXPECT_EQ(assembler.frames_oversized(), 1u);
        assembler.process(EndOfFrame{3}, senders);
        // The end of the oversized frame publishes nothing.
        EXPECT_EQ(subscriber.subscription->try_recv(), nullptr);
        EXPECT_EQ(assembler.frames_assembled(), 0u);

        assembler.process(block(0), senders);
        assembler.process(EndOfFrame{4}, senders);
        const SharedFrame next = subscriber.subscription->try_recv();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->header.frame_index, 4u);
        // block(0) is all valid, so the next frame holds one block's worth of points and the
        // oversize count stays at one.
        EXPECT_EQ(next->points.size(), wire::kChannels);
        EXPECT_EQ(assembler.frames_oversized(), 1u);
    }
    // Exactly two warnings: one when the frame reaches the bound, none for the blocks after it,
    // and an indented summary of the frames dropped at the bound.
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  fmt::format("Frame reached {} points without an end (is the sensor's ramp "
                              "counter stuck?); dropping it and its further points until it "
                              "ends (1 frames dropped so far)",
                              frame::kMaxFramePoints),
                  fmt::format("  Frames dropped at {} points: 1", frame::kMaxFramePoints)}));
}

TEST(FrameAssembler, AFullSubscriptionLosesFramesWhileOthersKeepTheirs) {
    std::vector<SubscriberSender> senders;
    Subscriber stalled(4, senders);
    Subscriber keeping_up(4, senders);
    FrameAssembler assembler(FrameAssemblerConfig{});
    std::vector<std::uint32_t> received;
    std::size_t warnings = 0;
    log::CaptureForTesting capture([&](log::Level level, std::string_view, std::string_view m) {
        if (level == log::Level::Warn && m == "FrameSubscription: buffer full, dropping frame")
            ++warnings;
    });
    // Each round publishes one single-block frame; keeping_up is drained every time, stalled
    // never.
    for (std::uint32_t i = 0; i < 6; ++i) {
        assembler.process(block(0), senders);
        assembler.process(EndOfFrame{i}, senders);
        for (auto index : keeping_up.take_all()) received.push_back(index);
    }
    EXPECT_EQ(received, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    // stalled keeps frames 0–3 and turns away 4 and 5: a full buffer drops the incoming frame, not
    // the oldest one.
    EXPECT_EQ(stalled.subscription->frames_dropped(), 2u);
    EXPECT_EQ(keeping_up.subscription->frames_dropped(), 0u);
    // One warning for each dropped frame.
    EXPECT_EQ(warnings, 2u);

    // Taking one frame makes room for exactly one more.
    ASSERT_NE(stalled.subscription->try_recv(), nullptr);
    for (std::uint32_t i = 6; i < 8; ++i) {
        assembler.process(block(0), senders);
        assembler.process(EndOfFrame{i}, senders);
    }
    // The receive above took frame 0. Frame 6 filled the freed place and 7 was dropped, so five
    // frames were received (0, 1, 2, 3, 6) and three dropped (4, 5, 7).
    EXPECT_EQ(stalled.take_all(), (std::vector<std::uint32_t>{1, 2, 3, 6}));
    EXPECT_EQ(stalled.subscription->frames_dropped(), 3u);
    EXPECT_EQ(stalled.subscription->frames_received(), 5u);
}

TEST(FrameAssembler, AReleasedSubscriptionIsRemovedAtTheNextPublication) {
    std::vector<SubscriberSender> senders;
    Subscriber first(2, senders);
    Subscriber released(2, senders);
    Subscriber last(2, senders);
    FrameAssembler assembler(FrameAssemblerConfig{});
    // Resetting the optional releases the subscription while its sender still sits in the vector.
    released.subscription.reset();
    ASSERT_EQ(senders.size(), 3u);
    assembler.process(block(0), senders);
    assembler.process(EndOfFrame{5}, senders);
    // The publication removed the released subscription's sender from the vector.
    EXPECT_EQ(senders.size(), 2u);
    // Everyone else gets the same frame object.
    const SharedFrame a = first.subscription->try_recv();
    const SharedFrame b = last.subscription->try_recv();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
}

TEST(FrameSubscription, CapacityMustBePositive) {
    // A zero capacity fails when the pair is created.
    auto none = SubscriberSender::new_buffered(0);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().chained(), "Buffered capacity must be > 0");

    auto one = SubscriberSender::new_buffered(1);
    ASSERT_TRUE(one.ok());
    auto [sender, subscription] = std::move(one).value();
    const auto frame = std::make_shared<const frame::PelionFrameWrapper>();
    EXPECT_TRUE(sender.send(frame));
    // send still returns true when the buffer is full: the second frame is dropped and counted on
    // the subscription's side.
    EXPECT_TRUE(sender.send(frame));
    EXPECT_EQ(subscription.frames_dropped(), 1u);
    EXPECT_EQ(subscription.try_recv(), frame);
    EXPECT_EQ(subscription.try_recv(), nullptr);

    // A large capacity is a bound, not an allocation up front.
    auto large = SubscriberSender::new_buffered(std::size_t{1} << 40);
    ASSERT_TRUE(large.ok());
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(large->first.send(frame));
    EXPECT_EQ(large->second.frames_dropped(), 0u);
}

TEST(FrameSubscription, InboxHandsSendersOverInOrder) {
    SubscriberInbox inbox;
    // Each subscribe hands back its subscription at once; the matching sender waits in the inbox
    // until it is drained.
    auto a = inbox.subscribe(1);
    auto b = inbox.subscribe(1);
    ASSERT_TRUE(a.ok() && b.ok());
    // A failed subscribe leaves nothing in the inbox, so the drain below yields only two senders.
    EXPECT_FALSE(inbox.subscribe(0).ok());
    std::vector<SubscriberSender> senders;
    inbox.drain_into(senders);
    ASSERT_EQ(senders.size(), 2u);
    const auto frame = std::make_shared<const frame::PelionFrameWrapper>();
    // senders[1] belongs to b, the second subscription: drain_into keeps the order of
    // subscription.
    senders[1].send(frame);
    EXPECT_EQ(a->try_recv(), nullptr);
    EXPECT_EQ(b->try_recv(), frame);
    // A second drain appends nothing, since the first one emptied the inbox.
    inbox.drain_into(senders);
    EXPECT_EQ(senders.size(), 2u);
}

TEST(FrameAssembler, ShutdownLogsTheTotals) {
    std::vector<std::string> lines;
    log::CaptureForTesting capture([&](log::Level level, std::string_view, std::string_view m) {
        if (level == log::Level::Info) lines.emplace_back(m);
    });
    {
        std::vector<SubscriberSender> senders;
        FrameAssembler assembler(FrameAssemblerConfig{});
        // Mask 0x03 makes two valid points. They are the only points in the totals, because the
        // later block never reaches a frame end.
        assembler.process(block(0, 0x03), senders);
        assembler.process(EndOfFrame{0}, senders);
        assembler.process(block(2), senders);  // in progress: not published
        // Only one set of totals is logged, so the moved-from assembler logs nothing when it is
        // destroyed.
        FrameAssembler moved = std::move(assembler);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"FrameAssembler shutting down",
                                               "  Total frames assembled: 1",
                                               "  Total points assembled: 2"}));
}

}  // namespace
}  // namespace pelion::pipeline
