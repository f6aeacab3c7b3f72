// PointGroupStreamer: what goes on the wire for a frame, unicast and multicast, and pacing.
#include "points_client/point_group_streamer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "frame/test_frame.h"
#include "point_group_fixture.h"
#include "transport/udp_receiver.h"

namespace pelion::points_client {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using frame::PelionFrameWrapper;
using transport::UdpReceiver;

PelionFrameWrapper small_frame(std::uint32_t index, std::size_t points) {
    PelionFrameWrapper frame;
    frame.header.frame_index = index;
    frame.header.message_type = MessageType::PelionFrame;
    frame.header.timestamp_seconds = 1'700'000'000;
    frame.header.timestamp_nanoseconds = 42;
    frame.header.device_type = frame::DeviceType::Simulated;
    frame.header.device_serial = 3;
    frame.header.firmware_version = {frame::VersionType::Firmware, frame::ReleaseType::Rc, 2, 1, 0};
    for (std::size_t i = 0; i < points; ++i) {
        auto p = point_at(static_cast<float>(i));
        p.point_index = static_cast<std::uint32_t>(i);
        frame.points.push_back(p);
    }
    return frame;
}

std::vector<PointGroupWrapper> receive_groups(UdpReceiver& receiver, std::size_t count) {
    std::vector<PointGroupWrapper> groups(count);
    Bytes buffer(transport::kMaxDatagramBytes);
    for (auto& group : groups) {
        auto n = receiver.receive_blocking(buffer);
        EXPECT_TRUE(n.ok());
        EXPECT_TRUE(group.update_from_buffer(std::span(buffer).first(*n)).ok());
    }
    return groups;
}

// Seventy points at 32 per group need three groups, which hold 96 slots, so the last 26 slots are
// padding. An empty frame still sends one group. Sequence numbers carry on across frames, so the
// four groups are numbered 0 to 3 and the next number is 4.
TEST(PointGroupStreamer, FrameTravelsAsNumberedGroupsAndTheLastIsPadded) {
    // Binding to port 0 lets the system pick a free port, and the streamer is aimed at whatever
    // address the receiver reports.
    auto receiver = UdpReceiver::create(transport::UnicastReceiverConfig{"127.0.0.1:0"});
    ASSERT_TRUE(receiver.ok());
    auto streamer = PointGroupStreamer::create(
        {transport::UnicastSenderConfig{"127.0.0.1:0", receiver->local_address()->to_string()}});
    ASSERT_TRUE(streamer.ok()) << streamer.error().chained();
    runtime::StopSignal stop;

    const auto frame = small_frame(12, 70);
    EXPECT_EQ(streamer->send_frame(frame, stop).value(), 3u);
    EXPECT_EQ(streamer->send_frame(small_frame(13, 0), stop).value(), 1u);  // empty: one group
    EXPECT_EQ(streamer->groups_sent(), 4u);
    EXPECT_EQ(streamer->frames_sent(), 2u);
    EXPECT_EQ(streamer->next_sequence_number(), 4u);

    // Over loopback the four datagrams are expected to arrive in the order they were sent, so the
    // index g matches the sequence number.
    const auto groups = receive_groups(*receiver, 4);
    for (std::uint32_t g = 0; g < 4; ++g) {
        const auto& header = groups[g].header;
        EXPECT_EQ(header.message_type, MessageType::PointGroup);
        EXPECT_EQ(header.frame_index, g < 3 ? 12u : 13u);
        EXPECT_EQ(header.timestamp_seconds, 1'700'000'000);
        EXPECT_EQ(header.timestamp_nanoseconds, 42);
        // Neither version is set by small_frame, so these strings are stamped by the streamer
        // itself. The firmware version, by contrast, is copied from the source frame.
        EXPECT_EQ(header.proto_version.to_verbose_string(), "0.2.2 (Proto)");
        EXPECT_EQ(header.api_version.to_verbose_string(), "0.17.1 (API)");
        EXPECT_EQ(header.device_id(), "SIM-003");
        EXPECT_EQ(header.firmware_version, frame.header.firmware_version);
        EXPECT_EQ(groups[g].group_header.sequence_number, g);
    }
    // The 96 slots map to group i / 32 and point i % 32. For example, i = 70 is point 6 of group
    // 2, the first padding slot.
    for (std::size_t i = 0; i < 96; ++i) {
        const auto& point = groups[i / 32].point(i % 32);
        if (i < 70)
            EXPECT_EQ(point, frame.points[i]) << i;
        else
            EXPECT_EQ(point, PointDataWrapper{}) << i;  // padding: reset, invalid
    }
    // The empty frame 13 travels as one group made up only of padding.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_FALSE(groups[3].point(i).is_valid());
}

TEST(PointGroupStreamer, MulticastLeavesByTheChosenInterfaceWithItsTtl) {
    const char* group = "239.255.48.97";
    auto receiver =
        UdpReceiver::create(transport::MulticastReceiverConfig{"0.0.0.0:0", group, "127.0.0.1"});
    ASSERT_TRUE(receiver.ok()) << receiver.error().chained();
    // The destination is the multicast group address together with the port the receiver was bound
    // to.
    const auto target = fmt::format("{}:{}", group, port_of(*receiver->local_address()));
    auto streamer = PointGroupStreamer::create(
        {transport::MulticastSenderConfig{"127.0.0.1:0", target, 3, "127.0.0.1"}});
    ASSERT_TRUE(streamer.ok()) << streamer.error().chained();
    // The TTL given in the sender config (3) is the one set on the socket.
    EXPECT_EQ(*streamer->sender().multicast_ttl(), 3);

    runtime::StopSignal stop;
    ASSERT_TRUE(streamer->send_frame(small_frame(1, 40), stop).ok());
    const auto groups = receive_groups(*receiver, 2);
    EXPECT_EQ(groups[1].group_header.sequence_number, 1u);
    // Point 7 of group 1 is frame point 32 + 7 = 39, and small_frame sets x to the point's index.
    EXPECT_EQ(groups[1].point(7).x, 39.0f);
}

// Every one of these rates must be refused with an error that begins with the stated prefix. The
// last rate is the largest double below kMinGroupsPerSecond.
TEST(PointGroupStreamer, RefusesRatesThatAreNotGroupsPerSecond) {
    // Below the slowest pace the interval between groups overflows the clock's duration.
    for (double rate : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e-12,
                        std::numeric_limits<double>::denorm_min(),
                        std::nextafter(GroupPacer::kMinGroupsPerSecond, 0.0)}) {
        auto streamer = PointGroupStreamer::create(
            {transport::UnicastSenderConfig{"127.0.0.1:0", "127.0.0.1:9"}, rate});
        ASSERT_FALSE(streamer.ok()) << rate;
        EXPECT_TRUE(streamer.error().chained().starts_with("Invalid group rate"))
            << streamer.error().chained();
    }
    // Zero, the exact minimum and a very high rate are all accepted.
    for (double rate : {0.0, GroupPacer::kMinGroupsPerSecond, 1e9}) {
        auto streamer = PointGroupStreamer::create(
            {transport::UnicastSenderConfig{"127.0.0.1:0", "127.0.0.1:9"}, rate});
        EXPECT_TRUE(streamer.ok()) << rate;
    }
}

TEST(PointGroupStreamer, PacedGroupsAreSpreadOverTimeAndStopCutsTheWaitShort) {
    auto receiver = UdpReceiver::create(transport::UnicastReceiverConfig{"127.0.0.1:0"});
    const auto target = receiver->local_address()->to_string();
    runtime::StopSignal never;

    // 100 groups at 1000 per second: 99 intervals of 1 ms at least.
    auto paced =
        PointGroupStreamer::create({transport::UnicastSenderConfig{"127.0.0.1:0", target}, 1000.0});
    ASSERT_TRUE(paced.ok());
    const auto start = std::chrono::steady_clock::now();
    // 100 × 32 points fill exactly 100 groups, leaving no padding.
    EXPECT_EQ(paced->send_frame(small_frame(0, 100 * 32), never).value(), 100u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 99ms);

    // At 2 groups per second the second group is due after 500 ms; a stop ends the wait.
    auto slow =
        PointGroupStreamer::create({transport::UnicastSenderConfig{"127.0.0.1:0", target}, 2.0});
    runtime::StopSignal stop;
    // The stop arrives after about 50 ms, long before the second group is due at 500 ms.
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    const auto before = std::chrono::steady_clock::now();
    // Only the first of the three groups goes out before the stop. The frame is not counted as
    // sent, so frames_sent stays at 0.
    EXPECT_EQ(slow->send_frame(small_frame(0, 96), stop).value(), 1u);
    // A limit of 400 ms shows that the 500 ms wait was cut short rather than served in full.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 400ms);
    EXPECT_EQ(slow->frames_sent(), 0u);
    stopper.join();
}

}  // namespace
}  // namespace pelion::points_client
