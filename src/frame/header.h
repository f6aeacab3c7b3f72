// The header shared by frames and point groups.
#pragma once

#include <cstdint>
#include <string>

#include "frame/enums.h"
#include "frame/version.h"

namespace pelion::frame {

struct PelionHeaderWrapper {
    std::int64_t timestamp_seconds = 0;
    std::int32_t timestamp_nanoseconds = 0;  // 0 to 999,999,999
    std::uint32_t frame_index = 0;
    MessageType message_type = MessageType::Unknown;
    std::uint16_t device_serial = 0;
    PelionVersionWrapper proto_version;
    PelionVersionWrapper api_version;
    PelionVersionWrapper firmware_version;
    PelionVersionWrapper hdl_version;
    DeviceType device_type = DeviceType::Unknown;

    // Device type code and serial, the serial zero-padded to three digits: "SIM-001", "BSL-1234".
    std::string device_id() const;
    // Seconds plus nanoseconds as one floating-point number of seconds.
    double timestamp() const;

    friend bool operator==(const PelionHeaderWrapper&, const PelionHeaderWrapper&) = default;
};

}  // namespace pelion::frame
