// How the runtime's carriers (task threads, pool workers, the readiness loop) hand on an
// exception that escaped the work they carry, so that the owner can end what depends on it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/logging.h"

namespace pelion::runtime {

// The text of the exception being handled; call only inside a catch block.
std::string current_exception_text();

// Called with the failure's text on the thread that caught it; must not wait for that thread.
using FailureHandler = std::function<void(const std::string& failure)>;

// Logs "A <what> failed: <failure>" at Error level and calls `handler` (when set); an exception
// from the handler is logged and goes no further.
void report_failure(const log::Logger& logger, std::string_view what, const std::string& failure,
                    const FailureHandler& handler);

}  // namespace pelion::runtime
