// The firmware side of state commands. A command is taken into the mailbox on
// arrival (status MessageReadyForMCU), judged after the command delay, and
// then rejected with a firmware status or carried out. Transitions that need
// time pass through WarmUp or CoolDown, still showing MessageReadyForMCU, and
// conclude with SDLSuccessfullyApplied when the target state is reached. A
// valid command arriving while such a requested transition runs (and asking
// for something else) is not applied: ValidSDLMessageParsed.
//
// Transitions (requested state across, current state down; "→X" means the
// sensor passes through X and concludes when it is done):
//
//               Standby    WarmUp     Idle       PointCloud CoolDown
//   Standby     applied    applied    →WarmUp    invalid    invalid
//   WarmUp      invalid    applied    →WarmUp    invalid    applied
//   Idle        →CoolDown  invalid    applied    applied    applied
//   PointCloud  invalid    invalid    applied    applied    applied
//   CoolDown    →CoolDown  applied    invalid    invalid    applied
//
// WarmUp ends in Idle after the warm-up time; CoolDown ends in Standby after
// the cool-down time.
//
// Heartbeats announce a change (the frame counter moves on) when a command
// concludes (applied or rejected, even with the same status as before), when
// the state changes, and after a reset; a command merely on its way shows its
// status without announcing anything.
//
// All times are sensor nanoseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sensor/enums.h"
#include "wire/messages.h"

namespace pelion::simulator {

// Wire values of the operating states and command outcomes the firmware uses.
namespace sdl {
constexpr std::uint8_t raw(sensor::SdlState state) {
    return static_cast<std::uint8_t>(state);
}
constexpr std::uint8_t raw(sensor::SdlMsgStatus status) {
    return static_cast<std::uint8_t>(status);
}

inline constexpr std::uint8_t kStandby = raw(sensor::SdlState::Standby);
inline constexpr std::uint8_t kWarmUp = raw(sensor::SdlState::WarmUp);
inline constexpr std::uint8_t kIdle = raw(sensor::SdlState::Idle);
inline constexpr std::uint8_t kPointCloud = raw(sensor::SdlState::PointCloud);
inline constexpr std::uint8_t kCoolDown = raw(sensor::SdlState::CoolDown);
inline constexpr std::uint8_t kRampLength16us =
    static_cast<std::uint8_t>(sensor::SdlRampLength::V16_384us);

inline constexpr std::uint8_t kStatusAfterReset =
    raw(sensor::SdlMsgStatus::UnknownStateInitialStateAfterReset);
inline constexpr std::uint8_t kMessageReadyForMcu = raw(sensor::SdlMsgStatus::MessageReadyForMCU);
inline constexpr std::uint8_t kValidMessageParsed =
    raw(sensor::SdlMsgStatus::ValidSDLMessageParsed);
inline constexpr std::uint8_t kApplied = raw(sensor::SdlMsgStatus::SDLSuccessfullyApplied);
inline constexpr std::uint8_t kBadFovCenterCombo = raw(sensor::SdlMsgStatus::BadFOVCenterCombo);
inline constexpr std::uint8_t kInvalidParameter =
    raw(sensor::SdlMsgStatus::InvalidParameterSupplied);
inline constexpr std::uint8_t kInvalidStateTransition =
    raw(sensor::SdlMsgStatus::InvalidStateTransitionRequested);
inline constexpr std::uint8_t kOtherParsingError = raw(sensor::SdlMsgStatus::OtherSDLParsingError);

// The state's name, or "Unknown" for values without one.
std::string_view state_name(std::uint8_t state);
bool is_host_requestable(std::uint8_t state);
}  // namespace sdl

struct SdlTiming {
    std::int64_t command_delay_ns = 20'000'000;
    std::int64_t warmup_ns = 500'000'000;
    std::int64_t cooldown_ns = 500'000'000;
};

// The firmware's parameter checks of a command: 0 when acceptable, else the rejection status.
// The transition is not judged here.
std::uint8_t validate_parameters(const wire::SdlCommand& command);

class SdlStateMachine {
  public:
    // `initial` holds the starting state and configuration; its status is ignored.
    SdlStateMachine(const wire::SdlCommand& initial, const SdlTiming& timing);

    // A command datagram arrived. A newer command replaces one still waiting in the mailbox.
    void receive(const wire::SdlCommand& command, std::int64_t now);
    // A command datagram arrived whose payload could not be parsed.
    void receive_unparsable(std::int64_t now);
    // The next command to be parsed is rejected with `status` instead of being judged.
    void reject_next(std::uint8_t status) { forced_rejection_ = status; }
    // Forgets the mailbox and any forced rejection; the status reads as after a reset. A unit
    // warming up or cooling down starts that over.
    void reset(std::int64_t now);

    // Runs everything due up to `now`; true when something is to be announced (see above).
    bool advance(std::int64_t now);
    // When `advance` next has something to do.
    std::optional<std::int64_t> next_event() const;

    // State, configuration and last status, in the layout of heartbeat bytes 42..50.
    const wire::SdlCommand& running() const { return running_; }
    std::uint8_t state() const { return running_.req_state; }
    std::uint64_t commands_received() const { return received_; }
    std::uint64_t commands_applied() const { return applied_; }
    std::uint64_t commands_rejected() const { return rejected_; }

  private:
    struct Mailbox {
        std::optional<wire::SdlCommand> command;  // nothing: the datagram did not parse
        std::int64_t due;
    };
    struct Transition {
        std::uint8_t target;  // the state reached when it completes
        std::int64_t due;
        bool requested;  // a command waits for it to complete
    };

    void take_in(std::optional<wire::SdlCommand> command, std::int64_t now);
    void judge(const std::optional<wire::SdlCommand>& command, std::int64_t now);
    void apply(const wire::SdlCommand& command, std::int64_t now);
    void reject(std::uint8_t status);
    void conclude(std::uint8_t status);

    SdlTiming timing_;
    wire::SdlCommand running_;
    std::optional<Mailbox> mailbox_;
    std::optional<Transition> transition_;
    std::optional<std::uint8_t> forced_rejection_;
    bool announced_ = false;
    std::uint64_t received_ = 0;
    std::uint64_t applied_ = 0;
    std::uint64_t rejected_ = 0;
};

}  // namespace pelion::simulator
