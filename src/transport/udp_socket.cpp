/*
 * Owns one UDP socket descriptor and turns each failing system call's errno into Error text
 * through os_error_text. open creates the descriptor close-on-exec, and bind_resolved tries each
 * resolved address until one binds. convert_to_async swaps the descriptor for a non-blocking
 * duplicate and records the new mode.
 */
#include "transport/udp_socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pelion::transport {

Result<UdpSocket> UdpSocket::open(int family) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(os_error_text(errno));
    return UdpSocket(fd);
}

Result<UdpSocket> UdpSocket::bind_resolved(std::string_view bind_addr) {
    PELION_TRY(auto addresses, resolve_socket_address(bind_addr));
    Error last("could not resolve to any addresses");
    // Addresses are tried in resolver order. The socket from each failed attempt is closed as it
    // leaves scope, and only the last error is returned.
    for (const auto& address : addresses) {
        auto socket = open(address.family());
        if (!socket) {
            last = std::move(socket).error();
            continue;
        }
        if (auto bound = socket->bind(address); !bound) {
            last = std::move(bound).error();
            continue;
        }
        return socket;
    }
    return last;
}

Status UdpSocket::bind(const SocketAddress& address) {
    if (::bind(fd_, address.raw(), address.length) != 0) return Error(os_error_text(errno));
    return {};
}

Status UdpSocket::set_option(int level, int name, int value, const char* what) {
    if (::setsockopt(fd_, level, name, &value, sizeof value) != 0)
        return Error(os_error_text(errno)).context(fmt::format("setting {}", what));
    return {};
}

Result<int> UdpSocket::get_option(int level, int name) const {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd_, level, name, &value, &length) != 0) return Error(os_error_text(errno));
    return value;
}

Result<SocketAddress> UdpSocket::local_address() const {
    SocketAddress address;
    address.length = sizeof address.storage;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0)
        return Error(os_error_text(errno));
    return address;
}

Status UdpSocket::convert_to_async() {
    if (mode_ == SocketMode::Async) return {};
    // The change is made on a duplicate, so on any failure the original stays open and blocking.
    // The old descriptor is closed only after O_NONBLOCK is set.
    int duplicate = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return Error(os_error_text(errno));
    int flags = ::fcntl(duplicate, F_GETFL);
    if (flags < 0 || ::fcntl(duplicate, F_SETFL, flags | O_NONBLOCK) != 0) {
        // errno is saved first, because close may overwrite it.
        int code = errno;
        ::close(duplicate);
        return Error(os_error_text(code));
    }
    ::close(fd_);
    fd_ = duplicate;
    mode_ = SocketMode::Async;
    return {};
}

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    // Setting -1 makes a later close or the destructor a no-op.
    fd_ = -1;
}

}  // namespace pelion::transport
