#include "transport/udp_sender.h"

#include <cerrno>

namespace pelion::transport {

Result<UdpSender> UdpSender::create(const UdpSenderConfig& config) {
    if (const auto* unicast = std::get_if<UnicastSenderConfig>(&config)) {
        PELION_TRY(UdpSocket socket, UdpSocket::bind_resolved(unicast->bind_addr));
        PELION_TRY(SocketAddress target, parse_socket_address(unicast->target_addr));
        // Connected: the kernel skips the route lookup per datagram and reports a closed peer port.
        if (::connect(socket.fd(), target.raw(), target.length) != 0)
            return Error(os_error_text(errno));
        return UdpSender(std::move(socket), target, false);
    }
    const auto& multicast = std::get<MulticastSenderConfig>(config);
    // The kernel takes an int and reads -1 as "the route's default", so 2^32 - 1 would pass.
    if (multicast.ttl > MulticastSenderConfig::kMaxTtl)
        return Error::format("Multicast TTL {} is out of range (at most {})", multicast.ttl,
                             MulticastSenderConfig::kMaxTtl);
    PELION_TRY(SocketAddress group, parse_socket_address(multicast.group_addr));
    if (group.family() != AF_INET) return Error("Multicast requires IPv4 address");
    PELION_TRY(in_addr interface, parse_ipv4(multicast.interface_addr));
    PELION_TRY(UdpSocket socket, UdpSocket::open(AF_INET));
    PELION_TRY(SocketAddress bind_address, parse_socket_address(multicast.bind_addr));
    PELION_TRY_STATUS(socket.bind(bind_address));
    PELION_TRY_STATUS(socket.set_option(IPPROTO_IP, IP_MULTICAST_TTL,
                                        static_cast<int>(multicast.ttl), "IP_MULTICAST_TTL"));
    if (interface.s_addr != htonl(INADDR_ANY) &&
        ::setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0)
        return Error(os_error_text(errno));
    return UdpSender(std::move(socket), group, true);
}

Result<std::size_t> UdpSender::send(std::span<const std::uint8_t> bytes) {
    for (;;) {
        ssize_t n = ::sendto(socket_.fd(), bytes.data(), bytes.size(), 0, destination_.raw(),
                             destination_.length);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // An earlier datagram drew an ICMP port-unreachable. For a unicast stream that only
        // means nobody listens yet; the datagram itself was handed to the network.
        if (errno == ECONNREFUSED && !multicast_) return bytes.size();
        return Error(os_error_text(errno));
    }
}

}  // namespace pelion::transport
