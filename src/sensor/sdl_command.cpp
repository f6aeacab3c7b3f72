/*
 * Builds and checks the SDL command record. Setters turn degrees, frames per second and GHz into
 * the record's fixed-point fields after range checks, storing angles and bandwidth in tenths and
 * the frame rate in half-fps steps. Linescan is encoded as hfov 0 together with the frame-rate
 * sentinel. The single-field setters refuse to make or break that pairing, so configure, which
 * validates everything and then writes every field, is the way to switch modes. check_sdl_command
 * then judges a finished record against narrower rules and returns the status and reason of the
 * first rule it breaks.
 */
#include "sensor/sdl_command.h"

#include <algorithm>
#include <cmath>

#include "common/logging.h"
#include "config/number_text.h"

namespace pelion::sensor {
namespace {

const log::Logger logger{"basalt_sdl::sdl_command"};

using config::shortest;

// Physical ranges enforced by the setters and configure. An hfov of 0 is allowed because it
// selects linescan.
constexpr float kMinFps = 1.0f;
constexpr float kMaxFps = 20.0f;
constexpr float kMinHfov = 0.0f;
constexpr float kMaxHfov = 120.0f;
constexpr float kMinCenter = -60.0f;
constexpr float kMaxCenter = 60.0f;
constexpr float kMinBandwidth = 0.5f;
constexpr float kMaxBandwidth = 10.0f;
// The frame-rate bytes the firmware runs a swept field of view at: 1 to 20 fps.
constexpr std::uint8_t kMinFrameRateRaw = 2;
constexpr std::uint8_t kMaxFrameRateRaw = 40;

// False for NaN.
bool within(float value, float lo, float hi) {
    return value >= lo && value <= hi;
}

// Tenths, rounded half away from zero; the quotient is taken in single precision on purpose
// (6.05 / 0.1 is exactly 60.5 there and rounds to 61).
float tenths(float value) {
    return std::round(value / 0.1f);
}

std::uint16_t hfov_raw(float degrees) {
    // Inputs are range-checked before this, so the clamp only guards the cast; for example, 45.3
    // degrees becomes 453.
    return static_cast<std::uint16_t>(std::min(tenths(degrees), 65535.0f));
}
std::int16_t center_raw(float degrees) {
    // Checked input of -60 to 60 degrees becomes -600 to 600.
    return static_cast<std::int16_t>(std::clamp(tenths(degrees), -32768.0f, 32767.0f));
}
std::uint8_t bandwidth_raw(float ghz) {
    // For example, 6.0 GHz becomes 60.
    return static_cast<std::uint8_t>(std::min(tenths(ghz), 255.0f));
}
std::uint8_t frame_rate_raw(float fps) {
    // Counts half frames per second: 12.3 fps becomes 24.6, which rounds to 25.
    return static_cast<std::uint8_t>(std::min(std::round(2.0f * fps), 255.0f));
}

// Physical values of the raw fields, as the heartbeat conversion computes them.
float from_tenths(int tenths_raw) {
    return static_cast<float>(tenths_raw) * 0.1f;
}
float fps(std::uint8_t frame_rate_raw) {
    return static_cast<float>(frame_rate_raw) * 0.5f;
}

// The frame-rate byte of a rate already range-checked. The sensor runs in steps of 0.5 fps: a
// rate between two steps is rounded, and the caller is told which rate applies.
std::uint8_t applied_frame_rate(float asked_fps) {
    const std::uint8_t raw = frame_rate_raw(asked_fps);
    // For example, 12.3 fps gives raw 25, which reads back as 12.5 fps. The values differ, so the
    // warning names 12.5 as the applied rate.
    if (fps(raw) != asked_fps)
        logger.warn("frame_rate {} fps is not a multiple of 0.5 fps: {} fps applied",
                    shortest(asked_fps), shortest(fps(raw)));
    return raw;
}

// These builders produce the Error carried by a failed Status or Result; the valid ranges come
// from the constants above.
Error state_error(SdlState state) {
    return Error::format("req_state {} is not a valid host-requestable state", name(state));
}
Error frame_rate_error(float fps) {
    return Error::format("frame_rate {} fps out of valid range [{}, {}]", shortest(fps),
                         shortest(kMinFps), shortest(kMaxFps));
}
Error hfov_error(float degrees) {
    return Error::format("hfov {} deg out of valid range [{}, {}]", shortest(degrees),
                         shortest(kMinHfov), shortest(kMaxHfov));
}
Error center_error(float degrees) {
    return Error::format("hfov_center {} deg out of valid range [{}, {}]", shortest(degrees),
                         shortest(kMinCenter), shortest(kMaxCenter));
}
Error bandwidth_error(float ghz) {
    return Error::format("ramp_bandwidth {} GHz out of valid range [{}, {}]", shortest(ghz),
                         shortest(kMinBandwidth), shortest(kMaxBandwidth));
}

}  // namespace

wire::SdlCommand default_sdl_command() {
    // Raw defaults: frame rate 20 is 10 fps, hfov 450 is 45.0 degrees, and bandwidth 60 is 6.0
    // GHz. The state stays Unknown until it is set, and the msg_status value is the one configure
    // requires.
    return wire::SdlCommand{
        .req_state = static_cast<std::uint8_t>(SdlState::Unknown),
        .req_frame_rate = 20,
        .req_hfov = 450,
        .req_hfov_center = 0,
        .req_ramp_bandwidth = 60,
        .req_ramp_length = static_cast<std::uint8_t>(SdlRampLength::V16_384us),
        .msg_status = static_cast<std::uint8_t>(SdlMsgStatus::MessageReadyForMCU),
    };
}

bool is_linescan(const wire::SdlCommand& command) {
    // Both fields must agree; a record with only one of them is in neither mode, and
    // check_sdl_command rejects it.
    return command.req_hfov == 0 && command.req_frame_rate == kLinescanFrameRateSentinel;
}

std::optional<SdlState> req_state(const wire::SdlCommand& command) {
    return sdl_state_from_raw(command.req_state);
}

Status set_req_state(wire::SdlCommand& command, SdlState state) {
    // For example, Boot or ErrorFault is refused and the field is left unchanged.
    if (!is_host_requestable(state)) return state_error(state);
    command.req_state = static_cast<std::uint8_t>(state);
    return {};
}

Status set_frame_rate_fps(wire::SdlCommand& command, float fps) {
    // In linescan the frame-rate byte holds the sentinel, so overwriting it would leave hfov 0
    // without the sentinel.
    if (is_linescan(command))
        return Error::format(
            "set_frame_rate_fps({}) is invalid in linescan mode (HFOV = 0°): the line rate is "
            "firmware-fixed "
            "at {} fps — use configure() to leave linescan",
            shortest(fps), shortest(kLinescanLineRateFps));
    // Checked before rounding, so 20.2 fps is refused even though it would round to 20 fps.
    if (!within(fps, kMinFps, kMaxFps)) return frame_rate_error(fps);
    command.req_frame_rate = applied_frame_rate(fps);
    return {};
}

Status set_hfov_deg(wire::SdlCommand& command, float degrees) {
    if (!within(degrees, kMinHfov, kMaxHfov)) return hfov_error(degrees);
    // The raw value is computed before the mode check, so an angle that rounds to 0, such as 0.04
    // degrees, counts as entering linescan.
    const std::uint16_t raw = hfov_raw(degrees);
    const bool linescan = is_linescan(command);
    if ((raw == 0) != linescan)
        return Error::format(
            "set_hfov_deg({}) would {} linescan mode (HFOV = 0°); HFOV and the frame-rate sentinel "
            "must change "
            "together — use configure() to switch modes",
            shortest(degrees), linescan ? "leave" : "enter");
    command.req_hfov = raw;
    return {};
}

Status set_hfov_center_deg(wire::SdlCommand& command, float degrees) {
    // Only the range is checked here; check_sdl_command still rejects any nonzero center.
    if (!within(degrees, kMinCenter, kMaxCenter)) return center_error(degrees);
    command.req_hfov_center = center_raw(degrees);
    return {};
}

Status set_ramp_bandwidth_ghz(wire::SdlCommand& command, float ghz) {
    if (!within(ghz, kMinBandwidth, kMaxBandwidth)) return bandwidth_error(ghz);
    command.req_ramp_bandwidth = bandwidth_raw(ghz);
    return {};
}

Status configure(wire::SdlCommand& command, SdlState state, SdlRampLength ramp_length,
                 float frame_rate_fps, float hfov_deg, float hfov_center_deg,
                 float ramp_bandwidth_ghz) {
    // Every check runs before any field is written, so a failed call leaves the record untouched.
    if (!within(hfov_deg, kMinHfov, kMaxHfov)) return hfov_error(hfov_deg);
    if (!within(hfov_center_deg, kMinCenter, kMaxCenter)) return center_error(hfov_center_deg);
    if (!within(ramp_bandwidth_ghz, kMinBandwidth, kMaxBandwidth))
        return bandwidth_error(ramp_bandwidth_ghz);
    if (ramp_length != SdlRampLength::V8_192us && ramp_length != SdlRampLength::V16_384us)
        return Error::format("ramp_length {} is not valid, must be V8_192us or V16_384us",
                             name(ramp_length));
    // configure never writes msg_status, so the record must already hold MessageReadyForMCU.
    // Another known value is reported by name, and an unknown byte by number.
    if (command.msg_status != static_cast<std::uint8_t>(SdlMsgStatus::MessageReadyForMCU)) {
        if (auto status = msg_status_from_raw(command.msg_status))
            return Error::format(
                "msg_status {} is not a valid host-writable value, must be MessageReadyForMCU",
                name(*status));
        return Error::format("msg_status {} is not a recognized value", command.msg_status);
    }
    if (!is_host_requestable(state)) return state_error(state);

    const std::uint16_t hfov = hfov_raw(hfov_deg);
    std::uint8_t frame_rate = kLinescanFrameRateSentinel;
    // The frame rate is checked and used only for a swept field of view. When hfov rounds to 0,
    // frame_rate_fps is ignored and the sentinel is written.
    if (hfov != 0) {
        if (!within(frame_rate_fps, kMinFps, kMaxFps)) return frame_rate_error(frame_rate_fps);
        frame_rate = applied_frame_rate(frame_rate_fps);
    }
    command.req_state = static_cast<std::uint8_t>(state);
    command.req_frame_rate = frame_rate;
    command.req_hfov = hfov;
    command.req_hfov_center = center_raw(hfov_center_deg);
    command.req_ramp_bandwidth = bandwidth_raw(ramp_bandwidth_ghz);
    command.req_ramp_length = static_cast<std::uint8_t>(ramp_length);
    return {};
}

Result<wire::SdlCommand> linescan(SdlState state, SdlRampLength ramp_length,
                                  float hfov_center_deg, float ramp_bandwidth_ghz) {
    // Starting from the defaults gives the msg_status that configure requires. Passing an hfov of
    // 0 makes configure write the linescan pair.
    wire::SdlCommand command = default_sdl_command();
    PELION_TRY_STATUS(configure(command, state, ramp_length, 0.0f, 0.0f, hfov_center_deg,
                                ramp_bandwidth_ghz));
    return command;
}

int fov_cap_deg(std::uint8_t frame_rate_raw) {
    // Integer division truncates. Raw 40 (20 fps) gives 904 / 9 = 100 degrees, raw 24 (12 fps)
    // gives 1064 / 9 = 118, and raw 2 gives 142, which is capped at 120.
    return std::min(120, (1304 - 10 * static_cast<int>(frame_rate_raw)) / 9);
}

// The checks run in a fixed order and the first failure is returned. The ramp length must be V16
// (configure also accepts V8), and the center must be 0. A linescan pair passes at once. Otherwise
// hfov and the sentinel must agree, and a swept record must have a raw rate of 2 to 40 and an hfov
// within the cap.
std::optional<SdlRejection> check_sdl_command(const wire::SdlCommand& command) {
    using config::shortest;
    auto reject = [](SdlStatus status, std::string reason) {
        return std::optional(SdlRejection{status, std::move(reason)});
    };
    constexpr auto kV16 = static_cast<std::uint8_t>(SdlRampLength::V16_384us);
    if (command.req_ramp_length != kV16) {
        const auto ramp = ramp_length_from_raw(command.req_ramp_length);
        // The reason shows "Some(name)" for a named ramp byte and "None" for a byte that names
        // nothing.
        return reject(SdlStatus::InvalidParameter,
                      fmt::format("ramp_length must be V16_384us, got {}",
                                  ramp ? fmt::format("Some({})", name(*ramp)) : "None"));
    }
    const std::string hfov = shortest(from_tenths(command.req_hfov));
    const std::string center = shortest(from_tenths(command.req_hfov_center));
    // Both nonzero-center branches reject, so every record that passes has center 0; the two
    // differ only in the reason given.
    if (command.req_hfov_center != 0 && command.req_hfov != 0)
        return reject(SdlStatus::InvalidParameter,
                      fmt::format("hfov_center {} deg requires hfov == 0 (static-line mode), got "
                                  "hfov {} deg",
                                  center, hfov));
    if (command.req_hfov_center != 0)
        return reject(SdlStatus::InvalidParameter,
                      fmt::format("linescan beam steering (hfov_center {} deg) is temporarily "
                                  "unsupported by firmware (MCU v2.5.0 / FPGA v1.3.3); use a 0° "
                                  "center",
                                  center));
    const bool sentinel = command.req_frame_rate == kLinescanFrameRateSentinel;
    // Linescan skips the rate checks, because the byte holds the sentinel rather than a rate.
    if (command.req_hfov == 0 && sentinel) return std::nullopt;
    if (command.req_hfov == 0 || sentinel)
        return reject(SdlStatus::InvalidParameter,
                      fmt::format("hfov and the linescan frame-rate sentinel ({}) must agree (both "
                                  "for linescan, neither for swept); got hfov {} deg, "
                                  "req_frame_rate {}",
                                  kLinescanFrameRateSentinel, hfov, command.req_frame_rate));
    const std::string rate = shortest(fps(command.req_frame_rate));
    // For example, raw 1 (0.5 fps) or 41 (20.5 fps) is rejected.
    if (command.req_frame_rate < kMinFrameRateRaw || command.req_frame_rate > kMaxFrameRateRaw)
        return reject(SdlStatus::InvalidParameter,
                      fmt::format("frame rate {} fps out of supported range [{}, {}]", rate,
                                  shortest(kMinFps), shortest(kMaxFps)));
    const int cap = fov_cap_deg(command.req_frame_rate);
    // hfov is in tenths, so it is compared with ten times the cap; at 20 fps anything above 1000
    // (100.0 degrees) is rejected.
    if (command.req_hfov > 10 * cap)
        return reject(SdlStatus::FovFpsError,
                      fmt::format("hfov {} deg exceeds the {} deg cap at {} fps", hfov, cap, rate));
    return std::nullopt;
}

std::optional<SdlStatus> validate_sdl_command(const wire::SdlCommand& command) {
    // Keeps only the status and logs the reason as a warning; no value means the record passed.
    const auto rejection = check_sdl_command(command);
    if (!rejection) return std::nullopt;
    logger.warn("SDL validation failed: {}", rejection->reason);
    return rejection->status;
}

std::string to_string(const wire::SdlCommand& command) {
    using config::shortest;
    const float rate =
        is_linescan(command) ? kLinescanLineRateFps : fps(command.req_frame_rate);
    // Raw bytes are cast straight to the enums, so bytes that no enumerator holds print with the
    // name functions' fallback texts.
    return fmt::format(
        "SdlCommand {{ req_state: {}, req_frame_rate: {} fps, req_hfov: {} deg, req_hfov_center: "
        "{} deg, req_ramp_bandwidth: {} GHz, req_ramp_length: {}, msg_status: {} }}",
        name(static_cast<SdlState>(command.req_state)), shortest(rate),
        shortest(from_tenths(command.req_hfov)), shortest(from_tenths(command.req_hfov_center)),
        shortest(from_tenths(command.req_ramp_bandwidth)),
        display(static_cast<SdlRampLength>(command.req_ramp_length)),
        name(static_cast<SdlMsgStatus>(command.msg_status)));
}

}  // namespace pelion::sensor
