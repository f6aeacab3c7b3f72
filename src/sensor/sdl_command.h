// Building state and scan commands from physical values. Every setter checks
// its input (NaN fails every range check) and leaves the command untouched on
// failure; `configure` sets all fields at once or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "sensor/enums.h"
#include "wire/messages.h"

namespace pelion::sensor {

// Frame-rate byte that, together with HFOV 0, selects static-line (linescan) mode.
inline constexpr std::uint8_t kLinescanFrameRateSentinel = 170;
// The firmware-fixed line rate of linescan mode.
inline constexpr float kLinescanLineRateFps = 900.0f;

// Unknown state, 10 fps, 45.0° HFOV centred at 0, 6.0 GHz, 16.384 µs ramps, MessageReadyForMCU.
wire::SdlCommand default_sdl_command();

// True when the command selects linescan: HFOV 0 with the frame-rate sentinel.
bool is_linescan(const wire::SdlCommand& command);

// The requested state; nothing when the raw byte names none.
std::optional<SdlState> req_state(const wire::SdlCommand& command);

Status set_req_state(wire::SdlCommand& command, SdlState state);
// The sensor runs in steps of 0.5 fps; a rate between two steps is rounded (10.3 to 10.5) with a
// warning naming the rate applied.
Status set_frame_rate_fps(wire::SdlCommand& command, float fps);
Status set_hfov_deg(wire::SdlCommand& command, float degrees);
Status set_hfov_center_deg(wire::SdlCommand& command, float degrees);
Status set_ramp_bandwidth_ghz(wire::SdlCommand& command, float ghz);

// Sets every field. HFOV rounding to 0 selects linescan and ignores `frame_rate_fps`; a rate
// between two 0.5 fps steps is rounded with a warning, as by set_frame_rate_fps.
Status configure(wire::SdlCommand& command, SdlState state, SdlRampLength ramp_length,
                 float frame_rate_fps, float hfov_deg, float hfov_center_deg,
                 float ramp_bandwidth_ghz);

// The default command with HFOV 0 and so the frame-rate sentinel, or the configuration error.
Result<wire::SdlCommand> linescan(SdlState state, SdlRampLength ramp_length,
                                  float hfov_center_deg, float ramp_bandwidth_ghz);

// Why the host refuses to send a command: the status the send answers and the reason.
struct SdlRejection {
    SdlStatus status;  // InvalidParameter or FovFpsError
    std::string reason;
};

// Checks a command against the limits the firmware accepts: nothing when it may go.
std::optional<SdlRejection> check_sdl_command(const wire::SdlCommand& command);

// check_sdl_command before a send: the rejection's status, its reason logged at warning level
// ("SDL validation failed: <reason>").
std::optional<SdlStatus> validate_sdl_command(const wire::SdlCommand& command);

// The widest HFOV (whole degrees) the mirror sweeps at a frame-rate byte (half frames per
// second): 120° up to 11 fps, 100° at 20 fps.
int fov_cap_deg(std::uint8_t frame_rate_raw);

// "SdlCommand { req_state: PointCloud, req_frame_rate: 10 fps, req_hfov: 45 deg, ... }".
std::string to_string(const wire::SdlCommand& command);

}  // namespace pelion::sensor
