// Datagrams the kernel dropped at a test's own UDP socket because its receive buffer was full:
// losses on loopback that no one injected, which a loaded machine's tests must allow for.
#pragma once

#include <fmt/format.h>
#include <netinet/in.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "transport/socket_address.h"

namespace pelion::testing {

// The drop counters (the last column of /proc/net/udp) of the IPv4 UDP sockets bound to
// `address`.
inline std::uint64_t kernel_drops(const transport::SocketAddress& address) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    // The table shows the address as the 32-bit word it is in memory, the port in host order.
    const std::string local =
        fmt::format("{:08X}:{:04X}", v4->sin_addr.s_addr, ntohs(v4->sin_port));
    std::ifstream table("/proc/net/udp");
    std::uint64_t drops = 0;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot;
        std::string bound;
        fields >> slot >> bound;
        if (bound != local) continue;
        std::string last;
        for (std::string field; fields >> field;) last = field;
        drops += std::stoull(last);
    }
    return drops;
}

}  // namespace pelion::testing
