// State commands end to end over loopback: the manager sends through the
// register actor to the simulated sensor and judges the heartbeats that the
// host's own stream receiver stores in the shared raw state.
#include "sensor_control/sdl_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sensor/sdl_command.h"
#include "simulator/sensor_simulator.h"
#include "support/eventually.h"
#include "support/heartbeat_feed.h"
#include "support/log_lines.h"

namespace pelion::sensor_control {
namespace {

using namespace std::chrono_literals;
using log::Level;
using pelion::testing::eventually;
using pelion::testing::HeartbeatFeed;
using pelion::testing::LogLines;
using sensor::SdlState;
using sensor::SdlStatus;
namespace sdl = simulator::sdl;

// Log target under which the manager's messages are collected; logs_.messages and logs_.has filter
// on it, so the expected lines hold only what the manager itself logged.
constexpr const char* kTarget = "basalt_sdl::sdl_manager";

// Start-up parameters for the simulated sensor: state and frame-rate code go into its initial
// register values, rate_scale also stretches the liveness interval, and the two timing fields feed
// its SDL timing model.
struct SensorSetup {
    std::uint8_t state = sdl::kIdle;
    std::uint8_t frame_rate = 40;  // 20 fps
    // Also scales the liveness interval in start(): 1.0 gives 20 ms, 5.0 gives 100 ms.
    double rate_scale = 1.0;
    // Set to 2 s in the restart test, so a command is still unapplied when the sensor restarts.
    std::int64_t command_delay_ns = 20'000'000;
    // At rate_scale 5.0, the 2 s warm-up in the orchestrated test takes about 400 ms of wall time.
    std::int64_t warmup_ns = 500'000'000;
};

// Builds on the default command with a 16.384 µs ramp, centre 0 and bandwidth 6 (logged as 6 GHz).
// A refused configuration is only a non-fatal EXPECT failure, so the command is still returned.
wire::SdlCommand command(SdlState state, float fps = 10.0f, float hfov = 45.0f) {
    wire::SdlCommand c = sensor::default_sdl_command();
    EXPECT_TRUE(
        sensor::configure(c, state, sensor::SdlRampLength::V16_384us, fps, hfov, 0.0f, 6.0f));
    return c;
}

class SdlManagerTest : public ::testing::Test {
  protected:
    // Starts the sensor and the register actor and waits for the first heartbeat.
    void start(const SensorSetup& setup = {}) {
        // Binding to port 0 leaves the port to the OS; the actor is later pointed at
        // sim_->address(), which carries the real one.
        simulator::SimulatorConfig config;
        config.bind_addr = "127.0.0.1:0";
        // Heartbeats are pushed to the feed's port, which is how latest() sees the sensor's state.
        config.push_port = feed_.port();
        config.default_push_host = "127.0.0.1";
        // The hfov field is in tenths of a degree: 450 shows as 45 deg, as 30 deg shows up as 300
        // in the first test.
        config.initial = {setup.state, setup.frame_rate, 450, 0, 60, sdl::kRampLength16us, 0};
        config.rate_scale = setup.rate_scale;
        // The cast truncates: a rate_scale of 1.0 gives 20 ms.
        config.liveness_interval = std::chrono::milliseconds(
            static_cast<int>(20 * setup.rate_scale));  // every 20 ms of host time
        config.sdl_timing.command_delay_ns = setup.command_delay_ns;
        config.sdl_timing.warmup_ns = setup.warmup_ns;
        sim_ = std::make_unique<simulator::SensorSimulator>(config);
        ASSERT_TRUE(sim_->start());
        auto actor = RegisterIoActor::spawn(runtime_, sim_->address().to_string());
        ASSERT_TRUE(actor);
        actor_.emplace(std::move(*actor));
        // At least one stored heartbeat is needed before any test reads frame_now() or polls
        // latest().
        ASSERT_TRUE(feed_.wait_for_heartbeat(5s));
    }

    // Uses actor_, so only valid after start(). The default of 5 retries is capped at two by the
    // sensor-rejection path, but not by the configuration-mismatch path.
    SdlManager manager(std::chrono::milliseconds timeout = 5s, std::uint8_t max_retries = 5) {
        return SdlManager(actor_->handle, timeout, max_retries);
    }

    sensor::SensorStateRawV1 latest() const { return feed_.state().snapshot(); }
    // The frame of the last stored heartbeat; send and send_orchestrated take it as the frame
    // their confirmation must come after.
    std::uint64_t frame_now() const { return latest().last_heartbeat_frame; }

    // Polls at every stored heartbeat (and every 10 ms) until the answer is not Pending.
    SdlStatus settle(SdlManager& m, std::chrono::milliseconds limit = 5s) {
        // Past the deadline, the loop returns the last status even if it is Pending, so a Pending
        // result means the limit ran out. The restart test relies on this with its 100 ms limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Returns after 10 ms even without a heartbeat, so the manager is still polled, and
            // can time out, when no heartbeats arrive.
            feed_.wait_for_heartbeat(10ms);
            const SdlStatus status = m.poll(latest());
            if (status != SdlStatus::Pending || std::chrono::steady_clock::now() > deadline)
                return status;
        }
    }

    // The command datagrams the sensor received, in order.
    std::vector<wire::BasaltUdpPacket> commands_received() const {
        // sim_->received() holds every datagram since start; callers take differences when a test
        // sends more than once.
        std::vector<wire::BasaltUdpPacket> out;
        for (const auto& d : sim_->received())
            if (d.packet && std::holds_alternative<wire::SdlCommand>(d.packet->message))
                out.push_back(*d.packet);
        return out;
    }

    // Members are destroyed in reverse order: actor_ goes first and logs_ last, after the
    // simulator and the runtime.
    LogLines logs_;
    HeartbeatFeed feed_;
    std::unique_ptr<simulator::SensorSimulator> sim_;
    runtime::TaskRuntime runtime_;
    std::optional<RegisterIoActor> actor_;
};

bool same(const wire::SdlCommand& a, const wire::SdlCommand& b) {
    // A raw byte comparison: two commands match only if every byte of the struct is equal, padding
    // included.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(SdlManagerTest, CommandConfirmedByHeartbeat) {
    start();
    SdlManager m = manager();
    // Before any send, poll reports Idle, not Pending.
    EXPECT_EQ(m.poll(latest()), SdlStatus::Idle);
    const wire::SdlCommand narrower = command(SdlState::Idle, 10.0f, 30.0f);
    // 10 fps and 30 deg, unlike the defaults, so the running configuration shows that this command
    // was applied.
    ASSERT_EQ(m.send(narrower, frame_now()), SdlStatus::Pending);
    // One command at a time.
    EXPECT_EQ(m.send(command(SdlState::Idle), frame_now()), SdlStatus::PreviousCommandPending);
    EXPECT_EQ(settle(m), SdlStatus::Applied);
    // Once a verdict has been returned, the manager is free again, and the next poll gives Idle.
    EXPECT_EQ(m.poll(latest()), SdlStatus::Idle);
    EXPECT_FALSE(m.has_pending());

    // The sensor runs it, and got exactly one datagram: opcode 6 addressed as a 9-byte word.
    EXPECT_TRUE(eventually([&] { return sim_->stats().running.req_hfov == 300; }));
    // The requested 10 fps arrives as 20, the same scale as 40 for 20 fps in SensorSetup.
    EXPECT_EQ(sim_->stats().running.req_frame_rate, 20);
    auto received = commands_received();
    ASSERT_EQ(received.size(), 1u);
    // The first datagram carries sequence 0; the second send below expects 1.
    EXPECT_EQ(received[0].sequence, 0);
    EXPECT_EQ(received[0].word_bits, 8);
    EXPECT_EQ(received[0].target_id, 1);
    EXPECT_EQ(received[0].address, 0);
    EXPECT_EQ(received[0].word_count, 9);
    EXPECT_TRUE(same(std::get<wire::SdlCommand>(received[0].message), narrower));
    // The size of the raw datagram as received, header included.
    EXPECT_EQ(sim_->received().back().bytes.size(), 22u);

    const std::string sent =
        "SdlCommand { req_state: Idle, req_frame_rate: 10 fps, req_hfov: 30 deg, req_hfov_center: "
        "0 deg, req_ramp_bandwidth: 6 GHz, req_ramp_length: 16.384 μs, msg_status: "
        "MessageReadyForMCU }";
    // The rejected second send is logged between the send and the confirmation, so the order of
    // the log matches the order of the calls.
    EXPECT_EQ(logs_.messages(kTarget),
              (std::vector<std::string>{
                  "SDL command sent: " + sent,
                  "SDL send rejected: command already pending confirmation",
                  "SDL roundtrip confirmed:  sent: " + sent +
                      "  received: SdlDeviceState { state: Idle, frame_rate: 10 fps, hfov: 30 deg, "
                      "hfov_center: 0 deg, ramp_bandwidth: 6 GHz, ramp_length: V16_384us, "
                      "sdl_status: Applied }",
              }));

    // The next command's datagram carries the next sequence number.
    ASSERT_EQ(m.send(command(SdlState::Idle), frame_now()), SdlStatus::Pending);
    EXPECT_EQ(settle(m), SdlStatus::Applied);
    received = commands_received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].sequence, 1);
}

// Each case sets a rejection status on the simulator and checks the verdict it maps to and the
// number of datagrams sent. Sends are 1 + min(max_retries, 2): 5 gives 3, 1 gives 2, 0 gives 1.
TEST_F(SdlManagerTest, SensorRejectionEndsAfterAtMostTwoRetransmissions) {
    start();
    struct Case {
        std::uint8_t msg_status;
        SdlStatus expected;
        std::uint8_t max_retries;
        std::size_t sends;
    };
    const Case cases[] = {
        {2, SdlStatus::ValidMessageParsed, 5, 3},
        {4, SdlStatus::BadFovCenterCombo, 5, 3},
        {5, SdlStatus::InvalidParameter, 5, 3},
        {6, SdlStatus::InvalidStateTransition, 5, 3},
        {7, SdlStatus::MissingCalibration, 5, 3},
        {8, SdlStatus::UnableToCalibrate, 5, 3},
        {14, SdlStatus::ParseError, 5, 3},
        {15, SdlStatus::ApplicationError, 5, 3},
        {5, SdlStatus::InvalidParameter, 1, 2},  // fewer retries allowed than the rejection limit
        {5, SdlStatus::InvalidParameter, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "msg_status " << +c.msg_status << ", max_retries "
                                          << +c.max_retries);
        // Only the named fault is set; each call replaces the previous case's faults.
        sim_->set_faults({.reject_commands_with = c.msg_status});
        // Cleared per case so the messages start at index 0 with the send.
        logs_.clear();
        const std::size_t before = commands_received().size();
        // A new manager each case, against the same running simulator and actor.
        SdlManager m = manager(5s, c.max_retries);
        ASSERT_EQ(m.send(command(SdlState::Idle), frame_now()), SdlStatus::Pending);
        EXPECT_EQ(settle(m), c.expected);
        EXPECT_FALSE(m.has_pending());
        EXPECT_EQ(commands_received().size() - before, c.sends);
        const auto messages = logs_.messages(kTarget);
        // One line per datagram plus the verdict: three sends give four lines.
        ASSERT_EQ(messages.size(), c.sends + 1);  // sent, the retries, the verdict
        // The denominator in "retry n/limit" follows the same cap: max_retries 1 gives "1/1".
        const std::string limit = std::to_string(std::min<int>(c.max_retries, 2));
        for (std::size_t retry = 1; retry < c.sends; ++retry)
            EXPECT_EQ(messages[retry].rfind(fmt::format("SDL retry {}/{}: resending SdlCommand {{ "
                                                        "req_state: Idle",
                                                        retry, limit),
                                            0),
                      0u)
                << messages[retry];
        EXPECT_EQ(messages.back().rfind(fmt::format("SDL rejected by sensor ({}):  sent: "
                                                    "SdlCommand {{ req_state: Idle",
                                                    sensor::display(c.expected)),
                                        0),
                  0u)
            << messages.back();
    }
    // After every rejected command, the sensor is still running Idle.
    EXPECT_EQ(sim_->stats().running.req_state, sdl::kIdle);
}

TEST_F(SdlManagerTest, ConfigurationThatNeverMatchesExhaustsTheRetries) {
    start();
    // The heartbeat never matches what was sent (it shows 6.1 GHz against the requested 6). Each
    // mismatch uses one retry, with no cap at two.
    sim_->set_faults({.echo_wrong_configuration = true});
    SdlManager m = manager(5s, 5);
    ASSERT_EQ(m.send(command(SdlState::Idle), frame_now()), SdlStatus::Pending);
    EXPECT_EQ(settle(m), SdlStatus::MaxRetriesExceeded);
    EXPECT_EQ(commands_received().size(), 6u);  // the first send and five retransmissions
    const auto messages = logs_.messages(kTarget);
    ASSERT_EQ(messages.size(), 7u);
    // messages[0] is the send and [1..5] are the retries, so [5] is the fifth and last.
    EXPECT_EQ(messages[5].rfind("SDL retry 5/5: resending SdlCommand { req_state: Idle", 0), 0u);
    EXPECT_NE(messages[5].find("(heartbeat shows: SdlDeviceState { state: Idle, frame_rate: 10 "
                               "fps, hfov: 45 deg, hfov_center: 0 deg, ramp_bandwidth: 6.1 GHz"),
              std::string::npos)
        << messages[5];
    EXPECT_EQ(messages[6].rfind("SDL roundtrip failed after 5 retries:  sent: SdlCommand {", 0),
              0u);
    EXPECT_NE(messages[6].find("ramp_bandwidth: 6.1 GHz, ramp_length: V16_384us, sdl_status: "
                               "Applied }"),
              std::string::npos);
}

// Both cases must end in Timeout after 300 ms, measured from the first send. One case has no
// heartbeats and so no retransmissions; in the other, retransmissions do not restart the clock.
TEST_F(SdlManagerTest, ConfirmationTimesOutCountedFromTheFirstSend) {
    start();
    struct Case {
        const char* what;
        simulator::FaultConfig faults;
        bool retransmitted;
    };
    const Case cases[] = {
        {"no heartbeats", {.drop_rate = 1.0}, false},
        {"retransmitted all along", {.echo_wrong_configuration = true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim_->set_faults(c.faults);
        const std::size_t before = commands_received().size();
        // 255 is the largest uint8 retry count, so the retries cannot run out before the 300 ms
        // timeout.
        SdlManager m = manager(300ms, 255);
        const auto sent_at = std::chrono::steady_clock::now();
        ASSERT_EQ(m.send(command(SdlState::Idle), frame_now()), SdlStatus::Pending);
        // settle's 5 s limit is far beyond 300 ms, so the Timeout comes from the manager, not from
        // settle giving up.
        EXPECT_EQ(settle(m), SdlStatus::Timeout);
        EXPECT_GE(std::chrono::steady_clock::now() - sent_at, 300ms);
        EXPECT_EQ(m.poll(latest()), SdlStatus::Idle);
        const std::size_t sends = commands_received().size() - before;
        if (c.retransmitted) {
            EXPECT_GT(sends, 1u);
        } else {
            EXPECT_EQ(sends, 1u);
        }
    }
}

TEST_F(SdlManagerTest, RestartedSensorInvalidatesTheConfirmation) {
    // Streaming, so frames move on by themselves; the command waits long in the mailbox.
    start({.state = sdl::kPointCloud, .command_delay_ns = 2'000'000'000});
    // Waits until frame 3, so send takes a reference frame past the first frames of the stream.
    ASSERT_TRUE(eventually([&] { return frame_now() >= 3; }));
    SdlManager m = manager();
    ASSERT_EQ(m.send(command(SdlState::PointCloud, 10.0f), frame_now()), SdlStatus::Pending);
    // Within 100 ms the command is neither applied nor rejected.
    EXPECT_EQ(settle(m, 100ms), SdlStatus::Pending);
    sim_->restart();
    // After the restart the heartbeats no longer support a confirmation, and the manager drops the
    // pending command with StreamReset.
    EXPECT_EQ(settle(m), SdlStatus::StreamReset);
    EXPECT_FALSE(m.has_pending());
    EXPECT_TRUE(eventually([&] { return sim_->stats().restarts == 1; }));
}

TEST_F(SdlManagerTest, OrchestratedStartWarmsUpThroughIdle) {
    // Two seconds of warm-up, five times as fast.
    start({.state = sdl::kStandby, .rate_scale = 5.0, .warmup_ns = 2'000'000'000});
    SdlManager m = manager();
    const wire::SdlCommand stream = command(SdlState::PointCloud, 10.0f, 40.0f);
    const auto sent_at = std::chrono::steady_clock::now();
    ASSERT_EQ(m.send_orchestrated(stream, frame_now()), SdlStatus::Pending);
    EXPECT_EQ(settle(m), SdlStatus::Applied);
    // The 2 s warm-up at rate_scale 5.0 takes 400 ms, the least time the orchestrated start can
    // take.
    EXPECT_GE(std::chrono::steady_clock::now() - sent_at, 400ms);
    EXPECT_TRUE(eventually([&] { return sim_->stats().running.req_state == sdl::kPointCloud; }));

    // Idle first, the PointCloud command once Idle was confirmed.
    const auto received = commands_received();
    ASSERT_EQ(received.size(), 2u);
    // The Idle step is the target command with only req_state changed.
    wire::SdlCommand idle = stream;
    idle.req_state = sdl::kIdle;
    EXPECT_TRUE(same(std::get<wire::SdlCommand>(received[0].message), idle));
    EXPECT_TRUE(same(std::get<wire::SdlCommand>(received[1].message), stream));
    const std::string follow_up = "SDL command applied; sending follow-up: ";
    EXPECT_TRUE(logs_.has({Level::Info, kTarget, follow_up + sensor::to_string(stream)}));
}

// Commands the manager refuses before sending: each case gets its verdict at once, nothing becomes
// pending, and no datagram reaches the sensor.
TEST_F(SdlManagerTest, WhatIsNotSent) {
    start();
    SdlManager m = manager();
    struct Case {
        const char* what;
        wire::SdlCommand command;
        bool orchestrated;
        SdlStatus expected;
    };
    wire::SdlCommand boot = command(SdlState::Idle);
    boot.req_state = static_cast<std::uint8_t>(SdlState::Boot);
    wire::SdlCommand unnamed = command(SdlState::Idle);
    // 16 has no state name.
    unnamed.req_state = 16;
    wire::SdlCommand short_ramps = command(SdlState::PointCloud);
    short_ramps.req_ramp_length = static_cast<std::uint8_t>(sensor::SdlRampLength::V8_192us);
    const Case cases[] = {
        {"state the host may not request", boot, true, SdlStatus::InvalidParameter},
        {"state without a name", unnamed, true, SdlStatus::InvalidParameter},
        {"invalid ramp length", short_ramps, false, SdlStatus::InvalidParameter},
        {"invalid ramp length, orchestrated", short_ramps, true, SdlStatus::InvalidParameter},
        {"field too wide for the rate", command(SdlState::Idle, 20.0f, 119.0f), false,
         SdlStatus::FovFpsError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SdlStatus status = c.orchestrated ? m.send_orchestrated(c.command, frame_now())
                                                : m.send(c.command, frame_now());
        EXPECT_EQ(status, c.expected);
        EXPECT_FALSE(m.has_pending());
    }
    // All five refusals happen without a datagram reaching the sensor.
    EXPECT_TRUE(commands_received().empty());

    // A stopped actor: the send fails and nothing becomes pending.
    actor_->end();
    ASSERT_TRUE(actor_->ended());
    EXPECT_EQ(m.send(command(SdlState::Idle), frame_now()), SdlStatus::SendFailed);
    EXPECT_FALSE(m.has_pending());
    EXPECT_TRUE(
        logs_.has({Level::Error, kTarget, "SDL send failed: register-io actor is not running"}));
}

// Heartbeats made up on the spot, for the judgements the simulated firmware has no reason to
// produce.
TEST_F(SdlManagerTest, JudgementOfHeartbeats) {
    start();
    // One retry only, so the second unexplained status ends the command.
    SdlManager m = manager(5s, 1);
    const wire::SdlCommand c = command(SdlState::Idle);
    sensor::SensorStateRawV1 hb = latest();
    hb.last_heartbeat_frame = 100;
    // Frame 100 becomes the reference; next() moves each heartbeat one frame past it.
    ASSERT_EQ(m.send(c, 100), SdlStatus::Pending);
    auto next = [&](std::uint8_t msg_status) {
        ++hb.last_heartbeat_frame;
        hb.sdl.msg_status = msg_status;
        return m.poll(hb);
    };
    // Taken in by the sensor: waiting, however many heartbeats say so.
    EXPECT_EQ(next(1), SdlStatus::Pending);
    EXPECT_EQ(next(1), SdlStatus::Pending);
    // The same heartbeat again is no news, even with another status.
    hb.sdl.msg_status = 9;
    // The frame is unchanged, so the poll is ignored even though the status changed.
    EXPECT_EQ(m.poll(hb), SdlStatus::Pending);
    // Statuses without a meaning use up the retries like a configuration mismatch.
    EXPECT_EQ(next(9), SdlStatus::Pending);
    EXPECT_EQ(next(0), SdlStatus::MaxRetriesExceeded);
    // The original send plus the one retransmission; eventually() is needed because the datagram
    // reaches the simulator asynchronously.
    EXPECT_TRUE(eventually([&] { return commands_received().size() == 2; }));

    // A retransmission that cannot be queued is logged; the command stays pending.
    ASSERT_EQ(m.send(c, hb.last_heartbeat_frame), SdlStatus::Pending);
    actor_->end();
    ASSERT_TRUE(actor_->ended());
    // Status 5 is a rejection. The retry is counted even though queueing it fails.
    EXPECT_EQ(next(5), SdlStatus::Pending);
    EXPECT_TRUE(logs_.has(
        {Level::Error, kTarget, "SDL retry 1: send failed: register-io actor is not running"}));
    // With the single retry used up, the next rejection gives the verdict, InvalidParameter, as
    // status 5 does in the rejection table.
    EXPECT_EQ(next(5), SdlStatus::InvalidParameter);
}

}  // namespace
}  // namespace pelion::sensor_control
