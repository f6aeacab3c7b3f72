// A cheap stand-in for the stream of many simulated sensors: a few frames of one simulator's
// stream, captured once, sent again in a loop to every destination at the pace they were made.
// Sequence numbers run on, and frame and ramp counters and timestamps move on by the captured
// stretch with every loop, so a client sees one unbroken stream. All destinations start together
// and get the same datagrams, each encoded once. Generating the peaks of a frame costs far more
// than sending it: one core streams for many more sensors this way than it can simulate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/error.h"
#include "runtime/stop_signal.h"
#include "simulator/sensor_simulator.h"
#include "transport/socket_address.h"
#include "transport/udp_socket.h"
#include "wire/packet.h"

namespace pelion::tools {

struct CapturedStream {
    // Whole frames, each its heartbeat and then its peaks, in the order sent.
    std::vector<wire::BasaltUdpPacket> packets;
    // When each packet is due, in sensor time from the first heartbeat.
    std::vector<std::int64_t> due_ns;
    std::int64_t period_ns = 0;  // the stretch captured; the loop's period
    std::uint64_t frames = 0;
    std::uint64_t ramps = 0;  // ramp 0 of a frame rides in its heartbeat
};

// Runs `sensor` in PointCloud in this process, streaming to a socket here, and keeps `frames`
// whole frames of its stream (captured again if a datagram went missing). The simulator's
// thread has ended when this returns.
Result<CapturedStream> capture_stream(simulator::SimulatorConfig sensor, std::uint32_t frames);

class StreamReplay {
  public:
    explicit StreamReplay(CapturedStream stream) : stream_(std::move(stream)) {}
    StreamReplay(const StreamReplay&) = delete;
    StreamReplay& operator=(const StreamReplay&) = delete;
    ~StreamReplay() { stop(); }

    // Starts the sending thread; every destination's stream starts now.
    Status start(std::vector<transport::SocketAddress> destinations);
    void stop();

    // A destination's stream counters so far, in the simulator's terms.
    void add_to(std::size_t destination, simulator::SimulatorStats& stats) const;
    // How late a datagram was due at worst since the last call. Beyond 5 ms the stream resumes
    // late rather than catching up with a burst, so the rate falls below real time instead.
    std::chrono::nanoseconds take_worst_lag();

  private:
    struct Counters {
        std::uint64_t frames = 0;
        std::uint64_t ramps = 0;
        std::uint64_t peaks = 0;
        std::uint64_t heartbeats = 0;
    };
    void run();

    const CapturedStream stream_;
    std::vector<transport::SocketAddress> destinations_;
    std::optional<transport::UdpSocket> socket_;
    runtime::StopSignal stop_;
    std::thread thread_;
    mutable std::mutex mutex_;
    Counters published_;  // the same for every destination
    std::chrono::nanoseconds worst_lag_{0};
    std::uint64_t send_errors_ = 0;
};

}  // namespace pelion::tools
