// The points client's receive path against a plain loopback receive loop of the same datagrams,
// and its loss over loopback multicast at a steady stream rate.
//
// BM_ReceiveFilterAssembleVsPlainLoop: each iteration is a pair of bursts. A frame's worth of
// point-group datagrams (720 groups of the 23,040-point test frame) is queued in the kernel,
// untimed, and drained, timed, by a plain loop of recv() calls; then the same burst is queued
// again and drained by the receiver task's own turn (batch receive, decode, noise filter, frame
// assembly; the previous frame is published on each burst). "ratio" (with "ratio_p10",
// "ratio_p90") is the plain loop's time over the receive path's, the median over pairs: the
// receive path's throughput as a fraction of the plain loop's. The iteration time is the
// receive path's.
//
// BM_StreamAtRate: a PointsClient (noise filter on, multicast on 127.0.0.1) fed by a
// PointGroupStreamer at the given groups per second for the given seconds, while a caller takes
// frames every 20 ms. "lost" counts groups sent but never processed.
//
// BM_HighestZeroLossRate: doubles the rate from 7,200 groups/s while a 3-second stream loses
// nothing, then bisects; "zero_loss_groups_per_s" is the highest achieved rate without loss.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "frame/test_frame.h"
#include "paired_ratio.h"
#include "points_client/point_group_streamer.h"
#include "points_client/points_client.h"
#include "transport/udp_receiver.h"
#include "transport/udp_sender.h"

namespace {

using namespace pelion;
using namespace pelion::points_client;
using namespace std::chrono_literals;

constexpr std::size_t kFramesEncoded = 4;

const frame::PelionFrameWrapper& test_frame() {
    static const frame::PelionFrameWrapper frame = *frame::create_test_frame({});
    return frame;
}

// Point-group datagrams of test frames 0 to 3, one vector per frame, numbered consecutively.
const std::vector<std::vector<std::vector<std::uint8_t>>>& encoded_frames() {
    static const auto frames = [] {
        std::vector<std::vector<std::vector<std::uint8_t>>> out(kFramesEncoded);
        frame::PelionFrameWrapper source = test_frame();
        frame::PointGroupWrapper group;
        std::vector<std::uint8_t> buffer(transport::kMaxDatagramBytes);
        std::uint32_t sequence = 0;
        for (std::size_t f = 0; f < kFramesEncoded; ++f) {
            source.header.frame_index = static_cast<std::uint32_t>(f);
            for (std::size_t g = 0; g < groups_for_points(source.points.size()); ++g) {
                fill_point_group(source, g, sequence++, group);
                const std::size_t n = *group.serialize_to_buffer(buffer);
                out[f].emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(n));
            }
        }
        return out;
    }();
    return frames;
}

struct Loopback {
    transport::UdpReceiver receiver;
    transport::UdpSender sender;
};

Loopback open_loopback() {
    auto receiver = transport::UdpReceiver::create(transport::UnicastReceiverConfig{"127.0.0.1:0"});
    int big = 64 * 1024 * 1024;
    // Room for a whole burst; as root the kernel limit can be bypassed.
    ::setsockopt(receiver->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    (void)receiver->convert_to_async();
    auto sender = transport::UdpSender::create(
        transport::UnicastSenderConfig{"127.0.0.1:0", receiver->local_address()->to_string()});
    return {std::move(*receiver), std::move(*sender)};
}

void queue_frame(transport::UdpSender& sender, std::size_t f) {
    for (const auto& datagram : encoded_frames()[f % kFramesEncoded]) (void)sender.send(datagram);
}

// The plain loop: recv() into one buffer, waiting with poll() only when nothing is queued.
void plain_receive(int fd, std::vector<std::uint8_t>& buffer) {
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n >= 0) {
            benchmark::DoNotOptimize(n);
            return;
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, -1);
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ReceiveFilterAssembleVsPlainLoop(benchmark::State& state) {
    const bool noise_filter = state.range(0) != 0;
    auto plain = open_loopback();
    auto path = open_loopback();
    LatestFrameSlot slot;
    PointGroupCounters counters;
    auto timing = TimingTracker::for_point_groups(false);
    FrameReassembler reassembler(make_point_group_handler(!noise_filter), PointsClientOptions{},
                                 slot, counters, timing);
    runtime::StopSignal stop;
    std::vector<std::uint8_t> buffer(transport::kMaxDatagramBytes);
    transport::DatagramBatch batch(kDatagramsPerReceive, transport::kMaxDatagramBytes);
    const std::size_t groups = encoded_frames()[0].size();
    bench::PairedRatio ratio;
    std::size_t f = 0;
    for (auto _ : state) {
        queue_frame(plain.sender, f);
        auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < groups; ++i)
            plain_receive(plain.receiver.native_handle(), buffer);
        const double plain_seconds = seconds_since(start);

        queue_frame(path.sender, f++);
        start = std::chrono::steady_clock::now();
        for (std::size_t got = 0; got < groups; got += batch.size())
            receive_batch(path.receiver, batch, reassembler, stop);
        const double path_seconds = seconds_since(start);
        ratio.add(plain_seconds, path_seconds);
        state.SetIterationTime(path_seconds);
    }
    const double total = static_cast<double>(groups * state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    state.counters["plain_groups_per_s"] = total / ratio.reference_seconds();
    state.counters["groups_per_s"] = total / ratio.measured_seconds();
    ratio.report(state);
    if (counters.processed.load() != total) state.SkipWithError("groups went missing");
}
BENCHMARK(BM_ReceiveFilterAssembleVsPlainLoop)
    ->ArgName("noise_filter")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->MinTime(2.0);

struct StreamResult {
    std::uint64_t sent = 0;
    std::uint64_t processed = 0;
    std::uint64_t sequence_gaps = 0;
    std::uint64_t frames_taken = 0;
    double achieved_rate = 0;  // groups per second actually sent
    std::uint64_t lost() const { return sent - std::min(sent, processed); }
};

// Streams test frames at `rate` groups per second for `seconds` into a fresh client over
// loopback multicast while a caller takes a frame every 20 ms.
StreamResult stream_at(double rate, double seconds) {
    static std::atomic<int> run{0};
    const std::string group = fmt::format("239.255.49.{}", 1 + run++ % 200);
    runtime::TaskRuntime runtime;
    auto client = PointsClient::create(
        runtime, transport::MulticastReceiverConfig{"0.0.0.0:0", group, "127.0.0.1"},
        PointsClientOptions{}, make_point_group_handler(false));
    const int port =
        ntohs(reinterpret_cast<const sockaddr_in*>(&(*client)->local_address()->storage)->sin_port);
    auto streamer = PointGroupStreamer::create(
        {transport::MulticastSenderConfig{"127.0.0.1:0", fmt::format("{}:{}", group, port), 1,
                                          "127.0.0.1"},
         rate});

    std::atomic<bool> streaming{true};
    std::uint64_t taken = 0;
    std::thread caller([&] {
        frame::PelionFrameWrapper frame;
        while (streaming.load()) {
            taken += (*client)->try_update_latest(frame);
            std::this_thread::sleep_for(20ms);
        }
    });
    runtime::StopSignal never;
    frame::PelionFrameWrapper source = test_frame();
    const auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < seconds) {
        (void)streamer->send_frame(source, never);
        ++source.header.frame_index;
    }
    const double elapsed = seconds_since(start);
    // Let the receiver drain what is queued.
    std::uint64_t processed = 0;
    for (;;) {
        std::this_thread::sleep_for(100ms);
        const std::uint64_t now = (*client)->drops_report().total_point_groups;
        if (now == processed) break;
        processed = now;
    }
    streaming = false;
    caller.join();
    StreamResult result;
    result.sent = streamer->groups_sent();
    result.processed = processed;
    result.sequence_gaps = (*client)->drops_report().dropped_point_groups;
    result.frames_taken = taken;
    result.achieved_rate = static_cast<double>(result.sent) / elapsed;
    return result;
}

void report(benchmark::State& state, const StreamResult& r) {
    state.counters["sent"] = static_cast<double>(r.sent);
    state.counters["lost"] = static_cast<double>(r.lost());
    state.counters["sequence_gaps"] = static_cast<double>(r.sequence_gaps);
    state.counters["frames_taken"] = static_cast<double>(r.frames_taken);
    state.counters["groups_per_s"] = r.achieved_rate;
}

void BM_StreamAtRate(benchmark::State& state) {
    const auto rate = static_cast<double>(state.range(0));
    const auto seconds = static_cast<double>(state.range(1));
    for (auto _ : state) report(state, stream_at(rate, seconds));
}
BENCHMARK(BM_StreamAtRate)
    ->ArgNames({"groups_per_s", "seconds"})
    ->Args({7200, 30})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_HighestZeroLossRate(benchmark::State& state) {
    constexpr double kTrialSeconds = 3;
    for (auto _ : state) {
        double good = 0;
        double bad = 0;
        for (double rate = 7200; bad == 0; rate *= 2) {
            const auto r = stream_at(rate, kTrialSeconds);
            // A sender that cannot keep up bounds the search: its rate is what was achieved.
            if (r.lost() == 0) good = std::max(good, r.achieved_rate);
            if (r.lost() > 0) bad = rate;
            if (r.achieved_rate < 0.9 * rate) break;
        }
        for (int step = 0; bad > 0 && step < 4; ++step) {
            const double rate = (good + bad) / 2;
            const auto r = stream_at(rate, kTrialSeconds);
            if (r.lost() == 0)
                good = std::max(good, r.achieved_rate);
            else
                bad = rate;
        }
        state.counters["zero_loss_groups_per_s"] = good;
        state.counters["first_lossy_groups_per_s"] = bad;
    }
}
BENCHMARK(BM_HighestZeroLossRate)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
