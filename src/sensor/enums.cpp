/*
 * Gives the sensor enumerations their debug names and display texts, and turns raw wire bytes into
 * enum values. The switch-based name functions end with a fallback return, reached by values cast
 * from bytes that no enumerator holds. SdlStatus reads its texts from one table indexed by the
 * enum value, with its length checked at compile time. The from_raw functions accept only bytes in
 * a known range and report any other byte as no value. from_msg_status maps the wire status byte
 * onto the wider SdlStatus set.
 */
#include "sensor/enums.h"

namespace pelion::sensor {

std::string_view name(SdlState value) {
    switch (value) {
        case SdlState::Unknown:
            // Other cases return the enumerator's identifier; the fallback below also reads
            // "Unknown", so a byte cast from the wire that names no state prints like the Unknown
            // state.
            return "Unknown";
        case SdlState::ErrorFault:
            return "ErrorFault";
        case SdlState::Boot:
            return "Boot";
        case SdlState::Initialization:
            return "Initialization";
        case SdlState::Standby:
            return "Standby";
        case SdlState::WarmUp:
            return "WarmUp";
        case SdlState::Idle:
            return "Idle";
        case SdlState::PointCloud:
            return "PointCloud";
        case SdlState::CoolDown:
            return "CoolDown";
        case SdlState::DebugCalibration:
            return "DebugCalibration";
        case SdlState::Reserved:
            return "Reserved";
        case SdlState::ReservedV11:
            return "ReservedV11";
        case SdlState::ReservedV12:
            return "ReservedV12";
        case SdlState::ReservedV13:
            return "ReservedV13";
        case SdlState::ReservedV14:
            return "ReservedV14";
        case SdlState::FirmwareUpdate:
            return "FirmwareUpdate";
    }
    return "Unknown";
}

std::string_view name(SdlRampLength value) {
    switch (value) {
        case SdlRampLength::Unknown:
            return "Unknown";
        case SdlRampLength::V8_192us:
            return "V8_192us";
        case SdlRampLength::V16_384us:
            return "V16_384us";
    }
    return "Unknown";
}

// Human-readable form with the unit; name gives the identifier form. The texts contain the
// non-ASCII "μ", encoded as this file is.
std::string_view display(SdlRampLength value) {
    switch (value) {
        case SdlRampLength::Unknown:
            return "Unknown";
        case SdlRampLength::V8_192us:
            return "8.192 μs";
        case SdlRampLength::V16_384us:
            return "16.384 μs";
    }
    return "Unknown";
}

std::string_view name(DspFrameStartToggle value) {
    // Any value other than CCW reads "CW", including bytes that no enumerator holds.
    return value == DspFrameStartToggle::CCW ? "CCW" : "CW";
}

std::string_view name(SdlMsgStatus value) {
    switch (value) {
        case SdlMsgStatus::UnknownStateInitialStateAfterReset:
            return "UnknownStateInitialStateAfterReset";
        case SdlMsgStatus::MessageReadyForMCU:
            return "MessageReadyForMCU";
        case SdlMsgStatus::ValidSDLMessageParsed:
            return "ValidSDLMessageParsed";
        case SdlMsgStatus::SDLSuccessfullyApplied:
            return "SDLSuccessfullyApplied";
        case SdlMsgStatus::BadFOVCenterCombo:
            return "BadFOVCenterCombo";
        case SdlMsgStatus::InvalidParameterSupplied:
            return "InvalidParameterSupplied";
        case SdlMsgStatus::InvalidStateTransitionRequested:
            return "InvalidStateTransitionRequested";
        case SdlMsgStatus::MissingCalibration:
            return "MissingCalibration";
        case SdlMsgStatus::UnableToCalibrate:
            return "UnableToCalibrate";
        case SdlMsgStatus::OtherSDLParsingError:
            return "OtherSDLParsingError";
        case SdlMsgStatus::OtherSDLApplicationError:
            return "OtherSDLApplicationError";
    }
    // The fallback is the name of wire value 0, so a byte such as 10 cast to SdlMsgStatus prints
    // as the after-reset state.
    return "UnknownStateInitialStateAfterReset";
}

namespace {

// One row of the SdlStatus text table: the identifier form and the text shown to users.
struct StatusText {
    std::string_view name;
    std::string_view display;
};

// Indexed by SdlStatus value.
constexpr StatusText kStatusTexts[] = {
    {"Unknown", "Unknown"},
    {"Idle", "Idle"},
    {"Pending", "Sending..."},
    {"Applied", "Applied"},
    {"BadFovCenterCombo", "Rejected — bad FOV/center combination"},
    {"InvalidParameter", "Rejected — invalid parameter"},
    {"InvalidStateTransition", "Rejected — invalid state transition"},
    {"MissingCalibration", "Rejected — missing calibration"},
    {"UnableToCalibrate", "Rejected — unable to calibrate"},
    {"ParseError", "Rejected — SDL parse error"},
    {"ApplicationError", "Rejected — SDL application error"},
    {"FovFpsError", "FOV/FPS combination out of range"},
    {"CommandBuildFailed", "Failed — could not build command"},
    {"PreviousCommandPending", "Busy — previous command still pending confirmation"},
    {"SendFailed", "Send failed — check logs"},
    {"Timeout", "Timed out — no heartbeat response"},
    {"MaxRetriesExceeded", "Failed — could not confirm after max retries"},
    {"StreamReset", "Stream reset — confirmation invalidated"},
    {"MessageReadyForMcu", "Ready — message queued for MCU"},
    {"ValidMessageParsed", "Not applied — valid message, requested change not applied"},
    {"ObserverOnly", "Unavailable — client is in observer-only mode"},
};
// Only the length is checked; the rows must follow the enumerators' order by hand, because
// status_text indexes by value.
static_assert(std::size(kStatusTexts) == static_cast<std::size_t>(SdlStatus::ObserverOnly) + 1);

const StatusText& status_text(SdlStatus value) {
    const auto index = static_cast<std::size_t>(value);
    // An out-of-range value reads row 0 ("Unknown") instead of reading past the array.
    return kStatusTexts[index < std::size(kStatusTexts) ? index : 0];
}

}  // namespace

std::string_view name(SdlStatus value) {
    return status_text(value).name;
}
std::string_view display(SdlStatus value) {
    return status_text(value).display;
}

std::string_view name(SyncQuality value) {
    switch (value) {
        case SyncQuality::Unsynced:
            return "Unsynced";
        case SyncQuality::Poor:
            return "Poor";
        case SyncQuality::Fair:
            return "Fair";
        case SyncQuality::Good:
            return "Good";
        case SyncQuality::Excellent:
            return "Excellent";
    }
    // Values outside the enumerators read as the worst verdict.
    return "Unsynced";
}

std::string_view name(ProductId value) {
    switch (value) {
        case ProductId::Unknown:
            return "Unknown";
        case ProductId::Qvz:
            return "Qvz";
        case ProductId::Jxw:
            return "Jxw";
        case ProductId::BslBt:
            return "BslBt";
        case ProductId::Bsl30:
            return "Bsl30";
        case ProductId::SimSw:
            return "SimSw";
        case ProductId::SimIsaac:
            return "SimIsaac";
        case ProductId::SimXcelium:
            return "SimXcelium";
        case ProductId::SimVerilator:
            return "SimVerilator";
        case ProductId::SimVivado:
            return "SimVivado";
    }
    // Bytes that name no product read "Unknown".
    return "Unknown";
}

std::optional<SdlState> sdl_state_from_raw(std::uint8_t raw) {
    // Treats every byte from 0 up to FirmwareUpdate's value as a state; only larger bytes give no
    // value.
    if (raw > static_cast<std::uint8_t>(SdlState::FirmwareUpdate)) return std::nullopt;
    return static_cast<SdlState>(raw);
}

std::optional<SdlRampLength> ramp_length_from_raw(std::uint8_t raw) {
    // Same scheme: bytes up to V16_384us's value are accepted.
    if (raw > static_cast<std::uint8_t>(SdlRampLength::V16_384us)) return std::nullopt;
    return static_cast<SdlRampLength>(raw);
}

std::optional<SdlMsgStatus> msg_status_from_raw(std::uint8_t raw) {
    // Exactly the wire values declared for SdlMsgStatus: 0 to 8, 14 and 15. A byte such as 10 or
    // 16 gives no value.
    if (raw <= 8 || raw == 14 || raw == 15) return static_cast<SdlMsgStatus>(raw);
    return std::nullopt;
}

ProductId product_id_from_raw(std::int8_t raw) {
    // Accepts -6 to 4 except -1, as the header states; for example, -1 and 5 both read Unknown.
    if (raw < -6 || raw > 4 || raw == -1) return ProductId::Unknown;
    return static_cast<ProductId>(raw);
}

SdlStatus from_msg_status(std::uint8_t raw) {
    // Wire 0 falls to the default, as do 9 to 13 and anything above 15. For example, 3 gives
    // Applied and 14 gives ParseError.
    switch (raw) {
        case 1:
            return SdlStatus::MessageReadyForMcu;
        case 2:
            return SdlStatus::ValidMessageParsed;
        case 3:
            return SdlStatus::Applied;
        case 4:
            return SdlStatus::BadFovCenterCombo;
        case 5:
            return SdlStatus::InvalidParameter;
        case 6:
            return SdlStatus::InvalidStateTransition;
        case 7:
            return SdlStatus::MissingCalibration;
        case 8:
            return SdlStatus::UnableToCalibrate;
        case 14:
            return SdlStatus::ParseError;
        case 15:
            return SdlStatus::ApplicationError;
        default:
            return SdlStatus::Unknown;
    }
}

bool is_host_requestable(SdlState state) {
    // Compares underlying values, so any state whose value lies between Standby and CoolDown
    // counts.
    return state >= SdlState::Standby && state <= SdlState::CoolDown;
}

}  // namespace pelion::sensor
