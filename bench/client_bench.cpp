// The sensor client over loopback against the simulator. Each figure comes with a reference
// measured alternately in the same process:
// - a state command through the client (orchestrated send, then polls every 10 ms until an idle
//   sensor's heartbeat confirms it): reference is a register read on an actor of its own;
// - stopping a streaming primary client (every task ended, every socket closed): reference is
//   stopping a bare stream receiver (one task, one socket).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/basalt_client.h"
#include "paired_ratio.h"
#include "sensor/sdl_command.h"
#include "sensor_control/register_io.h"
#include "simulator/sensor_simulator.h"
#include "transport/udp_receiver.h"

namespace {

using namespace pelion;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint16_t free_port() {
    auto probe = transport::UdpReceiver::create(transport::UnicastReceiverConfig{"127.0.0.1:0"});
    if (!probe) std::abort();
    const auto address = *probe->local_address();
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

// A simulated sensor in `state`, a primary client configured for it, and a register actor of
// the benchmark's own for the reference reads.
class Rig {
  public:
    explicit Rig(std::uint8_t state) : push_port_(free_port()) {
        simulator::SimulatorConfig config;
        config.bind_addr = "127.0.0.1:0";
        config.push_port = push_port_;
        config.initial = {state, 20, 450, 0, 60, simulator::sdl::kRampLength16us, 0};  // 10 fps
        config.sdl_timing.command_delay_ns = 0;  // the firmware's own time is not measured
        sim_ = std::make_unique<simulator::SensorSimulator>(config);
        if (!sim_->start()) std::abort();

        client::BasaltConfig client_config;
        client_config.receiver.multicast = transport::MulticastReceiverConfig::with_interface(
            "127.0.0.1:" + std::to_string(push_port_), "239.255.48.99", "127.0.0.1");
        client_config.receiver.channel_capacity = 1000;
        client_config.sdl.target_addr = sim_->address().to_string();
        auto handle = client::BasaltClientHandle::create(client_config);
        if (!handle) std::abort();
        handle_.emplace(std::move(*handle));
        auto actor = sensor_control::RegisterIoActor::spawn(runtime_, sim_->address().to_string());
        if (!actor) std::abort();
        actor_.emplace(std::move(*actor));
    }

    client::BasaltClientHandle& handle() { return *handle_; }

    bool start() { return handle_->start() && handle_->wait_for_heartbeat(2000ms); }

    // A command with the next of two fields of view, sent and waited for through the client.
    std::optional<double> command_round_trip() {
        wide_ = !wide_;
        wire::SdlCommand command = sensor::default_sdl_command();
        if (!sensor::configure(command, sensor::SdlState::Idle, sensor::SdlRampLength::V16_384us,
                               10.0f, wide_ ? 45.0f : 40.0f, 0.0f, 6.0f))
            return std::nullopt;
        const auto start = Clock::now();
        if (handle_->send_sdl_blocking(command) != sensor::SdlStatus::Applied) return std::nullopt;
        return seconds_since(start);
    }

    std::optional<double> register_read() {
        const auto start = Clock::now();
        if (!actor_->handle.read_once(wire::registers::kMajorFpga)) return std::nullopt;
        return seconds_since(start);
    }

    // Waits for a frame, then times the client's stop.
    std::optional<double> stop_streaming_client() {
        const auto deadline = Clock::now() + 5s;
        while (!handle_->try_receive_frame()) {
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
        const auto start = Clock::now();
        handle_->stop();
        return seconds_since(start);
    }

    // Starts a stream receiver on the same port and times its stop.
    std::optional<double> stop_bare_receiver() {
        receiver::ReceiverConfig config = handle_->client().config().receiver;
        auto receiver = receiver::BasaltReceiver::create(config);
        if (!receiver) return std::nullopt;
        auto queue = std::make_shared<receiver::BatchQueue>(config.channel_capacity);
        if (!receiver->start_receiver_task(runtime_, queue)) return std::nullopt;
        std::this_thread::sleep_for(20ms);
        const auto start = Clock::now();
        receiver->stop();
        return seconds_since(start);
    }

  private:
    std::uint16_t push_port_;
    std::unique_ptr<simulator::SensorSimulator> sim_;
    runtime::TaskRuntime runtime_;
    std::optional<sensor_control::RegisterIoActor> actor_;
    std::optional<client::BasaltClientHandle> handle_;
    bool wide_ = true;
};

void BM_ClientCommandRoundTrip(benchmark::State& state) {
    Rig rig(simulator::sdl::kIdle);
    if (!rig.start()) return state.SkipWithError("client did not start");
    bench::time_alternately(
        state, "round_trip_ms", [&] { return rig.command_round_trip(); }, "register_read_ms",
        [&] { return rig.register_read(); });
}
BENCHMARK(BM_ClientCommandRoundTrip)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

void BM_ClientStop(benchmark::State& state) {
    Rig rig(simulator::sdl::kPointCloud);
    bench::time_alternately(
        state, "stop_ms",
        [&]() -> std::optional<double> {
            if (!rig.start()) return std::nullopt;
            return rig.stop_streaming_client();
        },
        "receiver_stop_ms", [&] { return rig.stop_bare_receiver(); });
}
BENCHMARK(BM_ClientStop)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
