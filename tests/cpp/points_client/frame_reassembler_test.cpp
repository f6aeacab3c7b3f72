// The receiver task's stream logic without a socket: frame boundaries, the latest-frame slot and
// its counts, sequence gaps, point filtering, timestamps, and datagrams that are not point groups.
#include "points_client/frame_reassembler.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "point_group_fixture.h"

namespace pelion::points_client {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using frame::PelionFrameWrapper;

// A receipt at 1,700,000,000.123456789 s.
Receipt fixed_receipt() {
    // The system time is fixed so that frame and latency timestamps can be compared exactly; the
    // steady time is simply now().
    return {std::chrono::system_clock::time_point(1'700'000'000'123'456'789ns),
            std::chrono::steady_clock::now()};
}

// Group `frame_index` with points whose x tells the group apart: 1000 * tag + position.
PointGroupWrapper tagged_group(std::uint32_t frame_index, std::uint32_t sequence, int tag) {
    auto g = uniform_group(frame_index, sequence);
    // With tag 2, point 0 has x 2000 and point 31 has x 2031. A frame's x values therefore show
    // which groups it holds and in what order.
    for (std::size_t k = 0; k < PointGroupWrapper::kPoints; ++k)
        g.point(k).x = static_cast<float>(1000 * tag + static_cast<int>(k));
    return g;
}

struct Harness {
    explicit Harness(PointsClientOptions options = {}, std::unique_ptr<PointGroupHandler> handler =
                                                           std::make_unique<PassThroughProcessor>())
        : timing(TimingTracker::for_point_groups(options.track_timing)),
          reassembler(std::move(handler), options, slot, counters, timing) {}

    void feed(const PointGroupWrapper& group, const Receipt& receipt = fixed_receipt()) {
        reassembler.on_datagram(encode(group), receipt);
    }
    // Groups with the given frame indexes and consecutive sequence numbers, tagged by position.
    void feed_frames(std::initializer_list<std::uint32_t> frame_indexes) {
        for (std::uint32_t index : frame_indexes) {
            // The sequence number doubles as the tag, so x = 1000 * sequence + point position.
            feed(tagged_group(index, next_sequence, static_cast<int>(next_sequence)));
            ++next_sequence;
        }
    }
    std::optional<PelionFrameWrapper> take() {
        PelionFrameWrapper frame;
        // try_update_latest fills the frame only when one was published since the last take;
        // otherwise nothing is returned.
        if (!slot.try_update_latest(frame)) return std::nullopt;
        return frame;
    }

    LatestFrameSlot slot;
    PointGroupCounters counters;
    TimingTracker timing;
    FrameReassembler reassembler;
    // feed_frames continues from here, so successive calls never leave a sequence gap.
    std::uint32_t next_sequence = 0;
};

TEST(FrameReassembler, FrameIsPublishedWhenTheNextStartsAndTheFirstPartialFrameIsDropped) {
    Harness h;
    // Sequences 0 to 3 are fed. Frame 5 is the first seen and is dropped, and frame 6 stays open
    // until a group from another frame arrives.
    h.feed_frames({5, 5, 6, 6});
    EXPECT_FALSE(h.take().has_value());
    h.feed_frames({7});

    const auto frame = h.take();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header.frame_index, 6u);
    ASSERT_EQ(frame->points.size(), 64u);
    EXPECT_EQ(frame->points[0].x, 2000.0f);  // groups 2 and 3, block 0 point 0 first
    EXPECT_EQ(frame->points[31].x, 2031.0f);
    EXPECT_EQ(frame->points[63].x, 3031.0f);
    EXPECT_FALSE(h.take().has_value());  // taken once only
    EXPECT_EQ(h.slot.frames_read(), 1u);
    // Every group decoded counts as processed, 5 in all, including the groups of the dropped first
    // frame.
    EXPECT_EQ(h.counters.processed.load(), 5u);
}

TEST(FrameReassembler, FrameHeaderIsTheGroupsWithFrameTypeAndThisLibrarysVersion) {
    Harness h;
    auto group = uniform_group(1, 0);
    group.header.device_serial = 77;
    group.header.device_type = frame::DeviceType::Simulated;
    group.header.proto_version = {frame::VersionType::Proto, frame::ReleaseType::Beta, 0, 2, 9};
    group.header.api_version = {frame::VersionType::Api, frame::ReleaseType::Release, 3, 1, 4};
    group.header.firmware_version = {frame::VersionType::Firmware, frame::ReleaseType::Rc, 1, 0, 0};
    group.header.timestamp_seconds = 5;  // ignored: frame time comes from the host clock
    // Frame 0 is dropped as the first, and frame 1 is published only once frame 2 begins.
    h.feed(uniform_group(0, 0));
    h.feed(group);
    h.feed(uniform_group(2, 2));

    const auto frame = h.take();
    ASSERT_TRUE(frame.has_value());
    auto expected = group.header;
    expected.message_type = MessageType::PelionFrame;
    expected.api_version = frame::kApiVersion;
    // The timestamp is fixed_receipt's system time, split into seconds and nanoseconds.
    expected.timestamp_seconds = 1'700'000'000;
    expected.timestamp_nanoseconds = 123'456'789;
    EXPECT_EQ(frame->header, expected);
    EXPECT_TRUE(frame->config.full_config.empty());
}

TEST(FrameReassembler, TakingAfterTwoPublicationsReturnsTheNewerAndCountsTheOtherDropped) {
    LogLines log;
    Harness h;
    // Frame 1 is dropped as the first. Frame 2 is published when 3 starts and replaced when 4
    // starts, so the take returns 3 and counts 2 as dropped, with one Warn line.
    h.feed_frames({1, 2, 3, 4});
    const auto frame = h.take();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header.frame_index, 3u);
    EXPECT_EQ(h.slot.frames_dropped(), 1u);
    EXPECT_EQ(h.slot.frames_read(), 1u);
    EXPECT_EQ(log.messages_at_least(log::Level::Warn),
              std::vector<std::string>{"Dropped 1 frames since last read"});

    h.feed_frames({5});
    ASSERT_TRUE(h.take().has_value());
    EXPECT_EQ(h.slot.frames_dropped(), 1u);  // one publication since the last take: no loss
}

TEST(FrameReassembler, SequenceGapsCountTheGroupsSkipped) {
    struct Case {
        std::vector<std::uint32_t> sequences;
        std::uint64_t dropped;
        std::vector<std::string> warnings;
    };
    // The gap is the new sequence minus the last seen minus one: 10 then 13 misses 11 and 12.
    // Repeats and backward steps count nothing but still become the last seen. The arithmetic
    // wraps, so 0xFFFFFFFF then 0 is consecutive, while 0 then 0xFFFFFFFF skips 0xFFFFFFFE.
    const Case cases[] = {
        {{10, 13}, 2, {"Dropped 2 PointGroup messages (2 total)"}},
        {{10, 13, 20},
         8,
         {"Dropped 2 PointGroup messages (2 total)", "Dropped 6 PointGroup messages (8 total)"}},
        {{13, 13}, 0, {}},
        {{13, 12}, 0, {}},
        {{13, 12, 14}, 1, {"Dropped 1 PointGroup messages (1 total)"}},  // 12 is the last seen
        {{0xFFFFFFFF, 0}, 0, {}},
        {{0, 0xFFFFFFFF},
         0xFFFFFFFE,
         {"Dropped 4294967294 PointGroup messages (4294967294 total)"}},
    };
    for (const auto& c : cases) {
        LogLines log;
        Harness h;
        for (std::uint32_t s : c.sequences) h.feed(uniform_group(0, s));
        EXPECT_EQ(h.counters.dropped.load(), c.dropped) << c.sequences.back();
        EXPECT_EQ(log.messages_at_least(log::Level::Warn), c.warnings);
    }
}

TEST(FrameReassembler, FilteringKeepsValidPointsAndInvalidGroupsStillMoveTheBoundary) {
    for (bool filter : {true, false}) {
        Harness h(PointsClientOptions{.filter_points = filter});
        const auto invalid = point_at(10.0f, 0.0f, DropReason::LowSnr);
        h.feed(uniform_group(0, 0));
        // Every point of frame 1 is LowSnr. Filtering empties the frame, yet it is still published
        // once frame 2's group arrives.
        h.feed(uniform_group(1, 1, invalid));
        h.feed(uniform_group(2, 2));
        const auto all_invalid = h.take();
        ASSERT_TRUE(all_invalid.has_value());
        EXPECT_EQ(all_invalid->header.frame_index, 1u);
        EXPECT_EQ(all_invalid->points.size(), filter ? 0u : 32u);

        // Frame 2 is built from sequences 2 and 3, so point 3 of the second group becomes frame
        // point 32 + 3 = 35.
        auto mixed = uniform_group(2, 3);
        mixed.point(3).drop_reason = DropReason::Obstructed;
        h.feed(mixed);
        h.feed(uniform_group(3, 4));
        const auto frame = h.take();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->points.size(), filter ? 63u : 64u);
        if (!filter) {
            EXPECT_EQ(frame->points[35].drop_reason, DropReason::Obstructed);
        }
    }
}

TEST(FrameReassembler, DatagramsThatAreNotPointGroupsAreSkippedSilently) {
    LogLines log;
    Harness h;
    const Bytes group = encode(uniform_group(1, 0));
    auto frame_message = uniform_group(2, 1);
    frame_message.header.message_type = MessageType::PelionFrame;
    auto heartbeat = uniform_group(2, 1);
    heartbeat.header.message_type = MessageType::Heartbeat;
    Bytes hostile_segment_count = group;
    hostile_segment_count[0] = 0xFF;  // 256 segments announced
    hostile_segment_count[1] = 0x00;
    Bytes bad_pointer = group;
    bad_pointer[8] ^= 0x03;  // the root pointer becomes a capability / far pointer

    const std::vector<Bytes> junk = {
        {},
        {0x00},
        Bytes(group.begin(), group.begin() + 7),
        Bytes(group.begin(), group.end() - 1),
        Bytes(64, 0xFF),
        hostile_segment_count,
        bad_pointer,
        encode(frame_message),
        encode(heartbeat),
    };
    // None of these inputs is counted as processed or dropped, and nothing is logged.
    for (const auto& bytes : junk) h.reassembler.on_datagram(bytes, fixed_receipt());
    EXPECT_EQ(h.counters.processed.load(), 0u);
    EXPECT_EQ(h.counters.dropped.load(), 0u);
    EXPECT_TRUE(log.lines().empty());

    // The stream goes on as if nothing had come.
    h.feed_frames({7, 8, 9});
    const auto frame = h.take();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header.frame_index, 8u);
    EXPECT_EQ(h.counters.processed.load(), 3u);
}

TEST(FrameReassembler, IncompatibleSchemaIsReportedAndTheFrameAssembledAllTheSame) {
    struct Case {
        std::uint8_t major, minor, patch;
        bool warned;
    };
    // Versions 0.3.0 and 1.2.2 differ from 0.2.2 in major or minor and draw a warning. Version
    // 0.2.9 differs only in patch and draws none.
    for (const Case& c : {Case{0, 3, 0, true}, Case{1, 2, 2, true}, Case{0, 2, 9, false}}) {
        LogLines log;
        Harness h;
        auto group = uniform_group(1, 1);
        group.header.proto_version = {frame::VersionType::Proto, frame::ReleaseType::Release,
                                      c.major, c.minor, c.patch};
        h.feed(uniform_group(0, 0));
        h.feed(group);
        h.feed(uniform_group(2, 2));
        const auto frame = h.take();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->points.size(), 32u);
        EXPECT_EQ(frame->header.proto_version, group.header.proto_version);
        const std::vector<std::string> expected =
            c.warned ? std::vector<std::string>{fmt::format(
                           "Received incompatible proto version {}.{}.{} to API proto version "
                           "0.2.2",
                           c.major, c.minor, c.patch)}
                     : std::vector<std::string>{};
        EXPECT_EQ(log.messages_at_least(log::Level::Warn), expected);
    }
}

TEST(FrameReassembler, MessageTimestampsAreNormalisedAndUnrepresentableOnesFallBack) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t seconds;
        std::int32_t nanoseconds;
        std::int64_t frame_seconds;
        std::int32_t frame_nanoseconds;
    };
    // Nanoseconds outside [0, 1e9) are carried into seconds. 1,500,000,000 ns adds 1 s and leaves
    // 500,000,000; INT32_MAX adds 2 s and leaves 147,483,647; -1 borrows a second. When the carry
    // would overflow the int64 seconds, the receipt's host time is used instead.
    const Case cases[] = {
        {1'600'000'000, 250, 1'600'000'000, 250},
        {100, 1'500'000'000, 101, 500'000'000},
        {100, std::numeric_limits<std::int32_t>::max(), 102, 147'483'647},
        {100, -1, 99, 999'999'999},
        {-5, 0, -5, 0},
        {kMax, 999'999'999, kMax, 999'999'999},
        {kMax, 1'000'000'000, 1'700'000'000, 123'456'789},  // cannot carry: host time instead
    };
    for (const auto& c : cases) {
        Harness h(PointsClientOptions{.use_msg_stamps = true, .track_timing = true});
        auto group = uniform_group(1, 1);
        group.header.timestamp_seconds = c.seconds;
        group.header.timestamp_nanoseconds = c.nanoseconds;
        h.feed(uniform_group(0, 0));
        h.feed(group);
        h.feed(uniform_group(2, 2));
        const auto frame = h.take();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->header.timestamp_seconds, c.frame_seconds) << c.seconds;
        EXPECT_EQ(frame->header.timestamp_nanoseconds, c.frame_nanoseconds) << c.seconds;
    }
}

TEST(FrameReassembler, LatencyIsReceiptMinusTheGroupTimestampWhenThatIsUsable) {
    struct Case {
        std::int64_t seconds;
        std::int32_t nanoseconds;
        std::optional<std::uint64_t> latency_us;
    };
    // The receipt 1,700,000,000.123456789 minus 1,700,000,000.121956789 is 1,500,000 ns, recorded
    // as 1500 µs. Timestamps after the receipt or at the int64 extremes record nothing, yet the
    // group is still processed.
    const Case cases[] = {
        {1'700'000'000, 121'956'789, 1500},
        {1'699'999'998, 2'121'956'789, 1500},  // two seconds carried over
        {1'700'000'001, 0, std::nullopt},      // sent after receipt
        {std::numeric_limits<std::int64_t>::max(), 0, std::nullopt},
        {std::numeric_limits<std::int64_t>::min(), 0, std::nullopt},
    };
    for (const auto& c : cases) {
        Harness h(PointsClientOptions{.use_msg_stamps = true, .track_timing = true});
        auto group = uniform_group(0, 0);
        group.header.timestamp_seconds = c.seconds;
        group.header.timestamp_nanoseconds = c.nanoseconds;
        h.feed(group);
        const auto latency = h.timing.latency().snapshot();
        EXPECT_EQ(latency.count, c.latency_us ? 1u : 0u) << c.seconds;
        if (c.latency_us) {
            EXPECT_EQ(latency.sum, *c.latency_us);
        }
        EXPECT_EQ(h.counters.processed.load(), 1u);
    }
}

TEST(FrameReassembler, TimingIsGatheredOnlyWhenEnabled) {
    for (bool enabled : {true, false}) {
        Harness h(PointsClientOptions{.track_timing = enabled});
        // The two steady stamps are 300 µs apart, and that gap is the whole inter-arrival sum when
        // timing is on.
        const auto t0 = std::chrono::steady_clock::now() + 1ms;
        h.feed(uniform_group(0, 0), {std::chrono::system_clock::now(), t0});
        h.feed(uniform_group(0, 1), {std::chrono::system_clock::now(), t0 + 300us});
        // Host stamps: the receipt is the send time, so the latency is 0.
        EXPECT_EQ(h.timing.latency().snapshot().count, enabled ? 2u : 0u);
        EXPECT_EQ(h.timing.latency().snapshot().max, 0u);
        EXPECT_EQ(h.timing.inter_arrival().snapshot().sum, enabled ? 300u : 0u);
    }
}

// Skips every group with an odd sequence number.
class SkipOdd final : public PointGroupHandler {
  public:
    const PointGroupWrapper* process(const PointGroupWrapper& group) override {
        // Returning nullptr makes the reassembler skip the group, which still counts as processed.
        if (group.group_header.sequence_number % 2 == 1) return nullptr;
        return &group;
    }
};

TEST(FrameReassembler, GroupsTheHandlerSkipsAreCountedButNeverAssembled) {
    Harness h(PointsClientOptions{}, std::make_unique<SkipOdd>());
    // Sequences 0 to 6 are fed. Frame 1 holds sequences 1 to 4, of which only 2 and 4 survive,
    // hence x 2000 at point 0 and 4000 at point 32.
    h.feed_frames({0, 1, 1, 1, 1, 2, 2});
    const auto frame = h.take();
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->points.size(), 64u);
    EXPECT_EQ(frame->points[0].x, 2000.0f);
    EXPECT_EQ(frame->points[32].x, 4000.0f);
    EXPECT_EQ(h.counters.processed.load(), 7u);
}

TEST(FrameReassembler, FrameStopsGrowingWhereEncodedFramesCanStillBeRead) {
    LogLines log;
    Harness h;
    h.feed(uniform_group(0, 0));
    const Bytes group = encode(uniform_group(1, 1));
    // This is three groups more than the cap holds, so the frame must be cut, and the warning is
    // given only once.
    const std::size_t groups = kMaxFramePoints / PointGroupWrapper::kPoints + 3;
    for (std::size_t i = 0; i < groups; ++i) h.reassembler.on_datagram(group, fixed_receipt());
    h.feed(uniform_group(2, 2));

    const auto frame = h.take();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->points.size(), kMaxFramePoints);
    EXPECT_EQ(log.messages_at_least(log::Level::Warn),
              std::vector<std::string>{fmt::format(
                  "Frame 1 reached {} points; dropping its further points", kMaxFramePoints)});
    // The capped frame still makes the round trip through its encoded form.
    Bytes encoded(*frame->encoded_size());
    ASSERT_TRUE(frame->serialize_to_buffer(encoded).ok());
    PelionFrameWrapper decoded;
    const auto status = decoded.update_from_buffer(encoded);
    ASSERT_TRUE(status.ok()) << status.error().chained();
    EXPECT_EQ(decoded.points.size(), kMaxFramePoints);
}

TEST(LatestFrameSlot, FrameThatDoesNotFitStaysOfferedUntilABufferFits) {
    LogLines log;
    LatestFrameSlot slot;
    PelionFrameWrapper frame;
    frame.header.frame_index = 9;
    frame.points.assign(40, point_at(3.0f));
    const PelionFrameWrapper published = frame;
    // publish takes the frame's points and leaves the caller's frame empty. The copy made just
    // before is what the decoded frame must equal.
    slot.publish(frame);
    EXPECT_TRUE(frame.points.empty());

    const std::size_t size = *published.encoded_size();
    Bytes buffer(size + 16, 0xEE);
    // A buffer one byte short is refused without being written to or counted as a read. The frame
    // stays in the slot for the next attempt.
    EXPECT_FALSE(slot.move_latest_into(std::span(buffer).first(size - 1)).has_value());
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(log.messages_at_least(log::Level::Warn),
              std::vector<std::string>{"Failed to serialize frame: Buffer too small"});
    EXPECT_EQ(slot.frames_read(), 0u);

    // The full buffer receives the frame, and the value returned is the encoded size, not the
    // length of the buffer.
    EXPECT_EQ(slot.move_latest_into(buffer), std::optional<std::size_t>(size));
    PelionFrameWrapper decoded;
    ASSERT_TRUE(decoded.update_from_buffer(buffer).ok());
    EXPECT_EQ(decoded, published);
    EXPECT_EQ(slot.frames_read(), 1u);
    EXPECT_FALSE(slot.move_latest_into(buffer).has_value());  // nothing new since
    EXPECT_EQ(slot.frames_dropped(), 0u);
}

}  // namespace
}  // namespace pelion::points_client
