// Faults end to end over loopback. The simulator injects them into what it sends and counts what
// it injected; the client's counters must tell the same story (less what the kernel itself lost,
// read from the socket's drop counter), frames after the fault must show the simulated room, and
// frames recorded before the disk filled must play back whole. Also: a pipeline that cannot keep
// up drops whole batches at its queue, says so, stays bounded and recovers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/basalt_client.h"
#include "client/client_rig.h"
#include "demo_scene_check.h"
#include "pipeline/points_pipeline.h"
#include "recording/pelion_playback_base.h"
#include "recording/pelion_recorder.h"
#include "sensor/sdl_command.h"
#include "support/eventually.h"
#include "support/kernel_drops.h"
#include "support/log_lines.h"
#include "support/port_of.h"
#include "support/temp_dir.h"

namespace pelion::client {
namespace {

using namespace std::chrono_literals;
using pelion::testing::azimuth_span_deg;
using pelion::testing::eventually;
using pelion::testing::LogLines;
using sensor::SdlState;
using sensor::SdlStatus;
using Clock = std::chrono::steady_clock;

wire::SdlCommand command(SdlState state, float hfov_deg = 45.0f) {
    wire::SdlCommand c = sensor::default_sdl_command();
    EXPECT_TRUE(
        sensor::configure(c, state, sensor::SdlRampLength::V16_384us, 10.0f, hfov_deg, 0.0f, 6.0f));
    return c;
}

// The next frame of `subscription`, polled as a caller does; null after `timeout`.
pipeline::SharedFrame next_frame(pipeline::FrameSubscription& subscription,
                                 std::chrono::milliseconds timeout = 10s) {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;
         std::this_thread::sleep_for(2ms)) {
        if (pipeline::SharedFrame frame = subscription.try_recv()) return frame;
    }
    return nullptr;
}

// Frames of the room: most valid points lie on a surface, and hardly any past one (a ramp a
// loaded machine loses on the way may leave a point or two combined across the gap).
void expect_room(const demo::SceneCheck& check, std::size_t frames) {
    const demo::SceneCheckSummary s = check.summary();
    EXPECT_LT(s.fraction(s.behind), 1e-3);
    EXPECT_GT(s.valid_points, frames * 10'000u);
    EXPECT_GT(s.fraction(s.on_surface), 0.75);
}

// A simulated sensor and a primary client streaming from it at 45°.
class ClientFaults : public ::testing::Test {
  protected:
    void start(simulator::SimulatorConfig sensor = testing::loopback_sensor_config(),
               bool streaming = true) {
        push_port_ = sensor.push_port;
        scene_ = sensor.scene;
        sim_.emplace(sensor);
        ASSERT_TRUE(sim_->start());
        auto handle = BasaltClientHandle::create(
            testing::loopback_client_config(sim_->address().to_string(), push_port_));
        ASSERT_TRUE(handle.ok()) << handle.error().chained();
        handle_.emplace(std::move(handle).value());
        auto frames = client().subscribe_buffered(64);
        ASSERT_TRUE(frames.ok());
        frames_.emplace(std::move(frames).value());
        ASSERT_TRUE(handle_->start());
        ASSERT_TRUE(handle_->wait_for_heartbeat(10'000ms));
        if (streaming) {
            ASSERT_EQ(handle_->send_sdl_blocking(command(SdlState::PointCloud)), SdlStatus::Applied);
        }
    }

    BasaltClient& client() { return handle_->client(); }
    // The client has applied the newest heartbeat the sensor sent.
    bool heartbeats_caught_up() const {
        const std::uint64_t sent = sim_->stats().frame_counter;
        return handle_->sensor_state_raw().last_heartbeat_frame >= sent;
    }
    pipeline::SharedFrame next() { return next_frame(*frames_, 30s); }
    receiver::BasaltReceiverDropsReport drops() const { return *handle_->stream_drops(); }
    // What loopback lost on the way, beyond what was injected: the client socket's kernel drops
    // and the datagrams the simulator failed to send.
    std::uint64_t lost_on_the_way() const {
        const auto socket =
            transport::SocketAddress::from_ipv4(in_addr{htonl(INADDR_LOOPBACK)}, push_port_);
        return pelion::testing::kernel_drops(socket) + sim_->stats().send_errors;
    }

    // Frames numbered `from` and later until `count` were seen, each added to `check`; frames
    // before `from` are skipped.
    std::vector<pipeline::SharedFrame> frames_from(std::uint64_t from, std::size_t count,
                                                   demo::SceneCheck& check) {
        std::vector<pipeline::SharedFrame> frames;
        while (frames.size() < count) {
            pipeline::SharedFrame frame = next();
            if (!frame) break;
            if (frame->header.frame_index < from) continue;
            check.add(*frame);
            frames.push_back(frame);
        }
        return frames;
    }

    std::optional<simulator::SensorSimulator> sim_;
    std::optional<BasaltClientHandle> handle_;
    std::optional<pipeline::FrameSubscription> frames_;
    std::uint16_t push_port_ = 0;
    simulator::Scene scene_;
};

struct StreamFault {
    const char* name;
    simulator::FaultConfig faults;
};

class StreamFaults : public ClientFaults, public ::testing::WithParamInterface<StreamFault> {};

// A push-stream fault for a frame or so, then a clean stream. Every kind of count is compared in
// every case, so a fault also must not show up under another kind.
TEST_P(StreamFaults, TheClientCountsWhatWasInjectedAndFramesResume) {
    start();
    ASSERT_NE(next(), nullptr);
    sim_->set_faults(GetParam().faults);
    const auto injected_total = [&] {
        const simulator::FaultCounters f = sim_->stats().faults;
        return f.dropped + f.duplicated + f.reordered + f.corrupted + f.unknown_injected;
    };
    ASSERT_TRUE(eventually([&] { return injected_total() >= 200; }, 30s));
    // Frames keep coming meanwhile.
    ASSERT_NE(next(), nullptr);
    sim_->set_faults({});
    // The frame under way may still carry faults; the ones after it are clean.
    const std::uint64_t clean_from = sim_->stats().frame_counter + 1;

    demo::SceneCheck check(scene_);
    const auto clean = frames_from(clean_from, 3, check);
    ASSERT_EQ(clean.size(), 3u);
    for (std::size_t i = 1; i < clean.size(); ++i)
        EXPECT_EQ(clean[i]->header.frame_index, clean[i - 1]->header.frame_index + 1);
    expect_room(check, clean.size());

    // A later frame is out of the pipeline, so the receiver has seen every faulty datagram and
    // the clean ones after them, which reveal the last gaps.
    const simulator::FaultCounters injected = sim_->stats().faults;
    const receiver::BasaltReceiverDropsReport counted = drops();
    const std::uint64_t lost = lost_on_the_way();
    SCOPED_TRACE(::testing::Message() << "lost on loopback: " << lost);
    // Losses on the way add to the gaps and take from the rest.
    const std::uint64_t gaps = counted.dsp_dropped + counted.heartbeat_dropped;
    EXPECT_GE(gaps, injected.dropped);
    EXPECT_LE(gaps, injected.dropped + lost);
    const auto expect_counted = [&](std::uint64_t count, std::uint64_t expected, const char* what) {
        EXPECT_LE(count, expected) << what;
        EXPECT_GE(count + lost, expected) << what;
    };
    expect_counted(counted.dsp_duplicates + counted.heartbeat_duplicates, injected.duplicated,
                   "duplicates");
    expect_counted(counted.dsp_reordered + counted.heartbeat_reordered, injected.reordered,
                   "late arrivals");
    expect_counted(counted.checksum_mismatches, injected.corrupted, "checksum mismatches");
    expect_counted(counted.foreign, injected.unknown_injected, "undecoded opcodes");
    EXPECT_EQ(counted.undecodable, 0u);
    EXPECT_EQ(counted.backpressure_dropped, 0u);
    if (GetParam().faults.dsp_drop_rate > 0) {
        EXPECT_LE(counted.heartbeat_dropped, lost);
    }
    EXPECT_TRUE(handle_->is_running());
}

INSTANTIATE_TEST_SUITE_P(
    Injected, StreamFaults,
    ::testing::Values(StreamFault{"Drops", {.drop_rate = 0.01}},
                      StreamFault{"Duplicates", {.duplicate_rate = 0.01}},
                      StreamFault{"Reordering", {.reorder_rate = 0.01}},
                      StreamFault{"CorruptedChecksums", {.corrupt_checksum_rate = 0.01}},
                      StreamFault{"UnknownOpcodes", {.unknown_opcode_rate = 0.01}},
                      StreamFault{"DspOnlyDrops", {.dsp_drop_rate = 0.01}}),
    [](const ::testing::TestParamInfo<StreamFault>& param) { return param.param.name; });

// A restarted sensor numbers frames and both streams from zero again: that is no loss, the
// frames follow the new count, and the sensor stays under the client's command.
TEST_F(ClientFaults, ASensorRestartCostsNoPhantomLossesAndFramesFollowTheNewCount) {
    start();
    // Far enough in that the frame counter goes back.
    for (pipeline::SharedFrame frame = next(); frame && frame->header.frame_index < 4;
         frame = next()) {
    }
    const receiver::BasaltReceiverDropsReport before = drops();
    const std::uint64_t lost_before = lost_on_the_way();
    sim_->restart();
    ASSERT_TRUE(eventually([&] { return sim_->stats().restarts == 1; }));

    // The frame under way ends with its old index; then the count starts again from 1.
    demo::SceneCheck check(scene_);
    std::vector<pipeline::SharedFrame> restarted;
    while (restarted.size() < 3) {
        pipeline::SharedFrame frame = next();
        ASSERT_NE(frame, nullptr);
        if (restarted.empty() && frame->header.frame_index != 1) continue;
        check.add(*frame);
        restarted.push_back(frame);
    }
    EXPECT_EQ(restarted.back()->header.frame_index, 3u);
    expect_room(check, restarted.size());
    EXPECT_LE(handle_->sensor_state().counters.total_frame_count, sim_->stats().frame_counter);

    const receiver::BasaltReceiverDropsReport after = drops();
    const std::uint64_t lost = lost_on_the_way() - lost_before;
    EXPECT_LE(after.dsp_dropped + after.heartbeat_dropped,
              before.dsp_dropped + before.heartbeat_dropped + lost);
    EXPECT_EQ(after.dsp_duplicates + after.heartbeat_duplicates,
              before.dsp_duplicates + before.heartbeat_duplicates);

    ASSERT_EQ(handle_->send_sdl_blocking(command(SdlState::PointCloud, 90.0f)), SdlStatus::Applied);
    EXPECT_FLOAT_EQ(handle_->sensor_state().sdl.hfov_deg, 90.0f);
}

// A rejection ends the command with the sensor's verdict after the retransmissions the command
// manager allows, each rejected too; the sensor keeps streaming what it ran before, and takes
// commands again once it stops rejecting.
TEST_F(ClientFaults, RejectedCommandsEndWithTheSensorsVerdictAndTheStreamCarriesOn) {
    start();
    const simulator::SimulatorStats before = sim_->stats();
    LogLines log;
    sim_->set_faults({.reject_commands_with = simulator::sdl::kInvalidParameter});
    EXPECT_EQ(handle_->send_sdl_blocking(command(SdlState::PointCloud, 90.0f)),
              SdlStatus::InvalidParameter);
    // The client sent the command and at most two retransmissions. The verdict may come before
    // the sensor took the last of them (the heartbeats that decide it can be older than that
    // retransmission), so the fault stays until the sensor has taken every one and judged the
    // last: its firmware keeps one command at a time, and one that comes while another waits
    // replaces it, so the rejections may be fewer than the commands taken.
    const std::uint64_t sent = log.count_if([](const pelion::testing::LogLine& line) {
        return line.message.starts_with("SDL command sent: ") ||
               line.message.starts_with("SDL retry ");
    });
    EXPECT_GE(sent, 1u);
    EXPECT_LE(sent, 3u);
    simulator::SimulatorStats after;
    EXPECT_TRUE(eventually(
        [&] {
            after = sim_->stats();
            return after.commands_received - before.commands_received >= sent &&
                   after.running.msg_status == simulator::sdl::kInvalidParameter;
        },
        30s))
        << "taken " << after.commands_received - before.commands_received << " of " << sent
        << ", status " << +after.running.msg_status;
    EXPECT_GE(after.commands_rejected - before.commands_rejected, 1u);
    EXPECT_EQ(after.commands_applied, before.commands_applied);
    sim_->set_faults({});

    EXPECT_FLOAT_EQ(handle_->sensor_state().sdl.hfov_deg, 45.0f);
    demo::SceneCheck check(scene_);
    const auto frames = frames_from(sim_->stats().frame_counter + 1, 2, check);
    ASSERT_EQ(frames.size(), 2u);
    expect_room(check, frames.size());
    // Still 45°, not 90° (a frame a loaded machine lost ramps of may come out narrower).
    double widest = 0;
    for (const auto& frame : frames) widest = std::max(widest, azimuth_span_deg(*frame));
    EXPECT_NEAR(widest, 45.0, 3.0);

    // The heartbeats go on showing the rejection until the sensor takes the next command. The
    // client judges that command by the heartbeats it applies after sending it, so a client
    // running behind the stream (a loaded machine) may read the old verdict once more; the
    // sensor itself rejects nothing any more.
    SdlStatus verdict = SdlStatus::Pending;
    for (int attempt = 0; attempt < 10 && verdict != SdlStatus::Applied; ++attempt) {
        // Best effort: a client that keeps lagging catches up only between two heartbeats.
        static_cast<void>(eventually([&] { return heartbeats_caught_up(); }, 5s));
        verdict = handle_->send_sdl_blocking(command(SdlState::Idle));
        ASSERT_TRUE(verdict == SdlStatus::Applied || verdict == SdlStatus::InvalidParameter)
            << sensor::display(verdict);
    }
    EXPECT_EQ(verdict, SdlStatus::Applied);
    EXPECT_EQ(sim_->stats().commands_rejected, after.commands_rejected);
}

// Reads go unanswered: the link watch says so while the heartbeats keep coming; once the sensor
// answers again the link is healthy again and the client drives it into streaming the room.
TEST_F(ClientFaults, ASensorThatStopsAnsweringReadsIsReportedAndRecovers) {
    start(testing::loopback_sensor_config(), /*streaming=*/false);
    ASSERT_TRUE(eventually(
        [&] { return handle_->comms_health().status == sensor_control::CommsStatus::Healthy; },
        30s));
    const std::uint64_t ignored_before = sim_->stats().reads_ignored;
    sim_->set_faults({.stop_answering_reads = true});
    ASSERT_TRUE(eventually(
        [&] { return handle_->comms_health().status == sensor_control::CommsStatus::NoResponse; },
        30s));
    EXPECT_EQ(handle_->comms_health().probes_answered, 0u);
    EXPECT_GT(sim_->stats().reads_ignored, ignored_before);
    const std::uint64_t heartbeats = drops().heartbeat_received;
    EXPECT_TRUE(eventually([&] { return drops().heartbeat_received >= heartbeats + 3; }, 30s));
    EXPECT_TRUE(handle_->is_running());

    sim_->set_faults({});
    ASSERT_TRUE(eventually(
        [&] { return handle_->comms_health().status == sensor_control::CommsStatus::Healthy; },
        30s));
    ASSERT_EQ(handle_->send_sdl_blocking(command(SdlState::PointCloud)), SdlStatus::Applied);
    demo::SceneCheck check(scene_);
    const auto frames = frames_from(sim_->stats().frame_counter + 1, 2, check);
    ASSERT_EQ(frames.size(), 2u);
    expect_room(check, frames.size());
}

// A subscriber that never reads loses only its own frames; the pipeline never waits for it, so
// nothing is lost upstream and the other subscriber gets every frame.
TEST_F(ClientFaults, AStalledSubscriberLosesOnlyItsOwnFrames) {
    start();
    auto stalled = client().subscribe_buffered(2);
    ASSERT_TRUE(stalled.ok());
    std::vector<pipeline::SharedFrame> frames;
    while (frames.size() < 6) {
        pipeline::SharedFrame frame = next();
        ASSERT_NE(frame, nullptr);
        frames.push_back(frame);
    }
    handle_->stop();  // no frame is published after this
    while (pipeline::SharedFrame frame = frames_->try_recv()) frames.push_back(frame);
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(frames[i]->header.frame_index, frames[i - 1]->header.frame_index + 1);
    EXPECT_EQ(frames_->frames_dropped(), 0u);

    // The stalled one was adopted with the other's first frame or before: it holds two frames
    // from the start and lost every later one.
    pipeline::SharedFrame first = stalled->try_recv();
    ASSERT_NE(first, nullptr);
    const auto at = std::find(frames.begin(), frames.end(), first);
    ASSERT_NE(at, frames.end());
    EXPECT_EQ(stalled->try_recv(), *(at + 1));
    EXPECT_EQ(stalled->try_recv(), nullptr);
    EXPECT_EQ(stalled->frames_dropped(), static_cast<std::uint64_t>(frames.end() - at) - 2);
}

// The child's side of the full-disk test: streams from a simulated sensor through a primary
// client into a recorder whose file may grow only about two frames past the first, and writes
// one line per frame recorded ("<index> <points>") and one for the failure ("failed: <error>")
// to `report`. Returns the exit status.
int record_until_full(const std::filesystem::path& path, std::FILE* report) {
    simulator::SimulatorConfig sensor = testing::loopback_sensor_config();
    sensor.initial.req_state = simulator::sdl::kPointCloud;
    simulator::SensorSimulator sim(sensor);
    if (!sim.start()) return 2;
    auto handle = BasaltClientHandle::create(
        testing::loopback_client_config(sim.address().to_string(), sensor.push_port));
    if (!handle || !handle->start()) return 3;
    auto frames = handle->client().subscribe_buffered(64);
    auto recorder = recording::PelionRecorder::create(
        {.output_path = path.string(), .buffer_size = 8 * recording::kMiB,
         .timestamp_filename = false});
    if (!frames || !recorder) return 4;
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    for (int recorded = 0;; ++recorded) {
        pipeline::SharedFrame frame = next_frame(*frames, 30s);
        if (!frame) return 5;
        auto status = recorder->record_frame(*frame);
        if (!status) {
            std::fprintf(report, "failed: %s\n", status.error().chained().c_str());
            break;
        }
        std::fprintf(report, "%u %zu\n", frame->header.frame_index, frame->points.size());
        if (recorded == 0) {
            rlimit limit{};
            if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return 6;
            limit.rlim_cur = recorder->total_bytes() + 5 * recorder->total_bytes() / 2;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 6;
        }
    }
    std::fflush(report);
    (void)std::move(*recorder).finalize();
    handle->stop();
    return 0;
}

TEST(RecordingOnAFullDisk, FramesRecordedBeforeTheDiskFilledPlayBackWhole) {
    // The file-size limit and the fork both want a process of one thread.
    ASSERT_EQ(testing::thread_count(), 1u);
    pelion::testing::TempDir dir;
    const std::filesystem::path path = dir / "rec.bin";
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe[0]);
        std::FILE* report = ::fdopen(pipe[1], "w");
        std::_Exit(report ? record_until_full(path, report) : 1);
    }
    ::close(pipe[1]);
    std::FILE* report = ::fdopen(pipe[0], "r");
    ASSERT_NE(report, nullptr);
    std::vector<std::pair<std::uint32_t, std::size_t>> recorded;
    std::string failure;
    char line[4096];
    while (std::fgets(line, sizeof line, report)) {
        std::string text(line);
        if (text.starts_with("failed: ")) {
            failure = text;
            continue;
        }
        std::uint32_t index = 0;
        std::size_t points = 0;
        if (std::sscanf(line, "%u %zu", &index, &points) == 2) recorded.emplace_back(index, points);
    }
    std::fclose(report);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(failure.find("File too large"), std::string::npos) << failure;
    ASSERT_GE(recorded.size(), 3u);

    // Every frame recorded before the failure reads back whole, and nothing after them.
    recording::PelionPlaybackBase playback(false);
    ASSERT_TRUE(playback.open_file(path));
    demo::SceneCheck check(simulator::Scene::room());
    for (const auto& [index, points] : recorded) {
        ASSERT_FALSE(playback.next_frame()) << "frame " << index;
        EXPECT_EQ(playback.current_frame().header.frame_index, index);
        EXPECT_EQ(playback.current_frame().points.size(), points);
        check.add(playback.current_frame());
    }
    const auto end = playback.next_frame();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind(), recording::FrameReadError::Kind::EndOfFile);
    expect_room(check, recorded.size());
}

// The client's data path (receiver → bounded batch queue → pipeline) with a consumer between
// queue and pipeline that the test slows down: fed faster than it takes batches, the queue drops
// whole batches, counted and warned, and holds no more than its capacity; once the consumer keeps
// up again the queue takes batches again and frames of the room flow.
class OverloadedPipeline : public ::testing::Test {
  protected:
    static constexpr std::size_t kQueueCapacity = 64;
    static constexpr std::size_t kBatchSize = 32;

    void SetUp() override {
        queue_ = std::make_shared<receiver::BatchQueue>(kQueueCapacity);
        links_.input = std::make_shared<receiver::BatchQueue>(1'000'000);
        links_.sensor_state = std::make_shared<sensor::SharedSensorState>();
        links_.subscriber_inbox = std::make_shared<pipeline::SubscriberInbox>();
        links_.peak_dump_control = std::make_shared<pipeline::PeakDumpControl>();
        frames_.emplace(std::move(links_.subscriber_inbox->subscribe(64)).value());

        BasaltConfig config = testing::loopback_client_config("127.0.0.1:1", 0);
        auto params = pipeline::resolve_into_params(config.dsp, config.bounds);
        auto stages = pipeline::PipelineStages::create({.peak_combine = config.dsp.peak_combine,
                                                        .rd_outlier = config.rd_outlier,
                                                        .spatial_filter = config.spatial_filter,
                                                        .elevation_interp = config.elevation_interp,
                                                        .frame_assembler = config.frame_assembler});
        ASSERT_TRUE(params.ok() && stages.ok());
        pipeline_.emplace(std::move(stages).value(), *params, links_);
        auto run = runtime_.spawn([this](const runtime::StopSignal& stop) { pipeline_->run(stop); });
        ASSERT_TRUE(run.ok());
        pipeline_task_.emplace(std::move(run).value());
        auto consume = runtime_.spawn([this](const runtime::StopSignal& stop) { forward_batches(stop); });
        ASSERT_TRUE(consume.ok());
        consumer_task_.emplace(std::move(consume).value());

        config.receiver.batch_size = kBatchSize;
        config.receiver.channel_capacity = kQueueCapacity;
        receiver_.emplace(std::move(receiver::BasaltReceiver::create(config.receiver)).value());
        ASSERT_TRUE(receiver_->start_receiver_task(runtime_, queue_));

        simulator::SimulatorConfig sensor = testing::loopback_sensor_config();
        sensor.push_port = testing::port_of(*receiver_->local_address());
        sensor.default_push_host = "127.0.0.1";
        sensor.initial.req_state = simulator::sdl::kPointCloud;
        scene_ = sensor.scene;
        sim_.emplace(sensor);
        ASSERT_TRUE(sim_->start());
    }

    void TearDown() override {
        if (sim_) sim_->stop();
        if (receiver_) receiver_->stop();
        queue_->close();
        if (consumer_task_) consumer_task_->wait();
        links_.input->close();
        if (pipeline_task_) pipeline_task_->wait();
    }

    // Takes the receiver's batches on to the pipeline: one per 10 ms while slowed, else as they
    // come; ends when the queue is closed and drained.
    void forward_batches(const runtime::StopSignal& stop) {
        while (!stop.stop_requested()) {
            std::optional<receiver::ReceiverBatch> batch = queue_->pop_for(50ms);
            if (!batch) {
                if (queue_->closed() && queue_->size() == 0) return;
                continue;
            }
            forwarded_items_ += batch->size();
            if (!links_.input->try_push(std::move(*batch))) return;  // closed
            if (slowed_ && stop.wait_for(10ms)) return;
        }
    }

    std::shared_ptr<receiver::BatchQueue> queue_;
    pipeline::PipelineLinks links_;
    std::optional<pipeline::FrameSubscription> frames_;
    std::optional<pipeline::PointsPipeline> pipeline_;
    std::atomic<bool> slowed_{false};
    std::atomic<std::uint64_t> forwarded_items_{0};
    runtime::TaskRuntime runtime_;  // ends the tasks before what they use goes
    std::optional<runtime::TaskRuntime::TaskHandle> pipeline_task_;
    std::optional<runtime::TaskRuntime::TaskHandle> consumer_task_;
    std::optional<receiver::BasaltReceiver> receiver_;
    std::optional<simulator::SensorSimulator> sim_;
    simulator::Scene scene_;
};

TEST_F(OverloadedPipeline, DropsWholeBatchesAtTheQueueWarnsStaysBoundedAndRecovers) {
    LogLines log;
    ASSERT_NE(next_frame(*frames_), nullptr);
    std::uint64_t dropped = 0;
    // Two overloads: each is announced, each ends.
    for (int overload = 1; overload <= 2; ++overload) {
        SCOPED_TRACE(::testing::Message() << "overload " << overload);
        slowed_ = true;
        std::size_t deepest = 0;
        ASSERT_TRUE(eventually(
            [&] {
                deepest = std::max(deepest, queue_->size());
                EXPECT_LE(queue_->size(), kQueueCapacity);
                return receiver_->generate_drops_report().backpressure_dropped >= dropped + 5'000;
            },
            60s));
        EXPECT_EQ(deepest, kQueueCapacity);
        const std::uint64_t now_dropped = receiver_->generate_drops_report().backpressure_dropped;
        // Whole batches go: at most a batch's worth of items each.
        std::size_t warnings = 0;
        for (const std::string& message : log.messages(log::Level::Warn)) {
            std::size_t items = 0;
            std::uint64_t total = 0;
            if (std::sscanf(message.c_str(), "Dropped %zu batch due to backpressure (total: %lu)",
                            &items, &total) != 2)
                continue;
            ++warnings;
            EXPECT_GE(items, 1u);
            EXPECT_LE(items, kBatchSize);
            EXPECT_LE(total, now_dropped);
        }
        EXPECT_GE(warnings, static_cast<std::size_t>(overload));

        slowed_ = false;
        ASSERT_TRUE(eventually(
            [&] {
                return log.count_if([](const pelion::testing::LogLine& line) {
                           return line.message.starts_with("Pipeline queue takes batches again");
                       }) >= static_cast<std::size_t>(overload);
            },
            30s));
        dropped = receiver_->generate_drops_report().backpressure_dropped;
        // Frames begun from here on show the room. (A loaded machine may still cost the odd
        // batch: that is counted, not asserted away.)
        const std::uint64_t from = sim_->stats().frame_counter + 1;
        demo::SceneCheck check(scene_);
        std::vector<pipeline::SharedFrame> frames;
        while (frames.size() < 3) {
            pipeline::SharedFrame frame = next_frame(*frames_);
            ASSERT_NE(frame, nullptr);
            if (frame->header.frame_index < from) continue;
            check.add(*frame);
            frames.push_back(frame);
        }
        expect_room(check, frames.size());
    }

    // Every item the receiver decoded either reached the consumer or was counted as dropped;
    // only the batch being filled when the receiver stopped is neither. The consumer ends once
    // it has forwarded every batch queued before the queue closed.
    sim_->stop();
    receiver_->stop();
    queue_->close();
    consumer_task_->wait();
    const auto report = receiver_->generate_drops_report();
    const std::uint64_t decoded = report.dsp_received + report.dsp_duplicates + 1 +
                                  2 * (report.heartbeat_received + report.heartbeat_duplicates + 1);
    EXPECT_EQ(report.dsp_reordered + report.heartbeat_reordered, 0u);
    const std::uint64_t accounted = forwarded_items_ + report.backpressure_dropped;
    EXPECT_LE(accounted, decoded);
    EXPECT_LT(decoded - accounted, kBatchSize);
}

}  // namespace
}  // namespace pelion::client
