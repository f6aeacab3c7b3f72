// The port a test's own IPv4 socket was given.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "transport/socket_address.h"

namespace pelion::testing {

inline std::uint16_t port_of(const transport::SocketAddress& address) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

}  // namespace pelion::testing
