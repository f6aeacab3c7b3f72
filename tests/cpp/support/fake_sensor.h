// A minimal in-test sensor peer: answers every read request with one
// ResponseMessage carrying the request's sequence, and records what it got.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/stop_signal.h"
#include "transport/udp_socket.h"
#include "wire/packet.h"

namespace pelion::testing {

class FakeSensor {
  public:
    // Binds to 127.0.0.1 on a free port and starts answering.
    FakeSensor();
    ~FakeSensor();

    std::string address() const { return address_.to_string(); }
    // Value bytes returned for reads of (target_id, address); zeros of the requested width
    // otherwise.
    void set_register(std::uint8_t target_id, std::uint16_t address, wire::Bytes value);
    // Stop answering (the host then sees lost replies).
    void set_silent(bool silent);
    std::vector<wire::BasaltUdpPacket> received() const;

  private:
    void serve();

    transport::UdpSocket socket_;
    transport::SocketAddress address_;
    runtime::StopSignal stop_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::uint8_t, std::uint16_t>, wire::Bytes> registers_;
    std::vector<wire::BasaltUdpPacket> received_;
    bool silent_ = false;
    std::thread thread_;
};

}  // namespace pelion::testing
