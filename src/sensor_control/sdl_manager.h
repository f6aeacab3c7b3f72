// The state-command manager: sends one SdlCommand at a time through the
// register actor and confirms or rejects it from later heartbeats, which echo
// the configuration the sensor runs and the status of its last command.
// Unconfirmed commands are retransmitted a limited number of times; the
// confirmation times out counted from the first send.
//
// Not synchronised: the owner calls it from one place at a time. Nothing in it
// waits: the only I/O is the register actor's never-waiting raw send.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/error.h"
#include "sensor/enums.h"
#include "sensor/sensor_state.h"
#include "sensor_control/register_io.h"
#include "wire/messages.h"

namespace pelion::sensor_control {

class SdlManager {
  public:
    SdlManager(RegisterIoHandle register_io, std::chrono::nanoseconds timeout,
               std::uint8_t max_retries);

    // Validates and sends `command`; `frame_now` is the raw state's `last_heartbeat_frame`, so
    // only later heartbeats judge it. Pending when it went out.
    sensor::SdlStatus send(const wire::SdlCommand& command, std::uint64_t frame_now);
    // As `send`, but streaming starts through Idle: a PointCloud command is sent as Idle first and
    // follows once Idle is confirmed.
    sensor::SdlStatus send_orchestrated(const wire::SdlCommand& command, std::uint64_t frame_now);
    // Judges the pending command by the latest heartbeat: Idle when none is pending, Pending while
    // it waits (or was just retransmitted), otherwise its outcome, which ends it.
    sensor::SdlStatus poll(const sensor::SensorStateRawV1& raw);
    // Queues one datagram of `command` without touching what is pending.
    Status send_command(const wire::SdlCommand& command);

    bool has_pending() const { return pending_.has_value(); }

  private:
    struct PendingCommand {
        std::chrono::steady_clock::time_point sent_at;  // the first send
        std::uint64_t send_frame;
        std::uint64_t last_seen_frame;
        std::optional<wire::SdlCommand> follow_up;
        wire::SdlCommand command;
        std::uint8_t retries;
    };

    sensor::SdlStatus retry_or(sensor::SdlStatus exhausted, std::uint8_t limit,
                               const sensor::SensorStateRawV1& raw);

    RegisterIoHandle register_io_;
    std::chrono::nanoseconds timeout_;
    std::uint8_t max_retries_;
    std::uint16_t sequence_ = 0;
    std::optional<PendingCommand> pending_;
};

}  // namespace pelion::sensor_control
