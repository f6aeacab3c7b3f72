/*
 * Formats a version stamp as text, and packs or unpacks its version and release types into one
 * wire byte, one nibble each.
 */
#include "frame/version.h"

#include <fmt/format.h>

namespace pelion::frame {

std::string PelionVersionWrapper::to_string() const {
    return fmt::format("{}.{}.{}{}", major, minor, patch, release_suffix(release_type));
}

std::string PelionVersionWrapper::to_verbose_string() const {
    return fmt::format("{} ({})", to_string(), display_name(version_type));
}

std::uint8_t PelionVersionWrapper::type_and_release() const {
    return static_cast<std::uint8_t>((static_cast<unsigned>(version_type) & 0x0F) << 4 |
                                     (static_cast<unsigned>(release_type) & 0x0F));
}

// Each nibble is checked on its own. A type above Hdl becomes Unknown, and a release nibble with
// bit 3 set becomes Unset, so 0x0B gives version type 0 with release Unset.
void PelionVersionWrapper::set_type_and_release(std::uint8_t byte) {
    const unsigned type = byte >> 4;
    version_type = type <= static_cast<unsigned>(VersionType::Hdl) ? static_cast<VersionType>(type)
                                                                   : VersionType::Unknown;
    release_type = (byte & 0x08) == 0 ? static_cast<ReleaseType>(byte & 0x07) : ReleaseType::Unset;
}

}  // namespace pelion::frame
