// Enumerations of the frame model. Values are the wire values; out-of-range
// bytes from the wire are mapped before they reach these types (see the decoders).
#pragma once

#include <cstdint>
#include <string_view>

namespace pelion::frame {

// Kind of message a header belongs to (16-bit on the wire).
enum class MessageType : std::uint16_t {
    Unknown = 0,
    PointGroup = 1,
    PelionFrame = 2,
    Heartbeat = 3
};

// Model of the producing device (8-bit on the wire).
enum class DeviceType : std::uint8_t { Unknown = 0, Jxw = 1, Vxn = 2, Basalt = 3, Simulated = 255 };

// What a version stamp describes (4 bits on the wire).
enum class VersionType : std::uint8_t { Unknown = 0, Proto = 1, Api = 2, Firmware = 3, Hdl = 4 };

// Release stage of a version (4 bits on the wire).
enum class ReleaseType : std::uint8_t {
    Unset = 0,
    Dev = 1,
    Alpha = 2,
    Beta = 3,
    Rc = 4,
    Release = 5,
    Deprecated = 6,
    Legacy = 7,
};

// Why a point is invalid; a point is valid exactly when its reason is Success.
// Values without a producer in this library are reserved.
enum class DropReason : std::uint16_t {
    Unset = 0,
    Success = 1,
    InvalidPeak = 2,
    Reserved3 = 3,
    ZeroNoise = 4,
    Reserved5 = 5,
    Reserved6 = 6,
    Reserved7 = 7,
    Reserved8 = 8,
    InterpolationFailed = 9,
    Reserved10 = 10,
    Reserved11 = 11,
    AzimuthOutOfBounds = 12,
    ElevationOutOfBounds = 13,
    LowSnr = 14,
    Reserved15 = 15,
    SpatialOutlier = 16,
    Reserved17 = 17,
    Reserved18 = 18,
    Reserved19 = 19,
    Rejected = 20,
    Obstructed = 21,
};
inline constexpr std::uint16_t kDropReasonCount = 22;

// "Unknown", "PointGroup", "PelionFrame" or "Heartbeat"; "Unknown" outside the enumeration.
std::string_view name(MessageType type);
// "???", "JXW", "VXN", "BSL" or "SIM"; "???" for values outside the enumeration.
std::string_view display_code(DeviceType type);
// "Unknown", "Proto", "API", "Firmware" or "HDL".
std::string_view display_name(VersionType type);
// "-dev", "-alpha", ...; empty for Unset, Release and values outside the enumeration.
std::string_view release_suffix(ReleaseType type);

// Wire byte to DeviceType: known models keep their value, anything else is Unknown.
DeviceType device_type_from_wire(std::uint8_t value);

}  // namespace pelion::frame
