/*
 * Captures a simulator's PointCloud stream once and replays it in a loop to many destinations.
 * capture_stream runs a local simulator pushing to a loopback socket, records whole frames from
 * the first PointCloud heartbeat with each packet's due time relative to it, and tries again when
 * a peaks sequence gap shows a lost datagram. StreamReplay::start binds a socket and runs run on a
 * thread, which sends every packet come due in bursts about 1 ms apart, shifting timestamps,
 * totals and sequence numbers so the repeated capture looks continuous. Counters and the worst lag
 * are shared under mutex_; stop wakes the thread through stop_ and joins it.
 */
#include "stream_replay.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <variant>

#include "loopback_chain.h"
#include "transport/udp_receiver.h"

namespace pelion::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kPointCloud = simulator::sdl::kPointCloud;
constexpr auto kCaptureTimeout = std::chrono::seconds(5);
constexpr int kCaptureAttempts = 3;
// Sent in bursts this far apart, as the simulator does.
constexpr auto kBurst = std::chrono::milliseconds(1);
// The most lateness run keeps; beyond it the schedule slides forward instead.
constexpr auto kMaxCatchUp = std::chrono::nanoseconds(std::chrono::milliseconds(5));
constexpr std::size_t kMaxBurst = 1024;  // sendmmsg takes at most UIO_MAXIOV messages

std::int64_t nanoseconds_of(const wire::Timestamp& t) {
    return t.seconds() * 1'000'000'000 + t.nanoseconds();
}

// Adds ns and splits the total back into seconds and nanoseconds, e.g. 1 s + 900,000,000 ns plus
// 200,000,000 ns gives 2 s + 100,000,000 ns.
wire::Timestamp later(wire::Timestamp t, std::int64_t ns) {
    const std::int64_t total = nanoseconds_of(t) + ns;
    t.secs = static_cast<std::uint64_t>(total / 1'000'000'000);
    t.nanos = static_cast<std::uint32_t>(total % 1'000'000'000);
    return t;
}

// One attempt: nothing when a datagram of the stretch went missing.
Result<std::optional<CapturedStream>> capture_once(simulator::SimulatorConfig sensor,
                                                   std::uint32_t frames) {
    PELION_TRY(transport::UdpReceiver socket,
               transport::UdpReceiver::create(
                   transport::UnicastReceiverConfig{fmt::format("{}:0", kLoopback)}));
    PELION_TRY(transport::SocketAddress local, socket.local_address());
    const timeval poll{0, 100'000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &poll, sizeof poll);
    // A larger receive buffer makes it less likely that a datagram is dropped at this socket and
    // the attempt thrown away.
    const int buffer = 4 << 20;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

    sensor.bind_addr = fmt::format("{}:0", kLoopback);
    sensor.default_push_host = kLoopback;
    sensor.push_port = port_of(local);
    PELION_TRY(sensor.initial, point_cloud_command());
    sensor.sdl_timing.warmup_ns = 0;
    simulator::SensorSimulator sim(sensor);
    PELION_TRY_STATUS(sim.start());

    CapturedStream stream;
    std::optional<std::int64_t> start;
    std::optional<std::uint16_t> last_peaks;
    std::vector<std::uint8_t> buffer_bytes(transport::kMaxDatagramBytes);
    for (const auto deadline = Clock::now() + kCaptureTimeout; Clock::now() < deadline;) {
        const auto received = socket.receive_blocking(buffer_bytes);
        if (!received) continue;  // the poll interval passed
        PELION_TRY(wire::BasaltUdpPacket packet,
                   wire::parse({buffer_bytes.data(), *received}));
        if (const auto* heartbeat = std::get_if<wire::HeartbeatMessage>(&packet.message)) {
            if (heartbeat->device_state != kPointCloud) continue;
            const std::int64_t at = nanoseconds_of(heartbeat->dsp_peaks.timestamp);
            // The first PointCloud heartbeat is time zero for every due time; peaks arriving
            // before it are skipped.
            if (!start) start = at;
            // The heartbeat after `frames` recorded ones is not kept: its distance from the first
            // becomes the period, so the replay's passes follow each other at the stream's own
            // pace. Example: frames = 2 with heartbeats at 0, 100 and 200 ms keeps the first two
            // and sets period_ns to 200 ms.
            if (stream.frames == frames) {
                stream.period_ns = at - *start;
                sim.stop();
                return std::optional(std::move(stream));
            }
            stream.due_ns.push_back(at - *start);
            ++stream.frames;
            ++stream.ramps;
        } else if (const auto* peaks = std::get_if<wire::PeaksMessage>(&packet.message)) {
            if (!start) continue;
            // Peaks sequence numbers must rise by one, wrapping at 16 bits; a gap means a lost
            // datagram and ends this attempt with nothing.
            if (last_peaks && packet.sequence != static_cast<std::uint16_t>(*last_peaks + 1))
                return std::optional<CapturedStream>();
            last_peaks = packet.sequence;
            stream.due_ns.push_back(nanoseconds_of(peaks->timestamp) - *start);
            ++stream.ramps;
        } else {
            continue;
        }
        stream.packets.push_back(std::move(packet));
    }
    return Error("the simulator streamed no whole frames to capture");
}

}  // namespace

Result<CapturedStream> capture_stream(simulator::SimulatorConfig sensor, std::uint32_t frames) {
    for (int attempt = 0; attempt < kCaptureAttempts; ++attempt) {
        PELION_TRY(std::optional<CapturedStream> stream, capture_once(sensor, frames));
        if (stream) return std::move(*stream);
    }
    return Error::format("every one of {} captures of the stream lost a datagram",
                         kCaptureAttempts);
}

Status StreamReplay::start(std::vector<transport::SocketAddress> destinations) {
    if (thread_.joinable()) return Error("the replay is already running");
    PELION_TRY(socket_, transport::UdpSocket::bind_resolved(fmt::format("{}:0", kLoopback)));
    destinations_ = std::move(destinations);
    // The thread works on this object, so it has to stay where it is until stop has joined the
    // thread.
    thread_ = std::thread([this] { run(); });
    return {};
}

void StreamReplay::stop() {
    if (!thread_.joinable()) return;
    stop_.request_stop();
    thread_.join();
}

void StreamReplay::add_to(std::size_t destination, simulator::SimulatorStats& stats) const {
    (void)destination;  // every destination is sent the same
    const std::lock_guard lock(mutex_);
    stats.frames_streamed = published_.frames;
    stats.ramps_generated = published_.ramps;
    stats.peaks_sent = published_.peaks;
    stats.heartbeats_sent = published_.heartbeats;
    stats.send_errors = send_errors_;
}

std::chrono::nanoseconds StreamReplay::take_worst_lag() {
    const std::lock_guard lock(mutex_);
    return std::exchange(worst_lag_, std::chrono::nanoseconds(0));
}

void StreamReplay::run() {
    // Every destination's stream started at once, so their sequence numbers agree: each packet is
    // encoded once and the same bytes go to all.
    std::uint16_t dsp_sequence = 0;
    std::uint16_t heartbeat_sequence = 0;
    std::vector<wire::Bytes> burst;
    std::vector<iovec> iovecs;
    std::vector<mmsghdr> headers;
    Counters counters;
    std::uint64_t send_errors = 0;
    // next is the capture packet due next and loop the count of whole passes already sent.
    auto start = Clock::now();
    std::size_t next = 0;
    std::int64_t loop = 0;
    while (!stop_.stop_requested()) {
        std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               Clock::now() - start)
                               .count();
        // Held up longer than a few bursts (the host is busy), the stream resumes where it
        // stopped instead of sending everything overdue at once: a sensor never bursts like that.
        const std::int64_t lag = now - stream_.due_ns[next] - loop * stream_.period_ns;
        // Example: at 20 ms late, start moves 15 ms later and now back by 15 ms, so the packet is
        // 5 ms late and only what falls due within those 5 ms goes out in this burst.
        if (lag > kMaxCatchUp.count()) {
            start += std::chrono::nanoseconds(lag - kMaxCatchUp.count());
            now -= lag - kMaxCatchUp.count();
        }
        std::size_t encoded = 0;
        for (;;) {
            // Each finished pass shifts due times and timestamps by one period: with a 1 s period,
            // a packet captured at 300 ms goes out at 2.3 s on the third pass.
            const std::int64_t shift = loop * stream_.period_ns;
            if (stream_.due_ns[next] + shift > now) break;
            wire::BasaltUdpPacket packet = stream_.packets[next];
            if (auto* h = std::get_if<wire::HeartbeatMessage>(&packet.message)) {
                // Frame and ramp totals advance by one capture's worth per finished pass, so they
                // keep counting up across passes.
                h->total_frame_count += static_cast<std::uint64_t>(loop) * stream_.frames;
                h->total_ramp_count += static_cast<std::uint64_t>(loop) * stream_.ramps;
                h->mcu_cycles_counter += static_cast<std::uint32_t>(shift / 1000);
                h->dsp_peaks.timestamp = later(h->dsp_peaks.timestamp, shift);
                // Sequence numbers continue from pass to pass, one counter per kind of packet,
                // wrapping at 16 bits.
                packet.sequence = heartbeat_sequence++;
                ++counters.frames;
                ++counters.heartbeats;
            } else {
                auto& peaks = std::get<wire::PeaksMessage>(packet.message);
                peaks.timestamp = later(peaks.timestamp, shift);
                packet.sequence = dsp_sequence++;
                ++counters.peaks;
            }
            ++counters.ramps;
            if (encoded == burst.size()) burst.emplace_back();
            wire::encode_into(packet, burst[encoded++]);
            if (++next == stream_.packets.size()) {
                next = 0;
                ++loop;
            }
        }
        {
            // As the simulator: the counters are out before the datagrams they describe.
            const std::lock_guard lock(mutex_);
            published_ = counters;
            send_errors_ = send_errors;
            // The lag recorded is the one measured before the schedule slid, so it shows how late
            // the stream really was.
            worst_lag_ = std::max(worst_lag_, std::chrono::nanoseconds(lag));
        }
        headers.clear();
        // iovecs is sized before any pointer into it is taken, so the headers' pointers stay
        // valid; every destination's header for a packet shares that packet's single iovec.
        iovecs.resize(encoded);
        for (std::size_t p = 0; p < encoded; ++p) {
            iovecs[p] = {burst[p].data(), burst[p].size()};
            for (transport::SocketAddress& to : destinations_) {
                mmsghdr& header = headers.emplace_back();
                header.msg_hdr.msg_name = &to.storage;
                header.msg_hdr.msg_namelen = to.length;
                header.msg_hdr.msg_iov = &iovecs[p];
                header.msg_hdr.msg_iovlen = 1;
            }
        }
        for (std::size_t sent = 0; sent < headers.size();) {
            const auto count = static_cast<unsigned>(std::min(headers.size() - sent, kMaxBurst));
            const int n = ::sendmmsg(socket_->fd(), headers.data() + sent, count, 0);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // A call that sends nothing for any other reason counts one error and skips one
                // header, so the loop always moves forward.
                ++send_errors;  // the first datagram was refused: skip it
                ++sent;
            }
        }
        // Until the next burst; ppoll keeps the sub-millisecond part of the wait.
        const timespec wait{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kBurst).count()};
        // Waiting on stop_'s descriptor lets stop wake the thread at once rather than after the
        // full wait.
        pollfd stop{stop_.fd(), POLLIN, 0};
        ::ppoll(&stop, 1, &wait, nullptr);
    }
}

}  // namespace pelion::tools
