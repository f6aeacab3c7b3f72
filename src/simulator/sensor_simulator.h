// A software Basalt unit on one UDP endpoint: it answers register and RAM
// traffic like the FPGA, runs state commands through the firmware's state
// machine, and pushes a heartbeat per frame plus one PeaksMessage per ramp
// computed from a scene, paced in bursts at the real ramp rate (or scaled).
//
// The stream:
// - While streaming (PointCloud), a frame opens with its heartbeat (frame
//   counter + 1) whose embedded DSP record is the frame's ramp 0; ramps
//   1 .. peaks_per_frame − 1 follow as PeaksMessages. Each stream numbers its
//   datagrams with its own sequence, wrapping at 65536; ramp 0 takes none.
// - Otherwise heartbeats are liveness re-emissions every `liveness_interval`:
//   frame counter and embedded record stay the same until something changes
//   (a command taken in, applied or rejected, a state change), which advances
//   the counter by one and is announced at once.
// - Configuration changes take effect at the next frame start; a request to
//   stop streaming lets the running frame finish.
//
// Time: everything inside runs on sensor time, which passes `rate_scale`
// times as fast as the host's steady clock: the ramp rate, frame periods,
// command delays, the scene's motion and the FPGA clock all scale together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "runtime/stop_signal.h"
#include "simulator/covered_window.h"
#include "simulator/fpga_clock.h"
#include "simulator/outbox.h"
#include "simulator/register_file.h"
#include "simulator/scene.h"
#include "simulator/sdl_state_machine.h"
#include "simulator/sensor_profile.h"
#include "simulator/stream_generator.h"
#include "transport/socket_address.h"
#include "transport/udp_socket.h"
#include "wire/packet.h"

namespace pelion::simulator {

struct SimulatorConfig {
    // The FPGA's endpoint: register traffic and state commands arrive here, the stream leaves here.
    // The sensor's own port is 1234; the simulator's default is the sensor address of
    // examples/config/simulator.json, so that the shipped configuration reaches it as it is.
    std::string bind_addr = "127.0.0.1:12340";
    // Port of the push stream at its destination (see network.push_dest_ip).
    std::uint16_t push_port = 5678;
    // Where the stream goes while push_dest_ip is 0 and no host has sent anything yet; empty:
    // nowhere.
    std::string default_push_host;
    // Local IPv4 address of the interface multicast streams leave by; "0.0.0.0" lets the kernel
    // choose.
    std::string multicast_interface = "0.0.0.0";
    std::uint8_t multicast_ttl = 1;

    // Sensor seconds per host second: above 1 faster than real time, below 1 slower.
    double rate_scale = 1.0;
    // Host time between two bursts of ramps.
    std::chrono::microseconds burst_interval{1000};
    // Sensor time between liveness heartbeats while not streaming.
    std::chrono::milliseconds liveness_interval{200};

    // The state and scan configuration at power-up (msg_status is ignored).
    wire::SdlCommand initial{sdl::kStandby, 20, 450, 0, 60, sdl::kRampLength16us, 0};
    SdlTiming sdl_timing;

    SensorProfile profile;
    Scene scene = Scene::room();
    PeakModelConfig peaks;
    double elevation_fov_deg = 30.0;
    // The window covered: the stream carries background noise whitened by the whitening RAMs
    // instead of the scene's returns.
    std::optional<CoveredWindowConfig> covered_window;
    // The FPGA clock at power-up, relative to the host's wall clock.
    std::int64_t initial_clock_offset_ns = 0;
    std::uint64_t seed = 1;
    FaultConfig faults;
    // How many received datagrams `received` keeps (the oldest go first).
    std::size_t max_recorded = 10'000;

    Status validate() const;
};

struct ReceivedDatagram {
    transport::SocketAddress from;
    wire::Bytes bytes;
    std::optional<wire::BasaltUdpPacket> packet;  // nothing when it did not parse
};

struct SimulatorStats {
    wire::SdlCommand running{};  // state, configuration and last status (heartbeat bytes 42..50)
    std::uint64_t frame_counter = 0;
    std::uint64_t frames_streamed = 0;
    std::uint64_t ramps_generated = 0;  // every ramp of every frame, ramp 0 included
    std::uint64_t peaks_sent = 0;       // PeaksMessage datagrams handed to the network
    std::uint64_t heartbeats_sent = 0;
    std::uint64_t datagrams_received = 0;
    std::uint64_t unparsable_received = 0;
    std::uint64_t reads_answered = 0;
    std::uint64_t reads_ignored = 0;
    std::uint64_t writes = 0;
    std::uint64_t commands_received = 0;
    std::uint64_t commands_applied = 0;
    std::uint64_t commands_rejected = 0;
    std::uint64_t restarts = 0;
    std::uint64_t send_errors = 0;
    std::uint64_t frames_removed = 0;  // whole frames not sent (remove_frames)
    // The sequence numbers the next PeaksMessage and the next heartbeat will carry.
    std::uint16_t next_dsp_sequence = 0;
    std::uint16_t next_heartbeat_sequence = 0;
    FaultCounters faults;
    std::optional<transport::SocketAddress> push_destination;
};

class SensorSimulator {
  public:
    explicit SensorSimulator(SimulatorConfig config);
    ~SensorSimulator();
    SensorSimulator(const SensorSimulator&) = delete;
    SensorSimulator& operator=(const SensorSimulator&) = delete;

    // Validates the configuration, binds the endpoint and starts the sensor's thread.
    Status start();
    // Stops the thread (promptly) and closes the endpoint; nothing is sent on the way out.
    void stop();
    bool running() const { return thread_.joinable(); }

    // The bound endpoint (the port is the system's choice when bind_addr asks for port 0).
    const transport::SocketAddress& address() const { return address_; }

    SimulatorStats stats() const;
    // The FPGA clock now, with its offset correction: what a read of internal_sys_time returns.
    std::int64_t fpga_clock_ns() const;
    std::vector<ReceivedDatagram> received() const;
    std::vector<std::uint8_t> whitening_ram(std::size_t index) const;

    // Fault switches, taken up by the running sensor within one burst.
    void set_faults(const FaultConfig& faults);
    // The next state command is rejected with this msg_status instead of being judged.
    void reject_next_command(std::uint8_t msg_status);
    // The next `count` frames streamed are not sent at all, neither their heartbeat nor any of
    // their ramps, as a link that loses whole frames would; the frame counter still counts them.
    void remove_frames(std::uint32_t count);
    // A firmware restart: frame, ramp and sequence counters start again from zero (the frame
    // counter goes backwards), the last command's status reads as after a reset, the
    // configuration and state are kept.
    void restart();

  private:
    struct Frame {
        std::int64_t start;
        FrameTiming timing;
        std::uint32_t next_ramp;
        bool removed = false;  // nothing of it is sent
    };

    void run();
    std::int64_t sensor_now() const;
    std::chrono::steady_clock::time_point host_time_at(std::int64_t sensor_time) const;
    void drain_socket();
    void handle_datagram(std::span<const std::uint8_t> bytes, const transport::SocketAddress& from,
                         std::int64_t now);
    void take_controls(std::int64_t now);
    void release_delayed_replies(std::int64_t now);
    void update_destination();
    void stream(std::int64_t now);
    void begin_frame(std::int64_t start);
    // The DSP record of ramp `ramp` of the current frame, dated at sensor time `due`.
    wire::PeaksMessage record(std::uint16_t ramp, std::int64_t due);
    void send_heartbeat(std::int64_t now);
    void send_liveness(std::int64_t now);
    std::int64_t next_wake(std::int64_t now) const;
    void publish();

    const SimulatorConfig config_;
    transport::UdpSocket socket_;
    transport::SocketAddress address_;
    runtime::StopSignal stop_;
    std::thread thread_;

    // Shared with callers.
    mutable std::mutex mutex_;
    SimulatorStats stats_;
    std::deque<ReceivedDatagram> received_;
    RegisterFile registers_;
    FaultConfig faults_;
    std::optional<std::uint8_t> forced_rejection_;
    std::uint32_t frames_to_remove_ = 0;
    bool restart_requested_ = false;

    // Owned by the sensor's thread.
    std::chrono::steady_clock::time_point host_start_;
    SdlStateMachine sdl_;
    FpgaClock clock_;
    StreamGenerator generator_;
    std::optional<CoveredWindowNoise> covered_;
    Outbox outbox_;
    std::mt19937_64 read_rng_;  // draws which reads go unanswered
    std::uniform_real_distribution<double> read_drops_{0.0, 1.0};
    FaultConfig active_faults_;
    struct DelayedReply {
        wire::BasaltUdpPacket packet;
        transport::SocketAddress to;
    };
    std::multimap<std::int64_t, DelayedReply> delayed_replies_;  // by sensor time due
    std::optional<Frame> frame_;
    std::optional<transport::SocketAddress> last_sender_;
    std::optional<transport::SocketAddress> destination_;
    wire::PeaksMessage newest_record_{};
    bool change_pending_ = true;  // power-up counts as a change: the first heartbeat goes at once
    std::uint32_t removals_pending_ = 0;
    std::int64_t next_liveness_ = 0;
    std::uint64_t frame_counter_ = 0;
    std::uint64_t total_ramps_ = 0;
    std::uint16_t dsp_sequence_ = 0;
    std::uint16_t heartbeat_sequence_ = 0;
    SimulatorStats local_;
};

}  // namespace pelion::simulator
