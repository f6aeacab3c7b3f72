// UDP receivers for the sensor stream and the point-group stream: unicast, which owns its
// address and port (no reuse: a second socket cannot bind them), or IPv4 multicast with
// address/port reuse so that several receivers each get every datagram of the group; each asks
// for a 2 MiB receive buffer, and group membership is left again when the receiver goes away.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "runtime/stop_signal.h"
#include "transport/udp_socket.h"

namespace pelion::transport {

struct MulticastReceiverConfig {
    std::string bind_addr = "0.0.0.0:5678";
    std::string group_addr = "239.255.48.84";
    std::string interface_addr = "0.0.0.0";

    static MulticastReceiverConfig with_interface(std::string bind_addr, std::string group_addr,
                                                  std::string interface_addr) {
        return {std::move(bind_addr), std::move(group_addr), std::move(interface_addr)};
    }
};

struct UnicastReceiverConfig {
    std::string bind_addr;
};

using UdpReceiverConfig = std::variant<UnicastReceiverConfig, MulticastReceiverConfig>;

// The receive buffer every receiver asks the kernel for, at least.
inline constexpr int kMinReceiveBufferBytes = 2 * 1024 * 1024;
// The largest UDP payload over IPv4.
inline constexpr std::size_t kMaxDatagramBytes = 65507;

// True when `error` is a bind refused because another socket holds the address and port.
bool address_in_use(const Error& error);

// Buffers for receiving several datagrams with one system call. The storage is left
// uninitialised, so a large capacity costs only the pages that datagrams fill.
class DatagramBatch {
  public:
    // Throws std::bad_alloc (or std::bad_array_new_length for a size beyond the address space)
    // when the buffers cannot be allocated.
    DatagramBatch(std::size_t max_datagrams, std::size_t datagram_capacity);

    std::size_t size() const { return count_; }
    std::size_t max_datagrams() const { return lengths_.size(); }
    std::span<const std::uint8_t> operator[](std::size_t i) const {
        return {storage_.get() + i * capacity_, lengths_[i]};
    }

  private:
    friend class UdpReceiver;
    std::size_t capacity_;
    std::size_t count_ = 0;
    std::unique_ptr<std::uint8_t[]> storage_;
    std::vector<std::size_t> lengths_;
    std::vector<struct iovec> iovecs_;
    std::vector<struct mmsghdr> headers_;
};

class UdpReceiver {
  public:
    static Result<UdpReceiver> create(const UdpReceiverConfig& config);

    UdpReceiver(UdpReceiver&&) noexcept = default;
    UdpReceiver& operator=(UdpReceiver&&) noexcept;
    ~UdpReceiver();

    // Switches to the asynchronous mode; a receiver already in it is left as it is.
    Status convert_to_async();
    bool is_async() const { return socket_.mode() == SocketMode::Async; }

    // Waits for one datagram and copies it into `buffer` (cut to its length).
    // Nothing when `stop` was requested before a datagram came.
    Result<std::optional<std::size_t>> receive_into_async(std::span<std::uint8_t> buffer,
                                                          const runtime::StopSignal& stop);
    // Takes the datagrams queued now, up to the batch size, in one system call without
    // waiting; 0 when none is queued.
    Result<std::size_t> receive_available(DatagramBatch& batch);
    // Waits for at least one datagram, then takes all that are queued, up to the batch size,
    // in one system call. Returns the number received; 0 only when `stop` was requested.
    Result<std::size_t> receive_many_async(DatagramBatch& batch, const runtime::StopSignal& stop);

    // Blocks for one datagram; fails with "Socket is in async mode" after convert_to_async.
    Result<std::size_t> receive_blocking(std::span<std::uint8_t> buffer);

    Result<SocketAddress> local_address() const { return socket_.local_address(); }
    // The socket descriptor, for callers that set options of their own; it stays owned here.
    int native_handle() const { return socket_.fd(); }
    bool is_multicast_member() const { return membership_.has_value(); }

  private:
    explicit UdpReceiver(UdpSocket socket, std::optional<ip_mreq> membership = std::nullopt)
        : socket_(std::move(socket)), membership_(membership) {}
    static Result<UdpReceiver> create_multicast(const MulticastReceiverConfig& config);
    Status wait_readable(const runtime::StopSignal& stop);
    void leave_group();

    UdpSocket socket_;
    std::optional<ip_mreq> membership_;
};

}  // namespace pelion::transport
