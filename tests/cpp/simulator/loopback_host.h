// The host side of loopback tests against the simulator: a collector that
// records the push stream in arrival order, and a peer that sends requests
// and commands and waits for replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/stop_signal.h"
#include "transport/socket_address.h"
#include "transport/udp_receiver.h"
#include "transport/udp_socket.h"
#include "wire/packet.h"

namespace pelion::simulator::testing {

class StreamCollector {
  public:
    explicit StreamCollector(const transport::UdpReceiverConfig& config);
    ~StreamCollector();

    std::uint16_t port() const { return port_; }
    // Every datagram received so far, in arrival order.
    std::vector<wire::Bytes> datagrams() const;
    // Waits (sleeping) until `done` holds for the datagrams so far; false after `timeout`.
    bool wait_until(const std::function<bool(const std::vector<wire::Bytes>&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_for_count(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Datagrams the kernel dropped at the collector's socket (its buffer was full): a loaded
    // machine may leave the collector's thread waiting that long.
    std::uint64_t kernel_drops() const;

  private:
    void run();

    transport::UdpReceiver receiver_;
    std::uint16_t port_ = 0;
    runtime::StopSignal stop_;
    mutable std::mutex mutex_;
    std::vector<wire::Bytes> datagrams_;
    std::thread thread_;
};

class HostPeer {
  public:
    // Binds to `ip` on a free port and talks to the simulator at `sensor`.
    HostPeer(const std::string& ip, const transport::SocketAddress& sensor);

    void send(std::span<const std::uint8_t> datagram);
    // The next datagram from the sensor, parsed; nothing after `timeout`.
    std::optional<wire::BasaltUdpPacket> receive(
        std::chrono::milliseconds timeout = std::chrono::milliseconds(500));
    // Sends a read and returns the payload of the ResponseMessage with its sequence; nothing
    // when no datagram came for 5 s.
    std::optional<wire::Bytes> transact(std::span<const std::uint8_t> read_request,
                                        std::uint16_t sequence);

  private:
    transport::UdpSocket socket_;
    transport::SocketAddress sensor_;
};

// The datagrams that parse, in order.
std::vector<wire::BasaltUdpPacket> parse_all(const std::vector<wire::Bytes>& datagrams);
std::size_t count_heartbeats(const std::vector<wire::Bytes>& datagrams);

}  // namespace pelion::simulator::testing
