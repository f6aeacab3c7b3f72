// The whole data path against the sensor simulator on loopback: simulator → stream receiver →
// points pipeline (default stages) → subscriptions. The frames must show the simulated room, and
// the pipeline must ride out what a real stream does: lost datagrams, a changed frame rate, a
// restarted sensor, a consumer that stops reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "pipeline/points_pipeline.h"
#include "receiver/basalt_receiver.h"
#include "runtime/task_runtime.h"
#include "simulator/sensor_simulator.h"
#include "support/port_of.h"
#include "transport/udp_sender.h"
#include "wire/packet.h"

namespace pelion::pipeline {
namespace {

using namespace std::chrono_literals;
using pelion::testing::port_of;
using simulator::sdl::kPointCloud;

constexpr std::uint8_t kRate10Fps = 20;
constexpr std::uint8_t kRate20Fps = 40;
constexpr std::size_t kPointsAt10Fps = 5792 / 2 * 8;  // every block, invalid points included
constexpr std::size_t kPointsAt20Fps = 2720 / 2 * 8;

// The simulator's room, with the walking box starting in view (the room's own box walks in
// from the side after a second or so) and crossing it in the first three seconds.
simulator::Scene room_with_box_in_view() {
    simulator::Scene scene = simulator::Scene::room();
    scene.boxes[0].center.y = -2;  // shuttles from y = 1 to y = -5
    return scene;
}

// The simulator streaming at `rate`, its stream received and turned into frames. Every frame
// keeps all its points (invalid ones too), so each block shows in the point count.
class LoopbackPipeline {
  public:
    explicit LoopbackPipeline(std::uint8_t rate = kRate10Fps,
                              std::vector<std::size_t> subscriptions = {64}) {
        links_.input = std::make_shared<receiver::BatchQueue>(100'000);
        links_.sensor_state = std::make_shared<sensor::SharedSensorState>();
        links_.subscriber_inbox = std::make_shared<SubscriberInbox>();
        links_.peak_dump_control = std::make_shared<PeakDumpControl>();
        for (std::size_t capacity : subscriptions)
            subscriptions_.push_back(
                std::move(links_.subscriber_inbox->subscribe(capacity)).value());

        StageSettings settings;
        settings.frame_assembler.filter_invalid_points = false;
        auto params = resolve_into_params(DspConfig{}, BoundsConfig{});
        auto stages = PipelineStages::create(settings);
        EXPECT_TRUE(params.ok() && stages.ok());
        pipeline_.emplace(std::move(stages).value(), *params, links_);
        auto task =
            runtime_.spawn([this](const runtime::StopSignal& stop) { pipeline_->run(stop); });
        EXPECT_TRUE(task.ok());
        task_.emplace(std::move(task).value());

        receiver::ReceiverConfig receiver_config;
        receiver_config.multicast = transport::MulticastReceiverConfig::with_interface(
            "0.0.0.0:0", "239.255.48.95", "127.0.0.1");
        receiver_.emplace(std::move(receiver::BasaltReceiver::create(receiver_config)).value());
        EXPECT_TRUE(receiver_->start_receiver_task(runtime_, links_.input).ok());

        simulator::SimulatorConfig config;
        config.bind_addr = "127.0.0.1:0";
        config.push_port = port_of(*receiver_->local_address());
        config.default_push_host = "127.0.0.1";
        config.initial = {kPointCloud, rate, 450, 0, 60, simulator::sdl::kRampLength16us, 0};
        config.scene = room_with_box_in_view();
        sim_.emplace(config);
        EXPECT_TRUE(sim_->start().ok());
    }

    ~LoopbackPipeline() { stop(); }

    // The next frame of subscription `i`; null after `timeout`.
    SharedFrame next_frame(std::size_t i = 0, std::chrono::milliseconds timeout = 5s) {
        for (const auto deadline = std::chrono::steady_clock::now() + timeout;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(2ms)) {
            if (SharedFrame frame = subscriptions_[i].try_recv()) return frame;
        }
        return nullptr;
    }

    // Frames of subscription 0 until `done` holds for the last one (which is included).
    std::vector<SharedFrame> frames_until(const std::function<bool(const SharedFrame&)>& done) {
        std::vector<SharedFrame> frames;
        while (SharedFrame frame = next_frame()) {
            frames.push_back(frame);
            if (done(frame)) break;
        }
        return frames;
    }

    // Stops the sensor, lets everything under way through the pipeline and ends its task; the
    // stages' counters can be read afterwards.
    void stop() {
        if (!sim_) return;
        sim_->stop();
        std::this_thread::sleep_for(50ms);  // the last datagrams into the receiver
        receiver_->stop();
        links_.input->close();
        for (int i = 0; i < 500 && !task_->finished(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(task_->finished());
        sim_.reset();
    }

    simulator::SensorSimulator& sim() { return *sim_; }
    receiver::BasaltReceiver& receiver() { return *receiver_; }
    FrameSubscription& subscription(std::size_t i) { return subscriptions_[i]; }
    const PipelineStages& stages() const { return pipeline_->stages(); }

    void send_command(const wire::SdlCommand& command) {
        auto sender = transport::UdpSender::create(
            transport::UnicastSenderConfig{"127.0.0.1:0", sim_->address().to_string()});
        ASSERT_TRUE(sender.ok());
        ASSERT_TRUE(sender
                        ->send(wire::encode_datagram(wire::Opcode::SdlCommand, 1, 8, 1, 0, 9,
                                                     wire::as_bytes(command)))
                        .ok());
    }

  private:
    PipelineLinks links_;
    std::vector<FrameSubscription> subscriptions_;
    std::optional<PointsPipeline> pipeline_;
    runtime::TaskRuntime runtime_;  // ends the task before the pipeline goes
    std::optional<runtime::TaskRuntime::TaskHandle> task_;
    std::optional<receiver::BasaltReceiver> receiver_;
    std::optional<simulator::SensorSimulator> sim_;
};

bool consecutive(const std::vector<SharedFrame>& frames) {
    for (std::size_t i = 1; i < frames.size(); ++i)
        if (frames[i]->header.frame_index != frames[i - 1]->header.frame_index + 1) return false;
    return true;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

// Every valid point against the room along its own beam. The walking box stands in front of
// the walls; as the host does not know the sensor's scene time, only the size of a box point's
// radial velocity is compared (the box's speed along the beam).
struct SceneErrors {
    std::vector<double> wall_range;     // measured minus the static surface's range
    std::vector<double> wall_velocity;  // walls and floor do not move
    std::vector<double> box_velocity;
    std::size_t behind = 0;  // beyond any static surface: wrong
    std::size_t valid = 0;

    void add(const frame::PelionFrameWrapper& frame) {
        const simulator::Scene room = room_with_box_in_view();
        simulator::Scene walls;
        walls.planes = room.planes;
        for (const auto& p : frame.points) {
            if (!p.is_valid()) continue;
            ++valid;
            const simulator::Vec3 position{p.x, p.y, p.z};
            const double range = position.norm();
            const simulator::Vec3 beam = position * (1 / range);
            const auto wall = walls.cast(beam, 0);
            ASSERT_TRUE(wall);
            const double error = range - wall->range_m;
            if (error > 0.1) {
                ++behind;
            } else if (error < -0.1) {
                box_velocity.push_back(
                    std::abs(std::abs(p.radial_vel) - std::abs(dot(room.boxes[0].velocity, beam))));
            } else {
                wall_range.push_back(std::abs(error));
                wall_velocity.push_back(std::abs(p.radial_vel));
            }
        }
    }
};

TEST(PipelineOnSimulator, FramesShowTheRoom) {
    LoopbackPipeline loop;
    std::vector<SharedFrame> frames;
    SceneErrors errors;
    while (frames.size() < 6) {
        SharedFrame frame = loop.next_frame();
        ASSERT_NE(frame, nullptr);
        frames.push_back(frame);
        errors.add(*frame);
    }
    loop.stop();
    EXPECT_TRUE(consecutive(frames));
    // Each frame has 2896 blocks of eight points, unless a counted ramp loss cost a block.
    const std::uint64_t lost = loop.stages().sequencer.drops_report().ramps_dropped;
    std::uint64_t short_frames = 0;
    for (const auto& frame : frames) short_frames += frame->points.size() != kPointsAt10Fps;
    EXPECT_LE(short_frames, lost);
    // Counter-clockwise and clockwise frames alternate.
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_NE(frames[i]->points.front().azimuth_index() == 0,
                  frames[i - 1]->points.front().azimuth_index() == 0);

    // A loaded machine may lose datagrams; each counted lost ramp costs at most its block.
    ASSERT_GT(errors.valid + lost * 8, frames.size() * kPointsAt10Fps * 9 / 10);
    EXPECT_EQ(errors.behind, 0u);
    EXPECT_LT(percentile(errors.wall_range, 0.5), 0.005);
    EXPECT_LT(percentile(errors.wall_range, 0.99), 0.02);
    EXPECT_LT(percentile(errors.wall_velocity, 0.5), 0.01);
    EXPECT_LT(percentile(errors.wall_velocity, 0.99), 0.03);
    ASSERT_GT(errors.box_velocity.size(), 1000u);
    EXPECT_LT(percentile(errors.box_velocity, 0.5), 0.01);
    EXPECT_LT(percentile(errors.box_velocity, 0.95), 0.02);
}

TEST(PipelineOnSimulator, RidesOutAFrameRateChange) {
    LoopbackPipeline loop(kRate10Fps);
    ASSERT_NE(loop.next_frame(), nullptr);
    loop.send_command({kPointCloud, kRate20Fps, 450, 0, 60, simulator::sdl::kRampLength16us,
                       simulator::sdl::kMessageReadyForMcu});
    // Frames at the old rate may still come; then the new geometry's frames resume.
    std::vector<SharedFrame> fast;
    for (SharedFrame frame = loop.next_frame(); frame && fast.size() < 4;
         frame = loop.next_frame()) {
        if (frame->points.size() == kPointsAt20Fps) fast.push_back(frame);
    }
    loop.stop();
    ASSERT_EQ(fast.size(), 4u);
    EXPECT_TRUE(consecutive(fast));
    // The first frame of the new geometry is waited out: the heartbeat announces it. (A ramp
    // lost on the way shortens the wait, or, the frame's last one, makes it a frame longer.)
    const std::uint64_t skipped = loop.stages().sequencer.drops_report().reconfig_skipped;
    const auto received = loop.receiver().generate_drops_report();
    const std::uint64_t lost = received.dsp_dropped + received.heartbeat_dropped;
    if (lost == 0) {
        EXPECT_EQ(skipped, 2720u);
    } else {
        EXPECT_GE(skipped + lost, 2720u);
        EXPECT_LE(skipped, 2u * 2720u);
    }
}

TEST(PipelineOnSimulator, LostDatagramsBecomeCountedGaps) {
    LoopbackPipeline loop;
    ASSERT_NE(loop.next_frame(), nullptr);
    const auto before = loop.receiver().generate_drops_report();
    simulator::FaultConfig faults;
    faults.drop_rate = 0.02;
    loop.sim().set_faults(faults);
    std::vector<SharedFrame> frames;
    while (frames.size() < 5) {
        SharedFrame frame = loop.next_frame();
        ASSERT_NE(frame, nullptr);
        frames.push_back(frame);
    }
    loop.stop();
    EXPECT_TRUE(consecutive(frames));
    const auto received = loop.receiver().generate_drops_report();
    const auto ramps = loop.stages().sequencer.drops_report();
    // Every lost peak record is a lost ramp, and so is the ramp 0 of every lost heartbeat. (The
    // receiver's last, unfinished batch never reaches the pipeline: a few losses it counted
    // the sequencer never sees.)
    const std::uint64_t lost = received.dsp_dropped + received.heartbeat_dropped;
    const std::uint64_t lost_since_faults = lost - (before.dsp_dropped + before.heartbeat_dropped);
    EXPECT_GT(ramps.ramps_dropped, 100u);
    EXPECT_LE(ramps.ramps_dropped, lost);
    EXPECT_GE(ramps.ramps_dropped, lost_since_faults * 9 / 10);
    // Pairs lost whole reach the spatial filter as DroppedBlocks.
    EXPECT_GT(loop.stages().spatial_filter.counters().upstream_dropped_blocks, 0u);
}

TEST(PipelineOnSimulator, ARestartedSensorResyncs) {
    LoopbackPipeline loop;
    // Far enough into the stream that the sensor's frame counter, restarting from 1, goes back.
    for (SharedFrame frame = loop.next_frame(); frame && frame->header.frame_index < 4;
         frame = loop.next_frame()) {
    }
    loop.sim().restart();
    // The frame under way when the sensor restarted ends with its own index; the pipeline then
    // follows the sensor's new count.
    std::vector<SharedFrame> frames =
        loop.frames_until([](const SharedFrame& f) { return f->header.frame_index == 3; });
    loop.stop();
    ASSERT_GE(frames.size(), 3u);
    const std::vector<SharedFrame> restarted(frames.end() - 3, frames.end());
    EXPECT_EQ(restarted[0]->header.frame_index, 1u);
    EXPECT_TRUE(consecutive(restarted));
    std::uint64_t short_frames = 0;
    for (const auto& f : restarted) short_frames += f->points.size() != kPointsAt10Fps;
    EXPECT_LE(short_frames, loop.stages().sequencer.drops_report().ramps_dropped);
    for (auto f = frames.begin(); f != frames.end() - 3; ++f)
        EXPECT_GE((*f)->header.frame_index, 4u);
}

TEST(PipelineOnSimulator, AStalledSubscriberLosesOnlyItsOwnFrames) {
    LoopbackPipeline loop(kRate10Fps, {64, 2});
    std::vector<SharedFrame> frames;
    while (frames.size() < 6) {
        SharedFrame frame = loop.next_frame(0);
        ASSERT_NE(frame, nullptr);
        frames.push_back(frame);
    }
    loop.stop();
    while (SharedFrame frame = loop.subscription(0).try_recv()) frames.push_back(frame);
    EXPECT_TRUE(consecutive(frames));
    EXPECT_EQ(loop.subscription(0).frames_dropped(), 0u);
    // The stalled one holds the first two frames and lost every later one.
    EXPECT_EQ(loop.subscription(1).frames_dropped(), frames.size() - 2);
    EXPECT_EQ(loop.subscription(1).try_recv(), frames[0]);
    EXPECT_EQ(loop.subscription(1).try_recv(), frames[1]);
    EXPECT_EQ(loop.subscription(1).try_recv(), nullptr);
}

}  // namespace
}  // namespace pelion::pipeline
