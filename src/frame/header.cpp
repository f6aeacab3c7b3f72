/*
 * Formats the header's device identity and merges its split timestamp. The serial is padded to at
 * least three digits, so serial 7 gives "SIM-007".
 */
#include "frame/header.h"

#include <fmt/format.h>

namespace pelion::frame {

std::string PelionHeaderWrapper::device_id() const {
    return fmt::format("{}-{:03}", display_code(device_type), device_serial);
}

double PelionHeaderWrapper::timestamp() const {
    return static_cast<double>(timestamp_seconds) +
           static_cast<double>(timestamp_nanoseconds) / 1e9;
}

}  // namespace pelion::frame
