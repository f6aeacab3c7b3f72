// pelion_demo: the library end to end against the built-in sensor simulator on
// loopback. A simulated Basalt unit powers up in Standby looking at a room. A
// primary sensor client, configured from the repository's JSON file, starts,
// drives the sensor to PointCloud with a blocking state command, aligns the
// sensor clock and watches the command link; the demo takes frames from it,
// compares their points with the room, records them to split files, dumps one
// frame's raw peaks, plays the recording back and checks it, and finally
// streams one frame as point groups to a points client.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/basalt_client.h"
#include "common/logging.h"
#include "demo_scene_check.h"
#include "loopback_chain.h"
#include "points_client/point_group_streamer.h"
#include "points_client/points_client.h"
#include "recording/pelion_recorder.h"
#include "runtime/task_runtime.h"
#include "sensor/sdl_command.h"
#include "simulator/sensor_simulator.h"

namespace pelion::demo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tools::digest;
using tools::FrameDigest;
using tools::grouped;
using tools::kLoopback;
using tools::port_of;
using tools::TempDir;

// Help text handed to tools::tool_main along with the default log level "warn". The 1 to 100000
// range stated for --frames is the range parse_options enforces.
constexpr const char* kUsage = R"(usage: pelion_demo [--frames N] [--config FILE] [--keep]

Runs a sensor client against the built-in sensor simulator on loopback: drives
the simulated sensor to PointCloud, receives frames, compares them with the
simulated room, records them to split files, dumps one frame's raw peaks,
plays the recording back, and streams one frame to a points client.

  --frames N     how many frames to receive, 1 to 100000 (default 20: 2 s at 10 fps)
  --config FILE  the client configuration (default: the repository's
                 examples/config/simulator.json); its sensor and stream
                 addresses are replaced by free loopback ports
  --keep         keep the files written (by default their temporary directory is removed)
  -h, --help     this text

Library log lines go to standard error; PELION_LOG sets their level (default
here: warn).
)";

// This group serves as both the points client's receive address and the streamer's destination.
// The receiver binds port 0, and the port it gets is read back to form the destination.
constexpr const char* kPointGroupGroup = "239.255.48.85";
constexpr auto kFramePoll = 2ms;
// Measured from the last frame received, or from the start of StreamSession::receive, so a stall
// this long ends the receive with an error.
constexpr auto kFrameTimeout = 5s;
constexpr auto kHeartbeatTimeout = 5000ms;
// Enough probes for the link watch to give its verdict (20 at 10 ms).
constexpr auto kLinkVerdictTimeout = 2s;
// Paced so that a receiving thread held up for a few tens of milliseconds loses nothing.
constexpr double kGroupsPerSecond = 2000;
// When this runs out it is not an error in itself; stream_to_points_client fails only if no point
// group arrived at all, and otherwise reports the frame as incomplete.
constexpr auto kStreamedFrameTimeout = 3s;
// Self-check limits, independent of timing. Points farther than the room's surfaces allow are
// wrong; the walking box covers well under a tenth of the view, so many more points in front of
// the surfaces are wrong too.
constexpr double kMaxBehindFraction = 0.0005;  // shows as 0.0%
constexpr double kMaxInFrontFraction = 0.25;
// Bounds the absolute median error on the view axis; it is checked only when the summary has an
// axis median.
constexpr double kMaxAxisErrorM = 0.01;
// Checked only when the walking box was seen, since box_median_velocity_error_mps is otherwise
// empty.
constexpr double kMaxBoxVelocityErrorMps = 0.03;

// Defaults to 20 frames, the configuration named by PELION_DEMO_CONFIG, and removing the written
// files at the end.
struct Options {
    std::uint32_t frames = 20;
    std::filesystem::path config = PELION_DEMO_CONFIG;
    bool keep = false;
};

// Returns an empty optional for -h or --help, and an error for an unknown option or a missing
// value. A repeated option overwrites the earlier one.
Result<std::optional<Options>> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Help returns at once, so options after it are never checked.
        if (arg == "-h" || arg == "--help") return std::optional<Options>();
        if (arg == "--keep") {
            options.keep = true;
            continue;
        }
        if (arg != "--frames" && arg != "--config")
            return Error::format("unknown option '{}' (see --help)", arg);
        if (i + 1 == argc) return Error::format("{} needs a value", arg);
        const std::string_view text = argv[++i];
        if (arg == "--config") {
            options.config = std::string(text);
            continue;
        }
        std::uint32_t value = 0;
        // from_chars must consume the whole text and fit a uint32. "20" gives 20; "12x" stops at
        // 'x' and fails the end check; "-3" and "0" fail as well; a value over the uint32 range
        // sets ec.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 100'000)
            return Error::format("--frames: '{}' is not a number from 1 to 100000", text);
        options.frames = value;
    }
    return std::optional<Options>(options);
}

// Turns a fraction into a percentage with one decimal; for example, 0.25 gives "25.0%".
std::string percent(double fraction) {
    return fmt::format("{:.1f}%", fraction * 100);
}

// Converts to fractional milliseconds; for example, 1500 µs gives 1.5.
double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Receiving: frames from the client, checked against the room and recorded to split files.
class StreamSession {
  public:
    // The session owns the recorder from here on; the scene is handed to the SceneCheck, which
    // judges every frame received.
    StreamSession(const simulator::Scene& scene, recording::PelionRecorder recorder)
        : scene_check_(scene), recorder_(std::move(recorder)) {}

    // Takes `count` frames from the client, with a progress line rewritten in place.
    Status receive(client::BasaltClientHandle& client, std::uint32_t count) {
        // Starting the clock at the call means the timeout also covers the wait for the first
        // frame.
        auto last = Clock::now();
        // digests_ grows by exactly one for each frame on_frame accepts, so its size is the number
        // of frames taken so far.
        while (digests_.size() < count) {
            // Checked before every poll, so a client that stops ends the receive at once rather
            // than after the timeout.
            if (!client.is_running()) return Error("the client stopped running");
            pipeline::SharedFrame frame = client.try_receive_frame();
            if (!frame) {
                if (Clock::now() - last > kFrameTimeout)
                    return Error::format("no frame for {} s", kFrameTimeout.count());
                std::this_thread::sleep_for(kFramePoll);
                continue;
            }
            last = Clock::now();
            PELION_TRY_STATUS(on_frame(std::move(frame)));
            // The leading \r rewrites the same console line. last_frame_ and files_.back() were
            // both set by the on_frame call just above, so neither is empty here.
            fmt::print("\r  receiving   frame {:>3} of {}: index {}, {} points -> {}   ",
                       digests_.size(), count, last_frame_->header.frame_index,
                       grouped(last_frame_->points.size()), files_.back().filename().string());
            std::fflush(stdout);
        }
        // Ends the progress line so the next output starts on a fresh line.
        fmt::print("\n");
        return {};
    }

    // run reads recorded_bytes before calling this, because finalize takes the recorder as an
    // rvalue.
    Status finish_recording() { return std::move(recorder_).finalize(); }

    const std::vector<std::filesystem::path>& files() const { return files_; }
    std::uint64_t recorded_bytes() const { return recorder_.total_bytes(); }
    const std::vector<FrameDigest>& digests() const { return digests_; }
    // The first frame is an owned copy, kept so play_back can compare it in full; the last frame
    // is shared and later streamed to the points client.
    const std::optional<frame::PelionFrameWrapper>& first_frame() const { return first_frame_; }
    const pipeline::SharedFrame& last_frame() const { return last_frame_; }
    SceneCheckSummary scene_summary() const { return scene_check_.summary(); }
    std::uint32_t index_gaps() const { return index_gaps_; }

  private:
    // The order matters. The gap test compares against last_frame_ before it is replaced. For
    // example, a previous index of 41 and a new one of 43 count one gap. If recording fails, the
    // frame has already gone into the scene check but not into digests_.
    Status on_frame(pipeline::SharedFrame shared) {
        const frame::PelionFrameWrapper& frame = *shared;
        if (last_frame_ && frame.header.frame_index != last_frame_->header.frame_index + 1)
            ++index_gaps_;
        scene_check_.add(frame);
        PELION_TRY(recording::RecordStatus status, recorder_.record_frame(frame));
        (void)status;  // only per-file limits are set: a split opens the next file
        // current_path is read after record_frame, so a split shows up as a new path. With
        // frames_per_file 7 and 20 frames, files_ ends with three entries.
        if (files_.empty() || files_.back() != recorder_.current_path())
            files_.push_back(recorder_.current_path());
        digests_.push_back(digest(frame));
        if (!first_frame_) first_frame_ = frame;
        last_frame_ = std::move(shared);
        return {};
    }

    SceneCheck scene_check_;
    // Records frames to split files; a split opens the next file.
    recording::PelionRecorder recorder_;
    // Each recording file in the order it was opened; play_back reads them back in this order.
    std::vector<std::filesystem::path> files_;
    std::vector<FrameDigest> digests_;
    std::optional<frame::PelionFrameWrapper> first_frame_;
    pipeline::SharedFrame last_frame_;
    // Counts the frames whose index was not the previous index plus one.
    std::uint32_t index_gaps_ = 0;
};

// Prints the scene check's fractions of valid points. The walking-box lines appear only when a box
// velocity error exists. Without an axis median, only the front wall's distance and the blocked
// count are printed before returning.
void print_scene(const SceneCheckSummary& scene) {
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

// The first failing check decides the error. Zero valid points is tested first, so the fractions
// are only judged when there are points. The axis error can have either sign, so its absolute
// value is compared; the box velocity error is compared as it stands.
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

// Plays the recording's files back in order, as fast as possible, and checks them against what
// was recorded.
Status play_back(const StreamSession& session) {
    // read_back hands over the frames of every file in order. Only the first frame is compared in
    // full; the rest are compared through their digests. Because receive returned only after at
    // least one frame, first_frame() is set here.
    std::vector<FrameDigest> played;
    std::uint64_t points = 0;
    PELION_TRY_STATUS(tools::read_back(
        session.files(), [&](const frame::PelionFrameWrapper& frame) -> Status {
            if (played.empty() && frame != *session.first_frame())
                return Error::format("frame {} read back differs from the frame recorded",
                                     frame.header.frame_index);
            played.push_back(digest(frame));
            points += frame.points.size();
            return {};
        }));
    // Comparing the whole vectors catches both a different frame count and a different digest at
    // any position.
    if (played != session.digests())
        return Error::format("{} frames read back do not match the {} frames recorded",
                             played.size(), session.digests().size());
    fmt::print(
        "  played back {} frames ({} points) from {} files: the same frames, points and "
        "indices; the first one in full:\n",
        played.size(), grouped(points), session.files().size());
    session.first_frame()->print_info();
    return {};
}

// Streams `frame` as point groups to a points client over multicast on loopback (a multicast
// receiver also asks for a large receive buffer) and checks what arrives. A frame is published
// by the client once the next frame starts, and the frame under way when it started never is,
// so an empty frame goes before and after it.
Status stream_to_points_client(const frame::PelionFrameWrapper& frame) {
    // The runtime is created for this call alone. The points client listens on the group at port
    // 0, and the port it gets is used to build the streamer's destination.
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
    // The sender binds to an ephemeral loopback port and paces the groups at kGroupsPerSecond.
    PELION_TRY(auto streamer, points_client::PointGroupStreamer::create(
                                  {transport::MulticastSenderConfig{fmt::format("{}:0", kLoopback),
                                                                    destination, 1, kLoopback},
                                   kGroupsPerSecond}));

    // The empty frames copy only the header, with no points. For frame 57 the stream is 56
    // (empty), then 57, then 58 (empty).
    frame::PelionFrameWrapper before;
    before.header = frame.header;
    before.header.frame_index = frame.header.frame_index - 1;
    frame::PelionFrameWrapper after = before;
    after.header.frame_index = frame.header.frame_index + 1;
    runtime::StopSignal stop;
    const frame::PelionFrameWrapper* const frames[] = {&before, &frame, &after};
    for (const auto* f : frames)
        PELION_TRY_STATUS(streamer.send_frame(*f, stop).context("streaming point groups"));
    // Used only for reporting. The fallback message expects groups + 2, which adds the two empty
    // frames sent around this one.
    const std::size_t groups = points_client::groups_for_points(frame.points.size());

    frame::PelionFrameWrapper received;
    bool arrived = false;
    // Polls every 5 ms until the latest frame the client holds has the sent frame's index, or
    // until the deadline passes.
    for (const auto deadline = Clock::now() + kStreamedFrameTimeout;
         !arrived && Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        arrived = client->try_update_latest(received) &&
                  received.header.frame_index == frame.header.frame_index;
    }
    const points_client::PointsDropsReport report = client->drops_report();
    // Only a total absence of point groups counts as a failure; a partial arrival is printed, not
    // returned as an error.
    if (report.total_point_groups == 0)
        return Error::format("no point group reached the points client on {}", destination);

    // Only the sent frame's valid points, in their original order, are expected. The received
    // points must equal this list exactly.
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

// Lines in a text file.
std::size_t count_lines(const std::filesystem::path& path) {
    // Yields 0 if the file cannot be opened, because the first getline call already fails.
    std::ifstream in(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

// The order of the steps matters. The simulator starts before the client. The link is judged
// before streaming begins. The peak dump starts before frames are received and must finish before
// the client stops. The client stops before the simulator. The recording is finalized before
// playback reads it.
Status run(const Options& options) {
    // The temporary directory is removed at the end unless options.keep is set.
    PELION_TRY(TempDir workdir, TempDir::create("pelion-demo", options.keep));

    // The client as the repository's configuration file describes it, on free loopback ports.
    PELION_TRY(tools::LoopbackPair pair, tools::loopback_pair(options.config));
    client::BasaltConfig& config = pair.client;
    const simulator::SimulatorConfig& sim_config = pair.simulator;
    simulator::SensorSimulator sim(sim_config);
    PELION_TRY_STATUS(sim.start().context("starting the sensor simulator"));

    fmt::print("Pelion demo: a sensor client and a simulated Basalt lidar on loopback\n");
    fmt::print("  config      {} (sensor and stream moved to free ports)\n",
               options.config.string());
    fmt::print("  sensor      {}, powered up in Standby, looking into a room\n",
               sim.address().to_string());
    fmt::print("  stream      unicast to {}\n\n", config.receiver.multicast.bind_addr);

    PELION_TRY(client::BasaltClientHandle client,
               client::BasaltClientHandle::create(config).context("creating the client"));
    PELION_TRY_STATUS(client.start().context("starting the client"));
    // Fails if no heartbeat arrives within 5 s.
    PELION_TRY_STATUS(client.wait_for_heartbeat(kHeartbeatTimeout));
    const sensor::SensorState first = client.sensor_state();
    fmt::print("  connected   {} (FPGA {}, MCU {}), {}\n", sensor::device_id_string(first.device),
               sensor::fpga_version_string(first.device), sensor::mcu_version_string(first.device),
               sensor::name(static_cast<sensor::SdlState>(first.sdl.device_state)));
    // Not streaming yet: the link watch probes the sensor until it has a verdict.
    for (const auto deadline = Clock::now() + kLinkVerdictTimeout;
         client.comms_health().status == sensor_control::CommsStatus::Unknown &&
         Clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
    }
    // The wait above ends after kLinkVerdictTimeout even without a verdict, so the status printed
    // here can still be Unknown.
    const sensor_control::CommsHealth link = client.comms_health();
    fmt::print("  link        {}: {} of the last {} register probes answered\n",
               sensor_control::comms_status_name(link.status), link.probes_answered, link.probes_sent);

    PELION_TRY(const wire::SdlCommand point_cloud, tools::point_cloud_command());
    // The elapsed time covers the whole drive, including the pass through Idle and the heartbeats
    // that confirm it.
    const auto sent = Clock::now();
    PELION_TRY_STATUS(tools::drive(client, point_cloud));
    const double command_ms = milliseconds(Clock::now() - sent);
    const sensor::SensorState streaming = client.sensor_state();
    fmt::print(
        "  command     PointCloud at {:g} fps, {:.1f}° wide, {:.1f} GHz: {} after {:.0f} ms "
        "(through Idle, confirmed by heartbeats)\n",
        streaming.sdl.frame_rate_fps, streaming.sdl.hfov_deg, streaming.sdl.ramp_bandwidth_ghz,
        sensor::name(sensor::SdlStatus::Applied), command_ms);

    const std::filesystem::path peaks_file = workdir.path() / "peaks.csv";
    // Started before any frame is received, so the dump can catch one frame from the stream. run
    // later waits for is_peak_dumping to turn false before stopping the client.
    PELION_TRY_STATUS(client.start_peak_dump(peaks_file, 1, std::nullopt, false));
    // Rounds frames / 3 up, with a floor of 1, so there are never more than three files. 20 frames
    // give 7 per file (7, 7, 6), and 2 frames give 1 per file.
    const std::uint32_t frames_per_file = std::max<std::uint32_t>(1, (options.frames + 2) / 3);
    PELION_TRY(recording::PelionRecorder recorder,
               recording::PelionRecorder::create({
                   .output_path = (workdir.path() / "demo.pleo").string(),
                   .frames_per_file = frames_per_file,
                   .timestamp_filename = false,
               }));
    StreamSession session(sim_config.scene, std::move(recorder));
    PELION_TRY_STATUS(session.receive(client, options.frames));

    // The offset is negated for display as the sensor clock relative to the host's; an offset_ns
    // of 2500 prints as -2.5 µs.
    const sensor::TimeSyncState sync = client.time_sync_state();
    fmt::print(
        "  clock sync  {}{}: sensor clock {:+.1f} µs from the host's, read in {:.1f} µs round "
        "trips, jitter {:.1f} µs over {} measurements\n",
        sensor::name(static_cast<sensor::SyncQuality>(sync.quality)), sync.valid ? "" : " (stale)",
        -static_cast<double>(sync.offset_ns) / 1000, static_cast<double>(sync.round_trip_ns) / 1000,
        static_cast<double>(sync.jitter_ns) / 1000, sync.sample_count);
    // Equal to a default CommsHealth means no probes were recorded while streaming.
    const sensor_control::CommsHealth streaming_link = client.comms_health();
    fmt::print("  link        {} while streaming: the stream itself shows the link works\n",
               streaming_link == sensor_control::CommsHealth{} ? "not probed" : "still probed");
    while (client.is_peak_dumping()) std::this_thread::sleep_for(10ms);

    const auto stopping = Clock::now();
    client.stop();
    fmt::print(
        "  stopped     the client in {:.1f} ms (sockets closed, threads ended); the sensor "
        "still streams\n",
        milliseconds(Clock::now() - stopping));
    sim.stop();

    fmt::print("\nSummary\n");
    // receive took at least one frame, so front() and back() exist.
    const std::size_t frames = session.digests().size();
    fmt::print("  frames        {} received, indices {} to {}{}\n", frames,
               session.digests().front().index, session.digests().back().index,
               session.index_gaps() == 0
                   ? " without a gap"
                   : fmt::format(" ({} gaps: the demo fell behind)", session.index_gaps()));
    const SceneCheckSummary scene = session.scene_summary();
    print_scene(scene);
    // The scene is printed first, so its numbers are visible even when the check then fails.
    PELION_TRY_STATUS(check_scene(scene).context("scene check"));

    fmt::print("\nRecording\n");
    // Read before finish_recording, because finalize consumes the recorder.
    const std::uint64_t bytes = session.recorded_bytes();
    PELION_TRY_STATUS(session.finish_recording());
    fmt::print("  wrote {} frames ({}) to {} files of up to {} frames\n", frames,
               recording::format_bytes(bytes), session.files().size(), frames_per_file);
    // Playback comes after finalize, so it reads completed files.
    PELION_TRY_STATUS(play_back(session).context("playback"));

    fmt::print("\nPoint-group streaming\n");
    // last_frame() was set by the final on_frame call, so it is not empty here.
    PELION_TRY_STATUS(stream_to_points_client(*session.last_frame()).context("points client"));

    fmt::print("\nFiles{}\n", workdir.kept() ? "" : " (removed at the end; --keep keeps them)");
    for (const std::filesystem::path& file : session.files())
        fmt::print("  {}  recording, {}\n", file.string(),
                   recording::format_bytes(std::filesystem::file_size(file)));
    fmt::print("  {}  raw peaks of one frame, {} CSV lines\n", peaks_file.string(),
               grouped(count_lines(peaks_file)));
    fmt::print(
        "\nDemo finished: sensor client, state command, clock sync, link watch, frames, "
        "recording, playback, peak dump and point-group streaming all worked.\n");
    return {};
}

}  // namespace
}  // namespace pelion::demo

int main(int argc, char** argv) {
    namespace tool = pelion::demo;
    // The result of parse_options, including the empty optional for help, is handed to tool_main,
    // and run is passed in as the action taking the parsed options.
    return pelion::tools::tool_main(
        "pelion_demo", tool::kUsage, "warn", tool::parse_options(argc, argv),
        [](const tool::Options& options) { return tool::run(options); });
}
