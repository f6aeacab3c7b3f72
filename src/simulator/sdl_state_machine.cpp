/*
 * Simulates the firmware's handling of state commands. A received command waits in a single
 * mailbox until its due time. advance then runs due events in time order: judge checks a forced
 * rejection, the parse and the parameters, and apply looks up the transition in plan, copies the
 * configuration and may schedule a timed WarmUp or CoolDown. Every outcome that should show in a
 * heartbeat sets announced_, which advance reports and clears. Counters for received, applied and
 * rejected commands are kept alongside.
 */
#include "simulator/sdl_state_machine.h"

#include <algorithm>
#include <utility>

namespace pelion::simulator {

namespace sdl {

// Raw values with no known state map to "Unknown" instead of failing.
std::string_view state_name(std::uint8_t state) {
    auto known = sensor::sdl_state_from_raw(state);
    return known ? sensor::name(*known) : "Unknown";
}

bool is_host_requestable(std::uint8_t state) {
    auto known = sensor::sdl_state_from_raw(state);
    return known && sensor::is_host_requestable(*known);
}

}  // namespace sdl

namespace {

// A requested state above this value is reported as a bad parameter rather than as a refused
// transition.
constexpr std::uint8_t kMaxStateValue = 15;
constexpr std::uint8_t kMinBandwidth = 5;    // 0.5 GHz
constexpr std::uint8_t kMaxBandwidth = 100;  // 10 GHz
constexpr std::uint8_t kMinFrameRate = 2;    // 1 fps
constexpr std::uint8_t kMaxFrameRate = 40;   // 20 fps
constexpr std::uint16_t kMaxHfov = 1200;     // 120°

bool is_linescan(const wire::SdlCommand& c) {
    return c.req_hfov == 0;
}

// The widest field of view (tenths of a degree) the mirror sweeps at a frame-rate byte.
int fov_cap(std::uint8_t frame_rate) {
    // The cap shrinks as the frame-rate byte grows and is clamped to 120°. Byte 20 gives (1304 −
    // 200) / 9 = 122, clamped to 120, so 1200; byte 40 gives 904 / 9 = 100 in integer division, so
    // 1000.
    return 10 * std::min(120, (1304 - 10 * static_cast<int>(frame_rate)) / 9);
}

// Copies only the scan configuration. The state and status are left alone because apply sets the
// state from the plan and the status depends on the outcome.
void copy_configuration(wire::SdlCommand& to, const wire::SdlCommand& from) {
    to.req_frame_rate = from.req_frame_rate;
    to.req_hfov = from.req_hfov;
    to.req_hfov_center = from.req_hfov_center;
    to.req_ramp_bandwidth = from.req_ramp_bandwidth;
    to.req_ramp_length = from.req_ramp_length;
}

}  // namespace

// Checks run in a fixed order and the first failure decides the status. The state comes first,
// then the ramp length and bandwidth, then the scan mode.
std::uint8_t validate_parameters(const wire::SdlCommand& c) {
    if (!sdl::is_host_requestable(c.req_state))
        return c.req_state > kMaxStateValue ? sdl::kInvalidParameter : sdl::kInvalidStateTransition;
    if (c.req_ramp_length != sdl::kRampLength16us) return sdl::kInvalidParameter;
    if (c.req_ramp_bandwidth < kMinBandwidth || c.req_ramp_bandwidth > kMaxBandwidth)
        return sdl::kInvalidParameter;
    // Line-scan commands (hfov 0) must carry frame-rate byte 170, and no swept command may; a
    // mismatch either way is a bad parameter.
    const bool sentinel = c.req_frame_rate == 170;
    if (is_linescan(c) != sentinel) return sdl::kInvalidParameter;
    if (is_linescan(c))  // this firmware cannot steer the static line
        return c.req_hfov_center != 0 ? sdl::kInvalidParameter : 0;
    if (c.req_frame_rate < kMinFrameRate || c.req_frame_rate > kMaxFrameRate ||
        c.req_hfov > kMaxHfov)
        return sdl::kInvalidParameter;
    // A swept field of view is always centred on the mirror's rest position.
    if (c.req_hfov_center != 0) return sdl::kBadFovCenterCombo;
    // Example: frame-rate byte 40 caps the field of view at 1000, so a request for 1200 is
    // refused.
    if (c.req_hfov > fov_cap(c.req_frame_rate)) return sdl::kInvalidParameter;
    return 0;
}

SdlStateMachine::SdlStateMachine(const wire::SdlCommand& initial, const SdlTiming& timing)
    : timing_(timing), running_(initial) {
    // reset(0) gives the status after reset and restarts any warm-up or cool-down from time 0.
    // announced_ is then cleared so constructing the machine is not announced as a restart.
    reset(0);
    announced_ = false;
}

// The current state and configuration survive the reset; only pending work and the status are
// dropped.
void SdlStateMachine::reset(std::int64_t now) {
    mailbox_.reset();
    transition_.reset();
    forced_rejection_.reset();
    running_.msg_status = sdl::kStatusAfterReset;
    announced_ = true;
    // A unit that restarts half-way through warming up or cooling down starts that over.
    if (running_.req_state == sdl::kWarmUp)
        transition_ = Transition{sdl::kIdle, now + timing_.warmup_ns, false};
    if (running_.req_state == sdl::kCoolDown)
        transition_ = Transition{sdl::kStandby, now + timing_.cooldown_ns, false};
}

void SdlStateMachine::conclude(std::uint8_t status) {
    running_.msg_status = status;
    announced_ = true;
}

void SdlStateMachine::take_in(std::optional<wire::SdlCommand> command, std::int64_t now) {
    // Counts every arrival, including unparsable ones and commands later replaced in the mailbox
    // before they are judged.
    ++received_;
    mailbox_ = Mailbox{command, now + timing_.command_delay_ns};
    // On its way: shown in the next heartbeats, but nothing has changed yet.
    running_.msg_status = sdl::kMessageReadyForMcu;
}

void SdlStateMachine::receive(const wire::SdlCommand& command, std::int64_t now) {
    take_in(command, now);
}

void SdlStateMachine::receive_unparsable(std::int64_t now) {
    take_in(std::nullopt, now);
}

// Gives the earlier of the mailbox and transition due times. On a tie the mailbox time is kept,
// and advance then handles the command first.
std::optional<std::int64_t> SdlStateMachine::next_event() const {
    std::optional<std::int64_t> next;
    if (mailbox_) next = mailbox_->due;
    if (transition_ && (!next || transition_->due < *next)) next = transition_->due;
    return next;
}

bool SdlStateMachine::advance(std::int64_t now) {
    // next_event is asked again after each event because judging a command can schedule or replace
    // a transition, and that transition may itself already be due.
    for (auto due = next_event(); due && *due <= now; due = next_event()) {
        if (mailbox_ && mailbox_->due == *due) {
            auto command = mailbox_->command;
            mailbox_.reset();
            judge(command, *due);
        } else {
            // The transition is copied before it is cleared, because conclude and the state update
            // need its fields.
            const Transition done = *transition_;
            transition_.reset();
            running_.req_state = done.target;
            announced_ = true;
            if (done.requested) conclude(sdl::kApplied);
        }
    }
    // Returns the flag and clears it at once, so each change is reported by exactly one advance.
    return std::exchange(announced_, false);
}

void SdlStateMachine::judge(const std::optional<wire::SdlCommand>& command, std::int64_t now) {
    // A forced rejection is spent on the next judged command, even one that did not parse.
    if (forced_rejection_) return reject(*std::exchange(forced_rejection_, std::nullopt));
    // A command is only accepted if its own status byte says MessageReadyForMCU; anything else
    // counts as a parse error.
    if (!command || command->msg_status != sdl::kMessageReadyForMcu)
        return reject(sdl::kOtherParsingError);
    if (std::uint8_t status = validate_parameters(*command); status != 0) return reject(status);
    apply(*command, now);
}

void SdlStateMachine::reject(std::uint8_t status) {
    ++rejected_;
    conclude(status);
}

namespace {

// How the firmware carries out a state request.
struct Plan {
    std::uint8_t enter;                  // the state taken at once
    std::optional<std::uint8_t> target;  // a timed transition's end state
    bool requested_target = false;       // the request completes only when the target is reached
};

// Maps a current state and a requested state to a plan, or to nothing for a refused transition.
// Example: Standby to Idle enters WarmUp, ends in Idle, and concludes only then; Standby to WarmUp
// also ends in Idle, but the command concludes at once.
std::optional<Plan> plan(std::uint8_t from, std::uint8_t to) {
    using namespace sdl;
    // Asking for the current state applies at once and leaves any running transition untouched.
    if (from == to) return Plan{to};
    if (to == kWarmUp && (from == kStandby || from == kCoolDown)) return Plan{kWarmUp, kIdle};
    if (to == kIdle && (from == kStandby || from == kWarmUp)) return Plan{kWarmUp, kIdle, true};
    if (to == kStandby && (from == kIdle || from == kCoolDown))
        return Plan{kCoolDown, kStandby, true};
    if (to == kCoolDown && (from == kWarmUp || from == kIdle || from == kPointCloud))
        return Plan{kCoolDown, kStandby};
    if ((to == kIdle && from == kPointCloud) || (to == kPointCloud && from == kIdle))
        return Plan{to};
    return std::nullopt;
}

}  // namespace

void SdlStateMachine::apply(const wire::SdlCommand& command, std::int64_t now) {
    const auto how = plan(running_.req_state, command.req_state);
    if (!how) return reject(sdl::kInvalidStateTransition);
    // Example: during a requested Standby-to-Idle warm-up, a CoolDown request is valid but its
    // state differs from the target Idle, so it is counted as rejected with ValidSDLMessageParsed.
    // A repeated Idle request passes through.
    const bool carrying_out = transition_ && transition_->requested;
    if (carrying_out && command.req_state != transition_->target) {
        // Busy with a requested warm-up or cool-down: valid, but not applied.
        ++rejected_;
        return conclude(sdl::kValidMessageParsed);
    }
    // Counted as applied now, even when its status reads SDLSuccessfullyApplied only after the
    // transition completes.
    ++applied_;
    copy_configuration(running_, command);
    announced_ = true;
    running_.req_state = how->enter;
    if (how->target) {
        // A transition already heading for the same end keeps its schedule.
        if (!transition_ || transition_->target != *how->target) {
            const std::int64_t duration =
                *how->target == sdl::kIdle ? timing_.warmup_ns : timing_.cooldown_ns;
            transition_ = Transition{*how->target, now + duration, false};
        }
        // Once requested, the transition stays requested; a later unrequested plan for the same
        // end does not release the waiting command.
        transition_->requested = transition_->requested || how->requested_target;
    }
    // While a requested transition runs, the status stays MessageReadyForMCU, and advance
    // concludes it when the transition's target state is reached.
    if (transition_ && transition_->requested) {
        running_.msg_status = sdl::kMessageReadyForMcu;  // still on its way
    } else {
        conclude(sdl::kApplied);
    }
}

}  // namespace pelion::simulator
