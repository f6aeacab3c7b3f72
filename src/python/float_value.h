// Single-precision fields as Python floats: the value of the shortest decimal that reads back as
// the same float, so that a field stored as 0.1f reads 0.1 rather than 0.10000000149011612.
#pragma once

#include <nanobind/nanobind.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace pelion::python {

inline std::string float_text(float value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

inline nanobind::float_ py_float(float value) {
    return nanobind::float_(std::strtod(float_text(value).c_str(), nullptr));
}

}  // namespace pelion::python
