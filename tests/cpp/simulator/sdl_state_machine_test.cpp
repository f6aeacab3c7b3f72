/*
 * Drives the simulated SDL firmware state machine through commands, delays, warm-ups, cool-downs
 * and resets, and checks its state, running configuration, status byte and counters. A received
 * command waits in a mailbox for the command delay, then is validated and either applied, rejected
 * with a status, or turned into a warm-up or cool-down that finishes later. advance(t) processes
 * everything due by host time t and returns true when an outcome is announced; next_event gives
 * the next due time while anything is pending.
 */
#include "simulator/sdl_state_machine.h"

#include <gtest/gtest.h>

#include <cstring>

namespace pelion::simulator {
namespace {

using namespace sdl;

// Host times are in nanoseconds, so this is one millisecond.
constexpr std::int64_t kMs = 1'000'000;
const SdlTiming kTiming{
    .command_delay_ns = 20 * kMs, .warmup_ns = 300 * kMs, .cooldown_ns = 200 * kMs};

// A valid request for the given state: frame rate in half frames per second and field in tenths of
// a degree, so 10 fps over 45°, centred, marked ready for the MCU.
wire::SdlCommand command(std::uint8_t state) {
    return {state, 20, 450, 0, 60, 2, kMessageReadyForMcu};
}

TEST(SdlStateMachine, CommandIsTakenInAtOnceAndAppliedAfterTheDelay) {
    SdlStateMachine machine(command(kIdle), kTiming);
    EXPECT_EQ(machine.running().msg_status, kStatusAfterReset);
    // Before any command nothing is due, so advancing announces nothing.
    EXPECT_FALSE(machine.advance(5 * kMs));

    wire::SdlCommand request = command(kPointCloud);
    request.req_frame_rate = 10;
    machine.receive(request, 10 * kMs);
    // Due at the receive time plus the 20 ms command delay.
    EXPECT_EQ(machine.next_event(), 30 * kMs);
    // On its way: shown, but nothing to announce yet.
    EXPECT_FALSE(machine.advance(10 * kMs));
    // The status shows the request as pending while the old state and configuration stay in force.
    EXPECT_EQ(+machine.running().msg_status, kMessageReadyForMcu);
    EXPECT_EQ(machine.state(), kIdle);
    EXPECT_FALSE(machine.advance(29 * kMs));
    EXPECT_EQ(machine.running().req_frame_rate, 20);

    EXPECT_TRUE(machine.advance(30 * kMs));
    request.msg_status = kApplied;
    // The whole running command now equals the request, with its status set to applied.
    EXPECT_EQ(std::memcmp(&machine.running(), &request, sizeof request), 0);
    EXPECT_EQ(machine.commands_received(), 1u);
    EXPECT_EQ(machine.commands_applied(), 1u);
    EXPECT_FALSE(machine.next_event());
}

TEST(SdlStateMachine, TransitionTable) {
    struct Case {
        std::uint8_t from, to;
        std::uint8_t state_after_delay, status_after_delay;
        std::uint8_t final_state, final_status;  // after warm-up / cool-down
    };
    const Case cases[] = {
        {kStandby, kStandby, kStandby, kApplied, kStandby, kApplied},
        {kStandby, kWarmUp, kWarmUp, kApplied, kIdle, kApplied},
        {kStandby, kIdle, kWarmUp, kMessageReadyForMcu, kIdle, kApplied},
        {kStandby, kPointCloud, kStandby, kInvalidStateTransition, kStandby,
         kInvalidStateTransition},
        {kStandby, kCoolDown, kStandby, kInvalidStateTransition, kStandby, kInvalidStateTransition},
        {kIdle, kStandby, kCoolDown, kMessageReadyForMcu, kStandby, kApplied},
        {kIdle, kWarmUp, kIdle, kInvalidStateTransition, kIdle, kInvalidStateTransition},
        {kIdle, kPointCloud, kPointCloud, kApplied, kPointCloud, kApplied},
        {kIdle, kCoolDown, kCoolDown, kApplied, kStandby, kApplied},
        {kPointCloud, kIdle, kIdle, kApplied, kIdle, kApplied},
        {kPointCloud, kStandby, kPointCloud, kInvalidStateTransition, kPointCloud,
         kInvalidStateTransition},
        {kPointCloud, kCoolDown, kCoolDown, kApplied, kStandby, kApplied},
        {kCoolDown, kIdle, kCoolDown, kInvalidStateTransition, kStandby, kInvalidStateTransition},
        {kCoolDown, kWarmUp, kWarmUp, kApplied, kIdle, kApplied},
        {kWarmUp, kPointCloud, kWarmUp, kInvalidStateTransition, kIdle, kInvalidStateTransition},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << state_name(c.from) << " -> " << state_name(c.to));
        SdlStateMachine machine(command(c.from), kTiming);
        // Settles the construction state at host time 0, so a warm-up or cool-down the machine
        // starts in is scheduled from there.
        machine.advance(0);
        machine.receive(command(c.to), 0);
        machine.advance(kTiming.command_delay_ns);
        // Moving between Standby and Idle passes through WarmUp or CoolDown with the status left
        // at ready-for-MCU until that phase ends; a refused transition keeps the state and reports
        // kInvalidStateTransition.
        EXPECT_EQ(machine.state(), c.state_after_delay);
        EXPECT_EQ(machine.running().msg_status, c.status_after_delay);
        // Late enough for any warm-up or cool-down started by this request to have ended.
        machine.advance(kTiming.command_delay_ns + kTiming.warmup_ns + kTiming.cooldown_ns);
        EXPECT_EQ(machine.state(), c.final_state);
        EXPECT_EQ(machine.running().msg_status, c.final_status);
    }
}

TEST(SdlStateMachine, WarmUpStartedAtPowerUpEndsInIdle) {
    SdlStateMachine machine(command(kWarmUp), kTiming);
    machine.advance(0);
    machine.receive(command(kIdle), 100 * kMs);
    // Processed at 120 ms, but the status stays pending because the idle request waits on the
    // warm-up.
    EXPECT_TRUE(machine.advance(120 * kMs));
    EXPECT_EQ(machine.running().msg_status, kMessageReadyForMcu);
    // The warm-up keeps its power-up schedule: done at 300 ms, not 300 ms after the command.
    EXPECT_TRUE(machine.advance(300 * kMs));
    EXPECT_EQ(machine.state(), kIdle);
    EXPECT_EQ(machine.running().msg_status, kApplied);
}

TEST(SdlStateMachine, FirmwareRejections) {
    struct Case {
        const char* what;
        wire::SdlCommand command;
        std::uint8_t status;
    };
    // Fields are state, frame rate, field, field centre, bandwidth, ramp setting and status; 40
    // with 1000 is 20 fps over 100°, the widest accepted there, and 170 with field 0 is the
    // static-line sentinel.
    const Case cases[] = {
        {"valid swept", {kPointCloud, 40, 1000, 0, 60, 2, 1}, kApplied},
        {"valid static line", {kPointCloud, 170, 0, 0, 60, 2, 1}, kApplied},
        {"centred off axis", {kPointCloud, 20, 450, 50, 60, 2, 1}, kBadFovCenterCombo},
        {"steered static line", {kPointCloud, 170, 0, 50, 60, 2, 1}, kInvalidParameter},
        {"short ramps", {kPointCloud, 20, 450, 0, 60, 1, 1}, kInvalidParameter},
        {"bandwidth too low", {kPointCloud, 20, 450, 0, 4, 2, 1}, kInvalidParameter},
        {"bandwidth too high", {kPointCloud, 20, 450, 0, 101, 2, 1}, kInvalidParameter},
        {"frame rate too high", {kPointCloud, 41, 450, 0, 60, 2, 1}, kInvalidParameter},
        {"zero frame rate", {kPointCloud, 0, 450, 0, 60, 2, 1}, kInvalidParameter},
        {"sentinel with a swept field", {kPointCloud, 170, 450, 0, 60, 2, 1}, kInvalidParameter},
        {"hfov 0 without the sentinel", {kPointCloud, 20, 0, 0, 60, 2, 1}, kInvalidParameter},
        {"field wider than the cap at 20 fps",
         {kPointCloud, 40, 1010, 0, 60, 2, 1},
         kInvalidParameter},
        {"field wider than the mirror", {kPointCloud, 20, 1210, 0, 60, 2, 1}, kInvalidParameter},
        {"state not requestable", {2, 20, 450, 0, 60, 2, 1}, kInvalidStateTransition},
        {"state out of range", {40, 20, 450, 0, 60, 2, 1}, kInvalidParameter},
        {"status not ready for the MCU", {kPointCloud, 20, 450, 0, 60, 2, 3}, kOtherParsingError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SdlStateMachine machine(command(kIdle), kTiming);
        machine.receive(c.command, 0);
        machine.advance(kTiming.command_delay_ns);
        EXPECT_EQ(machine.running().msg_status, c.status);
        // A valid command from Idle reaches PointCloud; every rejection here leaves the machine in
        // Idle.
        const bool applied = c.status == kApplied;
        EXPECT_EQ(machine.state(), applied ? kPointCloud : kIdle);
        // A rejected command leaves the running configuration alone.
        if (!applied) {
            EXPECT_EQ(machine.running().req_frame_rate, 20);
        }
        EXPECT_EQ(machine.commands_rejected(), applied ? 0u : 1u);
    }
}

TEST(SdlStateMachine, ForcedRejectionUnparsableCommandAndNewestMailboxEntry) {
    SdlStateMachine machine(command(kIdle), kTiming);
    // The next command fails with the given status whatever its content.
    machine.reject_next(7);  // MissingCalibration
    machine.receive(command(kPointCloud), 0);
    machine.advance(kTiming.command_delay_ns);
    EXPECT_EQ(machine.running().msg_status, 7);
    EXPECT_EQ(machine.state(), kIdle);
    // Only the next command is forced.
    machine.receive(command(kPointCloud), 100 * kMs);
    // That command fell due at 120 ms; advancing to 200 ms covers it.
    machine.advance(200 * kMs);
    EXPECT_EQ(machine.running().msg_status, kApplied);

    // An unparsable command still counts as received and reports kOtherParsingError without
    // changing the state.
    machine.receive_unparsable(300 * kMs);
    machine.advance(400 * kMs);
    EXPECT_EQ(machine.running().msg_status, kOtherParsingError);
    EXPECT_EQ(machine.state(), kPointCloud);

    // Two commands inside the delay: the newer one wins.
    machine.receive(command(kCoolDown), 500 * kMs);
    // The 505 ms command replaces the 500 ms one in the mailbox before either falls due, so only
    // the Idle request is processed.
    machine.receive(command(kIdle), 505 * kMs);
    machine.advance(600 * kMs);
    EXPECT_EQ(machine.state(), kIdle);
    // Five receive calls in all, the unparsable one included.
    EXPECT_EQ(machine.commands_received(), 5u);
}

TEST(SdlStateMachine, EveryOutcomeIsAnnouncedAndABusyFirmwareDoesNotApply) {
    SdlStateMachine machine(command(kStandby), kTiming);
    wire::SdlCommand off_centre = command(kStandby);
    off_centre.req_hfov_center = 10;
    // The same rejection twice: the second is announced although the status stays the same.
    for (std::int64_t t : {0 * kMs, 100 * kMs}) {
        machine.receive(off_centre, t);
        // Ten milliseconds in, the command is still inside its delay, so nothing is announced.
        EXPECT_FALSE(machine.advance(t + 10 * kMs));
        EXPECT_TRUE(machine.advance(t + kTiming.command_delay_ns));
        EXPECT_EQ(machine.running().msg_status, kBadFovCenterCombo);
    }
    // Re-applying the running configuration is announced too.
    machine.receive(command(kStandby), 200 * kMs);
    EXPECT_TRUE(machine.advance(220 * kMs));
    EXPECT_EQ(machine.running().msg_status, kApplied);

    // While a requested warm-up runs, a different request is valid but not applied ...
    machine.receive(command(kIdle), 300 * kMs);
    // From Standby an Idle request starts a warm-up, announced when the command is processed at
    // 320 ms.
    EXPECT_TRUE(machine.advance(320 * kMs));
    ASSERT_EQ(machine.state(), kWarmUp);
    machine.receive(command(kCoolDown), 400 * kMs);
    EXPECT_TRUE(machine.advance(420 * kMs));
    // The cool-down request passed validation but is not applied while the warm-up runs.
    EXPECT_EQ(machine.running().msg_status, kValidMessageParsed);
    EXPECT_EQ(machine.state(), kWarmUp);
    // ... and the warm-up still concludes the request it serves.
    EXPECT_TRUE(machine.advance(320 * kMs + kTiming.warmup_ns));
    EXPECT_EQ(machine.state(), kIdle);
    EXPECT_EQ(machine.running().msg_status, kApplied);
    // Three rejections: both off-centre requests and the cool-down held off by the warm-up; two
    // applied: the Standby re-apply and the idle request.
    EXPECT_EQ(machine.commands_rejected(), 3u);
    EXPECT_EQ(machine.commands_applied(), 2u);
}

TEST(SdlStateMachine, ResetForgetsTheMailboxAndRestartsWarmUp) {
    SdlStateMachine machine(command(kStandby), kTiming);
    machine.receive(command(kIdle), 0);
    machine.advance(kTiming.command_delay_ns);
    ASSERT_EQ(machine.state(), kWarmUp);
    machine.receive(command(kCoolDown), 100 * kMs);
    // Reset drops the pending cool-down request and restarts the warm-up from the reset time.
    machine.reset(110 * kMs);
    EXPECT_EQ(machine.running().msg_status, kStatusAfterReset);
    EXPECT_EQ(machine.next_event(), 110 * kMs + kTiming.warmup_ns);
    machine.advance(110 * kMs + kTiming.warmup_ns);
    EXPECT_EQ(machine.state(), kIdle);
    // The reset's warm-up serves no request, so the status keeps its after-reset value when it
    // ends.
    EXPECT_EQ(machine.running().msg_status, kStatusAfterReset);
}

}  // namespace
}  // namespace pelion::simulator
