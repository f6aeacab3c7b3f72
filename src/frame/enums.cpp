/*
 * Maps frame enumerations to their display strings, and a wire byte to a DeviceType. A value cast
 * from an integer outside an enumeration matches no case. It reaches the return after the switch
 * and gets the same fallback as the enumeration's own Unknown or Unset.
 */
#include "frame/enums.h"

namespace pelion::frame {

std::string_view name(MessageType type) {
    switch (type) {
        case MessageType::PointGroup:
            return "PointGroup";
        case MessageType::PelionFrame:
            return "PelionFrame";
        case MessageType::Heartbeat:
            return "Heartbeat";
        case MessageType::Unknown:
            // Breaking out here makes Unknown share the fallback string with out-of-range values.
            break;
    }
    return "Unknown";
}

std::string_view display_code(DeviceType type) {
    switch (type) {
        case DeviceType::Jxw:
            return "JXW";
        case DeviceType::Vxn:
            return "VXN";
        case DeviceType::Basalt:
            return "BSL";
        case DeviceType::Simulated:
            return "SIM";
        case DeviceType::Unknown:
            break;
    }
    return "???";
}

std::string_view display_name(VersionType type) {
    switch (type) {
        case VersionType::Proto:
            return "Proto";
        case VersionType::Api:
            return "API";
        case VersionType::Firmware:
            return "Firmware";
        case VersionType::Hdl:
            return "HDL";
        case VersionType::Unknown:
            break;
    }
    return "Unknown";
}

std::string_view release_suffix(ReleaseType type) {
    switch (type) {
        case ReleaseType::Dev:
            return "-dev";
        case ReleaseType::Alpha:
            return "-alpha";
        case ReleaseType::Beta:
            return "-beta";
        case ReleaseType::Rc:
            return "-rc";
        case ReleaseType::Deprecated:
            return "-deprecated";
        case ReleaseType::Legacy:
            return "-legacy";
        case ReleaseType::Unset:
        // Unset and Release both get no suffix, so a release version shows only its numbers.
        case ReleaseType::Release:
            break;
    }
    return "";
}

DeviceType device_type_from_wire(std::uint8_t value) {
    // Only wire bytes equal to an enumerator's value are cast; 4 or 254, for example, become
    // Unknown. A DeviceType built here therefore always names an enumerator.
    switch (value) {
        case 1:
        case 2:
        case 3:
        case 255:
            return static_cast<DeviceType>(value);
        default:
            return DeviceType::Unknown;
    }
}

}  // namespace pelion::frame
