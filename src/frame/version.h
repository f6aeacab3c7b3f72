// Version stamps carried in frame headers, and the library's own two stamps.
#pragma once

#include <cstdint>
#include <string>

#include "frame/enums.h"

namespace pelion::frame {

struct PelionVersionWrapper {
    VersionType version_type = VersionType::Unknown;
    ReleaseType release_type = ReleaseType::Unset;
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;

    // "major.minor.patch" plus the release suffix, e.g. "1.4.0-rc".
    std::string to_string() const;
    // to_string() and the version type in parentheses, e.g. "0.17.1 (API)".
    std::string to_verbose_string() const;

    // The wire byte: version type in bits 4 to 7, release type in bits 0 to 3.
    std::uint8_t type_and_release() const;
    // Splits a wire byte. Only release types 0 to 7 (bit 3 clear) and version types 0 to 4
    // survive; anything else reads as 0.
    void set_type_and_release(std::uint8_t byte);

    friend bool operator==(const PelionVersionWrapper&, const PelionVersionWrapper&) = default;
};

// Schema version of the frames this library writes: 0.2.2 (Proto).
inline constexpr PelionVersionWrapper kProtoVersion{VersionType::Proto, ReleaseType::Release, 0, 2,
                                                    2};
// Version of this library: 0.17.1 (API).
inline constexpr PelionVersionWrapper kApiVersion{VersionType::Api, ReleaseType::Release, 0, 17, 1};

}  // namespace pelion::frame
