// Argument conversion shared by the Python classes: required arguments and optional keyword
// arguments that accept None, with a TypeError naming the argument for any other wrong type; texts
// for paths and addresses, refused with ValueError when they hold a NUL; and the IOError that
// recording, playback and points-client failures raise.
#pragma once

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace pelion::python::args {

namespace nb = nanobind;

[[noreturn]] inline void raise_io_error(const std::string& message) {
    PyErr_SetString(PyExc_OSError, message.c_str());
    throw nb::python_error();
}

[[noreturn]] inline void wrong_type(const char* name, const char* expected, nb::handle value) {
    throw nb::type_error(fmt::format("argument '{}' must be {}, not {}", name, expected,
                                     Py_TYPE(value.ptr())->tp_name)
                             .c_str());
}

// Required arguments: a value of the given type, None included among the wrong types. `expected`
// names the accepted types in the TypeError.
inline bool boolean(nb::handle value, const char* name, const char* expected = "bool") {
    if (!PyBool_Check(value.ptr())) wrong_type(name, expected, value);
    return value.ptr() == Py_True;
}

// Any Python integer (or object with __index__, such as NumPy integers) in T's range; an
// OverflowError outside it.
template <class T>
T integer(nb::handle value, const char* name, const char* expected = "int") {
    if (!PyIndex_Check(value.ptr())) wrong_type(name, expected, value);
    const nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    bool in_range;
    T result;
    if constexpr (std::is_signed_v<T>) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        in_range = overflow == 0 && v >= std::numeric_limits<T>::min() &&
                   v <= std::numeric_limits<T>::max();
        result = static_cast<T>(v);
    } else {
        const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
        const bool failed = v == static_cast<unsigned long long>(-1) && PyErr_Occurred();
        PyErr_Clear();
        in_range = !failed && v <= std::numeric_limits<T>::max();
        result = static_cast<T>(v);
    }
    if (!in_range) {
        PyErr_Format(PyExc_OverflowError, "argument '%s' must be between %lld and %llu", name,
                     static_cast<long long>(std::numeric_limits<T>::min()),
                     static_cast<unsigned long long>(std::numeric_limits<T>::max()));
        throw nb::python_error();
    }
    return result;
}

// Any real number: float, int, or an object with __float__.
inline double real(nb::handle value, const char* name, const char* expected = "float") {
    PyObject* o = value.ptr();
    const bool is_real = PyFloat_Check(o) || PyIndex_Check(o) ||
                         (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float);
    if (!is_real) wrong_type(name, expected, value);
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

namespace detail {

// A str object as UTF-8. Text that becomes a path or an address must not hold a NUL: the system
// calls would end it there (so "a.txt\0.pleo" would pass as .pleo and write a.txt). Refused
// with ValueError, as Python's own open() does.
inline std::string utf8_without_nul(nb::handle str, const char* name) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (data == nullptr) throw nb::python_error();
    std::string text(data, static_cast<std::size_t>(size));
    if (text.find('\0') != std::string::npos)
        throw nb::value_error(
            fmt::format("argument '{}' contains an embedded null character", name).c_str());
    return text;
}

}  // namespace detail

// A str (an address, a name), as UTF-8 text without NUL.
inline std::string text(nb::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr())) wrong_type(name, "str", value);
    return detail::utf8_without_nul(value, name);
}

// Optional keyword arguments: None gives nothing.
inline std::optional<bool> optional_bool(nb::handle value, const char* name) {
    if (value.is_none()) return std::nullopt;
    return boolean(value, name, "bool or None");
}

template <class T>
std::optional<T> optional_integer(nb::handle value, const char* name) {
    if (value.is_none()) return std::nullopt;
    return integer<T>(value, name, "int or None");
}

inline std::optional<double> optional_double(nb::handle value, const char* name) {
    if (value.is_none()) return std::nullopt;
    return real(value, name, "float or None");
}

// A str or os.PathLike naming a file, as UTF-8 text.
inline std::string path_text(nb::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr()) && !PyObject_HasAttrString(value.ptr(), "__fspath__"))
        wrong_type(name, "str or os.PathLike", value);
    const nb::object path = nb::steal(PyOS_FSPath(value.ptr()));
    if (!path.is_valid()) throw nb::python_error();
    if (!PyUnicode_Check(path.ptr())) wrong_type(name, "str or os.PathLike of str", value);
    return detail::utf8_without_nul(path, name);
}

}  // namespace pelion::python::args
