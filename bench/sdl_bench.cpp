// Round trip of a state command over loopback: from the send to the heartbeat that confirms it,
// through the register actor, the simulated sensor, the stream receiver and the manager's poll.
// Each figure comes with a reference measured alternately in the same process:
// - an idle sensor announces the outcome at once: reference is a register read on the same actor;
// - a streaming sensor confirms with the next frame's heartbeat: reference is the heartbeat period.
//   Commands go out just after a heartbeat, so this is the worst case: about one period.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "paired_ratio.h"
#include "receiver/basalt_receiver.h"
#include "sensor/sdl_command.h"
#include "sensor_control/sdl_manager.h"
#include "simulator/sensor_simulator.h"

namespace {

using namespace pelion;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sensor::SdlStatus;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sensor, register actor, stream receiver and manager; the benchmark's thread is the data path.
class Rig {
  public:
    explicit Rig(std::uint8_t state) {
        receiver::ReceiverConfig receiver_config;
        receiver_config.multicast = transport::MulticastReceiverConfig::with_interface(
            "0.0.0.0:0", "239.255.48.98", "127.0.0.1");
        receiver_config.channel_capacity = 10'000;
        receiver_.emplace(std::move(*receiver::BasaltReceiver::create(receiver_config)));
        queue_ = std::make_shared<receiver::BatchQueue>(receiver_config.channel_capacity);
        if (!receiver_->start_receiver_task(runtime_, queue_)) std::abort();
        const auto local = *receiver_->local_address();

        simulator::SimulatorConfig config;
        config.bind_addr = "127.0.0.1:0";
        config.push_port = ntohs(reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_port);
        config.default_push_host = "127.0.0.1";
        config.initial = {state, 40, 450, 0, 60, simulator::sdl::kRampLength16us, 0};  // 20 fps
        config.sdl_timing.command_delay_ns = 0;  // the firmware's own time is not measured
        sim_ = std::make_unique<simulator::SensorSimulator>(config);
        if (!sim_->start()) std::abort();
        auto actor = sensor_control::RegisterIoActor::spawn(runtime_, sim_->address().to_string());
        if (!actor) std::abort();
        actor_.emplace(std::move(*actor));
        manager_.emplace(actor_->handle, 5s, 5);
        if (!next_heartbeat()) std::abort();
    }

    // Takes batches until a heartbeat arrives and stores it; false after a second without one.
    bool next_heartbeat() {
        const auto deadline = Clock::now() + 1s;
        while (Clock::now() < deadline) {
            auto batch = queue_->pop_for(100ms);
            if (!batch) continue;
            bool heartbeat = false;
            for (const auto& item : *batch) {
                if (const auto* raw = std::get_if<sensor::SensorStateRawV1>(&item)) {
                    raw_ = *raw;
                    heartbeat = true;
                }
            }
            if (heartbeat) return true;
        }
        return false;
    }

    // Sends a command with the next of two fields of view and polls at every heartbeat until it
    // is confirmed; the seconds it took, or nothing when it was not applied.
    std::optional<double> command_round_trip(std::uint8_t state) {
        wide_ = !wide_;
        wire::SdlCommand command = sensor::default_sdl_command();
        if (!sensor::configure(command, static_cast<sensor::SdlState>(state),
                               sensor::SdlRampLength::V16_384us, 20.0f, wide_ ? 45.0f : 40.0f,
                               0.0f, 6.0f))
            return std::nullopt;
        const auto start = Clock::now();
        SdlStatus status = manager_->send(command, raw_.last_heartbeat_frame);
        while (status == SdlStatus::Pending && next_heartbeat()) status = manager_->poll(raw_);
        if (status != SdlStatus::Applied) return std::nullopt;
        return seconds_since(start);
    }

    std::optional<double> register_read() {
        const auto start = Clock::now();
        if (!actor_->handle.read_once(wire::registers::kMajorFpga)) return std::nullopt;
        return seconds_since(start);
    }

    std::optional<double> heartbeat_gap() {
        if (!next_heartbeat()) return std::nullopt;
        const auto start = Clock::now();
        if (!next_heartbeat()) return std::nullopt;
        return seconds_since(start);
    }

  private:
    std::optional<receiver::BasaltReceiver> receiver_;
    std::shared_ptr<receiver::BatchQueue> queue_;
    std::unique_ptr<simulator::SensorSimulator> sim_;
    runtime::TaskRuntime runtime_;
    std::optional<sensor_control::RegisterIoActor> actor_;
    std::optional<sensor_control::SdlManager> manager_;
    sensor::SensorStateRawV1 raw_;
    bool wide_ = true;
};

// Times the command round trip per iteration; the reference runs between iterations.
template <class Reference>
void run(benchmark::State& state, std::uint8_t sensor_state, const char* reference_name,
         Reference reference) {
    Rig rig(sensor_state);
    bench::time_alternately(
        state, "round_trip_ms", [&] { return rig.command_round_trip(sensor_state); },
        reference_name, [&] { return reference(rig); });
}

void BM_CommandRoundTripIdleSensor(benchmark::State& state) {
    run(state, simulator::sdl::kIdle, "register_read_ms", [](Rig& rig) {
        return rig.register_read();
    });
}
BENCHMARK(BM_CommandRoundTripIdleSensor)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

void BM_CommandRoundTripStreamingSensor(benchmark::State& state) {
    run(state, simulator::sdl::kPointCloud, "heartbeat_period_ms", [](Rig& rig) {
        return rig.heartbeat_gap();
    });
}
BENCHMARK(BM_CommandRoundTripStreamingSensor)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
