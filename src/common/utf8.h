// UTF-8 validation for text that crosses from C or arrives in frames.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace pelion {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The C string as text; nothing when the pointer is null or the bytes are not valid UTF-8.
std::optional<std::string_view> c_str_to_text(const char* text);

}  // namespace pelion
