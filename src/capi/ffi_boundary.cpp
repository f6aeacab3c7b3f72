/*
 * Helpers for the C boundary kept out of the header: the abort path taken when an exception
 * reaches an export, and the check for text arguments.
 */
#include "capi/ffi_boundary.h"

#include <cstdio>
#include <cstdlib>

namespace pelion::capi {

void panic_at_ffi_boundary() noexcept {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::fflush(stderr);
    std::abort();
}

Result<std::string_view> require_text(const char* text, const char* name) {
    auto view = c_str_to_text(text);
    if (!view) return Error::format("{} is null or not valid UTF-8", name);
    return *view;
}

}  // namespace pelion::capi
