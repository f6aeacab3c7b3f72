// The sensor client end to end over loopback against the simulator: start order and what each
// role sends, frames that show the simulated room and follow a changed field of view, the state,
// clock and link records, shared multicast streams, stop releasing sockets and threads, restart,
// a sensor that never answers, peak dumps, calibration through the handle, and a hostile stream.
#include "client/basalt_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calibration/whiten_mask.h"
#include "client/client_rig.h"
#include "demo_scene_check.h"
#include "sensor/sdl_command.h"
#include "support/eventually.h"
#include "support/fake_sensor.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "transport/udp_sender.h"
#include "wire/registers.h"

namespace pelion::client {
namespace {

using namespace std::chrono_literals;
using pelion::testing::azimuth_span_deg;
using pelion::testing::eventually;
using pelion::testing::LogLine;
using pelion::testing::LogLines;
using pelion::testing::next_frame;
using sensor::SdlState;
using sensor::SdlStatus;
using Clock = std::chrono::steady_clock;

constexpr const char* kClientTarget = "basalt_client::basalt_client";

wire::SdlCommand command(SdlState state, float hfov_deg = 45.0f, float fps = 10.0f) {
    wire::SdlCommand c = sensor::default_sdl_command();
    EXPECT_TRUE(
        sensor::configure(c, state, sensor::SdlRampLength::V16_384us, fps, hfov_deg, 0.0f, 6.0f));
    return c;
}

BasaltClientHandle make_handle(BasaltConfig config) {
    auto handle = BasaltClientHandle::create(std::move(config));
    EXPECT_TRUE(handle.ok()) << handle.error().chained();
    return std::move(handle).value();
}

// The values written to network.push_dest_ip, in arrival order.
template <class Packets>
std::vector<wire::Bytes> push_dest_writes(const Packets& packets) {
    std::vector<wire::Bytes> writes;
    for (const auto& item : packets) {
        const wire::BasaltUdpPacket* packet = nullptr;
        if constexpr (std::is_same_v<std::decay_t<decltype(item)>, wire::BasaltUdpPacket>)
            packet = &item;
        else if (item.packet)
            packet = &*item.packet;
        if (packet == nullptr || packet->address != wire::registers::kPushDestIp.address) continue;
        if (const auto* write = std::get_if<wire::WriteRequest>(&packet->message))
            writes.push_back(write->bytes);
    }
    return writes;
}

class ClientOnSimulator : public ::testing::Test {
  protected:
    void start_sensor(simulator::SimulatorConfig config = testing::loopback_sensor_config()) {
        push_port_ = config.push_port;
        scene_ = config.scene;
        sim_.emplace(config);
        ASSERT_TRUE(sim_->start());
    }
    BasaltConfig client_config(const std::string& multicast_group = {}) const {
        return testing::loopback_client_config(sim_->address().to_string(), push_port_,
                                               multicast_group);
    }
    // A primary started and driven to PointCloud at `hfov_deg`.
    void stream(BasaltClientHandle& handle, float hfov_deg = 45.0f) {
        ASSERT_TRUE(handle.start());
        ASSERT_TRUE(handle.wait_for_heartbeat(5000ms));
        ASSERT_EQ(handle.send_sdl_blocking(command(SdlState::PointCloud, hfov_deg)),
                  SdlStatus::Applied);
    }

    std::optional<simulator::SensorSimulator> sim_;
    std::uint16_t push_port_ = 0;
    simulator::Scene scene_;
};

TEST_F(ClientOnSimulator, PrimaryDrivesTheSensorAndItsFramesShowTheRoom) {
    start_sensor();
    BasaltClientHandle handle = make_handle(client_config());
    EXPECT_EQ(handle.time_sync_state().quality,
              static_cast<std::uint8_t>(sensor::SyncQuality::Unsynced));
    ASSERT_TRUE(handle.start());
    ASSERT_TRUE(handle.wait_for_heartbeat(5000ms));
    EXPECT_EQ(handle.sensor_state().sdl.device_state, static_cast<std::uint8_t>(SdlState::Standby));
    // Not streaming: the link watch probes and every probe is answered.
    EXPECT_TRUE(eventually(
        [&] { return handle.comms_health().status == sensor_control::CommsStatus::Healthy; }));
    // Unicast: the stream destination written at start is 0.0.0.0, the host that talks.
    EXPECT_EQ(push_dest_writes(sim_->received()), (std::vector<wire::Bytes>{{0, 0, 0, 0}}));

    ASSERT_EQ(handle.send_sdl_blocking(command(SdlState::PointCloud)), SdlStatus::Applied);
    const sensor::SensorState state = handle.sensor_state();
    EXPECT_EQ(state.sdl.device_state, static_cast<std::uint8_t>(SdlState::PointCloud));
    EXPECT_FLOAT_EQ(state.sdl.frame_rate_fps, 10.0f);
    EXPECT_FLOAT_EQ(state.sdl.hfov_deg, 45.0f);

    demo::SceneCheck check(scene_);
    std::vector<pipeline::SharedFrame> frames;
    while (frames.size() < 4) {
        pipeline::SharedFrame frame = next_frame(handle);
        ASSERT_NE(frame, nullptr);
        frames.push_back(frame);
        check.add(*frame);
    }
    const demo::SceneCheckSummary scene = check.summary();
    EXPECT_GT(scene.valid_points, 4u * 10'000u);
    // The walking box may lend a floor point its speed, which the combiner then places a little
    // too far, and a loaded machine's lost datagrams leave gaps the combiner bridges: rare.
    EXPECT_LT(scene.fraction(scene.behind), 1e-3);
    EXPECT_GT(scene.fraction(scene.on_surface), 0.75);
    ASSERT_TRUE(scene.axis_median_error_m);
    EXPECT_LT(std::abs(*scene.axis_median_error_m), 0.01);
    // The scan reaches a little beyond the nominal field of view at both ends.
    for (const auto& frame : frames) EXPECT_NEAR(azimuth_span_deg(*frame), 45.0, 3.0);
    EXPECT_EQ(frames.back()->header.frame_index, frames.front()->header.frame_index + 3);

    // The clock alignment measures on every frame. How close it gets is the clock tests' matter:
    // a simulator that cannot keep up (a sanitizer build) lets its clock fall behind.
    EXPECT_TRUE(eventually([&] {
        const sensor::TimeSyncState sync = handle.time_sync_state();
        return sync.valid && sync.quality != static_cast<std::uint8_t>(sensor::SyncQuality::Unsynced);
    }));
    // Streaming proves the link: nothing is probed and the record reads zeros.
    EXPECT_TRUE(eventually([&] { return handle.comms_health() == sensor_control::CommsHealth{}; }));
    EXPECT_TRUE(handle.is_running());
}

TEST_F(ClientOnSimulator, ACommandChangesTheFieldOfViewAndFramesFollow) {
    start_sensor();
    BasaltClientHandle handle = make_handle(client_config());
    stream(handle, 45.0f);
    pipeline::SharedFrame narrow = next_frame(handle);
    ASSERT_NE(narrow, nullptr);
    const double narrow_span = azimuth_span_deg(*narrow);
    EXPECT_NEAR(narrow_span, 45.0, 3.0);

    ASSERT_EQ(handle.send_sdl_blocking(command(SdlState::PointCloud, 90.0f)), SdlStatus::Applied);
    EXPECT_FLOAT_EQ(handle.sensor_state().sdl.hfov_deg, 90.0f);
    // Frames already under way keep the old width; the next ones cover the new one.
    std::optional<double> wide;
    for (int i = 0; i < 8 && !wide; ++i) {
        pipeline::SharedFrame frame = next_frame(handle);
        ASSERT_NE(frame, nullptr);
        if (const double span = azimuth_span_deg(*frame); span > 60) wide = span;
    }
    ASSERT_TRUE(wide);
    EXPECT_NEAR(*wide, 2 * narrow_span, 1.0);
}

TEST_F(ClientOnSimulator, ObserverAndPrimaryShareOneMulticastStream) {
    simulator::SimulatorConfig sensor = testing::loopback_sensor_config();
    start_sensor(sensor);
    const std::string group = "239.255.48.121";
    BasaltClientHandle primary = make_handle(client_config(group));
    BasaltConfig observer_config = client_config(group);
    observer_config.observer_only = true;  // its target is the sensor: it must still send nothing
    LogLines log;
    BasaltClientHandle observer = make_handle(observer_config);
    ASSERT_TRUE(observer.start());
    EXPECT_TRUE(
        log.has({log::Level::Info, kClientTarget,
                 "BasaltClient started (observer-only: no SDL, time-sync, or comms-health)"}));
    stream(primary);
    // The group's address, first octet most significant, little-endian.
    EXPECT_EQ(push_dest_writes(sim_->received()), (std::vector<wire::Bytes>{{121, 48, 255, 239}}));

    std::set<std::uint32_t> seen_by_primary;
    std::set<std::uint32_t> seen_by_observer;
    for (int i = 0; i < 4; ++i) {
        pipeline::SharedFrame a = next_frame(primary);
        pipeline::SharedFrame b = next_frame(observer);
        ASSERT_TRUE(a && b);
        seen_by_primary.insert(a->header.frame_index);
        seen_by_observer.insert(b->header.frame_index);
    }
    std::vector<std::uint32_t> common;
    std::set_intersection(seen_by_primary.begin(), seen_by_primary.end(), seen_by_observer.begin(),
                          seen_by_observer.end(), std::back_inserter(common));
    EXPECT_GE(common.size(), 2u);

    EXPECT_EQ(observer.send_sdl(command(SdlState::Idle)), SdlStatus::ObserverOnly);
    EXPECT_TRUE(log.has({log::Level::Warn, kClientTarget,
                         "send_sdl_orchestrated rejected: client is in observer-only mode"}));
    EXPECT_EQ(observer.poll_sdl(), SdlStatus::Idle);
    EXPECT_FALSE(observer.time_sync_state().valid);
    EXPECT_EQ(observer.comms_health(), sensor_control::CommsHealth{});
    EXPECT_EQ(observer.sensor_state().sdl.device_state,
              static_cast<std::uint8_t>(SdlState::PointCloud));
    // Everything the sensor received came from the primary's one register link.
    std::set<std::string> senders;
    for (const auto& datagram : sim_->received()) senders.insert(datagram.from.to_string());
    EXPECT_EQ(senders.size(), 1u);
}

TEST_F(ClientOnSimulator, StopReleasesSocketsAndThreadsAndTheClientRestarts) {
    start_sensor();
    BasaltClientHandle handle = make_handle(client_config());
    const std::size_t baseline = testing::thread_count();
    stream(handle);
    ASSERT_NE(next_frame(handle), nullptr);
    EXPECT_GT(testing::thread_count(), baseline);

    LogLines log;
    handle.stop();
    // Nothing was sent to the sensor on the way out: it still streams. What was on its way
    // before the stop reaches the sensor's counters within a few of its bursts (longer in a
    // sanitizer build, whose simulator runs well behind): the count settles and stays.
    auto received = sim_->stats().datagrams_received;
    EXPECT_TRUE(eventually([&] {
        std::this_thread::sleep_for(300ms);
        const auto before = std::exchange(received, sim_->stats().datagrams_received);
        return before == received;
    }));
    EXPECT_EQ(sim_->stats().running.req_state, static_cast<std::uint8_t>(SdlState::PointCloud));
    EXPECT_TRUE(testing::udp_port_free(push_port_));
    EXPECT_TRUE(eventually([&] { return testing::thread_count() == baseline; }))
        << testing::thread_count() << " threads, " << baseline << " before start";
    EXPECT_FALSE(handle.is_running());
    EXPECT_FALSE(handle.time_sync_state().valid);
    EXPECT_EQ(handle.sensor_state().sdl.device_state,
              static_cast<std::uint8_t>(SdlState::PointCloud));  // the last state stays
    // The pipeline's job notes the stop on its next turn, which may come after stop has
    // returned: its line may fall anywhere.
    std::vector<std::string> lines = log.messages(kClientTarget);
    std::erase(lines, "Pipeline shutdown signal received");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "BasaltClient stopping...");
    EXPECT_EQ(lines.back(), "BasaltClient stopped");
    log.clear();
    handle.stop();  // a second stop is silent
    EXPECT_TRUE(log.messages(kClientTarget).empty());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim_->stats().datagrams_received, received);

    // Restarted, the client takes up the stream again with a fresh subscription.
    ASSERT_TRUE(handle.start());
    EXPECT_TRUE(handle.is_running());
    pipeline::SharedFrame frame = next_frame(handle);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(eventually([&] { return handle.time_sync_state().valid; }));
    handle.stop();
    EXPECT_TRUE(testing::udp_port_free(push_port_));
    EXPECT_TRUE(eventually([&] { return testing::thread_count() == baseline; }));
}

TEST_F(ClientOnSimulator, TheHandleEndsItsThreadsWhenReleased) {
    start_sensor();
    const std::size_t baseline = testing::thread_count();
    LogLines log;
    {
        BasaltClientHandle handle = make_handle(client_config());
        stream(handle);
        ASSERT_NE(next_frame(handle), nullptr);
    }
    // Joined; the kernel lists a joined thread for a moment longer.
    EXPECT_TRUE(eventually([&] { return testing::thread_count() == baseline; }));
    EXPECT_TRUE(testing::udp_port_free(push_port_));
    const std::vector<std::string> lines = log.messages("basalt_client::basalt_client_handle");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Frame subscription stats on shutdown:");
    EXPECT_EQ(lines[1].rfind("  Frames received: ", 0), 0u) << lines[1];
}

TEST_F(ClientOnSimulator, PeakDumpsRunWhileTheClientRuns) {
    simulator::SimulatorConfig sensor = testing::loopback_sensor_config();
    sensor.initial.req_state = simulator::sdl::kPointCloud;
    start_sensor(sensor);
    BasaltClientHandle handle = make_handle(client_config());
    pelion::testing::TempDir dir;
    EXPECT_EQ(handle.start_peak_dump(dir / "early.csv", 1, std::nullopt, false).error().chained(),
              "cannot start a peak dump: client is not running");
    ASSERT_TRUE(handle.start());
    ASSERT_NE(next_frame(handle), nullptr);

    ASSERT_TRUE(handle.start_peak_dump(dir / "one.csv", 1, std::nullopt, false));
    EXPECT_TRUE(handle.is_peak_dumping());
    EXPECT_EQ(handle.start_peak_dump(dir / "two.csv", 1, std::nullopt, false).error().chained(),
              "a peak dump is already in progress");
    // A sanitizer build on a loaded machine streams well below real time: allow for it.
    ASSERT_TRUE(eventually([&] { return !handle.is_peak_dumping(); }, 30s));
    std::ifstream dumped(dir / "one.csv");
    std::size_t lines = 0;
    for (std::string line; std::getline(dumped, line);) ++lines;
    EXPECT_GT(lines, 1000u);  // a header and the peaks of one frame

    // After the first ended on its limit, another starts; stop closes it.
    ASSERT_TRUE(handle.start_peak_dump(dir / "open.csv", std::nullopt, std::nullopt, false));
    handle.stop();
    EXPECT_FALSE(handle.is_peak_dumping());
    EXPECT_TRUE(std::filesystem::exists(dir / "open.csv"));
}

TEST_F(ClientOnSimulator, CalibrationRunsThroughTheHandle) {
    simulator::SimulatorConfig sensor = testing::loopback_sensor_config();
    // A unit whose default mask is built in.
    const std::string_view id = calibration::default_whiten_mask_ids().front();
    sensor.profile.identity.serial_number =
        static_cast<std::uint32_t>(std::stoul(std::string(id.substr(id.size() - 3))));
    start_sensor(sensor);
    BasaltClientHandle handle = make_handle(client_config());
    ASSERT_TRUE(handle.start());
    ASSERT_TRUE(handle.wait_for_heartbeat(5000ms));
    EXPECT_EQ(sensor::device_id_string(handle.sensor_state().device), id);

    LogLines log;
    ASSERT_TRUE(handle.ensure_idle_for_calibration());
    EXPECT_EQ(handle.sensor_state().sdl.device_state, static_cast<std::uint8_t>(SdlState::Idle));
    const Status applied = handle.apply_default_background_noise();
    ASSERT_TRUE(applied) << applied.error().chained();
    const auto mask = calibration::whiten_mask(id);
    ASSERT_TRUE(mask);
    for (std::size_t c = 0; c < calibration::kMaskChannels; ++c) {
        const auto channel = mask->channel(c);
        EXPECT_EQ(sim_->whitening_ram(c), std::vector<std::uint8_t>(channel.begin(), channel.end()))
            << "channel " << c;
    }
    // Refining without iterations writes the default mask only, with the pipeline running.
    ASSERT_TRUE(handle.refine_background_noise(0));
    EXPECT_TRUE(log.has({log::Level::Info, "basalt_client::basalt_client_handle",
                         "background-noise calibration (default): default mask written (8 "
                         "channels)"}));
    EXPECT_TRUE(log.has({log::Level::Info, "basalt_client::basalt_client_handle",
                         "background-noise calibration (refine): refinement finished 0 "
                         "iteration(s) with 0/8 channels converged"}));
    EXPECT_FALSE(handle.client().calibration_in_progress());

    // While a refinement drives the sensor, the client's own commands and dumps wait their turn.
    std::thread refine([&] { (void)handle.refine_background_noise(1); });
    ASSERT_TRUE(eventually([&] { return handle.client().calibration_in_progress(); }));
    log.clear();
    EXPECT_EQ(handle.send_sdl(command(SdlState::PointCloud)), SdlStatus::PreviousCommandPending);
    EXPECT_TRUE(log.has({log::Level::Warn, kClientTarget,
                         "send_sdl_orchestrated rejected: a background-noise calibration is in "
                         "progress"}));
    EXPECT_EQ(handle.poll_sdl(), SdlStatus::Pending);
    pelion::testing::TempDir dir;
    EXPECT_EQ(handle.start_peak_dump(dir / "dump.csv", 1, std::nullopt, false).error().chained(),
              "cannot start a peak dump while a background-noise calibration is in progress");
    refine.join();
    EXPECT_FALSE(handle.client().calibration_in_progress());
    EXPECT_EQ(handle.send_sdl_blocking(command(SdlState::PointCloud)), SdlStatus::Applied);
}

// A termination signal to the process (raised here while the client's listener takes it) ends
// the pipeline task within the watcher's period; the client then reports not running until stop.
TEST_F(ClientOnSimulator, AnOsShutdownRequestEndsThePipelineTask) {
    simulator::SimulatorConfig sensor = testing::loopback_sensor_config();
    sensor.initial.req_state = simulator::sdl::kPointCloud;
    start_sensor(sensor);
    BasaltClientHandle handle = make_handle(client_config());
    ASSERT_TRUE(handle.start());
    ASSERT_NE(next_frame(handle), nullptr);
    LogLines log;
    const auto raised = Clock::now();
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return !handle.is_running(); }));
    ASSERT_TRUE(eventually([&] {
        return log.has({log::Level::Info, kClientTarget, "Pipeline shutdown signal received"});
    }));
    EXPECT_LT(Clock::now() - raised, 1s);
    EXPECT_TRUE(handle.client().is_started());
    // The pipeline ends once the batch in hand is done: after that no frame is published any
    // more.
    std::this_thread::sleep_for(200ms);
    while (handle.try_receive_frame()) {
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(handle.try_receive_frame(), nullptr);
    EXPECT_EQ(handle.start_peak_dump("unused.csv", 1, std::nullopt, false).error().chained(),
              "cannot start a peak dump: client is not running");
    handle.wait_for_shutdown();  // returns at once
    handle.stop();
    EXPECT_FALSE(handle.client().is_started());
}

TEST_F(ClientOnSimulator, AShutdownSignalEndsABlockingCommandAtOnce) {
    simulator::SimulatorConfig sensor = testing::loopback_sensor_config();
    sensor.sdl_timing.warmup_ns = 20'000'000'000;  // PointCloud confirms only after 20 s
    start_sensor(sensor);
    BasaltClientHandle handle = make_handle(client_config());
    ASSERT_TRUE(handle.start());
    ASSERT_TRUE(handle.wait_for_heartbeat(5000ms));
    std::thread signaller([] {
        std::this_thread::sleep_for(300ms);
        ::raise(SIGTERM);
    });
    const auto sent = Clock::now();
    // Still in flight when the signal came: the caller hears so instead of waiting it out.
    EXPECT_EQ(handle.send_sdl_blocking(command(SdlState::PointCloud)), SdlStatus::Pending);
    const auto waited = Clock::now() - sent;
    signaller.join();
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 2s);
    handle.stop();
}

// Garbage, unknown opcodes, truncated datagrams and heartbeats whose counters jump, sent at the
// client's stream port while the sensor streams: the client keeps running and its frames and
// sensor state recover.
TEST_F(ClientOnSimulator, AHostileStreamNeitherCrashesNorStallsTheClient) {
    simulator::SimulatorConfig sensor = testing::loopback_sensor_config();
    sensor.initial.req_state = simulator::sdl::kPointCloud;
    sensor.default_push_host = "127.0.0.1";  // an observer does not talk to the sensor
    start_sensor(sensor);
    BasaltConfig config = client_config();
    config.observer_only = true;
    BasaltClientHandle handle = make_handle(config);
    ASSERT_TRUE(handle.start());
    ASSERT_NE(next_frame(handle), nullptr);

    auto attacker = transport::UdpSender::create(
        transport::UnicastSenderConfig{"127.0.0.1:0", "127.0.0.1:" + std::to_string(push_port_)});
    ASSERT_TRUE(attacker);
    std::mt19937 random(7);
    const auto byte = [&] { return static_cast<std::uint8_t>(random()); };
    wire::HeartbeatMessage heartbeat{};
    heartbeat.device_state = 7;
    heartbeat.frame_rate = 20;
    heartbeat.hfov = 450;
    heartbeat.ramp_bandwidth = 60;
    heartbeat.ramp_length = 2;
    for (int i = 0; i < 3000; ++i) {
        wire::Bytes datagram;
        switch (i % 5) {
            case 0:  // noise of any length
                datagram.resize(random() % 400);
                for (auto& b : datagram) b = byte();
                break;
            case 1:  // a well-formed header with an opcode the stream never carries
                datagram = wire::encode_datagram(static_cast<wire::Opcode>(byte()), byte(), 0, 0, 0,
                                                 0, wire::Bytes(random() % 64, 0xAB));
                break;
            case 2: {  // a heartbeat cut short
                heartbeat.total_frame_count = random();
                datagram = wire::encode_datagram(wire::Opcode::HeartbeatMessage, byte(), 0, 0, 0, 0,
                                                 wire::as_bytes(heartbeat));
                datagram.resize(random() % datagram.size());
                break;
            }
            case 3: {  // a whole heartbeat whose counters and sequence jump anywhere
                heartbeat.total_frame_count = (std::uint64_t{random()} << 32) | random();
                heartbeat.total_ramp_count = random();
                heartbeat.frame_rate = byte();
                heartbeat.hfov = static_cast<std::uint16_t>(random());
                datagram = wire::encode_datagram(wire::Opcode::HeartbeatMessage,
                                                 static_cast<std::uint16_t>(random()), 0, 0, 0, 0,
                                                 wire::as_bytes(heartbeat));
                break;
            }
            default: {  // peak records with any ramp count and sequence
                wire::PeaksMessage peaks{};
                peaks.ramp_count = static_cast<std::uint16_t>(random());
                datagram = wire::encode_datagram(wire::Opcode::PeaksMessage,
                                                 static_cast<std::uint16_t>(random()), 0, 0, 0, 0,
                                                 wire::as_bytes(peaks));
                break;
            }
        }
        ASSERT_TRUE(attacker->send(datagram));
        if (i % 100 == 0) std::this_thread::sleep_for(1ms);
    }

    EXPECT_TRUE(handle.is_running());
    // The sensor's own heartbeats take the state back, and whole frames of the room resume.
    EXPECT_TRUE(eventually([&] {
        const sensor::SensorState state = handle.sensor_state();
        return state.sdl.hfov_deg == 45.0f &&
               state.counters.total_frame_count <= sim_->stats().frame_counter;
    }));
    // Frames made during the attack may still wait, and the next may have begun during it.
    while (handle.try_receive_frame()) {
    }
    ASSERT_NE(next_frame(handle), nullptr);
    demo::SceneCheck check(scene_);
    for (int i = 0; i < 3;) {
        pipeline::SharedFrame frame = next_frame(handle);
        ASSERT_NE(frame, nullptr);
        if (frame->header.frame_index > sim_->stats().frame_counter) continue;  // forged
        check.add(*frame);
        ++i;
    }
    // As in the room check above: the rare point a loaded machine's gaps place behind a wall.
    EXPECT_LT(check.summary().fraction(check.summary().behind), 1e-3);
    EXPECT_GT(check.summary().valid_points, 3u * 10'000u);
}

// Tests against a peer that records everything and answers nothing: no sensor stream at all.
class ClientWithSilentPeer : public ::testing::Test {
  protected:
    ClientWithSilentPeer() { peer_.set_silent(true); }
    BasaltConfig config() const {
        BasaltConfig c = testing::loopback_client_config(peer_.address(), testing::free_udp_port());
        c.sdl.timeout_sec = 0.3f;
        return c;
    }
    pelion::testing::FakeSensor peer_;
};

TEST_F(ClientWithSilentPeer, ASensorThatNeverAnswersGivesTheDocumentedErrors) {
    BasaltClientHandle handle = make_handle(config());
    ASSERT_TRUE(handle.start());
    const Status heartbeat = handle.wait_for_heartbeat(300ms);
    ASSERT_FALSE(heartbeat);
    EXPECT_TRUE(heartbeat.error().chained().starts_with("no heartbeat from sensor within 300ms: "))
        << heartbeat.error().chained();
    EXPECT_TRUE(handle.wait_for_heartbeat(1000ms).error().chained().starts_with(
        "no heartbeat from sensor within 1s: "));

    const auto sent = Clock::now();
    EXPECT_EQ(handle.send_sdl_blocking(command(SdlState::PointCloud)), SdlStatus::Timeout);
    EXPECT_LT(Clock::now() - sent, 2s);
    EXPECT_TRUE(eventually(
        [&] { return handle.comms_health().status == sensor_control::CommsStatus::NoResponse; }));
    EXPECT_FALSE(handle.time_sync_state().valid);
    EXPECT_EQ(handle.apply_default_background_noise().error().chained(),
              "background-noise calibration requires a Basalt 30 sensor (no heartbeat yet, or "
              "the device isn't a Basalt 30)");
    EXPECT_TRUE(handle.is_running());

    const auto stopping = Clock::now();
    handle.stop();
    EXPECT_LT(Clock::now() - stopping, 1s);
}

TEST_F(ClientWithSilentPeer, LifecycleRulesHoldWithoutAStream) {
    LogLines log;
    BasaltClientHandle handle = make_handle(config());
    log.clear();
    handle.stop();  // never started: nothing happens, nothing is logged
    EXPECT_TRUE(log.messages(kClientTarget).empty());
    EXPECT_EQ(handle.try_receive_frame(), nullptr);
    EXPECT_FALSE(handle.is_running());
    EXPECT_EQ(handle.poll_sdl(), SdlStatus::Idle);
    EXPECT_EQ(handle.send_sdl(command(SdlState::Idle)), SdlStatus::SendFailed);
    EXPECT_TRUE(log.has({log::Level::Warn, kClientTarget,
                         "send_sdl_orchestrated called before start(): no register-IO actor"}));
    EXPECT_EQ(handle.apply_default_background_noise().error().chained(),
              "background-noise calibration requires a Basalt 30 sensor (no heartbeat yet, or "
              "the device isn't a Basalt 30)");

    ASSERT_TRUE(handle.start());
    const auto address = handle.client().receiver_address();
    const Status again = handle.start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chained(), "Client is already running");
    EXPECT_EQ(handle.client().receiver_address()->to_string(), address->to_string());
    EXPECT_TRUE(handle.is_running());
}

TEST_F(ClientWithSilentPeer, TheStreamDestinationFollowsTheTransport) {
    struct Case {
        StreamTransport transport;
        const char* group;
        std::vector<wire::Bytes> written;
    };
    // A group that is no IPv4 address already stops the stream receiver, before the write.
    const Case cases[] = {
        {StreamTransport::Unicast, "239.255.48.84", {{0, 0, 0, 0}}},
        {StreamTransport::Multicast, "239.255.48.84", {{0x54, 0x30, 0xFF, 0xEF}}},
        {StreamTransport::Multicast, "::1", {}},
        {StreamTransport::Multicast, "239.255.48", {}},
    };
    for (const Case& c : cases) {
        pelion::testing::FakeSensor peer;
        BasaltConfig config =
            testing::loopback_client_config(peer.address(), testing::free_udp_port());
        config.stream_transport = c.transport;
        config.receiver.multicast.group_addr = c.group;
        config.receiver.multicast.bind_addr = "127.0.0.1:0";
        BasaltClientHandle handle = make_handle(config);
        const bool started = static_cast<bool>(handle.start());
        EXPECT_EQ(started, !c.written.empty()) << c.group;
        // The write is queued before the link watch's first read.
        if (started) {
            ASSERT_TRUE(eventually([&] { return peer.received().size() >= 2; }));
        }
        // A start that failed at the stream receiver left nothing running.
        EXPECT_EQ(handle.is_running(), started) << c.group;
        handle.stop();
        EXPECT_EQ(push_dest_writes(peer.received()), c.written) << c.group;
    }
}

TEST(BasaltClientHandle, AnInvalidConfigurationCreatesNothing) {
    BasaltConfig config;
    config.sdl.timeout_sec = 0.0f;
    const std::size_t threads = testing::thread_count();
    auto handle = BasaltClientHandle::create(config);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().chained(), config.validate().error().chained());
    EXPECT_EQ(testing::thread_count(), threads);
}

}  // namespace
}  // namespace pelion::client
