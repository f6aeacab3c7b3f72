// Stream receiver throughput over loopback: DSP datagrams decoded, counted and batched to a
// consumer, against a plain recv() loop fed the same datagrams in the same run. The sender keeps
// a bounded window of datagrams in flight so neither side loses any; losses are reported anyway,
// as are heap allocations per datagram on the receive path (one per batch is expected).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "counting_allocator.h"
#include "paired_ratio.h"
#include "receiver/basalt_receiver.h"
#include "transport/udp_sender.h"
#include "wire/packet.h"

namespace {

using namespace pelion;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDatagrams = 200'000;
constexpr std::uint64_t kWindow = 1024;  // datagrams in flight, well inside a 2 MiB socket buffer
constexpr int kReceiveBuffer = 2 * 1024 * 1024;

std::vector<wire::Bytes> stream_datagrams() {
    std::vector<wire::Bytes> datagrams;
    datagrams.reserve(kDatagrams);
    wire::PeaksMessage m{};
    for (std::size_t i = 0; i < kDatagrams; ++i) {
        m.ramp_count = static_cast<std::uint16_t>(i % 5000);  // below any last-ramp target
        m.laser_waveform_segment = static_cast<std::uint8_t>(i % 2);
        for (auto& p : m.peaks)
            p = wire::PeakRecord{12288, static_cast<std::uint16_t>(i % 4000), 10, 400, 20};
        datagrams.push_back(wire::encode_datagram(wire::Opcode::PeaksMessage,
                                                  static_cast<std::uint16_t>(i), 0, 0, 0, 0,
                                                  wire::as_bytes(m)));
    }
    return datagrams;
}

// Sends every datagram, never more than kWindow ahead of what the far side has consumed.
void send_windowed(transport::UdpSender& sender, const std::vector<wire::Bytes>& datagrams,
                   const std::atomic<std::uint64_t>& consumed) {
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        while (i >= consumed.load(std::memory_order_acquire) + kWindow) std::this_thread::yield();
        if (!sender.send(datagrams[i]).ok()) std::abort();
    }
}

struct Run {
    double seconds = 0;
    std::uint64_t delivered = 0;
    std::uint64_t allocations = 0;
};

// A plain blocking socket with the same receive buffer: recv() and count, nothing else.
Run plain_recv_loop(const std::vector<wire::Bytes>& datagrams) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    auto sender = transport::UdpSender::create(transport::UnicastSenderConfig{
        "127.0.0.1:0", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))});

    std::atomic<std::uint64_t> received{0};
    const auto start = Clock::now();
    std::thread receiver([&] {
        std::uint8_t buffer[4096];
        timeval timeout{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        while (received.load(std::memory_order_relaxed) < kDatagrams) {
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
                break;  // a lost datagram ends the run by timeout
            received.fetch_add(1, std::memory_order_release);
        }
    });
    send_windowed(*sender, datagrams, received);
    receiver.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return {seconds, received.load(), 0};
}

Run basalt_receiver(const std::vector<wire::Bytes>& datagrams,
                    receiver::BasaltReceiverDropsReport& report) {
    receiver::ReceiverConfig config;
    config.multicast = transport::MulticastReceiverConfig::with_interface(
        "127.0.0.1:0", "239.255.48.86", "127.0.0.1");
    // Room for the whole send window: the consumer here only counts, so queue overflow would
    // measure the scheduler rather than the receiver.
    config.channel_capacity = 64;
    runtime::TaskRuntime runtime;
    auto created = receiver::BasaltReceiver::create(config);
    auto queue = std::make_shared<receiver::BatchQueue>(config.channel_capacity);
    if (!created.ok() || !created->start_receiver_task(runtime, queue).ok()) std::abort();
    auto sender = transport::UdpSender::create(
        transport::UnicastSenderConfig{"127.0.0.1:0", created->local_address()->to_string()});

    std::atomic<std::uint64_t> consumed{0};
    const std::uint64_t allocations_before = bench::g_allocations.load();
    const auto start = Clock::now();
    std::thread consumer([&] {
        // The last partial batch stays in the receiver (no timer flush), so stop one batch short.
        while (consumed.load(std::memory_order_relaxed) + config.batch_size <= kDatagrams) {
            auto batch = queue->pop_for(std::chrono::seconds(1));
            if (!batch) break;
            consumed.fetch_add(batch->size(), std::memory_order_release);
        }
    });
    send_windowed(*sender, datagrams, consumed);
    consumer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t allocations = bench::g_allocations.load() - allocations_before;
    report = created->generate_drops_report();
    return {seconds, consumed.load(), allocations};
}

void BM_ReceiverVsPlainRecvLoop(benchmark::State& state) {
    const auto datagrams = stream_datagrams();
    bench::PairedRatio pairs;  // of seconds per datagram delivered
    double allocs_per_datagram = 0;
    std::uint64_t lost = 0;
    for (auto _ : state) {
        const Run plain = plain_recv_loop(datagrams);
        receiver::BasaltReceiverDropsReport report;
        const Run rx = basalt_receiver(datagrams, report);
        state.SetIterationTime(rx.seconds);
        pairs.add(plain.seconds / static_cast<double>(plain.delivered),
                  rx.seconds / static_cast<double>(rx.delivered));
        allocs_per_datagram +=
            static_cast<double>(rx.allocations) / static_cast<double>(rx.delivered);
        lost += (kDatagrams - plain.delivered) + report.dsp_dropped + report.backpressure_dropped +
                (rx.delivered + 32 <= kDatagrams ? kDatagrams - rx.delivered : 0);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["plain_dps"] = n / pairs.reference_seconds();
    state.counters["receiver_dps"] = n / pairs.measured_seconds();
    state.counters["allocs_per_dgram"] = allocs_per_datagram / n;
    state.counters["lost"] = static_cast<double>(lost);
    pairs.report(state);
}
BENCHMARK(BM_ReceiverVsPlainRecvLoop)
    ->UseManualTime()
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);

}  // namespace
