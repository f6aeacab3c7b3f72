/*
 * Carries one state command at a time from send to outcome. `send` validates it, queues the
 * encoded datagram through the register actor's raw send and records a PendingCommand; `poll` is
 * then fed each new raw state and weighs the latest heartbeat frame and message status against
 * that record, resending through `retry_or` or ending with an outcome. `send_orchestrated` sends
 * Idle ahead of a PointCloud request and keeps the original as the follow-up, which `poll` sends
 * once Idle is confirmed.
 */
#include "sensor_control/sdl_manager.h"

#include <algorithm>

#include "common/logging.h"
#include "sensor/sdl_command.h"
#include "wire/packet.h"

namespace pelion::sensor_control {
namespace {

using sensor::SdlMsgStatus;
using sensor::SdlState;
using sensor::SdlStatus;

const log::Logger logger{"basalt_sdl::sdl_manager"};

// Header of an SdlCommand datagram: one 9-byte word addressed to the register space.
constexpr std::uint16_t kCommandWordBits = 8;
constexpr std::uint8_t kCommandTargetId = 1;
constexpr std::uint16_t kCommandAddress = 0;
// Taken from the struct's size, so the count follows any change to wire::SdlCommand.
constexpr std::uint16_t kCommandWordCount = sizeof(wire::SdlCommand);
// Sensor rejections are retransmitted at most this often, whatever the retry setting.
constexpr std::uint8_t kMaxRejectionRetries = 2;

// Constexpr so that it can build the case labels of is_rejection.
constexpr std::uint8_t wire_value(SdlMsgStatus status) {
    return static_cast<std::uint8_t>(status);
}

// The statuses with which the sensor turns a command down.
bool is_rejection(std::uint8_t msg_status) {
    // A status not listed here falls through in poll to the generic retry with max_retries_.
    switch (msg_status) {
        case wire_value(SdlMsgStatus::ValidSDLMessageParsed):
        case wire_value(SdlMsgStatus::BadFOVCenterCombo):
        case wire_value(SdlMsgStatus::InvalidParameterSupplied):
        case wire_value(SdlMsgStatus::InvalidStateTransitionRequested):
        case wire_value(SdlMsgStatus::MissingCalibration):
        case wire_value(SdlMsgStatus::UnableToCalibrate):
        case wire_value(SdlMsgStatus::OtherSDLParsingError):
        case wire_value(SdlMsgStatus::OtherSDLApplicationError):
            return true;
        default:
            return false;
    }
}

}  // namespace

SdlManager::SdlManager(RegisterIoHandle register_io, std::chrono::nanoseconds timeout,
                       std::uint8_t max_retries)
    : register_io_(std::move(register_io)), timeout_(timeout), max_retries_(max_retries) {}

Status SdlManager::send_command(const wire::SdlCommand& command) {
    PELION_TRY_STATUS(register_io_.send_raw(
        wire::encode_datagram(wire::Opcode::SdlCommand, sequence_, kCommandWordBits,
                              kCommandTargetId, kCommandAddress, kCommandWordCount,
                              wire::as_bytes(command))));
    // Advances only when the queue took the datagram, so a failed send reuses its number; the
    // 16-bit counter wraps from 65535 to 0.
    ++sequence_;
    return {};
}

SdlStatus SdlManager::send(const wire::SdlCommand& command, std::uint64_t frame_now) {
    // The pending command stays untouched; the caller must wait for poll to end it.
    if (pending_) {
        logger.warn("SDL send rejected: command already pending confirmation");
        return SdlStatus::PreviousCommandPending;
    }
    if (auto rejected = sensor::validate_sdl_command(command)) return *rejected;
    if (auto sent = send_command(command); !sent) {
        logger.error("SDL send failed: {}", sent.error().chained());
        return SdlStatus::SendFailed;
    }
    logger.info("SDL command sent: {}", sensor::to_string(command));
    // Both frame fields start at frame_now, so the heartbeat already seen cannot confirm or reject
    // the new command.
    pending_ = PendingCommand{std::chrono::steady_clock::now(), frame_now, frame_now, std::nullopt,
                              command, 0};
    return SdlStatus::Pending;
}

SdlStatus SdlManager::send_orchestrated(const wire::SdlCommand& command,
                                        std::uint64_t frame_now) {
    const auto state = sensor::req_state(command);
    if (!state || !sensor::is_host_requestable(*state)) return SdlStatus::InvalidParameter;
    if (*state != SdlState::PointCloud) return send(command, frame_now);
    wire::SdlCommand idle = command;
    idle.req_state = static_cast<std::uint8_t>(SdlState::Idle);
    const SdlStatus status = send(idle, frame_now);
    // Set only when Idle actually went out; any other status leaves no follow-up behind.
    if (status == SdlStatus::Pending) pending_->follow_up = command;
    return status;
}

SdlStatus SdlManager::poll(const sensor::SensorStateRawV1& raw) {
    if (!pending_) return SdlStatus::Idle;
    PendingCommand& pending = *pending_;
    // Checked before the heartbeat so a sensor that stops sending heartbeats still ends the
    // command; retries do not restart it.
    if (std::chrono::steady_clock::now() - pending.sent_at >= timeout_) {
        pending_.reset();
        return SdlStatus::Timeout;
    }
    const std::uint64_t frame = raw.last_heartbeat_frame;
    if (frame == pending.last_seen_frame) return SdlStatus::Pending;  // no new heartbeat
    // The heartbeat counter went backwards, so the stream restarted and the old frames no longer
    // mean anything.
    if (frame < pending.last_seen_frame) {
        pending_.reset();
        return SdlStatus::StreamReset;
    }
    // A heartbeat after the send (last_seen_frame never falls below send_frame).
    const std::uint8_t status = raw.sdl.msg_status;
    if (status == wire_value(SdlMsgStatus::MessageReadyForMCU)) {
        // Moving last_seen_frame means only a newer heartbeat is judged next.
        pending.last_seen_frame = frame;
        return SdlStatus::Pending;
    }
    if (status == wire_value(SdlMsgStatus::SDLSuccessfullyApplied) &&
        sensor::matches_command(raw, pending.command)) {
        if (logger.enabled(log::Level::Debug))
            logger.debug("SDL roundtrip confirmed:  sent: {}  received: {}",
                         sensor::to_string(pending.command), sensor::to_string(raw.sdl));
        // Copied out because reset destroys the pending record that holds it.
        const std::optional<wire::SdlCommand> follow_up = pending.follow_up;
        pending_.reset();
        if (!follow_up) return SdlStatus::Applied;
        logger.info("SDL command applied; sending follow-up: {}", sensor::to_string(*follow_up));
        // Passing the confirming frame keeps that heartbeat from judging the follow-up, which
        // starts with a fresh timeout and retry count.
        return send(*follow_up, frame);
    }
    // Capped by kMaxRejectionRetries: max_retries_ 5 allows 2 resends, max_retries_ 1 allows 1.
    if (is_rejection(status))
        return retry_or(sensor::from_msg_status(status),
                        std::min(max_retries_, kMaxRejectionRetries), raw);
    // Applied with another configuration, or a status without a meaning here.
    return retry_or(SdlStatus::MaxRetriesExceeded, max_retries_, raw);
}

SdlStatus SdlManager::retry_or(SdlStatus outcome, std::uint8_t limit,
                               const sensor::SensorStateRawV1& raw) {
    PendingCommand& pending = *pending_;
    const bool debug = logger.enabled(log::Level::Debug);
    // retries counts resends: with limit 2 the third failing heartbeat ends the command; limit 0
    // ends it at once.
    if (pending.retries < limit) {
        ++pending.retries;
        if (debug)
            logger.debug("SDL retry {}/{}: resending {}  (heartbeat shows: {})", pending.retries,
                         limit, sensor::to_string(pending.command), sensor::to_string(raw.sdl));
        // A failed resend is only logged; the command stays pending, and the timeout ends it if
        // nothing further arrives.
        if (auto sent = send_command(pending.command); !sent)
            logger.error("SDL retry {}: send failed: {}", pending.retries, sent.error().chained());
        // Marks the heartbeat that caused this resend as seen, so only a later one judges it.
        pending.last_seen_frame = raw.last_heartbeat_frame;
        return SdlStatus::Pending;
    }
    if (debug) {
        const std::string sent = sensor::to_string(pending.command);
        const std::string received = sensor::to_string(raw.sdl);
        if (outcome == SdlStatus::MaxRetriesExceeded)
            logger.debug("SDL roundtrip failed after {} retries:  sent: {}  received: {}",
                         max_retries_, sent, received);
        else
            logger.debug("SDL rejected by sensor ({}):  sent: {}  received: {}",
                         sensor::display(outcome), sent, received);
    }
    pending_.reset();
    return outcome;
}

}  // namespace pelion::sensor_control
