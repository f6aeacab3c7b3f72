// The one mechanism every C export goes through: C++ exceptions never cross
// the boundary, a failure becomes the export's documented return value plus
// one Error log line "export_name: error", and a fatal internal error prints
// "uncaught panic at ffi boundary" and aborts.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/logging.h"
#include "common/utf8.h"

namespace pelion::capi {

[[noreturn]] void panic_at_ffi_boundary() noexcept;

// Runs `body`, which returns Result<T>. On failure logs and returns `on_failure`.
template <class T, class Body>
T ffi_call(const log::Logger& logger, const char* export_name, T on_failure, Body&& body) noexcept {
    try {
        auto result = body();
        if (result.ok()) return std::move(result).value();
        logger.error("{}: {}", export_name, result.error().chained());
        return on_failure;
    } catch (...) {
        panic_at_ffi_boundary();
    }
}

// For exports without a result (free functions): only the panic rule applies.
template <class Body>
void ffi_call_void(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        panic_at_ffi_boundary();
    }
}

// A required pointer argument.
template <class P>
Result<P*> require(P* pointer, const char* name) {
    if (pointer == nullptr) return Error::format("{} is null", name);
    return pointer;
}

// A required text argument: non-null, valid UTF-8.
Result<std::string_view> require_text(const char* text, const char* name);

}  // namespace pelion::capi
