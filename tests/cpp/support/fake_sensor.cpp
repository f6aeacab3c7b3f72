/*
 * Runs a fake sensor on a loopback UDP socket served by one thread. The constructor binds the
 * socket and then starts serve(), and the destructor requests the stop and joins. The setters and
 * received() share the register values, the silent flag and the list of parsed packets with that
 * thread under one mutex. Each parsed datagram is recorded before a reply is considered, so writes
 * and packets that arrive while silent still appear in received().
 */
#include "support/fake_sensor.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

namespace pelion::testing {

FakeSensor::FakeSensor() {
    auto socket = transport::UdpSocket::bind_resolved("127.0.0.1:0");
    // A constructor has no error result here, so a failed bind ends the whole process.
    if (!socket) std::abort();
    socket_ = std::move(*socket);
    address_ = *socket_.local_address();
    // The thread starts last, after socket_ and address_ are set, because serve() uses socket_
    // from its first pass.
    thread_ = std::thread([this] { serve(); });
}

FakeSensor::~FakeSensor() {
    // serve() polls stop_.fd() next to the socket with no timeout, so the stop must be requested
    // before join or join could wait forever.
    stop_.request_stop();
    thread_.join();
}

void FakeSensor::set_register(std::uint8_t target_id, std::uint16_t address, wire::Bytes value) {
    std::lock_guard lock(mutex_);
    registers_[{target_id, address}] = std::move(value);
}

void FakeSensor::set_silent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

std::vector<wire::BasaltUdpPacket> FakeSensor::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void FakeSensor::serve() {
    std::uint8_t buffer[65536];
    while (!stop_.stop_requested()) {
        pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        // Poll failures and wakeups without socket input go back to the loop test, which ends the
        // loop once the stop is requested.
        if (::poll(fds, 2, -1) <= 0 || !(fds[0].revents & POLLIN)) continue;
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        ssize_t n = ::recvfrom(socket_.fd(), buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) continue;
        // Datagrams that fail to parse are neither recorded nor answered.
        auto packet = wire::parse({buffer, static_cast<std::size_t>(n)});
        if (!packet) continue;
        wire::Bytes reply;
        {
            std::lock_guard lock(mutex_);
            received_.push_back(*packet);
            // This continue leaves the block, so the guard releases the mutex before the next
            // poll.
            if (silent_ || packet->opcode != static_cast<std::uint8_t>(wire::Opcode::ReadRequest))
                continue;
            auto it = registers_.find({packet->target_id, packet->address});
            // Zero width for an unset register: word_bits rounded up to whole bytes, times
            // word_count, with a count of 0 treated as 1. For example, 32 bits and 3 words give 4
            // * 3 = 12 bytes.
            std::size_t width_bytes =
                (packet->word_bits + 7u) / 8u * (packet->word_count ? packet->word_count : 1);
            reply = it != registers_.end() ? it->second : wire::Bytes(width_bytes, 0);
        }
        // The reply is encoded and sent outside the lock. It echoes the request's sequence,
        // target, address and counts back to the address the request came from.
        wire::Bytes datagram = wire::encode_datagram(
            wire::Opcode::ResponseMessage, packet->sequence, packet->word_bits, packet->target_id,
            packet->address, packet->word_count, reply);
        ::sendto(socket_.fd(), datagram.data(), datagram.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), from_length);
    }
}

}  // namespace pelion::testing
