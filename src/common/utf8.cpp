/*
 * Checks that text is well-formed UTF-8 by decoding each multi-byte sequence and testing its code
 * point. c_str_to_text measures a C string and returns a view over the same bytes only when that
 * check passes.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace pelion {

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        std::uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra;
        std::uint32_t min;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            min = 0x80;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            min = 0x800;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            min = 0x10000;
            cp = c & 0x07;
        } else
            return false;
        // `end - p` counts the lead byte as well, so a sequence with `extra` continuation bytes
        // needs more than `extra` bytes left. For example, a two-byte lead as the last byte leaves
        // 1, which is not more than 1, so it is refused.
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        for (std::size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // This rejects overlong forms such as C0 80, which decodes to 0, below the two-byte
        // minimum 0x80. It also rejects surrogate halves and values past the Unicode range.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

std::optional<std::string_view> c_str_to_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view view(text, std::strlen(text));
    if (!is_valid_utf8(view)) return std::nullopt;
    return view;
}

}  // namespace pelion
