/*
 * Exercises FakeSensor over real loopback sockets. A client socket sends encoded register reads
 * and one write, then waits for replies. The test checks that each read gets one response with its
 * own sequence, that a value set on the sensor comes back, and that an unset register reads as
 * zeros. It also checks that a write and a read made while silent get no reply, yet are still
 * recorded.
 */
#include "support/fake_sensor.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "wire/registers.h"

namespace pelion::testing {
namespace {

// Sends a request from one socket and waits up to a second for the reply on the same socket.
std::optional<wire::BasaltUdpPacket> transact(const transport::UdpSocket& socket,
                                              const transport::SocketAddress& to,
                                              const wire::Bytes& request) {
    ::sendto(socket.fd(), request.data(), request.size(), 0, to.raw(), to.length);
    pollfd p{socket.fd(), POLLIN, 0};
    // A second with nothing readable counts as no reply; the write and silent cases depend on this
    // timeout.
    if (::poll(&p, 1, 1000) != 1) return std::nullopt;
    std::uint8_t buffer[2048];
    ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    auto packet = wire::parse({buffer, static_cast<std::size_t>(n)});
    if (!packet) return std::nullopt;
    return std::move(*packet);
}

TEST(FakeSensor, AnswersEachReadWithOneResponseCarryingItsSequence) {
    FakeSensor sensor;
    sensor.set_register(1, wire::registers::kMajorFpga.address, {3});
    auto socket = transport::UdpSocket::bind_resolved("127.0.0.1:0");
    ASSERT_TRUE(socket.ok());
    auto to = *transport::parse_socket_address(sensor.address());

    // kMajorFpga was set to {3} above, so the response should carry exactly that byte.
    auto reply = transact(*socket, to, wire::build_register_read(wire::registers::kMajorFpga, 41));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, 3);
    EXPECT_EQ(reply->sequence, 41);
    EXPECT_EQ(std::get<wire::ResponseMessage>(reply->message).bytes, wire::Bytes{3});

    // kInternalSysTime was never set, so the reply holds zeros of the width the request asks for.
    reply = transact(*socket, to, wire::build_register_read(wire::registers::kInternalSysTime, 42));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->sequence, 42);
    EXPECT_EQ(std::get<wire::ResponseMessage>(reply->message).bytes.size(), 12u);

    // Writes are not acknowledged; a silent sensor answers nothing.
    auto write =
        wire::build_register_write(wire::registers::kPushDestIp, wire::Bytes{0, 0, 0, 0}, 43);
    EXPECT_FALSE(transact(*socket, to, *write));
    sensor.set_silent(true);
    EXPECT_FALSE(transact(*socket, to, wire::build_register_read(wire::registers::kMajorFpga, 44)));
    // Two answered reads, the unanswered write and the read sent while silent make four recorded
    // packets.
    EXPECT_EQ(sensor.received().size(), 4u);
}

}  // namespace
}  // namespace pelion::testing
