// One registration function per area of the Python module.
#pragma once

#include <nanobind/nanobind.h>

namespace pelion::python {

void register_logging(nanobind::module_& m);

}  // namespace pelion::python
