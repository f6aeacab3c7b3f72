#include "capi/ffi_boundary.h"
#include "pelion_api.h"

using namespace pelion;

namespace {
const log::Logger logger{"logging_utils::cbind"};
}

extern "C" void pelion_log_init_c(void) {
    capi::ffi_call_void([] {
        // A second set-up keeps the installed logger; C callers get no error for it.
        if (auto status = log::init_pelion_logging(); !status)
            logger.debug("pelion_log_init_c: {}", status.error().chained());
    });
}
