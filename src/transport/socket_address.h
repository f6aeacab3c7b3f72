// Address parsing with the error texts callers see, and host-name resolution.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pelion::transport {

// An IPv4 or IPv6 socket address in the form the kernel takes.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
    std::string to_string() const;

    static SocketAddress from_ipv4(in_addr address, std::uint16_t port);
};

// Each parser's error names the text it was given, for example
//   invalid socket address syntax: "0.0.0.0:99999" (the port must be a number from 0 to 65535)

// "a.b.c.d" only; fails with "invalid IPv4 address syntax: "<text>"".
Result<in_addr> parse_ipv4(std::string_view text);

// An IPv4 multicast group, 224.0.0.0 to 239.255.255.255.
Result<in_addr> parse_multicast_group(std::string_view text);

// "ip:port" or "[ipv6]:port" without name lookup; fails with "invalid socket address syntax:
// "<text>" (<what is wrong>)".
Result<SocketAddress> parse_socket_address(std::string_view text);

// The error of an unusable socket address `text`.
Error invalid_socket_address(std::string_view text, std::string_view reason);

// "host:port" where host may be a name; every address it resolves to, in resolver order.
Result<std::vector<SocketAddress>> resolve_socket_address(std::string_view text);

// The text of errno (or of `code`) as the operating system words it.
std::string os_error_text(int code);

}  // namespace pelion::transport
