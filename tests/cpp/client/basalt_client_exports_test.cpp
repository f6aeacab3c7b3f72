// The basalt_client_* exports called as a C program calls them: every failure value with its one
// Error line, commands refused with their status, configurations that start nothing, and a
// client driven over loopback against the simulator through the C interface alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capi/config_handles.h"
#include "client/client_rig.h"
#include "frame/frame.h"
#include "pelion_api.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "transport/udp_sender.h"

namespace pelion::capi {
namespace {

using namespace std::chrono_literals;
using pelion::testing::eventually;
using pelion::testing::LogLine;
using pelion::testing::LogLines;

// The log target of the client's C layer; c_errors keeps only Error lines under it, so warnings
// and lines from other targets never count toward the one-line rule.
constexpr const char* kTarget = "basalt_client::cbind::client_cpp";

// The Error lines of the client's C layer.
std::vector<std::string> c_errors(const LogLines& log) {
    return log.messages_if([](const LogLine& line) {
        return line.level == log::Level::Error && line.target == kTarget;
    });
}

// Owned as a C caller owns them.
struct Config {
    // Config is only ever a local here, so each handle from basalt_config_new is freed once, when
    // its scope ends.
    Config() : handle(basalt_config_new()) {}
    ~Config() { basalt_config_free(handle); }
    BasaltConfig* handle;
};
// The handle may be null; the tests check it before use, and basalt_client_free(nullptr) is shown
// below to log nothing.
struct Client {
    explicit Client(BasaltClientHandle* h) : handle(h) {}
    ~Client() { basalt_client_free(handle); }
    BasaltClientHandle* handle;
};

// The fields are positional: req_state, hfov, a zero, fps, 6.0f and a trailing zero; the
// round-trip test reads 6.0f back as ramp_bandwidth_ghz. The defaults of 45 degrees and 10 fps are
// the values that test expects to come back.
SdlCommandC command(std::uint8_t state, float hfov = 45.0f, float fps = 10.0f) {
    return SdlCommandC{state, hfov, 0.0f, fps, 6.0f, 0};
}

// A primary that was never started, aimed at a port where nobody listens.
Client unstarted_client() {
    // This Config is freed on return while the client lives on, so every test built on it relies
    // on the client not needing the config handle after basalt_client_new.
    Config config;
    basalt_config_set_fpga_target_addr(config.handle, "127.0.0.1:9");
    // Returning the prvalue builds the Client directly in the caller's object (guaranteed elision
    // since C++17), so the handle is freed once, by the caller's Client.
    return Client(basalt_client_new(config.handle));
}

// Each case gets its own log capture, so every failing call must produce exactly one Error line,
// and that line must begin with the export's name followed by ": ".
TEST(ClientExports, NullArgumentsGiveTheFailureValueAndOneErrorLine) {
    Client client = unstarted_client();
    ASSERT_NE(client.handle, nullptr);
    // A valid, never-started handle: pairing it with a null second argument checks each pointer
    // parameter on its own, apart from a null handle.
    BasaltClientHandle* h = client.handle;
    SensorState state{};
    TimeSyncState sync{};
    BasaltStreamDrops drops{};
    BasaltCommsHealth link{};
    std::uint64_t missed = 0;
    SdlCommandC c = command(SDL_STATE_IDLE);
    std::uint8_t buffer[16];
    struct Case {
        const char* name;
        std::function<bool()> fails;  // calls the export, true when it returned its failure value
    };
    // Names repeat where one export has several failing argument combinations; the exports that
    // return nothing get lambdas that return true, so for them only the Error line is checked.
    const Case cases[] = {
        {"basalt_client_new", [] { return basalt_client_new(nullptr) == nullptr; }},
        {"basalt_client_new_in_group",
         [] {
             Config config;
             // The config is valid, so the null group is the only fault in this call.
             return basalt_client_new_in_group(nullptr, config.handle) == nullptr;
         }},
        {"basalt_client_group_workers", [] { return basalt_client_group_workers(nullptr) == 0; }},
        {"basalt_client_start", [] { return !basalt_client_start(nullptr); }},
        {"basalt_client_stop",
         [] {
             // A void export shows no failure value; the case rests on its Error line alone.
             basalt_client_stop(nullptr);
             return true;
         }},
        {"basalt_client_is_running", [] { return !basalt_client_is_running(nullptr); }},
        {"basalt_client_copy_latest_into",
         [&] { return basalt_client_copy_latest_into(nullptr, buffer, sizeof buffer) == -1; }},
        {"basalt_client_copy_latest_into",
         [&] { return basalt_client_copy_latest_into(h, nullptr, 16) == -1; }},
        {"basalt_client_next_frame_size",
         [] { return basalt_client_next_frame_size(nullptr) == -1; }},
        {"basalt_client_get_sensor_state",
         [&] { return !basalt_client_get_sensor_state(nullptr, &state); }},
        {"basalt_client_get_sensor_state",
         [&] { return !basalt_client_get_sensor_state(h, nullptr); }},
        {"basalt_client_get_time_sync_state",
         [&] { return !basalt_client_get_time_sync_state(nullptr, &sync); }},
        {"basalt_client_get_time_sync_state",
         [&] { return !basalt_client_get_time_sync_state(h, nullptr); }},
        {"basalt_client_get_stream_drops",
         [&] { return !basalt_client_get_stream_drops(nullptr, &drops); }},
        {"basalt_client_get_stream_drops",
         [&] { return !basalt_client_get_stream_drops(h, nullptr); }},
        {"basalt_client_get_stream_drops",  // not started
         [&] { return !basalt_client_get_stream_drops(h, &drops); }},
        {"basalt_client_get_comms_health",
         [&] { return !basalt_client_get_comms_health(nullptr, &link); }},
        {"basalt_client_get_comms_health",
         [&] { return !basalt_client_get_comms_health(h, nullptr); }},
        {"basalt_client_send_sdl", [&] { return basalt_client_send_sdl(nullptr, &c) == 14; }},
        {"basalt_client_send_sdl", [&] { return basalt_client_send_sdl(h, nullptr) == 14; }},
        {"basalt_client_send_sdl_blocking",
         [&] { return basalt_client_send_sdl_blocking(nullptr, &c) == 14; }},
        {"basalt_client_send_sdl_blocking",
         [&] { return basalt_client_send_sdl_blocking(h, nullptr) == 14; }},
        {"basalt_client_poll_sdl", [] { return basalt_client_poll_sdl(nullptr) == 14; }},
        {"basalt_client_wait_for_heartbeat",
         [] { return !basalt_client_wait_for_heartbeat(nullptr); }},
        {"basalt_client_ensure_idle_for_calibration",
         [] { return !basalt_client_ensure_idle_for_calibration(nullptr); }},
        {"basalt_client_refine_background_noise",
         [] { return !basalt_client_refine_background_noise(nullptr, 0); }},
        {"basalt_client_apply_default_background_noise",
         [] { return !basalt_client_apply_default_background_noise(nullptr); }},
        {"basalt_client_start_peak_dump",
         [] { return !basalt_client_start_peak_dump(nullptr, "dump.csv", 0, 0, false); }},
        {"basalt_client_start_peak_dump",
         [&] { return !basalt_client_start_peak_dump(h, nullptr, 0, 0, false); }},
        {"basalt_client_start_peak_dump",
         [&] { return !basalt_client_start_peak_dump(h, "\xff.csv", 0, 0, false); }},
        {"basalt_client_stop_peak_dump",
         [] {
             basalt_client_stop_peak_dump(nullptr);
             return true;
         }},
        {"basalt_client_is_peak_dumping", [] { return !basalt_client_is_peak_dumping(nullptr); }},
        {"basalt_client_peak_dump_failed",
         [] { return !basalt_client_peak_dump_failed(nullptr); }},
        {"basalt_client_failed", [] { return !basalt_client_failed(nullptr); }},
        {"basalt_client_frames_missed",
         [&] { return !basalt_client_frames_missed(nullptr, &missed); }},
        {"basalt_client_frames_missed", [&] { return !basalt_client_frames_missed(h, nullptr); }},
        {"basalt_client_frames_missed",  // never started
         [&] { return !basalt_client_frames_missed(h, &missed); }},
        {"sensor_state_to_sdl_command", [&] { return !sensor_state_to_sdl_command(nullptr, &c); }},
        {"sensor_state_to_sdl_command",
         [&] { return !sensor_state_to_sdl_command(&state, nullptr); }},
    };
    for (const Case& call : cases) {
        // A fresh capture for each case keeps the lines of earlier calls out of this call's count.
        LogLines log;
        EXPECT_TRUE(call.fails()) << call.name;
        const auto errors = c_errors(log);
        ASSERT_EQ(errors.size(), 1u) << call.name;
        // rfind(prefix, 0) can only match at position 0, so a result of 0 means the message starts
        // with the name and ": ", as in "basalt_client_new: ...".
        EXPECT_EQ(errors[0].rfind(std::string(call.name) + ": ", 0), 0u) << errors[0];
    }
    LogLines log;
    // Freeing a null handle is the one null call that must stay silent, with no Error line at all.
    basalt_client_free(nullptr);
    EXPECT_TRUE(c_errors(log).empty());
}

// Each command goes through both the non-blocking and the blocking export, and both must return
// the same status.
TEST(ClientExports, CommandsAreBuiltAndRefusedWithTheirStatus) {
    Client client = unstarted_client();
    struct Case {
        SdlCommandC command;
        std::uint8_t status;
        bool error_line;  // refused here (one Error line) rather than by the client
    };
    // 200 and 16 are refused as invalid parameters. Initialization and DebugCalibration are states
    // a caller may not request. An hfov of 150 and an fps of 0.3 fail when the command is built.
    const Case cases[] = {
        {command(200), SDL_STATUS_INVALID_PARAMETER, true},
        {command(16), SDL_STATUS_INVALID_PARAMETER, true},
        {command(SDL_STATE_INITIALIZATION), SDL_STATUS_INVALID_STATE_TRANSITION, true},
        {command(SDL_STATE_DEBUG_CALIBRATION), SDL_STATUS_INVALID_STATE_TRANSITION, true},
        {command(SDL_STATE_POINT_CLOUD, 150.0f), SDL_STATUS_COMMAND_BUILD_FAILED, true},
        {command(SDL_STATE_POINT_CLOUD, 45.0f, 0.3f), SDL_STATUS_COMMAND_BUILD_FAILED, true},
        // Well-formed, but the client is not started.
        {command(SDL_STATE_POINT_CLOUD), SDL_STATUS_SEND_FAILED, false},
    };
    for (const Case& c : cases) {
        LogLines log;
        // The stream insertion prints req_state as a number, so a failed case shows which state it
        // was.
        EXPECT_EQ(basalt_client_send_sdl(client.handle, &c.command), c.status)
            << int{c.command.req_state};
        EXPECT_EQ(basalt_client_send_sdl_blocking(client.handle, &c.command), c.status);
        // A refusal in the C layer logs once per export, so two lines. A well-formed command that
        // fails inside the client logs no Error line under kTarget.
        EXPECT_EQ(c_errors(log).size(), c.error_line ? 2u : 0u);
    }
    // Nothing was ever accepted, so the poll reads IDLE, and the frame exports return 0 (no frame
    // waiting) rather than -1 (bad argument).
    EXPECT_EQ(basalt_client_poll_sdl(client.handle), SDL_STATUS_IDLE);
    std::uint8_t buffer[64];
    EXPECT_EQ(basalt_client_copy_latest_into(client.handle, buffer, sizeof buffer), 0);
    EXPECT_EQ(basalt_client_next_frame_size(client.handle), 0);
    EXPECT_FALSE(basalt_client_is_running(client.handle));
}

// Loading from JSON and creating a client from a hand-built config must both fail on invalid
// input, and no failed attempt may leave a thread behind.
TEST(ClientExports, AMalformedConfigurationStartsNothing) {
    pelion::testing::TempDir dir;
    // The trailing comma makes broken.json unparsable. zero.json parses, but its timeout of 0
    // fails validation, so both loads give null.
    std::ofstream(dir / "broken.json") << R"({"sdl": {"timeout_sec": 1.0,})";
    std::ofstream(dir / "zero.json") << R"({"sdl": {"timeout_sec": 0.0}})";
    // This thread count is taken before any attempt and compared at the end to show that a failed
    // creation started nothing.
    const std::size_t threads = testing::thread_count();
    LogLines log;
    EXPECT_EQ(basalt_config_from_json((dir / "broken.json").c_str()), nullptr);
    BasaltConfig* zero = basalt_config_from_json((dir / "zero.json").c_str());
    EXPECT_EQ(zero, nullptr);

    Config config;
    basalt_config_set_sdl_timeout_sec(config.handle, 0.0f);
    // Clearing the capture keeps the JSON loads' own lines out of basalt_client_new's count of
    // one.
    log.clear();
    EXPECT_EQ(basalt_client_new(config.handle), nullptr);
    const auto errors = c_errors(log);
    ASSERT_EQ(errors.size(), 1u);
    // The expected text comes from running validate() on the config behind the handle, so it
    // follows whatever message the validator gives as its outermost error.
    EXPECT_EQ(errors[0],
              "basalt_client_new: " + config.handle->config.validate().error().outermost());
    EXPECT_EQ(testing::thread_count(), threads);
}

class ClientExportsOnSimulator : public ::testing::Test {
  protected:
    // The simulator must be started before new_client, which reads its address and the push port
    // recorded here.
    void SetUp() override {
        simulator::SimulatorConfig sensor = testing::loopback_sensor_config();
        push_port_ = sensor.push_port;
        sim_.emplace(sensor);
        ASSERT_TRUE(sim_->start());
        // The optional lets a test reset the fixture's client and free its stream port before
        // building another.
        client_.emplace(new_client());
        ASSERT_NE(client_->handle, nullptr);
    }

    // A client of the simulated sensor's unicast stream, in `group` when one is given.
    BasaltClientHandle* new_client(bool observer = false,
                                   BasaltClientGroup* group = nullptr) const {
        Config config;
        // Binding to the simulator's push port makes this client the unicast stream's receiver; a
        // second client built the same way competes for that same port.
        basalt_config_set_bind_addr(config.handle,
                                    ("127.0.0.1:" + std::to_string(push_port_)).c_str());
        basalt_config_set_interface_addr(config.handle, "127.0.0.1");
        basalt_config_set_fpga_target_addr(config.handle, sim_->address().to_string().c_str());
        basalt_config_set_receiver_channel_capacity(config.handle, 1000);
        basalt_config_set_observer_only(config.handle, observer);
        // A null group selects the plain constructor; otherwise the client is made in the group.
        return group ? basalt_client_new_in_group(group, config.handle)
                     : basalt_client_new(config.handle);
    }

    // Copies frames into `buffer` until one arrives; its length, or 0 after the timeout.
    std::int32_t next_frame(std::vector<std::uint8_t>& buffer) {
        std::int32_t n = 0;
        // The lambda is retried until it returns true or the wait times out, and n keeps the last
        // result. A -1 also ends the wait early, which callers catch with ASSERT_GT(length, 0).
        eventually([&] {
            n = basalt_client_copy_latest_into(client_->handle, buffer.data(), buffer.size());
            return n != 0;
        });
        return n;
    }

    // Drives the started client's sensor to PointCloud and decodes the first frame copied out.
    void stream_first_frame(frame::PelionFrameWrapper& frame) {
        const SdlCommandC run = command(SDL_STATE_POINT_CLOUD);
        // The blocking send returns once the outcome is known, so APPLIED means the sensor
        // confirmed PointCloud before any frame is awaited.
        ASSERT_EQ(basalt_client_send_sdl_blocking(client_->handle, &run), SDL_STATUS_APPLIED);
        // 8 << 20 is 8,388,608 bytes, enough for a whole frame, so the copy is never refused for
        // size here.
        std::vector<std::uint8_t> buffer(8 << 20);
        const std::int32_t length = next_frame(buffer);
        ASSERT_GT(length, 0);
        // Only the first length bytes are decoded; the rest of the buffer holds nothing from this
        // frame.
        ASSERT_TRUE(frame.update_from_buffer({buffer.data(), static_cast<std::size_t>(length)}));
        EXPECT_GT(frame.count_valid_points(), 10'000u);
    }

    // The simulator is constructed in SetUp, from the loopback config chosen there.
    std::optional<simulator::SensorSimulator> sim_;
    std::optional<Client> client_;
    std::uint16_t push_port_ = 0;
};

TEST_F(ClientExportsOnSimulator, AClientRunsThroughTheCInterface) {
    // Read before start: a client that has heard nothing yet reports heartbeat frame 0.
    BasaltClientHandle* h = client_->handle;
    SensorState state{};
    ASSERT_TRUE(basalt_client_get_sensor_state(h, &state));
    EXPECT_EQ(state.last_heartbeat_frame, 0u);
    ASSERT_TRUE(basalt_client_start(h));
    EXPECT_TRUE(basalt_client_is_running(h));
    ASSERT_TRUE(basalt_client_wait_for_heartbeat(h));
    // Before it streams, the sensor's command link is probed and answered (a loaded machine's
    // simulator may miss the odd 50 ms attempt: degraded, not silent).
    BasaltCommsHealth link{};
    EXPECT_TRUE(eventually([&] {
        // Waiting for at least 20 probes gives the answered ratio below enough samples to be
        // measured on.
        return basalt_client_get_comms_health(h, &link) && link.probes_sent >= 20;
    }));
    // This is answered >= 90% of sent in integers: with 20 sent, 18 answered gives 180 >= 180 and
    // passes, while 17 fails.
    EXPECT_GE(link.probes_answered * 10, link.probes_sent * 9);
    EXPECT_TRUE(link.status == COMMS_STATUS_HEALTHY || link.status == COMMS_STATUS_DEGRADED)
        << int{link.status};
    frame::PelionFrameWrapper frame;
    // ASSERT_NO_FATAL_FAILURE ends this test if the helper hit a fatal assertion, because an
    // ASSERT inside the helper only returns from the helper.
    ASSERT_NO_FATAL_FAILURE(stream_first_frame(frame));

    // A frame that does not fit waits, with a warning, for a buffer of the size asked for: it
    // is the frame after the last one taken.
    LogLines log;
    std::int32_t needed = 0;
    // Looping until the size is positive waits for a frame after the one stream_first_frame
    // already took.
    ASSERT_TRUE(eventually([&] { return (needed = basalt_client_next_frame_size(h)) > 0; }));
    std::vector<std::uint8_t> exact(static_cast<std::size_t>(needed));
    // A buffer one byte short and a zero-length buffer are both refused with -1. This logs a
    // warning rather than an Error line, and the frame stays queued.
    EXPECT_EQ(basalt_client_copy_latest_into(h, exact.data(), exact.size() - 1), -1);
    EXPECT_EQ(basalt_client_copy_latest_into(h, exact.data(), 0), -1);
    EXPECT_TRUE(log.has(log::Level::Warn,
                        fmt::format("basalt_client_copy_latest_into: serialize failed: Buffer too "
                                    "small: the frame takes {} bytes, the buffer holds {}; it "
                                    "waits for the next call",
                                    needed, needed - 1)));
    EXPECT_TRUE(c_errors(log).empty());
    // The refused frame is still the one waiting, so it reports the same size.
    EXPECT_EQ(basalt_client_next_frame_size(h), needed);
    ASSERT_EQ(basalt_client_copy_latest_into(h, exact.data(), exact.size()), needed);
    frame::PelionFrameWrapper next;
    ASSERT_TRUE(next.update_from_buffer(exact));
    // An index exactly one higher shows that the refused copies lost no frame.
    EXPECT_EQ(next.header.frame_index, frame.header.frame_index + 1);

    // The state as confirmed, turned back into a command: sending it changes nothing.
    ASSERT_TRUE(basalt_client_get_sensor_state(h, &state));
    EXPECT_EQ(state.sdl.device_state, SDL_STATE_POINT_CLOUD);
    EXPECT_GT(state.last_heartbeat_frame, 0u);
    SdlCommandC again{};
    // The confirmed state, turned back into a command, must reproduce what command() sent, ramp
    // length included.
    ASSERT_TRUE(sensor_state_to_sdl_command(&state, &again));
    EXPECT_EQ(again.req_state, SDL_STATE_POINT_CLOUD);
    EXPECT_FLOAT_EQ(again.hfov_deg, 45.0f);
    EXPECT_FLOAT_EQ(again.frame_rate_fps, 10.0f);
    EXPECT_FLOAT_EQ(again.ramp_bandwidth_ghz, 6.0f);
    EXPECT_EQ(again.ramp_length, SDL_RAMP_LENGTH_V16_384US);
    // The non-blocking send returns PENDING at once; polling then waits for the final outcome.
    EXPECT_EQ(basalt_client_send_sdl(h, &again), SDL_STATUS_PENDING);
    std::uint8_t outcome = SDL_STATUS_PENDING;
    ASSERT_TRUE(
        eventually([&] { return (outcome = basalt_client_poll_sdl(h)) != SDL_STATUS_PENDING; }));
    EXPECT_EQ(outcome, SDL_STATUS_APPLIED);

    TimeSyncState sync{};
    EXPECT_TRUE(
        eventually([&] { return basalt_client_get_time_sync_state(h, &sync) && sync.valid; }));
    BasaltStreamDrops drops{};
    ASSERT_TRUE(basalt_client_get_stream_drops(h, &drops));
    // A live stream by now shows more than 1000 DSP datagrams, more than 2 heartbeats, and at most
    // half of the DSP datagrams dropped.
    EXPECT_GT(drops.dsp_received, 1000u);
    EXPECT_GT(drops.heartbeat_received, 2u);
    EXPECT_LE(drops.dsp_drop_ratio, 0.5f);

    pelion::testing::TempDir dir;
    // Arguments 0, 0 ask for no limit; the sleep of 150 ms checks that the dump has not ended by
    // itself.
    ASSERT_TRUE(basalt_client_start_peak_dump(h, (dir / "peaks.csv").c_str(), 0, 0, false));
    EXPECT_TRUE(basalt_client_is_peak_dumping(h));
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(basalt_client_is_peak_dumping(h));  // no limit: it runs until asked to stop
    basalt_client_stop_peak_dump(h);
    // The dump ends after stop_peak_dump returns, so the test waits for it.
    EXPECT_TRUE(eventually([&] { return !basalt_client_is_peak_dumping(h); }));

    basalt_client_stop(h);
    EXPECT_FALSE(basalt_client_is_running(h));
    // After stop, time sync reads unsynced with age UINT64_MAX, stream drops are unavailable, and
    // the comms record is reset to unknown with no probes.
    ASSERT_TRUE(basalt_client_get_time_sync_state(h, &sync));
    EXPECT_EQ(sync.quality, SYNC_QUALITY_UNSYNCED);
    EXPECT_EQ(sync.age_ms, UINT64_MAX);
    EXPECT_FALSE(basalt_client_get_stream_drops(h, &drops));
    ASSERT_TRUE(basalt_client_get_comms_health(h, &link));
    EXPECT_EQ(link.status, COMMS_STATUS_UNKNOWN);
    EXPECT_EQ(link.probes_sent, 0u);
    // A second stop on a stopped client must be harmless.
    basalt_client_stop(h);
}

// A unicast stream has one receiver: a second client on its port, observer or primary, fails to
// start and says why, nothing of it keeps running, and the first loses nothing.
// A client made in a group keeps the group: the caller's reference may go first.
TEST_F(ClientExportsOnSimulator, AClientInAGroupRunsAfterTheCallerFreedTheGroup) {
    client_.reset();  // the fixture's own client would hold the stream port
    // A group with one worker; basalt_client_group_workers reports that same count.
    BasaltClientGroup* group = basalt_client_group_new(1);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(basalt_client_group_workers(group), 1u);
    // A valid group with a null config still gives null.
    EXPECT_EQ(basalt_client_new_in_group(group, nullptr), nullptr);
    client_.emplace(new_client(false, group));
    basalt_client_group_free(group);
    ASSERT_NE(client_->handle, nullptr);
    ASSERT_TRUE(basalt_client_start(client_->handle));
    frame::PelionFrameWrapper frame;
    // This is the last statement, so a fatal failure inside the helper has nothing left to skip.
    stream_first_frame(frame);
}

TEST_F(ClientExportsOnSimulator, ASecondClientOnAUnicastStreamPortIsRefused) {
    BasaltClientHandle* h = client_->handle;
    ASSERT_TRUE(basalt_client_start(h));
    ASSERT_TRUE(basalt_client_wait_for_heartbeat(h));
    const SdlCommandC run = command(SDL_STATE_POINT_CLOUD);
    ASSERT_EQ(basalt_client_send_sdl_blocking(h, &run), SDL_STATUS_APPLIED);
    std::vector<std::uint8_t> buffer(8 << 20);
    ASSERT_GT(next_frame(buffer), 0);

    const std::size_t threads = testing::thread_count();
    // Observer, primary, observer: both roles are refused, and the repeated observer shows that an
    // earlier refusal leaves nothing behind that changes the outcome.
    for (const bool observer : {true, false, true}) {
        Client second(new_client(observer));
        // Creation succeeds; the conflict only shows at start, when the stream port is taken.
        ASSERT_NE(second.handle, nullptr);
        LogLines log;
        EXPECT_FALSE(basalt_client_start(second.handle));
        EXPECT_FALSE(basalt_client_is_running(second.handle));
        // The threads the failed start had made are joined; the kernel lists a joined thread
        // for a moment longer.
        EXPECT_TRUE(eventually([&] { return testing::thread_count() == threads; }));
        const auto errors = c_errors(log);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0],
                  "basalt_client_start: the stream port 127.0.0.1:" + std::to_string(push_port_) +
                      " is in use by another program: a unicast stream has a single receiver; a "
                      "second program should be an observer (observer_only) on a multicast "
                      "stream (stream_transport \"multicast\")");
        std::uint64_t missed = 0;
        // A client whose start failed has no frame count to report.
        EXPECT_FALSE(basalt_client_frames_missed(second.handle, &missed));
    }

    // The first client still gets every frame, and the stream's counters say what came.
    auto stray = transport::UdpSender::create(transport::UnicastSenderConfig{
        "127.0.0.1:0", "127.0.0.1:" + std::to_string(push_port_)});
    ASSERT_TRUE(stray);
    ASSERT_TRUE(stray->send(std::vector<std::uint8_t>{0xFF, 0x01, 0x02}));
    frame::PelionFrameWrapper previous;
    // Four frames with consecutive indices show that the stray datagram and the refused clients
    // cost the first client no frame.
    for (int i = 0; i < 4; ++i) {
        frame::PelionFrameWrapper frame;
        const std::int32_t length = next_frame(buffer);
        ASSERT_GT(length, 0);
        ASSERT_TRUE(frame.update_from_buffer({buffer.data(), static_cast<std::size_t>(length)}));
        if (i > 0) {
            EXPECT_EQ(frame.header.frame_index, previous.header.frame_index + 1);
        }
        previous = frame;
    }
    // Preset to 99, so a call that left the value untouched would fail the zero check.
    std::uint64_t missed = 99;
    ASSERT_TRUE(basalt_client_frames_missed(h, &missed));
    EXPECT_EQ(missed, 0u);
    EXPECT_FALSE(basalt_client_failed(h));
    BasaltStreamDrops drops{};
    EXPECT_TRUE(eventually(
        [&] { return basalt_client_get_stream_drops(h, &drops) && drops.undecodable == 1; }));
    EXPECT_EQ(drops.foreign, 0u);
    EXPECT_EQ(drops.dsp_reordered + drops.heartbeat_reordered, 0u);
    EXPECT_GT(drops.dsp_received, 1000u);

    // A dump that ends as asked did not fail.
    pelion::testing::TempDir dir;
    // With a limit of 1 the dump ends by itself; the 30 s wait allows for slow builds, and ending
    // this way must not count as failed.
    ASSERT_TRUE(basalt_client_start_peak_dump(h, (dir / "peaks.csv").c_str(), 1, 0, false));
    EXPECT_TRUE(eventually([&] { return !basalt_client_is_peak_dumping(h); }, 30s));
    EXPECT_FALSE(basalt_client_peak_dump_failed(h));

    basalt_client_stop(h);
    ASSERT_TRUE(basalt_client_frames_missed(h, &missed));  // kept after stop
    EXPECT_EQ(missed, 0u);
}

}  // namespace
}  // namespace pelion::capi
