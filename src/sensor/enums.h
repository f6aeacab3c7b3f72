// The sensor's state machine and command-outcome enumerations, one byte each,
// with their names (debug form) and display texts. Values come from the C
// header so the two can never disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pelion_api.h"

namespace pelion::sensor {

// The sensor's operating state (the `set_state` register of block `sdl`).
enum class SdlState : std::uint8_t {
    Unknown = SDL_STATE_UNKNOWN,
    ErrorFault = SDL_STATE_ERROR_FAULT,
    Boot = SDL_STATE_BOOT,
    Initialization = SDL_STATE_INITIALIZATION,
    Standby = SDL_STATE_STANDBY,
    WarmUp = SDL_STATE_WARM_UP,
    Idle = SDL_STATE_IDLE,
    PointCloud = SDL_STATE_POINT_CLOUD,
    CoolDown = SDL_STATE_COOL_DOWN,
    DebugCalibration = SDL_STATE_DEBUG_CALIBRATION,
    Reserved = SDL_STATE_RESERVED,
    ReservedV11 = SDL_STATE_RESERVED_V11,
    ReservedV12 = SDL_STATE_RESERVED_V12,
    ReservedV13 = SDL_STATE_RESERVED_V13,
    ReservedV14 = SDL_STATE_RESERVED_V14,
    FirmwareUpdate = SDL_STATE_FIRMWARE_UPDATE,
};

// The chirp ramp length (the `set_ramp_length` register of block `sdl`).
enum class SdlRampLength : std::uint8_t {
    Unknown = SDL_RAMP_LENGTH_UNKNOWN,
    V8_192us = SDL_RAMP_LENGTH_V8_192US,
    V16_384us = SDL_RAMP_LENGTH_V16_384US,
};

// The scan direction flag of a DSP record.
enum class DspFrameStartToggle : std::uint8_t {
    CW = DSP_FRAME_START_TOGGLE_CW,
    CCW = DSP_FRAME_START_TOGGLE_CCW,
};

// The `msg_status` byte of a command and of the heartbeat (wire values).
enum class SdlMsgStatus : std::uint8_t {
    UnknownStateInitialStateAfterReset = 0,
    MessageReadyForMCU = 1,
    ValidSDLMessageParsed = 2,
    SDLSuccessfullyApplied = 3,
    BadFOVCenterCombo = 4,
    InvalidParameterSupplied = 5,
    InvalidStateTransitionRequested = 6,
    MissingCalibration = 7,
    UnableToCalibrate = 8,
    OtherSDLParsingError = 14,
    OtherSDLApplicationError = 15,
};

// Outcome of a state command. Contiguous, fixed order (callers compare the integers).
enum class SdlStatus : std::uint8_t {
    Unknown = SDL_STATUS_UNKNOWN,
    Idle = SDL_STATUS_IDLE,
    Pending = SDL_STATUS_PENDING,
    Applied = SDL_STATUS_APPLIED,
    BadFovCenterCombo = SDL_STATUS_BAD_FOV_CENTER_COMBO,
    InvalidParameter = SDL_STATUS_INVALID_PARAMETER,
    InvalidStateTransition = SDL_STATUS_INVALID_STATE_TRANSITION,
    MissingCalibration = SDL_STATUS_MISSING_CALIBRATION,
    UnableToCalibrate = SDL_STATUS_UNABLE_TO_CALIBRATE,
    ParseError = SDL_STATUS_PARSE_ERROR,
    ApplicationError = SDL_STATUS_APPLICATION_ERROR,
    FovFpsError = SDL_STATUS_FOV_FPS_ERROR,
    CommandBuildFailed = SDL_STATUS_COMMAND_BUILD_FAILED,
    PreviousCommandPending = SDL_STATUS_PREVIOUS_COMMAND_PENDING,
    SendFailed = SDL_STATUS_SEND_FAILED,
    Timeout = SDL_STATUS_TIMEOUT,
    MaxRetriesExceeded = SDL_STATUS_MAX_RETRIES_EXCEEDED,
    StreamReset = SDL_STATUS_STREAM_RESET,
    MessageReadyForMcu = SDL_STATUS_MESSAGE_READY_FOR_MCU,
    ValidMessageParsed = SDL_STATUS_VALID_MESSAGE_PARSED,
    ObserverOnly = SDL_STATUS_OBSERVER_ONLY,
};

// Verdict on the host/sensor clock difference, worst to best (so `>=` comparisons work).
enum class SyncQuality : std::uint8_t {
    Unsynced = SYNC_QUALITY_UNSYNCED,
    Poor = SYNC_QUALITY_POOR,
    Fair = SYNC_QUALITY_FAIR,
    Good = SYNC_QUALITY_GOOD,
    Excellent = SYNC_QUALITY_EXCELLENT,
};

// The product, or the simulation environment when negative.
enum class ProductId : std::int8_t {
    Unknown = PRODUCT_ID_UNKNOWN,
    Qvz = PRODUCT_ID_QVZ,
    Jxw = PRODUCT_ID_JXW,
    BslBt = PRODUCT_ID_BSL_BT,
    Bsl30 = PRODUCT_ID_BSL_30,
    SimSw = PRODUCT_ID_SIM_SW,
    SimIsaac = PRODUCT_ID_SIM_ISAAC,
    SimXcelium = PRODUCT_ID_SIM_XCELIUM,
    SimVerilator = PRODUCT_ID_SIM_VERILATOR,
    SimVivado = PRODUCT_ID_SIM_VIVADO,
};

// Names (the debug form; for SdlState, DspFrameStartToggle and SyncQuality also the display form).
std::string_view name(SdlState value);
std::string_view name(SdlRampLength value);
std::string_view name(DspFrameStartToggle value);
std::string_view name(SdlMsgStatus value);
std::string_view name(SdlStatus value);
std::string_view name(SyncQuality value);
std::string_view name(ProductId value);

// Display texts: "8.192 μs" for ramp lengths, the outcome texts for statuses.
std::string_view display(SdlRampLength value);
std::string_view display(SdlStatus value);

// Raw bytes to values; nothing for bytes without a name.
std::optional<SdlState> sdl_state_from_raw(std::uint8_t raw);
std::optional<SdlRampLength> ramp_length_from_raw(std::uint8_t raw);
std::optional<SdlMsgStatus> msg_status_from_raw(std::uint8_t raw);
// Heartbeat values -6..4 except -1 are kept; every other value reads Unknown.
ProductId product_id_from_raw(std::int8_t raw);

// The command outcome a wire `msg_status` stands for; unnamed and default values read Unknown.
SdlStatus from_msg_status(std::uint8_t raw);

// The states the host may request: Standby, WarmUp, Idle, PointCloud, CoolDown.
bool is_host_requestable(SdlState state);

}  // namespace pelion::sensor
