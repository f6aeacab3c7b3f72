/*
 * Tests UdpReceiver and UdpSender over loopback. The cases are unicast round trips (including
 * empty and cut datagrams), port ownership, sync and async mode errors, a stop during a receive,
 * batch receives, and exact address error messages. Further cases cover receive buffer requests
 * and their log line, joining and leaving a multicast group, filtering by group on a shared port,
 * TTL limits, and sending to a closed port. Receivers bind port 0, are switched with
 * convert_to_async, and are read with a StopSignal; senders aim at the port a receiver was given.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "support/port_of.h"
#include "transport/udp_receiver.h"
#include "transport/udp_sender.h"

namespace pelion::transport {
namespace {

using namespace std::chrono_literals;

// One captured log record, keeping the level and message but not the target.
struct Captured {
    log::Level level;
    std::string message;
};

UdpReceiver async_unicast_receiver() {
    // Port 0 lets the OS choose a free port; callers learn it through local_address().
    auto receiver = UdpReceiver::create(UnicastReceiverConfig{"127.0.0.1:0"});
    EXPECT_TRUE(receiver.ok());
    // Async receives fail on a sync socket, so the helper switches first. It uses EXPECT because
    // gtest's ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(receiver->convert_to_async().ok());
    return std::move(*receiver);
}

UdpSender sender_to(const UdpReceiver& receiver) {
    auto sender = UdpSender::create(
        UnicastSenderConfig{"127.0.0.1:0", receiver.local_address()->to_string()});
    EXPECT_TRUE(sender.ok());
    return std::move(*sender);
}

TEST(UdpReceiver, UnicastRoundTripIncludingEmptyAndOversizedDatagrams) {
    UdpReceiver receiver = async_unicast_receiver();
    UdpSender sender = sender_to(receiver);
    runtime::StopSignal stop;
    std::vector<std::uint8_t> payload(160, 0x42);

    EXPECT_EQ(*sender.send(payload), 160u);
    std::uint8_t buffer[256];
    // The result holds an optional length, hence the double dereference; an empty optional would
    // mean the stop was requested.
    EXPECT_EQ(**receiver.receive_into_async(buffer, stop), 160u);

    EXPECT_EQ(*sender.send({}), 0u);
    // An empty datagram is still delivered and reads as a length of 0, unlike a stop, which gives
    // no length at all.
    EXPECT_EQ(**receiver.receive_into_async(buffer, stop), 0u);

    // A datagram longer than the buffer is cut to the buffer's length.
    std::vector<std::uint8_t> big(1000, 1);
    ASSERT_TRUE(sender.send(big).ok());
    std::uint8_t small[100];
    // The 1000-byte datagram arrives as the first 100 bytes, and the rest is lost.
    EXPECT_EQ(**receiver.receive_into_async(small, stop), 100u);
}

// A unicast receiver (the sensor client's on a unicast stream, the points client's) owns its
// address and port: no second receiver, unicast or multicast, binds them while it lives.
TEST(UdpReceiver, AUnicastReceiverOwnsItsPort) {
    auto owner = UdpReceiver::create(UnicastReceiverConfig{"127.0.0.1:0"});
    ASSERT_TRUE(owner.ok());
    const std::string address = owner->local_address()->to_string();
    const std::string port = address.substr(address.rfind(':') + 1);
    // Binding the very same address and port fails while owner holds it.
    auto second = UdpReceiver::create(UnicastReceiverConfig{address});
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(address_in_use(second.error())) << second.error().chained();
    // A multicast receiver on the wildcard address with the same port is refused as well.
    auto sharing = UdpReceiver::create(
        MulticastReceiverConfig{"0.0.0.0:" + port, "239.255.48.201", "127.0.0.1"});
    ASSERT_FALSE(sharing.ok());
    EXPECT_TRUE(address_in_use(sharing.error())) << sharing.error().chained();
    // An out-of-range port fails for another reason, which shows that address_in_use does not
    // accept just any error.
    EXPECT_FALSE(address_in_use(
        UdpReceiver::create(UnicastReceiverConfig{"127.0.0.1:99999"}).error()));
    owner = UdpReceiver::create(UnicastReceiverConfig{"127.0.0.1:0"});  // frees the port
    // Once owner's first receiver has been replaced, its address can be bound again.
    EXPECT_TRUE(UdpReceiver::create(UnicastReceiverConfig{address}).ok());
}

TEST(UdpReceiver, ModeMismatchesAreErrors) {
    auto receiver = UdpReceiver::create(UnicastReceiverConfig{"127.0.0.1:0"});
    ASSERT_TRUE(receiver.ok());
    runtime::StopSignal stop;
    std::uint8_t buffer[16];
    // A sync socket refuses async receives with this exact message.
    EXPECT_EQ(receiver->receive_into_async(buffer, stop).error().chained(),
              "Socket is in sync mode. Call convert_to_async first");
    ASSERT_TRUE(receiver->convert_to_async().ok());
    ASSERT_TRUE(receiver->convert_to_async().ok());  // second switch does nothing
    // An async socket refuses blocking receives.
    EXPECT_EQ(receiver->receive_blocking(buffer).error().chained(), "Socket is in async mode");
}

TEST(UdpReceiver, StopEndsAWaitingReceive) {
    UdpReceiver receiver = async_unicast_receiver();
    runtime::StopSignal stop;
    std::thread stopper([&] {
        // Nothing is ever sent, so the receive is waiting when the stop arrives after 20 ms.
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    std::uint8_t buffer[16];
    auto result = receiver.receive_into_async(buffer, stop);
    stopper.join();
    ASSERT_TRUE(result.ok());
    // A stop ends the receive with success and no length, not with an error.
    EXPECT_FALSE(result->has_value());
}

TEST(UdpReceiver, ReceiveManyTakesEverythingQueued) {
    UdpReceiver receiver = async_unicast_receiver();
    UdpSender sender = sender_to(receiver);
    // Datagram i holds i + 1 bytes, each equal to i, so its size and first byte both identify its
    // place in the order.
    for (std::uint8_t i = 0; i < 10; ++i)
        ASSERT_TRUE(sender.send(std::vector<std::uint8_t>(i + 1, i)).ok());
    runtime::StopSignal stop;
    // Room for 4 datagrams of up to 64 bytes per call, so 10 datagrams take at least three calls;
    // the loop keeps calling until all ten are in.
    DatagramBatch batch(4, 64);
    std::vector<std::size_t> lengths;
    while (lengths.size() < 10) {
        auto n = receiver.receive_many_async(batch, stop);
        ASSERT_TRUE(n.ok());
        ASSERT_LE(*n, 4u);
        for (std::size_t i = 0; i < *n; ++i) {
            lengths.push_back(batch[i].size());
            // The k-th datagram taken must start with byte k - 1, which checks the order as well
            // as the count.
            EXPECT_EQ(batch[i][0], lengths.size() - 1);
        }
    }
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(UdpReceiver, AddressErrorsNameTheAddress) {
    struct Case {
        MulticastReceiverConfig config;
        std::string message;
    };
    // Each config is paired with the exact chained error. The cases run from malformed addresses,
    // through a group outside the multicast range, to a join the kernel refuses.
    const Case cases[] = {
        {{"0.0.0.0:5678", "239.1.2", "0.0.0.0"}, "invalid IPv4 address syntax: \"239.1.2\""},
        {{"0.0.0.0:5678", "239.1.2.3", "::1"}, "invalid IPv4 address syntax: \"::1\""},
        {{"0.0.0.0", "239.1.2.3", "0.0.0.0"},
         "invalid socket address syntax: \"0.0.0.0\" (expected ip:port or [ipv6]:port)"},
        {{"0.0.0.0:99999", "239.1.2.3", "0.0.0.0"},
         "invalid socket address syntax: \"0.0.0.0:99999\" (the port must be a number from 0 to "
         "65535)"},
        {{"[::]:5678", "239.1.2.3", "0.0.0.0"},
         "invalid socket address syntax: \"[::]:5678\" (a multicast receiver binds to IPv4)"},
        {{"0.0.0.0:5678", "192.168.1.10", "0.0.0.0"},
         "192.168.1.10 is not a multicast group address (224.0.0.0 to 239.255.255.255)"},
        // A local address that names no interface of this host.
        {{"0.0.0.0:0", "239.1.2.3", "192.0.2.1"},
         "cannot join multicast group 239.1.2.3 on interface 192.0.2.1: No such device (os error "
         "19)"},
    };
    for (const auto& c : cases) {
        auto receiver = UdpReceiver::create(c.config);
        ASSERT_FALSE(receiver.ok());
        EXPECT_EQ(receiver.error().chained(), c.message);
    }
    // For a host name that does not resolve, only the quoted name is checked, because the rest of
    // the message comes from the resolver.
    auto unicast = UdpReceiver::create(UnicastReceiverConfig{"no-such-host.invalid:1"});
    ASSERT_FALSE(unicast.ok());
    EXPECT_NE(unicast.error().chained().find("\"no-such-host.invalid\""), std::string::npos)
        << unicast.error().chained();
}

// The kernel limit on receive buffer requests, read from /proc; the value stays 0 if the file
// cannot be read.
long read_rmem_max() {
    std::ifstream in("/proc/sys/net/core/rmem_max");
    long value = 0;
    in >> value;
    return value;
}

TEST(UdpReceiver, MulticastAsksForTwoMebibytesAndLogsTheOutcome) {
    std::vector<Captured> records;
    std::optional<Result<UdpReceiver>> receiver;
    {
        // The capture exists only while create() runs, so records holds only what creation logged.
        log::CaptureForTesting capture([&](log::Level l, std::string_view, std::string_view m) {
            records.push_back({l, std::string(m)});
        });
        receiver.emplace(UdpReceiver::create(
            MulticastReceiverConfig{"0.0.0.0:0", "239.255.48.84", "127.0.0.1"}));
    }
    ASSERT_TRUE(receiver->ok()) << receiver->error().chained();
    EXPECT_TRUE((*receiver)->is_multicast_member());
    const long requested = kMinReceiveBufferBytes;
    // Linux caps the request at rmem_max and then doubles it, so granted is twice the smaller of
    // the two. For example, a 2097152-byte request under a cap of 1000000 gives 2000000.
    const long granted = std::min(requested, read_rmem_max()) * 2;
    ASSERT_EQ(records.size(), 1u);
    // A grant below twice the request means the cap applied, and the receiver must warn; otherwise
    // it logs the grant at info level.
    if (granted < 2 * requested) {
        EXPECT_EQ(records[0].level, log::Level::Warn);
        EXPECT_EQ(records[0].message.rfind(
                      fmt::format("OS capped the UDP receive buffer: granted {} bytes for a "
                                  "{} byte request.",
                                  granted, requested),
                      0),
                  0u);
    } else {
        EXPECT_EQ(records[0].level, log::Level::Info);
        EXPECT_NE(records[0].message.find(fmt::format("-> {} (requested {})", granted, requested)),
                  std::string::npos)
            << records[0].message;
    }
}

TEST(UdpReceiver, UnicastAsksForTwoMebibytesToo) {
    auto receiver = UdpReceiver::create(UnicastReceiverConfig{"127.0.0.1:0"});
    ASSERT_TRUE(receiver.ok()) << receiver.error().chained();
    int granted = 0;
    socklen_t length = sizeof granted;
    // SO_RCVBUF reads back the doubled size the kernel keeps, so the expectation doubles the
    // capped request.
    ASSERT_EQ(::getsockopt(receiver->native_handle(), SOL_SOCKET, SO_RCVBUF, &granted, &length), 0);
    EXPECT_EQ(granted, std::min<long>(kMinReceiveBufferBytes, read_rmem_max()) * 2);
}

TEST(UdpReceiver, MulticastGroupDeliversAndIsLeftOnDrop) {
    const char* group = "239.255.48.99";
    auto receiver = UdpReceiver::create(MulticastReceiverConfig{"0.0.0.0:0", group, "127.0.0.1"});
    ASSERT_TRUE(receiver.ok()) << receiver.error().chained();
    ASSERT_TRUE(receiver->convert_to_async().ok());
    // The sender below addresses the group at this port.
    const int port = pelion::testing::port_of(*receiver->local_address());

    // Sent out of the loopback interface, so that nothing leaves the machine.
    auto sender = UdpSender::create(
        MulticastSenderConfig{"127.0.0.1:0", fmt::format("{}:{}", group, port), 1, "127.0.0.1"});
    ASSERT_TRUE(sender.ok()) << sender.error().chained();
    ASSERT_TRUE(sender->send(std::vector<std::uint8_t>{1, 2, 3}).ok());
    runtime::StopSignal stop;
    std::uint8_t buffer[16];
    EXPECT_EQ(**receiver->receive_into_async(buffer, stop), 3u);

    auto groups_joined = [&] {
        std::ifstream in("/proc/net/igmp");
        std::string all((std::istreambuf_iterator<char>(in)), {});
        // 239.255.48.99 in the kernel's little-endian hex form.
        return all.find("6330FFEF") != std::string::npos;
    };
    // The group is listed in /proc/net/igmp while the receiver lives.
    EXPECT_TRUE(groups_joined());
    // Replacing the held receiver with an error destroys it, and the group must then no longer be
    // listed.
    receiver = Error("dropped");
    EXPECT_FALSE(groups_joined());
}

// Receivers bound to the wildcard address on one port hear only the group each joined, although
// Linux hands every group joined by any socket to every such socket by default.
TEST(UdpReceiver, MulticastReceiversOnOnePortHearOnlyTheirOwnGroup) {
    const std::string groups[] = {"239.255.48.11", "239.255.48.12"};
    auto first = UdpReceiver::create(MulticastReceiverConfig{"0.0.0.0:0", groups[0], "127.0.0.1"});
    ASSERT_TRUE(first.ok()) << first.error().chained();
    const int port = pelion::testing::port_of(*first->local_address());
    // The second receiver binds the same wildcard address and port as the first, but joins the
    // other group.
    auto second = UdpReceiver::create(
        MulticastReceiverConfig{fmt::format("0.0.0.0:{}", port), groups[1], "127.0.0.1"});
    ASSERT_TRUE(second.ok()) << second.error().chained();
    UdpReceiver* receivers[] = {&*first, &*second};
    for (UdpReceiver* receiver : receivers) ASSERT_TRUE(receiver->convert_to_async().ok());

    auto send_to = [&](int group, std::uint8_t tag) {
        auto sender = UdpSender::create(MulticastSenderConfig{
            "127.0.0.1:0", fmt::format("{}:{}", groups[group], port), 1, "127.0.0.1"});
        ASSERT_TRUE(sender.ok()) << sender.error().chained();
        ASSERT_TRUE(sender->send(std::vector<std::uint8_t>{tag}).ok());
    };
    // Loopback delivers in order: a receiver that heard the other group would take its
    // datagram before (or between) its own.
    send_to(1, 21);
    send_to(0, 11);
    send_to(1, 22);
    runtime::StopSignal stop;
    std::uint8_t buffer[4];
    // first must receive 11 even though 21 was sent before it.
    ASSERT_EQ(**first->receive_into_async(buffer, stop), 1u);
    EXPECT_EQ(buffer[0], 11);
    for (std::uint8_t expected : {21, 22}) {
        // second must receive 21 and then 22, with nothing between them.
        ASSERT_EQ(**second->receive_into_async(buffer, stop), 1u);
        EXPECT_EQ(buffer[0], expected);
    }
}

TEST(UdpSender, MulticastTtlAndIpv6Group) {
    // ttl_or_default(0) yields the default TTL, which the check below expects to be 5.
    auto ttl = UdpSender::create(MulticastSenderConfig{"0.0.0.0:0", "239.255.48.84:5678",
                                                       MulticastSenderConfig::ttl_or_default(0)});
    ASSERT_TRUE(ttl.ok());
    EXPECT_EQ(*ttl->multicast_ttl(), 5);
    auto v6 = UdpSender::create(MulticastSenderConfig{"0.0.0.0:0", "[ff02::1]:5678", 3});
    ASSERT_FALSE(v6.ok());
    EXPECT_EQ(v6.error().chained(), "Multicast requires IPv4 address");
    auto wide =
        UdpSender::create(MulticastSenderConfig{"0.0.0.0:0", "239.255.48.84:5678", 4'294'967'295u});
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().chained(), "Multicast TTL 4294967295 is out of range (at most 255)");
}

TEST(UdpSender, UnicastToClosedPortKeepsSucceeding) {
    // Bind and close a socket to get a port that nobody listens on.
    std::string closed;
    {
        auto probe = UdpReceiver::create(UnicastReceiverConfig{"127.0.0.1:0"});
        // probe is destroyed at the end of this block, leaving its port unbound.
        closed = probe->local_address()->to_string();
    }
    auto sender = UdpSender::create(UnicastSenderConfig{"127.0.0.1:0", closed});
    ASSERT_TRUE(sender.ok());
    std::vector<std::uint8_t> bytes(32, 7);
    // The pauses give the ICMP reply time to arrive between sends. Every later send must still
    // succeed and report all 32 bytes.
    for (int i = 0; i < 5; ++i) {
        auto sent = sender->send(bytes);
        ASSERT_TRUE(sent.ok()) << sent.error().chained();
        EXPECT_EQ(*sent, 32u);
        std::this_thread::sleep_for(2ms);  // let the ICMP port-unreachable arrive
    }
}

}  // namespace
}  // namespace pelion::transport
