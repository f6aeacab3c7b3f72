// An owned UDP socket descriptor and its mode: blocking (usable from plain
// threads and the C interface) or asynchronous (non-blocking, waited on with
// poll together with a stop signal).
#pragma once

#include <utility>

#include "common/error.h"
#include "transport/socket_address.h"

namespace pelion::transport {

enum class SocketMode { Blocking, Async };

class UdpSocket {
  public:
    UdpSocket() = default;
    explicit UdpSocket(int fd) : fd_(fd) {}
    ~UdpSocket() { close(); }
    UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), mode_(other.mode_) {}
    UdpSocket& operator=(UdpSocket&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
            mode_ = other.mode_;
        }
        return *this;
    }

    static Result<UdpSocket> open(int family);
    // Binds to the first of the resolved addresses that binds.
    static Result<UdpSocket> bind_resolved(std::string_view bind_addr);

    int fd() const { return fd_; }
    SocketMode mode() const { return mode_; }
    Status bind(const SocketAddress& address);
    Status set_option(int level, int name, int value, const char* what);
    Result<int> get_option(int level, int name) const;
    Result<SocketAddress> local_address() const;

    // Moves the socket to a non-blocking duplicate descriptor; a no-op when already asynchronous.
    Status convert_to_async();

    void close();

  private:
    int fd_ = -1;
    SocketMode mode_ = SocketMode::Blocking;
};

}  // namespace pelion::transport
