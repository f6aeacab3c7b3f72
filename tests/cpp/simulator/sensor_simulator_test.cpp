// The simulator over loopback, decoded with the library's own parser: the
// push stream's structure, heartbeats, register and RAM traffic, the clock,
// the stream destination, state commands and the fault switches.
#include "simulator/sensor_simulator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <random>

#include "sensor/sensor_state.h"
#include "simulator/loopback_host.h"
#include "support/eventually.h"
#include "wire/registers.h"

namespace pelion::simulator {
namespace {

using namespace std::chrono_literals;
using testing::HostPeer;
using testing::StreamCollector;
using wire::Bytes;

constexpr std::uint8_t kRate20Fps = 40;
constexpr std::uint32_t kRampsAt20Fps = 2720;

wire::SdlCommand command(std::uint8_t state, std::uint8_t frame_rate = kRate20Fps) {
    return {state, frame_rate, 450, 0, 60, 2, sdl::kMessageReadyForMcu};
}

Bytes command_datagram(const wire::SdlCommand& cmd, std::uint16_t sequence = 0) {
    return wire::encode_datagram(wire::Opcode::SdlCommand, sequence, 8, 1, 0, 9,
                                 wire::as_bytes(cmd));
}

std::int64_t host_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t stamp_ns(const wire::Timestamp& t) {
    return static_cast<std::int64_t>(t.secs) * 1'000'000'000 + t.nanos;
}

// The push stream split by kind, in arrival order.
struct Stream {
    std::vector<wire::BasaltUdpPacket> all;
    std::vector<const wire::BasaltUdpPacket*> heartbeats;
    std::vector<const wire::BasaltUdpPacket*> peaks;

    explicit Stream(const std::vector<Bytes>& datagrams) : all(testing::parse_all(datagrams)) {
        for (const auto& p : all) {
            if (std::holds_alternative<wire::HeartbeatMessage>(p.message)) heartbeats.push_back(&p);
            if (std::holds_alternative<wire::PeaksMessage>(p.message)) peaks.push_back(&p);
        }
    }
    static const wire::HeartbeatMessage& hb(const wire::BasaltUdpPacket* p) {
        return std::get<wire::HeartbeatMessage>(p->message);
    }
    static const wire::PeaksMessage& dsp(const wire::BasaltUdpPacket* p) {
        return std::get<wire::PeaksMessage>(p->message);
    }
};

// How a stream's sequence numbers went, unwrapped (a long stream passes 65535; no gap in it
// comes near 32768): numbers never seen between the first and the last, numbers seen again, and
// steps back.
struct SequenceReport {
    std::size_t missing = 0;
    std::size_t repeats = 0;
    std::size_t backwards = 0;
    bool consecutive = false;  // every step +1
    std::uint16_t high = 0;    // the highest number seen, wrapped as on the wire
};

SequenceReport sequences(const std::vector<const wire::BasaltUdpPacket*>& packets) {
    SequenceReport report;
    if (packets.empty()) return report;
    std::vector<std::int64_t> unwrapped{0};
    for (std::size_t i = 1; i < packets.size(); ++i) {
        const auto step = static_cast<std::int16_t>(packets[i]->sequence - packets[i - 1]->sequence);
        unwrapped.push_back(unwrapped.back() + step);
        report.backwards += step < 0;
    }
    report.consecutive = std::adjacent_find(unwrapped.begin(), unwrapped.end(), [](auto a, auto b) {
                             return b != a + 1;
                         }) == unwrapped.end();
    std::vector<std::int64_t> sorted = unwrapped;
    std::sort(sorted.begin(), sorted.end());
    const auto distinct = static_cast<std::size_t>(
        std::unique(sorted.begin(), sorted.end()) - sorted.begin());
    report.missing = static_cast<std::size_t>(sorted.back() - sorted.front() + 1) - distinct;
    report.repeats = packets.size() - distinct;
    report.high = static_cast<std::uint16_t>(packets.front()->sequence + sorted.back());
    return report;
}

// A frame of the stream: its heartbeat and the peak records up to the next heartbeat, and
// whether it came whole, which only the sequence numbers around it can tell: its heartbeat and
// the next one follow each other, and so do the peak records from the last one before it
// through its own to the first one of the next frame. The stream starts with both sequences at
// 0; the last frame, cut off by the stop, is left out.
struct StreamFrame {
    std::uint16_t sequence;  // of its heartbeat
    const wire::HeartbeatMessage* heartbeat;
    std::vector<const wire::PeaksMessage*> peaks;
    const wire::HeartbeatMessage* next;  // the heartbeat that ends it
    bool whole;
};

std::vector<StreamFrame> frames_of(const Stream& s) {
    struct Span {
        const wire::BasaltUdpPacket* heartbeat;
        std::vector<const wire::BasaltUdpPacket*> peaks;
    };
    std::vector<Span> spans;
    for (const auto& p : s.all) {
        if (std::holds_alternative<wire::HeartbeatMessage>(p.message)) spans.push_back({&p, {}});
        if (std::holds_alternative<wire::PeaksMessage>(p.message) && !spans.empty())
            spans.back().peaks.push_back(&p);
    }
    std::vector<StreamFrame> frames;
    std::uint16_t next_heartbeat = 0;
    std::uint16_t next_peak = 0;
    for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
        const Span& span = spans[i];
        const Span& after = spans[i + 1];
        bool whole = span.heartbeat->sequence == next_heartbeat &&
                     after.heartbeat->sequence == static_cast<std::uint16_t>(next_heartbeat + 1) &&
                     !after.peaks.empty();
        StreamFrame frame{span.heartbeat->sequence, &Stream::hb(span.heartbeat), {},
                          &Stream::hb(after.heartbeat), false};
        for (const auto* p : span.peaks) {
            whole = whole && p->sequence == next_peak;
            next_peak = static_cast<std::uint16_t>(p->sequence + 1);
            frame.peaks.push_back(&Stream::dsp(p));
        }
        frame.whole = whole && after.peaks.front()->sequence == next_peak;
        next_heartbeat = static_cast<std::uint16_t>(span.heartbeat->sequence + 1);
        frames.push_back(std::move(frame));
    }
    return frames;
}

class SimulatorTest : public ::testing::Test {
  protected:
    SimulatorConfig config_for(const StreamCollector& collector, std::uint8_t state) {
        SimulatorConfig config;
        config.bind_addr = "127.0.0.1:0";
        config.push_port = collector.port();
        config.default_push_host = "127.0.0.1";
        config.initial = command(state);
        config.liveness_interval = 20ms;
        config.sdl_timing.command_delay_ns = 30'000'000;
        return config;
    }

    // Streams until `heartbeats` heartbeats arrived, stops the sensor and waits for the rest of
    // what it sent, less what the kernel dropped at the collector's socket.
    Stream stream_frames(SensorSimulator& sim, const StreamCollector& collector,
                         std::size_t heartbeats) {
        EXPECT_TRUE(collector.wait_until(
            [&](const auto& d) { return testing::count_heartbeats(d) >= heartbeats; }));
        sim.stop();
        const SimulatorStats stats = sim.stats();
        const std::uint64_t sent = stats.peaks_sent + stats.heartbeats_sent -
                                   stats.faults.dropped + stats.faults.duplicated +
                                   stats.faults.unknown_injected;
        EXPECT_TRUE(collector.wait_until(
            [&](const auto& d) { return d.size() + collector.kernel_drops() >= sent; }));
        return Stream(collector.datagrams());
    }

    StreamCollector collector_{transport::UnicastReceiverConfig{"127.0.0.1:0"}};
};

TEST_F(SimulatorTest, StreamsFramesOpenedByTheirHeartbeat) {
    SimulatorConfig config = config_for(collector_, sdl::kPointCloud);
    config.initial_clock_offset_ns = -3'000'000'000;
    SensorSimulator sim(config);
    ASSERT_TRUE(sim.start());
    const std::int64_t started = host_now_ns();
    const Stream s = stream_frames(sim, collector_, 6);
    const std::uint64_t dropped = collector_.kernel_drops();
    SCOPED_TRACE(::testing::Message() << dropped << " datagrams dropped at the collector");

    ASSERT_EQ(s.all.size(), s.heartbeats.size() + s.peaks.size()) << "only heartbeats and peaks";
    ASSERT_GE(s.heartbeats.size(), 6u);
    ASSERT_EQ(s.all.front().opcode, static_cast<std::uint8_t>(wire::Opcode::HeartbeatMessage));
    // Each stream numbers its own datagrams from 0 without gaps (beside those the collector's
    // kernel dropped).
    EXPECT_EQ(s.heartbeats.front()->sequence, 0);
    EXPECT_EQ(s.peaks.front()->sequence, 0);
    const SequenceReport heartbeat_numbers = sequences(s.heartbeats);
    const SequenceReport peak_numbers = sequences(s.peaks);
    EXPECT_EQ(heartbeat_numbers.repeats + heartbeat_numbers.backwards + peak_numbers.repeats +
                  peak_numbers.backwards,
              0u);
    EXPECT_LE(heartbeat_numbers.missing + peak_numbers.missing, dropped);

    // Frame by frame: heartbeat (embedding ramp 0), then ramps 1 .. 2719 in order.
    std::size_t judged = 0;
    for (const StreamFrame& whole : frames_of(s)) {
        if (!whole.whole) continue;
        ++judged;
        const auto& hb = *whole.heartbeat;
        SCOPED_TRACE(::testing::Message() << "frame " << +hb.total_frame_count);
        // One heartbeat a frame, numbered from 0; the frame counter from 1.
        EXPECT_EQ(+hb.total_frame_count, whole.sequence + 1u);
        EXPECT_EQ(+hb.total_ramp_count, (hb.total_frame_count - 1) * kRampsAt20Fps + 1);
        const bool ccw = hb.total_frame_count % 2 == 1;
        std::vector<const wire::PeaksMessage*> frame{&hb.dsp_peaks};
        frame.insert(frame.end(), whole.peaks.begin(), whole.peaks.end());
        ASSERT_EQ(frame.size(), kRampsAt20Fps);
        for (std::uint32_t r = 0; r < kRampsAt20Fps; ++r) {
            const auto& m = *frame[r];
            ASSERT_EQ(std::uint32_t{m.ramp_count}, r);
            ASSERT_EQ(m.laser_waveform_segment, r % 2);
            ASSERT_EQ(m.frame_start_toggle, ccw ? 1 : 0);
            // Counter-clockwise frames step the switch setting up block by block, clockwise down.
            const unsigned step = (r / 2) % 16;
            ASSERT_EQ(m.switch_setting, ccw ? step : 15 - step);
            // Ramps are stamped 16.384 µs apart.
            ASSERT_EQ(stamp_ns(m.timestamp) - stamp_ns(frame[0]->timestamp), r * 16'384);
            if (r % 2 == 1) {
                ASSERT_EQ(+m.mirror_encoder_count_latched,
                          +frame[r - 1]->mirror_encoder_count_latched);
            } else if (r > 0) {
                const int step_counts =
                    m.mirror_encoder_count_latched - frame[r - 2]->mirror_encoder_count_latched;
                ASSERT_TRUE(ccw ? step_counts >= 0 : step_counts <= 0) << "ramp " << r;
            }
        }
        // The sweep covers the ±22.5° field of view (11,250 counts each way).
        const int first = frame.front()->mirror_encoder_count_latched;
        const int last = frame.back()->mirror_encoder_count_latched;
        EXPECT_LT(ccw ? first : last, -11'250);
        EXPECT_GT(ccw ? last : first, 11'250 - 100);
        // Frames start one frame period (50 ms of sensor time) apart.
        EXPECT_EQ(+whole.next->total_frame_count, hb.total_frame_count + 1);
        EXPECT_EQ(stamp_ns(whole.next->dsp_peaks.timestamp) - stamp_ns(hb.dsp_peaks.timestamp),
                  50'000'000);
    }
    EXPECT_GE(judged, 3u);

    // Heartbeat contents.
    const auto& hb = Stream::hb(s.heartbeats.front());
    EXPECT_EQ(+hb.serial_number, 5u);
    EXPECT_EQ(hb.product_id, 4);
    EXPECT_EQ(hb.fpga_version_major, 1);
    EXPECT_EQ(hb.mcu_version_major, 2);
    const wire::SdlCommand echo = hb.sdl_echo();
    EXPECT_EQ(echo.req_state, sdl::kPointCloud);
    EXPECT_EQ(echo.req_frame_rate, kRate20Fps);
    EXPECT_EQ(+echo.req_hfov, 450);
    EXPECT_EQ(echo.msg_status, sdl::kStatusAfterReset);
    EXPECT_EQ(+hb.chirp_bandwidth_hz, 6000);
    EXPECT_EQ(hb.datum_delta_x_m, 25);
    EXPECT_EQ(+hb.reflectance_channel_scales[3], 1000);
    // What the host makes of it.
    sensor::SensorStateRawV1 raw;
    sensor::update_from_heartbeat(raw, hb, hb.total_frame_count);
    const auto state = sensor::from_raw(raw);
    EXPECT_EQ(sensor::device_id_string(state.device), "BSL-30-005");
    EXPECT_EQ(state.peaks_per_frame, kRampsAt20Fps);
    EXPECT_NEAR(state.health.fpga_temp_c, 49.1, 0.1);
    // The FPGA clock started 3 s behind the host.
    EXPECT_NEAR(static_cast<double>(stamp_ns(hb.dsp_peaks.timestamp) - started), -3e9, 0.5e9);

    const SimulatorStats stats = sim.stats();
    EXPECT_EQ(stats.heartbeats_sent + stats.peaks_sent, s.all.size() + dropped);
    EXPECT_EQ(stats.ramps_generated, stats.peaks_sent + stats.frames_streamed);
}

TEST_F(SimulatorTest, RegistersClockAndWhiteningRamOverTheWire) {
    SimulatorConfig config = config_for(collector_, sdl::kPointCloud);
    config.initial_clock_offset_ns = 7'000'000'000;
    SensorSimulator sim(config);
    ASSERT_TRUE(sim.start());
    HostPeer host("127.0.0.1", sim.address());
    namespace regs = wire::registers;

    // Replies carry the request's sequence.
    auto version = host.transact(wire::build_register_read(regs::kMajorFpga, 77), 77);
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, Bytes{1});
    const wire::RegisterDef scratch{"scratch", "test", true, true, 0x40, 16, 3};
    EXPECT_EQ(host.transact(wire::build_register_read(scratch, 65535), 65535), (Bytes{0, 0}));

    auto read_clock = [&](std::uint16_t seq) {
        auto value = host.transact(wire::build_register_read(regs::kInternalSysTime, seq), seq);
        EXPECT_TRUE(value);
        return value ? FpgaClock::time_from_register(*value) : 0;
    };
    EXPECT_NEAR(static_cast<double>(read_clock(1) - host_now_ns()), 7e9, 0.5e9);

    // set_sys_time loads the clock, offset corrects it, and the stream follows.
    const std::int64_t loaded = host_now_ns() + 1'000'000'000'000;
    host.send(*wire::build_register_write(regs::kSetSysTime, FpgaClock::to_register(loaded), 2));
    EXPECT_NEAR(static_cast<double>(read_clock(3) - loaded), 0, 0.5e9);
    Bytes minus_1000_s(12, 0xFF);
    const std::int64_t offset = -1'000'000'000'000;
    std::memcpy(minus_1000_s.data(), &offset, sizeof offset);
    host.send(*wire::build_register_write(regs::kTimeOffset, minus_1000_s, 4));
    EXPECT_NEAR(static_cast<double>(read_clock(5) - host_now_ns()), 0, 0.5e9);
    const std::size_t seen = testing::count_heartbeats(collector_.datagrams());
    ASSERT_TRUE(collector_.wait_until(
        [&](const auto& d) { return testing::count_heartbeats(d) >= seen + 2; }));
    const Stream s(collector_.datagrams());
    // Stream time stamps follow their schedule, which a loaded machine may run late on.
    EXPECT_NEAR(static_cast<double>(stamp_ns(Stream::hb(s.heartbeats.back()).dsp_peaks.timestamp) -
                                    host_now_ns()),
                0, 2e9);

    // Whitening RAM: bulk-written in chunks as the host does it, read back word for word.
    const auto& ram = wire::rams::kWhiteningFilterWeights[3];
    Bytes weights(4096);
    std::mt19937 rng(3);
    for (auto& w : weights) w = static_cast<std::uint8_t>(rng());
    std::uint16_t seq = 10;
    for (std::uint16_t offset_words = 0; offset_words < 4096; offset_words += 1459) {
        const std::size_t n = std::min<std::size_t>(1459, 4096 - offset_words);
        host.send(
            *wire::build_ram_write(ram, offset_words, {weights.data() + offset_words, n}, seq++));
    }
    Bytes back;
    for (std::uint16_t offset_words = 0; offset_words < 4096; offset_words += 1459) {
        const auto n = static_cast<std::uint16_t>(std::min(1459, 4096 - offset_words));
        auto words = host.transact(wire::build_ram_read(ram, offset_words, n, seq), seq);
        ++seq;
        ASSERT_TRUE(words);
        back.insert(back.end(), words->begin(), words->end());
    }
    EXPECT_EQ(back, weights);
    EXPECT_EQ(sim.whitening_ram(3), weights);
    EXPECT_EQ(sim.whitening_ram(2), Bytes(4096, 0));

    // The sensor keeps what it received, decoded.
    const auto received = sim.received();
    ASSERT_FALSE(received.empty());
    ASSERT_TRUE(received.front().packet);
    EXPECT_EQ(received.front().packet->sequence, 77);
    EXPECT_TRUE(std::holds_alternative<wire::ReadRequest>(received.front().packet->message));
    const auto stats = sim.stats();
    EXPECT_EQ(stats.reads_answered, 5u + 3u);
    EXPECT_EQ(stats.writes, 2u + 3u);
}

// The heartbeats' frame counter, state and status, in arrival order.
struct HeartbeatView {
    std::uint64_t frame;
    std::uint8_t state;
    std::uint8_t status;
};

std::vector<HeartbeatView> heartbeat_views(const Stream& s) {
    std::vector<HeartbeatView> views;
    for (const auto* p : s.heartbeats) {
        const auto& hb = Stream::hb(p);
        views.push_back({hb.total_frame_count, hb.device_state, hb.msg_status});
    }
    return views;
}

TEST_F(SimulatorTest, LivenessHeartbeatsRepeatUntilACommandChangesSomething) {
    SimulatorConfig config = config_for(collector_, sdl::kIdle);
    config.sdl_timing.command_delay_ns = 80'000'000;  // several liveness heartbeats
    SensorSimulator sim(config);
    ASSERT_TRUE(sim.start());
    ASSERT_TRUE(
        collector_.wait_until([](const auto& d) { return testing::count_heartbeats(d) >= 4; }));
    {
        const Stream s(collector_.datagrams());
        EXPECT_TRUE(s.peaks.empty());
        EXPECT_TRUE(sequences(s.heartbeats).consecutive);
        // Liveness re-emissions: the same frame counter and the same embedded record.
        const auto& first = Stream::hb(s.heartbeats.front());
        for (const auto* p : s.heartbeats) {
            EXPECT_EQ(+Stream::hb(p).total_frame_count, +first.total_frame_count);
            EXPECT_EQ(
                std::memcmp(&Stream::hb(p).dsp_peaks, &first.dsp_peaks, sizeof first.dsp_peaks), 0);
        }
    }

    // Start streaming: taken in at once (MessageReadyForMCU), applied after the 80 ms delay.
    HostPeer host("127.0.0.1", sim.address());
    wire::SdlCommand start = command(sdl::kPointCloud, 20);
    const auto sent_at = std::chrono::steady_clock::now();
    host.send(command_datagram(start, 9));
    ASSERT_TRUE(
        collector_.wait_until([](const auto& d) { return d.size() > 10 && d.back()[0] == 4; }));
    const auto streaming_after = std::chrono::steady_clock::now() - sent_at;
    EXPECT_GE(streaming_after, 80ms);

    // Stop streaming: the running frame finishes, then liveness heartbeats again.
    const std::size_t before_stop = collector_.datagrams().size();
    host.send(command_datagram(command(sdl::kIdle, 20), 10));
    ASSERT_TRUE(collector_.wait_until([&](const auto& d) {
        const Stream s(d);
        return d.size() > before_stop &&
               Stream::hb(s.heartbeats.back()).device_state == sdl::kIdle &&
               s.all.back().opcode == 5 && heartbeat_views(s).size() >= 2 &&
               heartbeat_views(s).rbegin()[1].state == sdl::kIdle;
    }));
    sim.stop();
    const Stream s(collector_.datagrams());
    const auto views = heartbeat_views(s);

    // The counter moves exactly when something changed: command applied (streaming starts), one
    // per streamed frame, streaming stopped. The command on its way shows without moving it.
    const std::uint64_t idle_frame = views.front().frame;
    std::size_t i = 0;
    bool seen_on_its_way = false;
    for (; views[i].frame == idle_frame; ++i) {
        ASSERT_EQ(views[i].state, sdl::kIdle);
        seen_on_its_way = seen_on_its_way || views[i].status == sdl::kMessageReadyForMcu;
        if (!seen_on_its_way) {
            ASSERT_EQ(views[i].status, sdl::kStatusAfterReset);
        }
    }
    EXPECT_TRUE(seen_on_its_way);
    EXPECT_EQ(views[i].frame, idle_frame + 1);
    EXPECT_EQ(views[i].state, sdl::kPointCloud);
    EXPECT_EQ(views[i].status, sdl::kApplied);
    wire::SdlCommand applied = start;
    applied.msg_status = sdl::kApplied;
    const auto echo = Stream::hb(s.heartbeats[i]).sdl_echo();
    EXPECT_EQ(std::memcmp(&echo, &applied, sizeof echo), 0);
    for (; i + 1 < views.size() && views[i + 1].state == sdl::kPointCloud; ++i)
        EXPECT_EQ(views[i + 1].frame, views[i].frame + 1);
    const std::uint64_t last_streamed = views[i].frame;
    ASSERT_LT(i + 1, views.size());
    EXPECT_EQ(views[i + 1].state, sdl::kIdle);
    EXPECT_EQ(views[i + 1].status, sdl::kApplied);
    EXPECT_EQ(views[i + 1].frame, last_streamed + 1);
    // Every streamed frame is complete: 5792 ramps at 10 fps, ramp 0 in each heartbeat (what
    // the collector's kernel dropped aside).
    const std::uint64_t frames = last_streamed - idle_frame;
    EXPECT_LE(s.peaks.size(), frames * (5792 - 1));
    EXPECT_GE(s.peaks.size() + collector_.kernel_drops(), frames * (5792 - 1));
    EXPECT_TRUE(sequences(s.heartbeats).consecutive);

    const auto stats = sim.stats();
    EXPECT_EQ(stats.commands_received, 2u);
    EXPECT_EQ(stats.commands_applied, 2u);
}

TEST_F(SimulatorTest, NewScanConfigurationStartsWithTheNextFrame) {
    SensorSimulator sim(config_for(collector_, sdl::kPointCloud));
    ASSERT_TRUE(sim.start());
    ASSERT_TRUE(
        collector_.wait_until([](const auto& d) { return testing::count_heartbeats(d) >= 3; }));
    HostPeer host("127.0.0.1", sim.address());
    host.send(command_datagram(command(sdl::kPointCloud, 20)));  // 20 fps -> 10 fps
    // Parses only the heartbeat it needs: the collector waits while this holds its lock.
    ASSERT_TRUE(collector_.wait_until([](const auto& d) {
        std::size_t seen = 0;
        for (auto it = d.rbegin(); it != d.rend(); ++it) {
            if (it->empty() || (*it)[0] != static_cast<std::uint8_t>(wire::Opcode::HeartbeatMessage) ||
                ++seen < 3)
                continue;
            const auto packet = wire::parse(*it);
            return packet && std::get<wire::HeartbeatMessage>(packet->message).frame_rate == 20;
        }
        return false;
    }));
    const Stream s = stream_frames(sim, collector_, 0);
    const std::uint64_t dropped = collector_.kernel_drops();
    SCOPED_TRACE(::testing::Message() << dropped << " datagrams dropped at the collector");

    // Ramps per frame, counted from each heartbeat to the next, in the frames that came whole:
    // the old rate's until the command took effect, from then on the new rate's.
    std::size_t before = 0;
    std::size_t after = 0;
    for (const StreamFrame& frame : frames_of(s)) {
        if (!frame.whole) continue;
        const std::uint8_t rate = frame.heartbeat->frame_rate;
        SCOPED_TRACE(::testing::Message() << "frame " << +frame.heartbeat->total_frame_count);
        ASSERT_EQ(frame.peaks.size() + 1, rate == 40 ? 2720u : 5792u);
        EXPECT_EQ(+frame.next->total_frame_count, frame.heartbeat->total_frame_count + 1);
        EXPECT_TRUE(rate == 40 ? after == 0 : rate == 20) << "rate byte " << +rate;
        (rate == 40 ? before : after) += 1;
    }
    EXPECT_GE(before, 2u);
    EXPECT_GE(after, 1u);
    const SequenceReport numbers = sequences(s.peaks);
    EXPECT_EQ(numbers.repeats + numbers.backwards, 0u);
    EXPECT_LE(numbers.missing, dropped);
}

TEST_F(SimulatorTest, FirmwareRejectsInvalidCommands) {
    SensorSimulator sim(config_for(collector_, sdl::kIdle));
    ASSERT_TRUE(sim.start());
    HostPeer host("127.0.0.1", sim.address());
    struct Case {
        const char* what;
        Bytes datagram;
        std::uint8_t status;
    };
    wire::SdlCommand off_centre = command(sdl::kPointCloud);
    off_centre.req_hfov_center = 100;
    wire::SdlCommand short_ramps = command(sdl::kPointCloud);
    short_ramps.req_ramp_length = 1;
    Bytes truncated = command_datagram(command(sdl::kPointCloud));
    truncated.erase(truncated.end() - 3);  // 8 payload bytes
    truncated =
        wire::encode_datagram(wire::Opcode::SdlCommand, 0, 8, 1, 0, 9, {truncated.data() + 11, 8});
    const Case cases[] = {
        {"off-centre field of view", command_datagram(off_centre), sdl::kBadFovCenterCombo},
        {"8.192 µs ramps", command_datagram(short_ramps), sdl::kInvalidParameter},
        {"Idle to WarmUp", command_datagram(command(sdl::kWarmUp)), sdl::kInvalidStateTransition},
        {"truncated command", truncated, sdl::kOtherParsingError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t seen = collector_.datagrams().size();
        host.send(c.datagram);
        ASSERT_TRUE(collector_.wait_until([&](const auto& d) {
            return d.size() > seen &&
                   Stream::hb(Stream(d).heartbeats.back()).msg_status == c.status;
        }));
        EXPECT_EQ(Stream::hb(Stream(collector_.datagrams()).heartbeats.back()).device_state,
                  sdl::kIdle);
    }

    // A rejection forced from outside, for statuses the firmware has no reason to give here.
    sim.reject_next_command(7);  // MissingCalibration
    const std::size_t seen = collector_.datagrams().size();
    host.send(command_datagram(command(sdl::kPointCloud)));
    ASSERT_TRUE(collector_.wait_until([&](const auto& d) {
        return d.size() > seen && Stream::hb(Stream(d).heartbeats.back()).msg_status == 7;
    }));
    EXPECT_EQ(sim.stats().commands_rejected, 5u);
    EXPECT_EQ(sim.stats().commands_applied, 0u);
}

TEST(SimulatorDestination, StreamGoesToTheLastSenderOrTheConfiguredGroup) {
    // Two hosts on different loopback addresses, each listening on the same push port.
    StreamCollector first(transport::UnicastReceiverConfig{"127.0.0.2:0"});
    StreamCollector second(
        transport::UnicastReceiverConfig{fmt::format("127.0.0.3:{}", first.port())});
    SimulatorConfig config;
    config.bind_addr = "127.0.0.1:0";
    config.push_port = first.port();
    config.initial = command(sdl::kPointCloud);
    SensorSimulator sim(config);
    ASSERT_TRUE(sim.start());

    // Nobody has talked to the sensor yet: it scans but sends nowhere.
    ASSERT_TRUE(pelion::testing::eventually([&] { return sim.stats().ramps_generated > 0; }));
    EXPECT_FALSE(sim.stats().push_destination);
    EXPECT_EQ(sim.stats().peaks_sent, 0u);

    HostPeer from_first("127.0.0.2", sim.address());
    from_first.transact(wire::build_register_read(wire::registers::kMajorFpga, 1), 1);
    ASSERT_TRUE(first.wait_for_count(100));
    HostPeer from_second("127.0.0.3", sim.address());
    from_second.transact(wire::build_register_read(wire::registers::kMajorFpga, 2), 2);
    ASSERT_TRUE(second.wait_for_count(100));
    EXPECT_EQ(sim.stats().push_destination->to_string(), fmt::format("127.0.0.3:{}", first.port()));
    // The stream continues across the switch: once the first host has taken in what reached it,
    // the sequences the two hosts saw add up.
    const auto joined = [&] {
        const Stream a(first.datagrams());
        const Stream b(second.datagrams());
        return static_cast<std::uint16_t>(a.peaks.back()->sequence + 1) ==
               b.peaks.front()->sequence;
    };
    EXPECT_TRUE(pelion::testing::eventually(joined));
    // And the first host gets nothing more while the second's stream goes on.
    const std::size_t first_total = first.datagrams().size();
    ASSERT_TRUE(second.wait_for_count(second.datagrams().size() + 1000));
    EXPECT_EQ(first.datagrams().size(), first_total);
    EXPECT_TRUE(joined());
}

TEST(SimulatorDestination, MulticastGroupFromPushDestIp) {
    StreamCollector group(
        transport::MulticastReceiverConfig{"0.0.0.0:0", "239.255.48.91", "127.0.0.1"});
    SimulatorConfig config;
    config.bind_addr = "127.0.0.1:0";
    config.push_port = group.port();
    config.multicast_interface = "127.0.0.1";
    config.initial = command(sdl::kPointCloud);
    SensorSimulator sim(config);
    ASSERT_TRUE(sim.start());
    HostPeer host("127.0.0.1", sim.address());
    in_addr address{};
    ASSERT_EQ(inet_pton(AF_INET, "239.255.48.91", &address), 1);
    const std::uint32_t value = ntohl(address.s_addr);  // first octet most significant
    const Bytes le{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    host.send(*wire::build_register_write(wire::registers::kPushDestIp, le, 1));
    ASSERT_TRUE(group.wait_until([](const auto& d) { return testing::count_heartbeats(d) >= 2; }));
    EXPECT_EQ(sim.stats().push_destination->to_string(),
              fmt::format("239.255.48.91:{}", group.port()));
}

TEST_F(SimulatorTest, StreamFaults) {
    struct Case {
        const char* what;
        FaultConfig faults;
    };
    const Case cases[] = {
        {"drop", {.drop_rate = 0.02}},
        {"duplicate", {.duplicate_rate = 0.02}},
        {"reorder", {.reorder_rate = 0.02}},
        {"corrupt checksum", {.corrupt_checksum_rate = 0.02}},
        {"unknown opcodes", {.unknown_opcode_rate = 0.02}},
        {"dsp drop", {.dsp_drop_rate = 0.02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamCollector collector(transport::UnicastReceiverConfig{"127.0.0.1:0"});
        SensorSimulator sim(config_for(collector, sdl::kPointCloud));
        sim.set_faults(c.faults);
        ASSERT_TRUE(sim.start());
        const Stream s = stream_frames(sim, collector, 4);
        const auto datagrams = collector.datagrams();
        const auto stats = sim.stats();
        const SequenceReport peaks = sequences(s.peaks);
        const SequenceReport heartbeats = sequences(s.heartbeats);
        std::size_t bad_checksums = 0;
        std::size_t undecoded = 0;
        for (const auto& d : datagrams) {
            bad_checksums += wire::crc16_xmodem({d.data(), d.size() - 2}) !=
                             (d[d.size() - 2] | d[d.size() - 1] << 8);
            undecoded += wire::parse(d) &&
                         std::holds_alternative<wire::UnknownOpcode>(wire::parse(d)->message);
        }
        // Drops at the very end leave no gap: count them from the sequence numbers not yet used.
        const std::size_t tail =
            static_cast<std::uint16_t>(stats.next_dsp_sequence - 1u - peaks.high) +
            static_cast<std::uint16_t>(stats.next_heartbeat_sequence - 1u - heartbeats.high);
        EXPECT_EQ(peaks.missing + heartbeats.missing + tail, stats.faults.dropped);
        if (c.faults.dsp_drop_rate > 0) {
            EXPECT_EQ(heartbeats.missing, 0u);
        }
        EXPECT_EQ(peaks.repeats + heartbeats.repeats, stats.faults.duplicated);
        EXPECT_EQ(peaks.backwards + heartbeats.backwards, stats.faults.reordered);
        EXPECT_EQ(bad_checksums, stats.faults.corrupted);
        EXPECT_EQ(undecoded, stats.faults.unknown_injected);
        EXPECT_EQ(datagrams.size(), stats.peaks_sent + stats.heartbeats_sent -
                                        stats.faults.dropped + stats.faults.duplicated +
                                        stats.faults.unknown_injected);
        // The fault did happen, and nothing else did.
        const std::uint64_t injected = stats.faults.dropped + stats.faults.duplicated +
                                       stats.faults.reordered + stats.faults.corrupted +
                                       stats.faults.unknown_injected;
        EXPECT_GT(injected, 20u);
    }
}

TEST_F(SimulatorTest, SilentReadsAndRestart) {
    SensorSimulator sim(config_for(collector_, sdl::kPointCloud));
    ASSERT_TRUE(sim.start());
    HostPeer host("127.0.0.1", sim.address());
    sim.set_faults({.stop_answering_reads = true});
    host.send(wire::build_register_read(wire::registers::kMajorFpga, 3));
    // The switch stays until the sensor has taken the read, however long that takes.
    ASSERT_TRUE(pelion::testing::eventually([&] { return sim.stats().reads_ignored == 1; }));
    sim.set_faults({});
    host.send(wire::build_register_read(wire::registers::kMajorFpga, 4));
    // The first reply is the second read's: the first was never answered.
    const auto reply = host.receive(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->sequence, 4);
    EXPECT_EQ(sim.stats().reads_ignored, 1u);

    ASSERT_TRUE(
        collector_.wait_until([](const auto& d) { return testing::count_heartbeats(d) >= 3; }));
    sim.restart();
    ASSERT_TRUE(pelion::testing::eventually([&] { return sim.stats().restarts == 1; }));
    const std::size_t before = testing::count_heartbeats(collector_.datagrams());
    const Stream s = stream_frames(sim, collector_, before + 2);
    // The frame counter goes backwards; both sequences start again at 0; the status reads as
    // after a reset.
    std::size_t restart_at = 0;
    for (std::size_t i = 1; i < s.heartbeats.size(); ++i)
        if (Stream::hb(s.heartbeats[i]).total_frame_count <
            Stream::hb(s.heartbeats[i - 1]).total_frame_count)
            restart_at = i;
    ASSERT_GT(restart_at, 1u);
    EXPECT_EQ(+Stream::hb(s.heartbeats[restart_at]).total_frame_count, 1u);
    EXPECT_EQ(+Stream::hb(s.heartbeats[restart_at]).total_ramp_count, 1u);
    EXPECT_EQ(s.heartbeats[restart_at]->sequence, 0);
    EXPECT_EQ(Stream::hb(s.heartbeats[restart_at]).msg_status, sdl::kStatusAfterReset);
    EXPECT_EQ(Stream::hb(s.heartbeats[restart_at]).device_state, sdl::kPointCloud);
    EXPECT_EQ(sequences(s.peaks).backwards, 1u);
    EXPECT_EQ(sim.stats().restarts, 1u);
}

TEST_F(SimulatorTest, SomeReadsGoUnansweredAndTheTrueClockBracketsAReading) {
    SimulatorConfig config = config_for(collector_, sdl::kIdle);
    config.initial_clock_offset_ns = 7'000'000'000;
    SensorSimulator sim(config);
    ASSERT_TRUE(sim.start());
    HostPeer host("127.0.0.1", sim.address());

    // What internal_sys_time reads lies between the true clock just before and just after.
    const std::int64_t before = sim.fpga_clock_ns();
    const auto reading =
        host.transact(wire::build_register_read(wire::registers::kInternalSysTime, 1), 1);
    const std::int64_t after = sim.fpga_clock_ns();
    ASSERT_TRUE(reading);
    EXPECT_LE(before, FpgaClock::time_from_register(*reading));
    EXPECT_GE(after, FpgaClock::time_from_register(*reading));
    EXPECT_NEAR(static_cast<double>(before - host_now_ns()), 7e9, 0.5e9);

    // A quarter of the reads go unanswered, drawn per request.
    sim.set_faults({.read_drop_rate = 0.25});
    constexpr std::uint16_t kReads = 200;
    const SimulatorStats before_reads = sim.stats();
    std::size_t answered = 0;
    // In batches, so that the replies never fill the socket's receive buffer. Each batch is
    // taken in whole by the sensor, then every reply it sent is received.
    for (std::uint16_t batch = 100; batch < 100 + kReads; batch += 50) {
        for (std::uint16_t seq = batch; seq < batch + 50; ++seq)
            host.send(wire::build_register_read(wire::registers::kMajorFpga, seq));
        SimulatorStats now;
        ASSERT_TRUE(pelion::testing::eventually([&] {
            now = sim.stats();
            return now.reads_answered + now.reads_ignored ==
                   before_reads.reads_answered + before_reads.reads_ignored + (batch - 100u) + 50u;
        }));
        while (answered < now.reads_answered - before_reads.reads_answered) {
            const auto reply = host.receive(5s);
            ASSERT_TRUE(reply) << answered << " replies";
            EXPECT_GE(reply->sequence, batch);
            ++answered;
        }
    }
    EXPECT_EQ(sim.stats().reads_ignored - before_reads.reads_ignored + answered, kReads);
    EXPECT_FALSE(host.receive(0ms));
    EXPECT_NEAR(static_cast<double>(answered), 0.75 * kReads, 40);
}

TEST_F(SimulatorTest, RegisterAndCommandFaults) {
    SensorSimulator sim(config_for(collector_, sdl::kIdle));
    ASSERT_TRUE(sim.start());
    HostPeer host("127.0.0.1", sim.address());

    // Late replies: answered, but only after the delay.
    sim.set_faults({.read_reply_delay = 120ms});
    const auto asked = std::chrono::steady_clock::now();
    host.send(wire::build_register_read(wire::registers::kMajorFpga, 5));
    auto late = host.receive(5s);
    ASSERT_TRUE(late);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 120ms);
    EXPECT_EQ(late->sequence, 5);
    EXPECT_EQ(std::get<wire::ResponseMessage>(late->message).bytes, Bytes{1});

    // Corrupted RAM writes: the first word lands with its lowest bit flipped, the rest as sent.
    sim.set_faults({.corrupt_ram_writes = true});
    const auto& ram = wire::rams::kWhiteningFilterWeights[1];
    const Bytes words{0x10, 0x20, 0x30};
    host.send(*wire::build_ram_write(ram, 100, words, 6));
    auto back = host.transact(wire::build_ram_read(ram, 100, 3, 7), 7);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (Bytes{0x11, 0x20, 0x30}));

    // Persistent rejection: every command, not just the next one.
    sim.set_faults({.reject_commands_with = sdl::kInvalidParameter});
    for (std::uint16_t seq : {8, 9}) {
        host.send(command_datagram(command(sdl::kPointCloud), seq));
        EXPECT_TRUE(pelion::testing::eventually(
            [&] { return sim.stats().commands_rejected >= seq - 7u; }));
        EXPECT_EQ(sim.stats().commands_rejected, seq - 7u);
        EXPECT_EQ(sim.stats().running.msg_status, sdl::kInvalidParameter);
    }
    EXPECT_EQ(sim.stats().running.req_state, sdl::kIdle);

    // A wrong echo: heartbeats show a ramp bandwidth one step above the running one.
    sim.set_faults({.echo_wrong_configuration = true});
    const std::size_t seen = collector_.datagrams().size();
    ASSERT_TRUE(collector_.wait_until([&](const auto& d) {
        return d.size() > seen + 1 &&
               Stream::hb(Stream(d).heartbeats.back()).ramp_bandwidth == 61;
    }));
    EXPECT_EQ(sim.stats().running.req_ramp_bandwidth, 60);
}

TEST(SimulatorConfig, RejectsWhatCannotRun) {
    struct Case {
        const char* what;
        std::function<void(SimulatorConfig&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"rate scale", [](auto& c) { c.rate_scale = 0; },
         "rate_scale must be finite and > 0, got 0"},
        {"initial state", [](auto& c) { c.initial.req_state = 2; },
         "initial state Boot with this scan configuration is refused (status 6)"},
        {"initial field of view", [](auto& c) { c.initial.req_hfov = 1300; },
         "initial state Standby with this scan configuration is refused (status 5)"},
        {"fault rate", [](auto& c) { c.faults.drop_rate = 1.5; },
         "drop_rate must be in [0, 1], got 1.5"},
        {"dsp drop rate", [](auto& c) { c.faults.dsp_drop_rate = -0.5; },
         "dsp_drop_rate must be in [0, 1], got -0.5"},
        {"covered window",
         [](auto& c) { c.covered_window = CoveredWindowConfig{.peak_spread = -1}; },
         "covered window: peak_spread must be in [0, 1], got -1"},
        {"read drop rate", [](auto& c) { c.faults.read_drop_rate = -0.5; },
         "read_drop_rate must be in [0, 1], got -0.5"},
        {"reply delay", [](auto& c) { c.faults.read_reply_delay = -1ms; },
         "read_reply_delay must not be negative, got -1 ms"},
        {"interface", [](auto& c) { c.multicast_interface = "lo"; },
         "multicast_interface: invalid IPv4 address syntax: \"lo\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatorConfig config;
        config.bind_addr = "127.0.0.1:0";
        c.change(config);
        SensorSimulator sim(config);
        auto started = sim.start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().chained(),
                  std::string("invalid simulator configuration: ") + c.message);
    }
    SensorSimulator sim(SimulatorConfig{.bind_addr = "127.0.0.1:0"});
    ASSERT_TRUE(sim.start());
    EXPECT_EQ(sim.start().error().chained(), "simulator already started");
}

}  // namespace
}  // namespace pelion::simulator
