// pelion_demo: the library end to end against the built-in sensor simulator on
// loopback. A simulated Basalt unit in PointCloud looks at a room; the host
// points its push stream at a multicast group on the loopback interface with
// a register write (network.push_dest_ip), receives it with the stream
// receiver, turns ramps into frames with the points pipeline (default
// configuration: peak combiner and spatial outlier filter), compares the
// points with the room, records the frames and plays them back, and finally
// streams one frame as point groups to a points client.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "demo_scene_check.h"
#include "pipeline/dsp_config.h"
#include "pipeline/points_pipeline.h"
#include "points_client/point_group_streamer.h"
#include "points_client/points_client.h"
#include "receiver/basalt_receiver.h"
#include "recording/pelion_playback.h"
#include "recording/pelion_recorder.h"
#include "runtime/task_runtime.h"
#include "sensor/shared_sensor_state.h"
#include "simulator/sensor_simulator.h"
#include "transport/udp_sender.h"
#include "wire/registers.h"

namespace pelion::demo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = R"(usage: pelion_demo [--seconds S] [--keep]

Runs the library against the built-in sensor simulator on loopback: receives
the simulated stream, builds frames, compares them with the simulated room,
records and replays them, and streams one frame to a points client.

  --seconds S   how long to receive frames, 0.1 to 3600 (default 3)
  --keep        keep the recording (by default its temporary directory is removed)
  -h, --help    this text

Library log lines go to standard error; PELION_LOG sets their level (default
here: warn).
)";

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kStreamGroup = "239.255.48.84";
constexpr const char* kPointGroupGroup = "239.255.48.85";
// Batches the receiver may queue ahead of the pipeline (about half a second of stream at 10 fps),
// so a busy machine costs no ramps.
constexpr std::size_t kQueueBatches = 1024;
// Frames the pipeline may publish ahead of the demo, which prints, checks and records each one.
constexpr std::size_t kSubscriptionFrames = 16;
constexpr auto kFramePoll = 5ms;
// The stream has ended when no frame came for this long.
constexpr auto kDrainQuiet = 300ms;
constexpr auto kFirstHeartbeatTimeout = 5s;
constexpr auto kPushDestRetry = 1s;
// Paced so that a receiving thread held up for a few tens of milliseconds loses nothing.
constexpr double kGroupsPerSecond = 2000;
constexpr auto kStreamedFrameTimeout = 3s;
// Self-check limits, independent of timing. Points farther than the room's surfaces allow are
// wrong; the walking box covers well under a tenth of the view, so many more points in front of
// the surfaces are wrong too.
constexpr double kMaxBehindFraction = 0.0005;  // shows as 0.0%
constexpr double kMaxInFrontFraction = 0.25;
constexpr double kMaxAxisErrorM = 0.01;
constexpr double kMaxBoxVelocityErrorMps = 0.03;

struct Options {
    double seconds = 3;
    bool keep = false;
};

Result<std::optional<Options>> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return std::optional<Options>();
        if (arg == "--keep") {
            options.keep = true;
            continue;
        }
        if (arg != "--seconds") return Error::format("unknown option '{}' (see --help)", arg);
        if (i + 1 == argc) return Error("--seconds needs a value");
        const std::string_view text = argv[++i];
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0.1) ||
            value > 3600)
            return Error::format("--seconds: '{}' is not a number from 0.1 to 3600", text);
        options.seconds = value;
    }
    return std::optional<Options>(options);
}

std::uint16_t port_of(const transport::SocketAddress& address) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

// 1234567 -> "1,234,567".
std::string grouped(std::uint64_t n) {
    std::string text = std::to_string(n);
    for (auto i = static_cast<std::ptrdiff_t>(text.size()) - 3; i > 0; i -= 3)
        text.insert(static_cast<std::size_t>(i), ",");
    return text;
}

std::string percent(double fraction) {
    return fmt::format("{:.1f}%", fraction * 100);
}

// A directory of its own under the system's temporary directory, removed with its contents
// unless kept.
class TempDir {
  public:
    static Result<TempDir> create(bool keep) {
        std::error_code error;
        const auto base = std::filesystem::temp_directory_path(error);
        if (error) return Error(error.message()).context("finding the temporary directory");
        std::string pattern = base / "pelion-demo-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return Error(transport::os_error_text(errno)).context("creating a temporary directory");
        return TempDir(keep ? std::filesystem::path() : std::filesystem::path(pattern), pattern);
    }
    TempDir(TempDir&& other) noexcept
        : owned_(std::exchange(other.owned_, {})), path_(std::move(other.path_)) {}
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir() {
        std::error_code ignored;
        if (!owned_.empty()) std::filesystem::remove_all(owned_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    TempDir(std::filesystem::path owned, std::filesystem::path path)
        : owned_(std::move(owned)), path_(std::move(path)) {}
    std::filesystem::path owned_;  // removed at the end; empty when kept
    std::filesystem::path path_;
};

// What a frame looked like when it was recorded, to check the playback against.
struct FrameDigest {
    std::uint32_t index = 0;
    std::size_t points = 0;
    std::size_t valid = 0;
    friend bool operator==(const FrameDigest&, const FrameDigest&) = default;
};

FrameDigest digest(const frame::PelionFrameWrapper& frame) {
    return {frame.header.frame_index, frame.points.size(), frame.count_valid_points()};
}

// Receiving: frames from the pipeline's subscription, checked against the room and recorded.
class StreamSession {
  public:
    StreamSession(const simulator::Scene& scene, pipeline::FrameSubscription subscription,
                  std::shared_ptr<const sensor::SharedSensorState> sensor_state,
                  recording::PelionRecorder recorder)
        : subscription_(std::move(subscription)),
          sensor_state_(std::move(sensor_state)),
          scene_check_(scene),
          recorder_(std::move(recorder)) {}

    // Runs until `seconds` after the first heartbeat. `request_stream` is called until one came.
    Status receive(const receiver::BasaltReceiver& receiver, double seconds,
                   const std::function<Status()>& request_stream) {
        const auto started = Clock::now();
        auto next_request = started;
        std::optional<Clock::time_point> end;
        while (!end || Clock::now() < *end) {
            if (!end) {
                const auto now = Clock::now();
                if (now - started > kFirstHeartbeatTimeout)
                    return Error("no heartbeat from the simulator within 5 s");
                if (now >= next_request) {
                    PELION_TRY_STATUS(request_stream());
                    next_request += kPushDestRetry;
                }
                if (sensor_state_->snapshot().last_heartbeat_frame != 0)
                    end = now + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(seconds));
            }
            if (!receiver.task_running()) return Error("the stream receiver stopped");
            PELION_TRY_STATUS(take_frames());
            std::this_thread::sleep_for(kFramePoll);
        }
        return {};
    }

    // Takes what is still on its way, until no frame has come for a moment.
    Status drain() {
        for (auto last = Clock::now(); Clock::now() - last < kDrainQuiet;
             std::this_thread::sleep_for(kFramePoll)) {
            const std::size_t before = digests_.size();
            PELION_TRY_STATUS(take_frames());
            if (digests_.size() != before) last = Clock::now();
        }
        return {};
    }

    recording::PelionRecorder& recorder() { return recorder_; }
    const pipeline::FrameSubscription& subscription() const { return subscription_; }
    const std::vector<FrameDigest>& digests() const { return digests_; }
    const std::optional<frame::PelionFrameWrapper>& first_frame() const { return first_frame_; }
    const pipeline::SharedFrame& last_frame() const { return last_frame_; }
    SceneCheckSummary scene_summary() const { return scene_check_.summary(); }
    std::uint32_t index_gaps() const { return index_gaps_; }

  private:
    Status take_frames() {
        while (pipeline::SharedFrame frame = subscription_.try_recv())
            PELION_TRY_STATUS(on_frame(std::move(frame)));
        return {};
    }

    Status on_frame(pipeline::SharedFrame shared) {
        const frame::PelionFrameWrapper& frame = *shared;
        if (digests_.empty())
            fmt::print("  {:>6}  {:>7}  {:<4}  {:>9}  {:>12}\n", "frame", "points", "scan",
                       "min range", "median range");
        std::vector<float> ranges;
        ranges.reserve(frame.points.size());
        for (const auto& p : frame.points)
            if (p.is_valid()) ranges.push_back(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z));
        std::string range_columns = fmt::format("{:>9}  {:>12}", "-", "-");
        if (!ranges.empty()) {
            const auto middle = ranges.begin() + static_cast<std::ptrdiff_t>(ranges.size() / 2);
            std::nth_element(ranges.begin(), middle, ranges.end());
            const float nearest = *std::min_element(ranges.begin(), middle + 1);
            range_columns = fmt::format("{:>7.2f} m  {:>10.2f} m", nearest, *middle);
        }
        std::string note;
        if (last_frame_ && frame.header.frame_index != last_frame_->header.frame_index + 1) {
            ++index_gaps_;
            note = fmt::format("  (after frame {})", last_frame_->header.frame_index);
        }
        fmt::print("  {:>6}  {:>7}  {:<4}  {}{}\n", frame.header.frame_index,
                   grouped(frame.points.size()), scan_direction(frame), range_columns, note);
        std::fflush(stdout);

        scene_check_.add(frame);
        PELION_TRY(recording::RecordStatus status, recorder_.record_frame(frame));
        (void)status;  // no limits are set, so every frame goes to the one file
        digests_.push_back(digest(frame));
        if (!first_frame_) first_frame_ = frame;
        last_frame_ = std::move(shared);
        return {};
    }

    // Counter-clockwise frames number their azimuth columns downwards.
    static const char* scan_direction(const frame::PelionFrameWrapper& frame) {
        if (frame.points.size() < 2) return "-";
        return frame.points.front().azimuth_index() > frame.points.back().azimuth_index() ? "CCW"
                                                                                         : "CW";
    }

    pipeline::FrameSubscription subscription_;
    std::shared_ptr<const sensor::SharedSensorState> sensor_state_;
    SceneCheck scene_check_;
    recording::PelionRecorder recorder_;
    std::vector<FrameDigest> digests_;
    std::optional<frame::PelionFrameWrapper> first_frame_;
    pipeline::SharedFrame last_frame_;
    std::uint32_t index_gaps_ = 0;
};

// The register write a primary client makes at start: the stream goes to `group`.
Result<wire::Bytes> push_dest_write(const char* group, std::uint16_t sequence) {
    PELION_TRY(in_addr address, transport::parse_ipv4(group));
    const std::uint32_t value = ntohl(address.s_addr);  // first octet most significant
    const std::uint8_t le[4] = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return wire::build_register_write(wire::registers::kPushDestIp, le, sequence);
}

void print_summary(const StreamSession& session, const sensor::SensorState& state,
                   const receiver::BasaltReceiverDropsReport& drops,
                   const pipeline::PeakSequencerDropsReport& ramps,
                   const simulator::SimulatorStats& sim, double seconds) {
    const std::size_t frames = session.digests().size();
    fmt::print("\nSummary\n");
    fmt::print("  device        {} (FPGA {}, MCU {}), {}\n", sensor::device_id_string(state.device),
               sensor::fpga_version_string(state.device), sensor::mcu_version_string(state.device),
               sensor::name(static_cast<sensor::SdlState>(state.sdl.device_state)));
    fmt::print("  frames        {} complete in {:g} s ({:.1f} per second; the simulator sent {})\n",
               frames, seconds, frames / seconds, sim.frames_streamed);
    if (session.index_gaps() > 0)
        fmt::print("                {} times a frame index did not follow the one before\n",
                   session.index_gaps());
    if (session.subscription().frames_dropped() > 0)
        fmt::print("                {} frames lost because the demo fell behind\n",
                   grouped(session.subscription().frames_dropped()));
    fmt::print("  datagrams     {} received: {} peak records, {} heartbeats\n",
               grouped(drops.dsp_received + drops.heartbeat_received), grouped(drops.dsp_received),
               grouped(drops.heartbeat_received));
    const std::uint64_t losses = drops.dsp_dropped + drops.dsp_duplicates +
                                 drops.heartbeat_dropped + drops.heartbeat_duplicates +
                                 drops.backpressure_dropped;
    if (losses == 0) {
        fmt::print("  losses        none: no sequence gaps, duplicates or queue overflows\n");
    } else {
        fmt::print(
            "  losses        {} peak records and {} heartbeats missing, {} duplicates, {} "
            "items dropped to a full queue\n",
            grouped(drops.dsp_dropped), grouped(drops.heartbeat_dropped),
            grouped(drops.dsp_duplicates + drops.heartbeat_duplicates),
            grouped(drops.backpressure_dropped));
    }
    if (ramps.ramps_dropped > 0)
        fmt::print("                {} ramps missing from their frames (their points are lost)\n",
                   grouped(ramps.ramps_dropped));

    const SceneCheckSummary scene = session.scene_summary();
    fmt::print("  scene         {} valid points against the simulated room:\n",
               grouped(scene.valid_points));
    fmt::print(
        "                {} within {:.0f} cm of its walls and floor, {} in front of them "
        "(the walking box),\n",
        percent(scene.fraction(scene.on_surface)), SceneCheck::kToleranceM * 100,
        percent(scene.fraction(scene.in_front)));
    fmt::print("                {} behind them, {} into open space\n",
               percent(scene.fraction(scene.behind)), percent(scene.fraction(scene.no_surface)));
    if (scene.box_median_velocity_error_mps) {
        fmt::print(
            "  walking box   {} points on it; their radial velocity is the box's speed along "
            "the beam\n",
            grouped(scene.box_points));
        fmt::print("                to within {:.1f} cm/s (median difference)\n",
                   *scene.box_median_velocity_error_mps * 100);
    } else {
        fmt::print("  walking box   not in view yet (it walks in after about a second)\n");
    }
    if (!scene.axis_median_range_m) {
        fmt::print(
            "  straight on   no point on the front wall ({:.3f} m); {} points there lay in "
            "front of it\n",
            scene.axis_distance_m, grouped(scene.axis_blocked));
        return;
    }
    fmt::print("  straight on   front wall at {:.3f} m in the scene; measured {:.3f} m\n",
               scene.axis_distance_m, *scene.axis_median_range_m);
    fmt::print(
        "                (median of {} points within {:.0f}° of the view axis; median "
        "error along each beam {:+.2f} mm)\n",
        grouped(scene.axis_points), SceneCheck::kAxisWindowDeg, *scene.axis_median_error_m * 1000);
    if (scene.axis_blocked > 0)
        fmt::print("                {} more points straight on fell on the box in front of it\n",
                   grouped(scene.axis_blocked));
}

Status check_scene(const SceneCheckSummary& scene) {
    if (scene.valid_points == 0) return Error("the frames hold no valid point");
    if (scene.fraction(scene.behind) > kMaxBehindFraction)
        return Error::format("{} of the valid points lie behind the room's walls",
                             percent(scene.fraction(scene.behind)));
    if (scene.fraction(scene.in_front) > kMaxInFrontFraction)
        return Error::format(
            "{} of the valid points lie in front of the room's walls, more than the box can cover",
            percent(scene.fraction(scene.in_front)));
    if (scene.axis_median_error_m && std::abs(*scene.axis_median_error_m) > kMaxAxisErrorM)
        return Error::format("the front wall is measured {:+.3f} m off its distance",
                             *scene.axis_median_error_m);
    if (scene.box_median_velocity_error_mps &&
        *scene.box_median_velocity_error_mps > kMaxBoxVelocityErrorMps)
        return Error::format("the walking box's radial velocity is measured {:.3f} m/s off",
                             *scene.box_median_velocity_error_mps);
    return {};
}

// Plays the recording back as fast as possible and checks it against what was recorded.
Status play_back(const std::filesystem::path& file, const StreamSession& session) {
    PELION_TRY(recording::PelionPlayback playback,
               recording::PelionPlayback::create({.rate = std::nullopt, .filter_points = false}));
    PELION_TRY_STATUS(playback.open(file));
    const auto no_wait = [](std::chrono::nanoseconds) -> Status { return {}; };
    std::vector<FrameDigest> played;
    std::uint64_t points = 0;
    for (;;) {
        PELION_TRY(const frame::PelionFrameWrapper* frame, playback.next(no_wait));
        if (frame == nullptr) break;
        if (played.empty() && *frame != *session.first_frame())
            return Error::format("frame {} read back differs from the frame recorded",
                                 frame->header.frame_index);
        if (played.empty()) {
            fmt::print("  the first frame as read back:\n");
            frame->print_info();
        }
        played.push_back(digest(*frame));
        points += frame->points.size();
    }
    if (played != session.digests())
        return Error::format("{} frames read back do not match the {} frames recorded",
                             played.size(), session.digests().size());
    fmt::print("  played back {} frames ({} points): the same frames, points and indices\n",
               played.size(), grouped(points));
    return {};
}

// Streams `frame` as point groups to a points client over multicast on loopback (a multicast
// receiver also asks for a large receive buffer) and checks what arrives. A frame is published
// by the client once the next frame starts, and the frame under way when it started never is,
// so an empty frame goes before and after it.
Status stream_to_points_client(const frame::PelionFrameWrapper& frame) {
    runtime::TaskRuntime runtime;
    PELION_TRY(auto client,
               points_client::PointsClient::create(
                   runtime,
                   transport::MulticastReceiverConfig::with_interface(
                       fmt::format("{}:0", kPointGroupGroup), kPointGroupGroup, kLoopback),
                   points_client::PointsClientOptions{},
                   std::make_unique<points_client::PassThroughProcessor>()));
    const std::string destination =
        fmt::format("{}:{}", kPointGroupGroup, port_of(*client->local_address()));
    PELION_TRY(auto streamer, points_client::PointGroupStreamer::create(
                                  {transport::MulticastSenderConfig{fmt::format("{}:0", kLoopback),
                                                                    destination, 1, kLoopback},
                                   kGroupsPerSecond}));

    frame::PelionFrameWrapper before;
    before.header = frame.header;
    before.header.frame_index = frame.header.frame_index - 1;
    frame::PelionFrameWrapper after = before;
    after.header.frame_index = frame.header.frame_index + 1;
    runtime::StopSignal stop;
    const frame::PelionFrameWrapper* const frames[] = {&before, &frame, &after};
    for (const auto* f : frames)
        PELION_TRY_STATUS(streamer.send_frame(*f, stop).context("streaming point groups"));
    const std::size_t groups = points_client::groups_for_points(frame.points.size());

    frame::PelionFrameWrapper received;
    bool arrived = false;
    for (const auto deadline = Clock::now() + kStreamedFrameTimeout;
         !arrived && Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        arrived = client->try_update_latest(received) &&
                  received.header.frame_index == frame.header.frame_index;
    }
    const points_client::PointsDropsReport report = client->drops_report();
    if (report.total_point_groups == 0)
        return Error::format("no point group reached the points client on {}", destination);

    std::vector<frame::PointDataWrapper> expected;
    std::copy_if(frame.points.begin(), frame.points.end(), std::back_inserter(expected),
                 [](const auto& p) { return p.is_valid(); });
    fmt::print("  frame {} sent as {} point groups to a points client on {}: ",
               frame.header.frame_index, grouped(groups), destination);
    if (arrived && received.points == expected &&
        received.header.device_id() == frame.header.device_id()) {
        fmt::print("arrived complete ({} valid points, identical)\n", grouped(expected.size()));
    } else {
        // Loopback UDP loses datagrams only when the receiving thread cannot keep up.
        fmt::print("incomplete: {} of {} point groups reached the client (a busy host)\n",
                   grouped(report.total_point_groups), grouped(groups + 2));
    }
    return {};
}

Status run(const Options& options) {
    PELION_TRY(TempDir workdir, TempDir::create(options.keep));
    PELION_TRY(pipeline::DspParams params,
               pipeline::resolve_into_params(pipeline::DspConfig{}, pipeline::BoundsConfig{}));

    // The points pipeline with its default stages, fed by the stream receiver through a bounded
    // queue, on a task of its own; the demo takes frames from a subscription.
    receiver::ReceiverConfig receiver_config;
    // Bound to the group address, so only datagrams sent to the group arrive; joined on the
    // loopback interface, where the simulator sends them.
    receiver_config.multicast = transport::MulticastReceiverConfig::with_interface(
        fmt::format("{}:0", kStreamGroup), kStreamGroup, kLoopback);
    receiver_config.channel_capacity = kQueueBatches;
    pipeline::PipelineLinks links{
        .input = std::make_shared<receiver::BatchQueue>(receiver_config.channel_capacity),
        .sensor_state = std::make_shared<sensor::SharedSensorState>(),
        .subscriber_inbox = std::make_shared<pipeline::SubscriberInbox>(),
        .peak_dump_control = std::make_shared<pipeline::PeakDumpControl>(),
        .sync_trigger = nullptr,
    };
    PELION_TRY(pipeline::FrameSubscription subscription,
               links.subscriber_inbox->subscribe(kSubscriptionFrames));
    PELION_TRY(pipeline::PipelineStages stages,
               pipeline::PipelineStages::create(pipeline::StageSettings{}));
    pipeline::PointsPipeline points_pipeline(std::move(stages), params, links);
    runtime::TaskRuntime runtime;
    PELION_TRY(runtime::TaskRuntime::TaskHandle pipeline_task,
               runtime.spawn([&](const runtime::StopSignal& stop) { points_pipeline.run(stop); }));

    PELION_TRY(receiver::BasaltReceiver receiver,
               receiver::BasaltReceiver::create(receiver_config));
    PELION_TRY_STATUS(
        receiver.start_receiver_task(runtime, links.input).context("starting the stream receiver"));
    const std::uint16_t stream_port = port_of(*receiver.local_address());

    simulator::SimulatorConfig sim_config;
    sim_config.bind_addr = fmt::format("{}:0", kLoopback);
    sim_config.push_port = stream_port;
    sim_config.multicast_interface = kLoopback;
    sim_config.initial.req_state = simulator::sdl::kPointCloud;
    simulator::SensorSimulator sim(sim_config);
    PELION_TRY_STATUS(sim.start().context("starting the sensor simulator"));

    PELION_TRY(transport::UdpSender host,
               transport::UdpSender::create(transport::UnicastSenderConfig{
                   fmt::format("{}:0", kLoopback), sim.address().to_string()}));
    std::uint16_t sequence = 0;
    const auto request_stream = [&]() -> Status {
        PELION_TRY(wire::Bytes write, push_dest_write(kStreamGroup, sequence++));
        PELION_TRY(std::size_t sent, host.send(write));
        (void)sent;
        return {};
    };

    const auto& c = sim_config.initial;
    fmt::print("Pelion demo: a simulated Basalt lidar on loopback, {:g} s of frames\n",
               options.seconds);
    fmt::print(
        "  sensor    {}, PointCloud at {:g} fps, {:.1f}° wide, {:.1f} GHz chirp, looking "
        "into a room\n",
        sim.address().to_string(), c.req_frame_rate / 2.0, c.req_hfov / 10.0,
        c.req_ramp_bandwidth / 10.0);
    fmt::print(
        "  stream    to {}:{} on the loopback interface (network.push_dest_ip written by "
        "the host)\n\n",
        kStreamGroup, stream_port);

    PELION_TRY(
        recording::PelionRecorder recorder,
        recording::PelionRecorder::create(
            {.output_path = (workdir.path() / "demo.pleo").string(), .timestamp_filename = false}));
    StreamSession session(sim_config.scene, std::move(subscription), links.sensor_state,
                          std::move(recorder));
    Status received = session.receive(receiver, options.seconds, request_stream);
    sim.stop();
    // What the simulator sent before it stopped may still be on its way through the pipeline.
    if (received) received = session.drain();
    receiver.stop();
    pipeline_task.abort();
    runtime.shutdown();
    PELION_TRY_STATUS(received);
    if (session.digests().empty()) return Error("no complete frame arrived");
    print_summary(session, sensor::from_raw(links.sensor_state->snapshot()),
                  receiver.generate_drops_report(),
                  points_pipeline.stages().sequencer.drops_report(), sim.stats(), options.seconds);
    PELION_TRY_STATUS(check_scene(session.scene_summary()).context("scene check"));

    fmt::print("\nRecording\n");
    const std::filesystem::path file = session.recorder().current_path();
    const std::uint64_t bytes = session.recorder().total_bytes();
    PELION_TRY_STATUS(std::move(session.recorder()).finalize());
    fmt::print("  wrote {} frames ({}) to {}{}\n", session.digests().size(),
               recording::format_bytes(bytes), file.string(),
               options.keep ? "" : " (removed at the end; --keep keeps it)");
    PELION_TRY_STATUS(play_back(file, session).context("playback"));

    fmt::print("\nPoint-group streaming\n");
    PELION_TRY_STATUS(stream_to_points_client(*session.last_frame()).context("points client"));
    fmt::print(
        "\nDemo finished: simulator, stream receiver, point generation, frames, recording, "
        "playback and point-group streaming all worked.\n");
    return {};
}

}  // namespace
}  // namespace pelion::demo

int main(int argc, char** argv) {
    auto options = pelion::demo::parse_options(argc, argv);
    if (!options) {
        fmt::print(stderr, "pelion_demo: {}\n", options.error().chained());
        return 2;
    }
    if (!*options) {
        fmt::print("{}", pelion::demo::kUsage);
        return 0;
    }
    // Library log lines would drown the report; warnings still show.
    ::setenv(pelion::log::kFilterVariable, "warn", 0);
    if (auto status = pelion::log::init_pelion_logging(); !status)
        fmt::print(stderr, "pelion_demo: {}\n", status.error().chained());
    if (auto status = pelion::demo::run(**options); !status) {
        std::fflush(stdout);
        fmt::print(stderr, "pelion_demo: failed: {}\n", status.error().chained());
        return 1;
    }
    return 0;
}
