#include "simulator/sdl_state_machine.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pelion::simulator {

namespace sdl {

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
    return 10 * std::min(120, (1304 - 10 * static_cast<int>(frame_rate)) / 9);
}

void copy_configuration(wire::SdlCommand& to, const wire::SdlCommand& from) {
    to.req_frame_rate = from.req_frame_rate;
    to.req_hfov = from.req_hfov;
    to.req_hfov_center = from.req_hfov_center;
    to.req_ramp_bandwidth = from.req_ramp_bandwidth;
    to.req_ramp_length = from.req_ramp_length;
}

}  // namespace

std::uint8_t validate_parameters(const wire::SdlCommand& c) {
    if (!sdl::is_host_requestable(c.req_state))
        return c.req_state > kMaxStateValue ? sdl::kInvalidParameter : sdl::kInvalidStateTransition;
    if (c.req_ramp_length != sdl::kRampLength16us) return sdl::kInvalidParameter;
    if (c.req_ramp_bandwidth < kMinBandwidth || c.req_ramp_bandwidth > kMaxBandwidth)
        return sdl::kInvalidParameter;
    const bool sentinel = c.req_frame_rate == 170;
    if (is_linescan(c) != sentinel) return sdl::kInvalidParameter;
    if (is_linescan(c))  // this firmware cannot steer the static line
        return c.req_hfov_center != 0 ? sdl::kInvalidParameter : 0;
    if (c.req_frame_rate < kMinFrameRate || c.req_frame_rate > kMaxFrameRate ||
        c.req_hfov > kMaxHfov)
        return sdl::kInvalidParameter;
    // A swept field of view is always centred on the mirror's rest position.
    if (c.req_hfov_center != 0) return sdl::kBadFovCenterCombo;
    if (c.req_hfov > fov_cap(c.req_frame_rate)) return sdl::kInvalidParameter;
    return 0;
}

SdlStateMachine::SdlStateMachine(const wire::SdlCommand& initial, const SdlTiming& timing)
    : timing_(timing), running_(initial) {
    running_.msg_status = sdl::kStatusAfterReset;
    reset(0);
}

void SdlStateMachine::reset(std::int64_t now) {
    mailbox_.reset();
    transition_.reset();
    forced_rejection_.reset();
    set_status(sdl::kStatusAfterReset);
    if (running_.req_state == sdl::kWarmUp)
        transition_ = Transition{sdl::kIdle, now + timing_.warmup_ns};
    if (running_.req_state == sdl::kCoolDown)
        transition_ = Transition{sdl::kStandby, now + timing_.cooldown_ns};
}

void SdlStateMachine::set_status(std::uint8_t status) {
    if (running_.msg_status != status) changed_ = true;
    running_.msg_status = status;
}

void SdlStateMachine::receive(const wire::SdlCommand& command, std::int64_t now) {
    ++received_;
    mailbox_ = Mailbox{command, now + timing_.command_delay_ns};
    set_status(sdl::kMessageReadyForMcu);
}

void SdlStateMachine::receive_unparsable(std::int64_t now) {
    ++received_;
    mailbox_ = Mailbox{std::nullopt, now + timing_.command_delay_ns};
    set_status(sdl::kMessageReadyForMcu);
}

std::optional<std::int64_t> SdlStateMachine::next_event() const {
    std::optional<std::int64_t> next;
    if (mailbox_) next = mailbox_->due;
    if (transition_ && (!next || transition_->due < *next)) next = transition_->due;
    return next;
}

bool SdlStateMachine::advance(std::int64_t now) {
    for (auto due = next_event(); due && *due <= now; due = next_event()) {
        if (mailbox_ && mailbox_->due == *due) {
            auto command = mailbox_->command;
            mailbox_.reset();
            judge(command, *due);
        } else {
            running_.req_state = transition_->target;
            transition_.reset();
            changed_ = true;
            if (running_.msg_status == sdl::kValidMessageParsed) set_status(sdl::kApplied);
        }
    }
    return std::exchange(changed_, false);
}

void SdlStateMachine::judge(const std::optional<wire::SdlCommand>& command, std::int64_t now) {
    if (forced_rejection_) return reject(*std::exchange(forced_rejection_, std::nullopt));
    if (!command || command->msg_status != sdl::kMessageReadyForMcu)
        return reject(sdl::kOtherParsingError);
    if (std::uint8_t status = validate_parameters(*command); status != 0) return reject(status);
    apply(*command, now);
}

void SdlStateMachine::reject(std::uint8_t status) {
    ++rejected_;
    set_status(status);
}

void SdlStateMachine::apply(const wire::SdlCommand& command, std::int64_t now) {
    using namespace sdl;
    const std::uint8_t from = running_.req_state;
    const std::uint8_t to = command.req_state;
    // The state entered now, whether the request completes later, and what completes it.
    std::uint8_t enter = to;
    bool pending = false;
    std::optional<Transition> start;
    auto timer = [&](std::uint8_t target, std::int64_t duration) {
        return Transition{target, now + duration};
    };
    if (from == to) {
        // Nothing to do beyond taking the new configuration; a running warm-up or cool-down goes
        // on.
    } else if (to == kWarmUp && (from == kStandby || from == kCoolDown)) {
        start = timer(kIdle, timing_.warmup_ns);
    } else if (to == kIdle && from == kStandby) {
        enter = kWarmUp;
        pending = true;
        start = timer(kIdle, timing_.warmup_ns);
    } else if (to == kIdle && from == kWarmUp) {
        enter = kWarmUp;
        pending = true;
    } else if (to == kStandby && from == kIdle) {
        enter = kCoolDown;
        pending = true;
        start = timer(kStandby, timing_.cooldown_ns);
    } else if (to == kStandby && from == kCoolDown) {
        enter = kCoolDown;
        pending = true;
    } else if (to == kCoolDown && (from == kWarmUp || from == kIdle || from == kPointCloud)) {
        start = timer(kStandby, timing_.cooldown_ns);
    } else if ((to == kIdle && from == kPointCloud) || (to == kPointCloud && from == kIdle)) {
        // Immediate.
    } else {
        return reject(kInvalidStateTransition);
    }
    ++applied_;
    if (start) transition_ = start;
    if (running_.req_state != enter) changed_ = true;
    running_.req_state = enter;
    wire::SdlCommand before = running_;
    copy_configuration(running_, command);
    if (std::memcmp(&before, &running_, sizeof before) != 0) changed_ = true;
    set_status(pending ? kValidMessageParsed : kApplied);
}

}  // namespace pelion::simulator
