/*
 * Gives loopback tests a host side. StreamCollector opens an async UDP receiver with a large
 * kernel buffer and records its port. A background thread then appends each received datagram to a
 * mutex-guarded list until the destructor requests stop and joins it; readers copy or poll that
 * list under the same mutex. HostPeer binds a UDP socket on a free port, sends raw datagrams to
 * the sensor address and receives parsed replies with a poll timeout; transact pairs the two to
 * find the reply with a given sequence.
 */
#include "simulator/loopback_host.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "support/kernel_drops.h"
#include "support/port_of.h"

namespace pelion::simulator::testing {

namespace {

using pelion::testing::port_of;

// 16 MiB of kernel receive buffer.
constexpr int kReceiveBufferBytes = 16 * 1024 * 1024;

transport::UdpReceiver open_receiver(const transport::UdpReceiverConfig& config) {
    auto receiver = transport::UdpReceiver::create(config);
    // The constructor has no error return, so a receiver that cannot be opened or made async
    // aborts the test process.
    if (!receiver || !receiver->convert_to_async()) std::abort();
    // A test thread may be descheduled for a while: let the kernel hold a few seconds of stream.
    int size = kReceiveBufferBytes;
    // On Linux, SO_RCVBUFFORCE may exceed the system's buffer limit but needs privilege; when it
    // fails, SO_RCVBUF is tried, which the kernel caps at that limit.
    if (::setsockopt(receiver->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) !=
        0)
        ::setsockopt(receiver->native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return std::move(*receiver);
}

}  // namespace

StreamCollector::StreamCollector(const transport::UdpReceiverConfig& config)
    : receiver_(open_receiver(config)) {
    port_ = port_of(*receiver_.local_address());
    // The thread starts in the body, once every member it uses (receiver_, stop_, mutex_,
    // datagrams_) has been constructed.
    thread_ = std::thread([this] { run(); });
}

StreamCollector::~StreamCollector() {
    // Stop is requested before joining because run loops until stop_ is set; the join must end
    // before receiver_ and the list are destroyed.
    stop_.request_stop();
    thread_.join();
}

void StreamCollector::run() {
    transport::DatagramBatch batch(256, 2048);
    while (!stop_.stop_requested()) {
        auto received = receiver_.receive_many_async(batch, stop_);
        // A failed or empty receive only loops back to check for stop.
        if (!received || *received == 0) continue;
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < *received; ++i)
            datagrams_.emplace_back(batch[i].begin(), batch[i].end());
    }
}

// Returns a copy taken under the lock, so the caller may read it while the thread keeps appending.
std::vector<wire::Bytes> StreamCollector::datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
}

bool StreamCollector::wait_until(const std::function<bool(const std::vector<wire::Bytes>&)>& done,
                                 std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            // The predicate runs under the lock, and the sleep happens outside it so the thread
            // can keep appending.
            if (done(datagrams_)) return true;
        }
        // The deadline is checked after the predicate, so a zero timeout still evaluates `done`
        // once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool StreamCollector::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_until([count](const auto& d) { return d.size() >= count; }, timeout);
}

std::uint64_t StreamCollector::kernel_drops() const {
    return pelion::testing::kernel_drops(*receiver_.local_address());
}

HostPeer::HostPeer(const std::string& ip, const transport::SocketAddress& sensor)
    : sensor_(sensor) {
    // Port 0 lets the kernel choose a free port.
    auto socket = transport::UdpSocket::bind_resolved(ip + ":0");
    if (!socket) std::abort();
    socket_ = std::move(*socket);
}

void HostPeer::send(std::span<const std::uint8_t> datagram) {
    ::sendto(socket_.fd(), datagram.data(), datagram.size(), 0, sensor_.raw(), sensor_.length);
}

std::optional<wire::BasaltUdpPacket> HostPeer::receive(std::chrono::milliseconds timeout) {
    pollfd fd{socket_.fd(), POLLIN, 0};
    // poll gives 0 on timeout and a negative value on error; both yield nothing.
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // 64 KiB holds the largest UDP datagram.
    std::uint8_t buffer[65536];
    const ssize_t n = ::recv(socket_.fd(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    // A datagram that does not parse also yields nothing, which ends transact's loop.
    auto packet = wire::parse({buffer, static_cast<std::size_t>(n)});
    if (!packet) return std::nullopt;
    return std::move(*packet);
}

std::optional<wire::Bytes> HostPeer::transact(std::span<const std::uint8_t> read_request,
                                              std::uint16_t sequence) {
    send(read_request);
    // A loaded machine may leave the sensor's thread waiting for a while.
    while (auto reply = receive(std::chrono::seconds(5))) {
        const auto* response = std::get_if<wire::ResponseMessage>(&reply->message);
        if (response && reply->sequence == sequence) return response->bytes;
    }
    return std::nullopt;
}

std::vector<wire::BasaltUdpPacket> parse_all(const std::vector<wire::Bytes>& datagrams) {
    std::vector<wire::BasaltUdpPacket> packets;
    for (const auto& d : datagrams)
        if (auto packet = wire::parse(d)) packets.push_back(std::move(*packet));
    return packets;
}

std::size_t count_heartbeats(const std::vector<wire::Bytes>& datagrams) {
    std::size_t n = 0;
    for (const auto& d : datagrams)
        n += !d.empty() && d[0] == static_cast<std::uint8_t>(wire::Opcode::HeartbeatMessage);
    return n;
}

}  // namespace pelion::simulator::testing
