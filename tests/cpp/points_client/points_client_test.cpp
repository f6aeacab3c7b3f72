// PointsClient over loopback against the streamer: frames reassembled intact through the noise
// filter, unicast and multicast; hostile datagrams; the drops report; shutting down.
#include "points_client/points_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "frame/test_frame.h"
#include "point_group_fixture.h"
#include "points_client/point_group_streamer.h"
#include "support/eventually.h"
#include "transport/udp_sender.h"

namespace pelion::points_client {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using frame::PelionFrameWrapper;
using pelion::testing::eventually;

// Four elevations × 64 azimuths give 256 points, which is 8 groups per frame.
PelionFrameWrapper wall_frame(std::uint32_t index) {
    auto frame = frame::create_test_frame({.timestamp_seconds = 1'700'000'000 + index,
                                           .frame_index = index,
                                           .elevations = 4,
                                           .azimuths = 64});
    return *frame;
}

// Each route pairs a receiver config with a sender config. The sender config can only be built
// once the receiver's port is known.
struct Route {
    const char* name;
    transport::UdpReceiverConfig receiver;
    // The streamer's destination, given the port the client's receiver was bound to.
    std::function<transport::UdpSenderConfig(int port)> sender;
};

std::vector<Route> routes() {
    const std::string group = "239.255.48.96";
    return {
        {"unicast", transport::UnicastReceiverConfig{"127.0.0.1:0"},
         [](int port) -> transport::UdpSenderConfig {
             return transport::UnicastSenderConfig{"127.0.0.1:0",
                                                   fmt::format("127.0.0.1:{}", port)};
         }},
        {"multicast", transport::MulticastReceiverConfig{"0.0.0.0:0", group, "127.0.0.1"},
         [group](int port) -> transport::UdpSenderConfig {
             // The multicast route sends with a TTL of 1 and leaves by the loopback interface,
             // which is the same interface the receiver joins on.
             return transport::MulticastSenderConfig{
                 "127.0.0.1:0", fmt::format("{}:{}", group, port), 1, "127.0.0.1"};
         }},
    };
}

TEST(PointsClient, StreamedFramesArriveWholeThroughTheNoiseFilter) {
    for (const auto& route : routes()) {
        SCOPED_TRACE(route.name);
        // Each route gets its own runtime, client and streamer, so nothing carries over between
        // the two passes.
        runtime::TaskRuntime runtime;
        auto client = PointsClient::create(runtime, route.receiver, PointsClientOptions{},
                                           make_point_group_handler(false));
        ASSERT_TRUE(client.ok()) << client.error().chained();
        auto streamer = PointGroupStreamer::create(
            {route.sender(port_of(*(*client)->local_address())), 20000.0});
        ASSERT_TRUE(streamer.ok()) << streamer.error().chained();

        runtime::StopSignal stop;
        std::vector<PelionFrameWrapper> sent;
        for (std::uint32_t i = 0; i < 5; ++i) {
            sent.push_back(wall_frame(10 + i));
            ASSERT_TRUE(streamer->send_frame(sent.back(), stop).ok());
        }
        // Frames 11 to 13 are complete once the next frame's groups come through the filter.
        PelionFrameWrapper latest;
        std::vector<std::uint32_t> seen;
        // The latest frame is taken repeatedly until frame 13 shows up. Frames that were
        // superseded before being taken are skipped, so seen may hold any subset ending at 13.
        ASSERT_TRUE(eventually([&] {
            if ((*client)->try_update_latest(latest)) seen.push_back(latest.header.frame_index);
            return !seen.empty() && seen.back() == 13;
        }));
        // sent[3] is frame 13, since frames start at index 10.
        const auto& source = sent[3];
        EXPECT_EQ(latest.points, source.points);  // a wall: every point has partners
        EXPECT_EQ(latest.header.device_id(), "SIM-001");
        EXPECT_EQ(latest.header.message_type, frame::MessageType::PelionFrame);
        // Frame 10 and frame 14 must never be published.
        for (std::uint32_t index : seen) EXPECT_TRUE(index >= 11 && index <= 13) << index;

        // Five frames of 8 groups each give 40 groups.
        EXPECT_TRUE(eventually([&] { return (*client)->drops_report().total_point_groups == 40; }));
        EXPECT_EQ((*client)->drops_report().dropped_point_groups, 0u);
    }
}

TEST(PointsClient, ReceiverOutlivesHostileDatagramsAndReportsDropsAtShutdown) {
    LogLines log("info");
    runtime::TaskRuntime runtime;
    auto client =
        PointsClient::create(runtime, transport::UnicastReceiverConfig{"127.0.0.1:0"},
                             PointsClientOptions{}, std::make_unique<PassThroughProcessor>());
    ASSERT_TRUE(client.ok());
    const int port = port_of(*(*client)->local_address());
    auto sender = transport::UdpSender::create(
        transport::UnicastSenderConfig{"127.0.0.1:0", fmt::format("127.0.0.1:{}", port)});
    ASSERT_TRUE(sender.ok());

    // An empty datagram, three zero bytes, 2000 bytes of 0xFF and a six-byte datagram are sent.
    // None of them counts as a point group, because the total later settles at 4.
    for (const Bytes& junk : {Bytes{}, Bytes(3, 0), Bytes(2000, 0xFF), Bytes{0, 0, 0, 0, 1, 0}})
        ASSERT_TRUE(sender->send(junk).ok());
    // Frames 0 to 3; sequence 2 to 7 loses four groups. Frames 1 and 2 are published before
    // anyone takes one, so frame 1 is dropped.
    const std::pair<std::uint32_t, std::uint32_t> groups[] = {{0, 0}, {1, 1}, {2, 2}, {3, 7}};
    for (const auto& [frame_index, sequence] : groups)
        ASSERT_TRUE(sender->send(encode(uniform_group(frame_index, sequence))).ok());
    ASSERT_TRUE(eventually([&] { return (*client)->drops_report().total_point_groups == 4; }));

    PelionFrameWrapper frame;
    // Frame 2 replaced frame 1 in the slot before any frame was taken.
    ASSERT_TRUE((*client)->try_update_latest(frame));
    EXPECT_EQ(frame.header.frame_index, 2u);
    // The log is cleared so that only the lines written at shutdown are compared.
    log.clear();
    // Destroying the client is what writes the shutdown report.
    client->reset();

    const std::vector<std::string> expected = {
        "PointsClient shutting down",
        "Total processed frames: 1",
        "Total processed point groups: 4",
        "Dropped frames: 1 [50.000000000%]",
        "Dropped point groups: 4 [50.000000000%]",
    };
    EXPECT_EQ(log.messages("points_client::points_client"), expected);
}

// A burst of several batches' worth, junk among it: every group is handed over in order, with
// the sequence gaps and frames a receive per datagram gives; a requested stop ends the turn
// before anything more is handed over.
TEST(ReceiveBatch, BurstsBeyondOneBatchArriveInOrderAndStopEndsTheTurn) {
    // This drives the reassembly path directly: the receiver, the reassembler and its slot,
    // counters and timing are wired together by hand, with no runtime involved.
    auto receiver = transport::UdpReceiver::create(transport::UnicastReceiverConfig{"127.0.0.1:0"});
    ASSERT_TRUE(receiver.ok());
    ASSERT_TRUE(receiver->convert_to_async().ok());
    const int fd = receiver->native_handle();
    // The receive buffer is enlarged to 1 MiB so the whole burst fits in the queue before the
    // first receive.
    const int room = 1 << 20;  // the whole burst queued at once
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
    auto sender = transport::UdpSender::create(transport::UnicastSenderConfig{
        "127.0.0.1:0", fmt::format("127.0.0.1:{}", port_of(*receiver->local_address()))});
    ASSERT_TRUE(sender.ok());
    LatestFrameSlot slot;
    PointGroupCounters counters;
    auto timing = TimingTracker::for_point_groups(false);
    FrameReassembler reassembler(std::make_unique<PassThroughProcessor>(), PointsClientOptions{},
                                 slot, counters, timing);
    // One batch holds up to kDatagramsPerReceive datagrams, each of the maximum datagram size.
    transport::DatagramBatch batch(kDatagramsPerReceive, transport::kMaxDatagramBytes);
    runtime::StopSignal stop;

    // Frames 0 to 4 of 10 groups each (the last cut short); sequence numbers skip 5 after group
    // 20; a junk datagram after every 7th group.
    const std::size_t groups = 3 * kDatagramsPerReceive;
    std::size_t sent = 0;
    for (std::size_t i = 0; i < groups; ++i) {
        const auto frame_index = static_cast<std::uint32_t>(i / 10);
        // After group 19 the sequence jumps to 25, skipping 20 to 24. That gap of five becomes the
        // dropped count.
        const auto sequence = static_cast<std::uint32_t>(i < 20 ? i : i + 5);
        ASSERT_TRUE(sender->send(encode(uniform_group(frame_index, sequence))).ok());
        ++sent;
        if (i % 7 == 0) {
            ASSERT_TRUE(sender->send(Bytes(100, 0xFF)).ok());
            ++sent;
        }
    }
    // Each pass waits up to five seconds for the socket to become readable and then receives a
    // batch. The count moves forward by the number of datagrams received, junk included.
    for (std::size_t received = 0; received < sent; received += batch.size()) {
        pollfd queued{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&queued, 1, 5000), 1) << received << " of " << sent << " received";
        ASSERT_TRUE(receive_batch(*receiver, batch, reassembler, stop));
        ASSERT_LE(batch.size(), kDatagramsPerReceive);
    }
    // Junk datagrams are not counted as processed; only the groups are.
    EXPECT_EQ(counters.processed.load(), groups);
    EXPECT_EQ(counters.dropped.load(), 5u);
    // Frame 0 was joined first and is never published; frames 1 to 3 are, frame 4 is under way.
    PelionFrameWrapper frame;
    ASSERT_TRUE(slot.try_update_latest(frame));
    EXPECT_EQ(frame.header.frame_index, 3u);
    // Frame 3 arrives whole: 10 groups of 32 points each.
    EXPECT_EQ(frame.points.size(), 10 * PointGroupWrapper::kPoints);
    // Frames 1 and 2 were both replaced in the slot before the take, so two frames are dropped.
    EXPECT_EQ(slot.frames_dropped(), 2u);

    // With the stop already requested, receive_batch returns false and hands over nothing. The
    // group sent to frame 9 is therefore never counted as processed.
    ASSERT_TRUE(sender->send(encode(uniform_group(9, 100))).ok());
    stop.request_stop();
    EXPECT_FALSE(receive_batch(*receiver, batch, reassembler, stop));
    EXPECT_EQ(counters.processed.load(), groups);
}

TEST(PointsClient, CleanShutdownReportsNoDropsAndFreesThePort) {
    LogLines log("info");
    runtime::TaskRuntime runtime;
    auto client = PointsClient::create(runtime, transport::UnicastReceiverConfig{"127.0.0.1:0"},
                                       PointsClientOptions{}, make_point_group_handler(true));
    ASSERT_TRUE(client.ok());
    const std::string address = (*client)->local_address()->to_string();
    // The client is destroyed first, which logs the report, and then the runtime is shut down.
    client->reset();
    runtime.shutdown();

    EXPECT_EQ(log.messages("points_client::points_client"),
              (std::vector<std::string>{"PointsClient shutting down", "Total processed frames: 0",
                                        "Total processed point groups: 0", "No dropped frames",
                                        "No dropped point groups"}));
    // The socket is closed once the runtime has shut down: the address binds again.
    EXPECT_TRUE(transport::UdpReceiver::create(transport::UnicastReceiverConfig{address}).ok());
    // Once the runtime has been shut down, it can no longer host a new client.
    EXPECT_FALSE(PointsClient::create(runtime, transport::UnicastReceiverConfig{"127.0.0.1:0"},
                                      PointsClientOptions{}, make_point_group_handler(true))
                     .ok());
}

TEST(PointsClient, ReceiverErrorsAreReturned) {
    runtime::TaskRuntime runtime;
    // Each config is rejected: a port out of the 16-bit range, an IPv6 interface for an IPv4
    // group, and a group that is not an address.
    const transport::UdpReceiverConfig bad[] = {
        transport::UnicastReceiverConfig{"127.0.0.1:99999"},
        transport::MulticastReceiverConfig{"0.0.0.0:0", "239.255.48.84", "::1"},
        transport::MulticastReceiverConfig{"0.0.0.0:0", "not-a-group", "127.0.0.1"},
    };
    for (const auto& config : bad) {
        auto client = PointsClient::create(runtime, config, PointsClientOptions{},
                                           make_point_group_handler(false));
        EXPECT_FALSE(client.ok());
    }
}

}  // namespace
}  // namespace pelion::points_client
