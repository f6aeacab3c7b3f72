/*
 * Exposes the library's logger setup to Python as the module function init_pelion_logging. It
 * calls log::init_pelion_logging and turns a failed status into RuntimeError carrying the chained
 * error text; what callers see is described in the docstring.
 */
#include "common/logging.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace pelion::python {

void register_logging(nb::module_& m) {
    m.def(
        "init_pelion_logging",
        [] {
            // The status is declared in the if's initializer, so it exists only for this test.
            // Only a failure throws; on success the function returns None to Python.
            if (auto status = log::init_pelion_logging(); !status)
                throw std::runtime_error(status.error().chained());
        },
        R"(Set up log output of the library on standard error.

Levels, most to least verbose: TRACE, DEBUG, INFO (default), WARN, ERROR.
The PELION_LOG environment variable overrides the default with a filter:
a level word for all targets (trace, debug, info, warn, error, off), or
per-target settings such as "warn,basalt_pipeline=debug"; a target matches
itself and every "target::..." path below it. "off" silences everything.
A directive that names neither a level nor the target of any logger is
reported in one warning line when the logger is set up.

Each record is one line: "time LEVEL target: message"; line breaks inside a
message are folded into blanks.

Meant to be called once at start-up, before anything else of the library;
log records produced earlier are discarded. A second call raises
RuntimeError and leaves the installed logger unchanged.)");
}

}  // namespace pelion::python
