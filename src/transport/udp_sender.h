// UDP senders: unicast to one peer, or to an IPv4 multicast group with a TTL.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "common/error.h"
#include "transport/udp_socket.h"

namespace pelion::transport {

struct UnicastSenderConfig {
    std::string bind_addr;
    std::string target_addr;
};

struct MulticastSenderConfig {
    std::string bind_addr;
    std::string group_addr;  // "ip:port", IPv4 only
    std::uint32_t ttl = kDefaultTtl;
    // Local IPv4 address of the interface the datagrams leave by; "0.0.0.0" lets the kernel choose.
    std::string interface_addr = "0.0.0.0";

    static constexpr std::uint32_t kDefaultTtl = 5;
    static constexpr std::uint32_t kMaxTtl = 255;
    // A TTL of 0 asks for the default.
    static std::uint32_t ttl_or_default(std::uint32_t ttl) { return ttl == 0 ? kDefaultTtl : ttl; }
};

using UdpSenderConfig = std::variant<UnicastSenderConfig, MulticastSenderConfig>;

class UdpSender {
  public:
    static Result<UdpSender> create(const UdpSenderConfig& config);

    // Sends one datagram to the destination and returns the bytes sent. A unicast
    // peer whose port is closed does not make it fail (see udp_sender.cpp).
    Result<std::size_t> send(std::span<const std::uint8_t> bytes);

    bool is_multicast() const { return multicast_; }
    const SocketAddress& destination() const { return destination_; }
    Result<SocketAddress> local_address() const { return socket_.local_address(); }
    Result<int> multicast_ttl() const { return socket_.get_option(IPPROTO_IP, IP_MULTICAST_TTL); }

  private:
    UdpSender(UdpSocket socket, SocketAddress destination, bool multicast)
        : socket_(std::move(socket)), destination_(destination), multicast_(multicast) {}

    UdpSocket socket_;
    SocketAddress destination_;
    bool multicast_;
};

}  // namespace pelion::transport
