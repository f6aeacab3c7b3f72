// Cost of the simulated sensor's stream per ramp: the scene and peak model
// alone, and with encoding and sending over loopback in bursts as the sensor
// thread does. The real-time rate is 61,035 ramps per second.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "simulator/outbox.h"
#include "simulator/stream_generator.h"
#include "transport/udp_socket.h"

namespace {

using namespace pelion;
using namespace pelion::simulator;

const wire::SdlCommand kTenFps{7, 20, 450, 0, 60, 2, 3};

StreamGenerator room_generator() {
    return StreamGenerator(Scene::room(), {}, {}, 30.0, 1);
}

void BM_GenerateRamps(benchmark::State& state) {
    StreamGenerator generator = room_generator();
    generator.begin_frame(kTenFps, true, 0);
    const std::uint32_t ramps = generator.timing().peaks_per_frame;
    std::uint32_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(generator.ramp(static_cast<std::uint16_t>(k), {}));
        if (++k == ramps) {
            k = 0;
            generator.begin_frame(kTenFps, true, 0);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateRamps);

// Bursts of 61 ramps (1 ms of stream) encoded and sent with one sendmmsg to a loopback socket.
void BM_StreamBurstsToLoopback(benchmark::State& state) {
    auto sink = transport::UdpSocket::bind_resolved("127.0.0.1:0");
    auto source = transport::UdpSocket::bind_resolved("127.0.0.1:0");
    if (!sink || !source) std::abort();
    const auto to = *sink->local_address();
    StreamGenerator generator = room_generator();
    generator.begin_frame(kTenFps, true, 0);
    Outbox outbox(1);
    const FaultConfig no_faults;
    constexpr std::uint32_t kBurst = 61;
    std::uint32_t k = 0;
    std::uint16_t sequence = 0;
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < kBurst; ++i) {
            wire::BasaltUdpPacket packet;
            packet.message = generator.ramp(static_cast<std::uint16_t>(k), {});
            packet.opcode = static_cast<std::uint8_t>(wire::Opcode::PeaksMessage);
            packet.sequence = sequence++;
            outbox.add_stream(packet, to, no_faults);
            if (++k == generator.timing().peaks_per_frame) {
                k = 0;
                generator.begin_frame(kTenFps, true, 0);
            }
        }
        outbox.flush(source->fd());
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_StreamBurstsToLoopback);

}  // namespace
