/*
 * Turns the exception in flight into text and hands a failure to the log and the owner's handler.
 */
#include "runtime/failure_report.h"

#include <exception>

namespace pelion::runtime {

std::string current_exception_text() {
    try {
        // Rethrows the exception being handled so the catch clauses below can test its type.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void report_failure(const log::Logger& logger, std::string_view what, const std::string& failure,
                    const FailureHandler& handler) {
    logger.error("A {} failed: {}", what, failure);
    if (!handler) return;
    try {
        handler(failure);
    } catch (...) {
        logger.error("The failure handler failed: {}", current_exception_text());
    }
}

}  // namespace pelion::runtime
