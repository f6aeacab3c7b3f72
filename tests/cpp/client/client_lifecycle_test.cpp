// What a client owns and how it ends, over loopback: a unicast stream port has one receiver, a
// failed start leaves nothing running, stop returns once every thread has ended, frames lost whole
// are counted from the sensor's frame counter, a silent sensor is described by where the client
// listened, and failures on the client's threads (a dump that cannot write, memory running out)
// end what failed, visibly, while the process goes on.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "client/basalt_client.h"
#include "client/client_rig.h"
#include "sensor/sdl_command.h"
#include "support/eventually.h"
#include "support/fake_sensor.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELION_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PELION_TEST_ASAN 1
#endif

namespace pelion::client {
namespace {

using namespace std::chrono_literals;
using pelion::testing::eventually;
using pelion::testing::LogLines;
using sensor::SdlState;
using sensor::SdlStatus;
using Clock = std::chrono::steady_clock;

wire::SdlCommand command(SdlState state) {
    wire::SdlCommand c = sensor::default_sdl_command();
    EXPECT_TRUE(
        sensor::configure(c, state, sensor::SdlRampLength::V16_384us, 10.0f, 45.0f, 0.0f, 6.0f));
    return c;
}

BasaltClientHandle make_handle(BasaltConfig config) {
    auto handle = BasaltClientHandle::create(std::move(config));
    EXPECT_TRUE(handle.ok()) << handle.error().chained();
    return std::move(handle).value();
}

// A subscription's next frame, polled as a caller does; null after `timeout`.
pipeline::SharedFrame next_frame(pipeline::FrameSubscription& frames,
                                 std::chrono::milliseconds timeout = 30s) {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;
         std::this_thread::sleep_for(2ms)) {
        if (pipeline::SharedFrame frame = frames.try_recv()) return frame;
    }
    return nullptr;
}

pipeline::FrameSubscription subscribe(BasaltClientHandle& handle, std::size_t capacity = 64) {
    auto frames = handle.client().subscribe_buffered(capacity);
    EXPECT_TRUE(frames.ok());
    return std::move(frames).value();
}

class ClientLifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        simulator::SimulatorConfig sensor = testing::loopback_sensor_config();
        push_port_ = sensor.push_port;
        sim_.emplace(sensor);
        ASSERT_TRUE(sim_->start());
    }
    BasaltConfig config() const {
        return testing::loopback_client_config(sim_->address().to_string(), push_port_);
    }
    // A primary started and driven to PointCloud.
    void stream(BasaltClientHandle& handle) {
        ASSERT_TRUE(handle.start());
        ASSERT_TRUE(handle.wait_for_heartbeat(10'000ms));
        ASSERT_EQ(handle.send_sdl_blocking(command(SdlState::PointCloud)), SdlStatus::Applied);
    }

    std::optional<simulator::SensorSimulator> sim_;
    std::uint16_t push_port_ = 0;
};

// Two programs on one unicast stream would split its datagrams between them. The second start
// fails at the stream socket and says what to do instead; nothing of it runs afterwards, not even
// for a moment, and it sent nothing to the sensor.
TEST_F(ClientLifecycle, AUnicastStreamPortHasOneReceiver) {
    BasaltClientHandle first = make_handle(config());
    pipeline::FrameSubscription frames = subscribe(first);
    stream(first);
    ASSERT_NE(next_frame(frames), nullptr);
    const std::size_t threads = testing::thread_count();

    for (int attempt = 0; attempt < 5; ++attempt) {
        BasaltClientHandle second = make_handle(config());
        const Status started = second.start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().outermost(),
                  fmt::format("the stream port 127.0.0.1:{} is in use by another program: a "
                              "unicast stream has a single receiver; a second program should be "
                              "an observer (observer_only) on a multicast stream "
                              "(stream_transport \"multicast\")",
                              push_port_));
        EXPECT_EQ(started.error().root_cause(), "Address already in use (os error 98)");
        EXPECT_FALSE(second.is_running());
        EXPECT_FALSE(second.client().is_started());
        // The threads the failed start had made are joined; the kernel lists a joined thread
        // for a moment longer.
        EXPECT_TRUE(eventually([&] { return testing::thread_count() == threads; }));
        EXPECT_EQ(second.frames_missed(), std::nullopt);
    }
    std::set<std::string> senders;
    for (const auto& datagram : sim_->received()) senders.insert(datagram.from.to_string());
    EXPECT_EQ(senders.size(), 1u);

    // The first client keeps the whole stream.
    pipeline::SharedFrame previous = next_frame(frames);
    ASSERT_NE(previous, nullptr);
    for (int i = 0; i < 3; ++i) {
        pipeline::SharedFrame frame = next_frame(frames);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->header.frame_index, previous->header.frame_index + 1);
        previous = frame;
    }
    EXPECT_EQ(first.frames_missed(), 0u);
}

// Stop joins every thread the client started: right when it returns the thread count is back
// and the port can be bound, start after start.
TEST_F(ClientLifecycle, StopReturnsOnceEveryThreadHasEnded) {
    const std::size_t baseline = testing::thread_count();
    BasaltClientHandle handle = make_handle(config());
    for (int cycle = 0; cycle < 5; ++cycle) {
        // A subscription lives as long as the pipeline it was adopted by: one per start.
        pipeline::FrameSubscription frames = subscribe(handle);
        if (cycle == 0) {
            stream(handle);
        } else {
            ASSERT_TRUE(handle.start());
        }
        ASSERT_NE(next_frame(frames), nullptr);
        handle.stop();
        EXPECT_EQ(testing::thread_count(), baseline) << "cycle " << cycle;
        EXPECT_TRUE(testing::udp_port_free(push_port_)) << "cycle " << cycle;
        EXPECT_FALSE(handle.is_running());
    }
}

// Three whole frames, heartbeats included, never arrive: the frame index runs on without a gap,
// the count of missed frames shows them.
TEST_F(ClientLifecycle, FramesLostWholeAreCountedFromTheSensorsFrameCounter) {
    BasaltClientHandle handle = make_handle(config());
    EXPECT_EQ(handle.frames_missed(), std::nullopt);
    pipeline::FrameSubscription frames = subscribe(handle);
    stream(handle);
    ASSERT_NE(next_frame(frames), nullptr);
    ASSERT_NE(next_frame(frames), nullptr);
    EXPECT_EQ(handle.frames_missed(), 0u);

    sim_->remove_frames(3);
    ASSERT_TRUE(eventually([&] { return sim_->stats().frames_removed == 3; }, 30s));
    // Two frames after the gap: the heartbeat that reveals it has been taken in.
    const std::uint64_t after = sim_->stats().frame_counter + 1;
    std::optional<std::uint32_t> index;
    for (int taken = 0; taken < 2;) {
        pipeline::SharedFrame frame = next_frame(frames);
        ASSERT_NE(frame, nullptr);
        if (index) {
            EXPECT_EQ(frame->header.frame_index, *index + 1);
        }
        index = frame->header.frame_index;
        if (handle.sensor_state().counters.total_frame_count > after) ++taken;
    }
    EXPECT_EQ(handle.frames_missed(), 3u);
    EXPECT_EQ(sim_->stats().frames_removed, 3u);
    handle.stop();
    EXPECT_EQ(handle.frames_missed(), 3u);  // kept after stop
    ASSERT_TRUE(handle.start());
    EXPECT_EQ(handle.frames_missed(), 0u);  // counted afresh
}

// A sensor that sends nothing: the wait ends with the addresses involved, at once when the
// client is not running or the caller interrupts, and a timed-out command names the sensor.
TEST(SilentSensor, TheWaitAndTheCommandSayWhereTheyLookedAndEndWhenAsked) {
    pelion::testing::FakeSensor peer;
    peer.set_silent(true);
    const std::uint16_t port = testing::free_udp_port();
    BasaltConfig config = testing::loopback_client_config(peer.address(), port);
    config.sdl.timeout_sec = 0.3f;
    BasaltClientHandle handle = make_handle(config);

    const auto not_started = Clock::now();
    const Status idle = handle.wait_for_heartbeat(10'000ms);
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().chained(),
              "no heartbeat from sensor: the client is not running (not started, stopped, a "
              "termination signal, or a failure)");
    EXPECT_LT(Clock::now() - not_started, 5s);

    ASSERT_TRUE(handle.start());
    const Status silent = handle.wait_for_heartbeat(300ms);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().chained(),
              fmt::format("no heartbeat from sensor within 300ms: listened on 127.0.0.1:{} "
                          "(unicast) for the stream of the sensor at {}; likely causes: the "
                          "sensor is off or unreachable, it streams to another address or port "
                          "(network.push_dest_ip, which a primary sets at start), a firewall "
                          "drops the stream, or another program holds the port",
                          port, peer.address()));

    int checks = 0;
    const auto interrupted_at = Clock::now();
    const Status interrupted = handle.wait_for_heartbeat(10'000ms, [&] { return ++checks == 3; });
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error().chained(), "waiting for a heartbeat was interrupted");
    EXPECT_EQ(checks, 3);
    EXPECT_LT(Clock::now() - interrupted_at, 5s);

    LogLines log;
    EXPECT_EQ(handle.send_sdl_blocking(command(SdlState::Idle)), SdlStatus::Timeout);
    const auto warnings = log.messages_if([](const pelion::testing::LogLine& line) {
        return line.level == log::Level::Warn && line.message.starts_with("state command");
    });
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              fmt::format("state command timed out after 0.3s: no heartbeat from the sensor at {} "
                          "confirmed it (heartbeats expected on 127.0.0.1:{} (unicast) for the "
                          "stream of the sensor at {}); is the sensor on, and is {} its command "
                          "address?",
                          peer.address(), port, peer.address(), peer.address()));
}

// Runs `body` in a child process forked while this process has one thread (file-size and
// memory limits then apply to the child alone). The child writes its findings to the report
// stream; `parent` runs meanwhile (it may start threads). Returns the child's wait status and
// its report.
std::pair<int, std::string> in_child(const std::function<int(std::FILE*)>& body,
                                     const std::function<void()>& parent) {
    int pipe[2];
    if (::pipe(pipe) != 0) return {-1, "pipe failed"};
    const pid_t child = ::fork();
    if (child < 0) return {-1, "fork failed"};
    if (child == 0) {
        ::close(pipe[0]);
        std::FILE* report = ::fdopen(pipe[1], "w");
        if (report == nullptr) std::_Exit(1);
        const int code = body(report);
        std::fflush(report);
        std::_Exit(code);
    }
    ::close(pipe[1]);
    parent();
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return {-1, report};
    return {status, report};
}

// Lowers the soft limit of `resource` to `value`.
bool limit(int resource, rlim_t value) {
    rlimit current{};
    if (::getrlimit(resource, &current) != 0) return false;
    current.rlim_cur = value;
    return ::setrlimit(resource, &current) == 0;
}

// The sensor of the child tests: streaming from power-up to 127.0.0.1:`push_port`, so that an
// observer receives it without commanding anything.
simulator::SimulatorConfig streaming_sensor(std::uint16_t push_port) {
    simulator::SimulatorConfig sensor = testing::loopback_sensor_config();
    sensor.push_port = push_port;
    sensor.default_push_host = "127.0.0.1";
    sensor.initial.req_state = simulator::sdl::kPointCloud;
    return sensor;
}

BasaltConfig observer_config(std::uint16_t push_port) {
    BasaltConfig config = testing::loopback_client_config("127.0.0.1:9", push_port);
    config.observer_only = true;
    config.receiver.use_msg_timestamp = false;
    return config;
}

// Runs the child's client while the parent streams to it; the child's report and exit status.
std::pair<int, std::string> observe_in_child(const std::function<int(std::FILE*, std::uint16_t)>& body) {
    const std::uint16_t push_port = testing::free_udp_port();
    std::optional<simulator::SensorSimulator> sim;
    return in_child([&](std::FILE* report) { return body(report, push_port); },
                    [&] {
                        sim.emplace(streaming_sensor(push_port));
                        EXPECT_TRUE(sim->start());
                    });
}

// A dump whose file cannot grow (the disk is full) ends, and says why; the client goes on.
TEST(FailuresOnClientThreads, APeakDumpThatCannotWriteEndsWithItsReason) {
    ASSERT_EQ(testing::thread_count(), 1u);
    pelion::testing::TempDir dir;
    const auto [status, report] = observe_in_child([&](std::FILE* out, std::uint16_t port) {
        auto handle = BasaltClientHandle::create(observer_config(port));
        if (!handle || !handle->start()) return 2;
        auto frames = handle->client().subscribe_buffered(4);
        if (!frames || !next_frame(*frames)) return 3;
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        if (!limit(RLIMIT_FSIZE, 100'000)) return 4;
        if (!handle->start_peak_dump(dir / "peaks.csv", std::nullopt, std::nullopt, false))
            return 5;
        if (handle->peak_dump_error()) return 6;  // nothing to report while it runs
        if (!eventually([&] { return !handle->is_peak_dumping(); }, 60s)) return 7;
        std::fprintf(out, "error: %s\nrunning: %d\n",
                     handle->peak_dump_error().value_or("none").c_str(), handle->is_running());
        handle->stop();
        std::fprintf(out, "after stop: %s\n",
                     handle->peak_dump_error().value_or("none").c_str());
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status << report;
    ASSERT_EQ(WEXITSTATUS(status), 0) << report;
    EXPECT_NE(report.find("error: "), std::string::npos) << report;
    EXPECT_NE(report.find("File too large\nrunning: 1\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("after stop: "), std::string::npos) << report;
    EXPECT_EQ(report.find("none"), std::string::npos) << report;
    EXPECT_LE(std::filesystem::file_size(dir / "peaks.csv"), 100'000u);
}

// Memory runs out while frames pile up in a subscription nobody reads: the allocation fails on
// the pipeline's thread. That ends the client's data path with the reason, not the process.
TEST(FailuresOnClientThreads, MemoryRunningOutEndsTheClientNotTheProcess) {
#ifdef PELION_TEST_ASAN
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow "
                    "memory";
#endif
    ASSERT_EQ(testing::thread_count(), 1u);
    const auto [status, report] = observe_in_child([](std::FILE* out, std::uint16_t port) {
        BasaltConfig config = observer_config(port);
        config.set_keep_invalid_points(true);
        auto handle = BasaltClientHandle::create(config);
        if (!handle || !handle->start()) return 2;
        std::optional<pipeline::FrameSubscription> frames = subscribe(*handle, 1'000'000);
        if (!next_frame(*frames)) return 3;
        std::fprintf(out, "streaming\n");
        std::fflush(out);
        // The address space in use now, and room for a few dozen frames more.
        std::ifstream status_file("/proc/self/status");
        std::size_t vm_kib = 0;
        for (std::string line; std::getline(status_file, line);)
            if (line.starts_with("VmSize:")) vm_kib = std::stoul(line.substr(7));
        if (vm_kib == 0) return 4;
        if (!limit(RLIMIT_AS, (vm_kib << 10) + (32u << 20))) return 4;
        if (!eventually([&] { return !handle->is_running(); }, 60s)) return 5;
        frames.reset();  // what the frames held is free again
        std::fprintf(out, "failure: %s\n", handle->failure().value_or("none").c_str());
        handle->stop();
        return handle->is_running() ? 6 : 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status << report;
    ASSERT_EQ(WEXITSTATUS(status), 0) << report;
    EXPECT_NE(report.find("failure: "), std::string::npos) << report;
    EXPECT_EQ(report.find("failure: none"), std::string::npos) << report;
}

}  // namespace
}  // namespace pelion::client
