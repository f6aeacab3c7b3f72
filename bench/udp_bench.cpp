// Loopback receive cost at the sensor's datagram size (160 bytes): the library's
// receive paths against a plain recvfrom loop, in the same run. Each iteration
// first queues a burst in the kernel (untimed), then drains it (timed), so the
// figures compare the per-datagram receive path itself.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <vector>

#include "runtime/stop_signal.h"
#include "transport/udp_receiver.h"
#include "transport/udp_sender.h"

namespace {

using namespace pelion;
constexpr std::size_t kDatagramBytes = 160;
constexpr int kBurst = 2000;

struct Loopback {
    transport::UdpReceiver receiver;
    transport::UdpSender sender;
};

Loopback open_loopback(bool async) {
    auto receiver = transport::UdpReceiver::create(transport::UnicastReceiverConfig{"127.0.0.1:0"});
    int big = 16 * 1024 * 1024;
    // Room for a whole burst; as root the kernel limit can be bypassed.
    ::setsockopt(receiver->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    if (async) (void)receiver->convert_to_async();
    auto sender = transport::UdpSender::create(
        transport::UnicastSenderConfig{"127.0.0.1:0", receiver->local_address()->to_string()});
    return {std::move(*receiver), std::move(*sender)};
}

void queue_burst(benchmark::State& state, transport::UdpSender& sender) {
    state.PauseTiming();
    std::vector<std::uint8_t> datagram(kDatagramBytes, 0xAB);
    for (int i = 0; i < kBurst; ++i) (void)sender.send(datagram);
    state.ResumeTiming();
}

void BM_PlainRecvfromLoop(benchmark::State& state) {
    auto loop = open_loopback(false);
    std::uint8_t buffer[4096];
    for (auto _ : state) {
        queue_burst(state, loop.sender);
        for (int i = 0; i < kBurst; ++i) {
            // The blocking receive the library wraps, without any of its bookkeeping.
            auto n = loop.receiver.receive_blocking(buffer);
            benchmark::DoNotOptimize(n);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PlainRecvfromLoop)->UseRealTime();

void BM_LibraryReceiveIntoAsync(benchmark::State& state) {
    auto loop = open_loopback(true);
    runtime::StopSignal stop;
    std::uint8_t buffer[4096];
    for (auto _ : state) {
        queue_burst(state, loop.sender);
        for (int i = 0; i < kBurst; ++i)
            benchmark::DoNotOptimize(loop.receiver.receive_into_async(buffer, stop));
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_LibraryReceiveIntoAsync)->UseRealTime();

void BM_LibraryReceiveManyAsync(benchmark::State& state) {
    auto loop = open_loopback(true);
    runtime::StopSignal stop;
    transport::DatagramBatch batch(64, 4096);
    for (auto _ : state) {
        queue_burst(state, loop.sender);
        for (int got = 0; got < kBurst;)
            got += static_cast<int>(*loop.receiver.receive_many_async(batch, stop));
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_LibraryReceiveManyAsync)->UseRealTime();

}  // namespace
