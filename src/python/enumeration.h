// Python enumeration classes over C++ enumerations, as the module exposes its status and mode
// enumerations: one class attribute per member, int(member) gives its value, == and != compare
// with a member or an int, and with any other object (None included) answer unequal as Python's
// own enumerations do; members hash as their value and print as "Class.Member". Ordering
// comparisons are not supported (TypeError).
#pragma once

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace pelion::python {

// The Python value of one member of E.
template <class E>
struct EnumMember {
    E value;

    long long code() const { return static_cast<long long>(value); }
};

// Registers class `name` with the given members; `member_name` gives each member's attribute
// name. Binding code accepts a member as `const EnumMember<E>&` (or checks
// nanobind::isinstance<EnumMember<E>>).
template <class E>
nanobind::class_<EnumMember<E>> bind_enumeration(nanobind::module_& m, const char* name,
                                                 const char* doc, std::initializer_list<E> members,
                                                 std::string_view (*member_name)(E)) {
    namespace nb = nanobind;
    using Member = EnumMember<E>;
    // Equality with a member or an int; NotImplemented for anything else, so that Python falls
    // back to identity (unequal). None must reach the method: nanobind refuses it by default.
    static constexpr auto equal = [](const Member& self, nb::handle other) -> std::optional<bool> {
        if (nb::isinstance<Member>(other))
            return nb::cast<const Member&>(other).code() == self.code();
        if (!PyLong_Check(other.ptr())) return std::nullopt;
        return nb::int_(self.code()).equal(other);
    };
    nb::class_<Member> cls(m, name, doc);
    cls.def("__int__", &Member::code)
        .def(
            "__eq__",
            [](const Member& self, nb::handle other) -> nb::object {
                const auto result = equal(self, other);
                return result ? nb::bool_(*result) : nb::borrow(Py_NotImplemented);
            },
            nb::arg("other").none(), nb::sig("def __eq__(self, other: object, /) -> bool"))
        .def(
            "__ne__",
            [](const Member& self, nb::handle other) -> nb::object {
                const auto result = equal(self, other);
                return result ? nb::bool_(!*result) : nb::borrow(Py_NotImplemented);
            },
            nb::arg("other").none(), nb::sig("def __ne__(self, other: object, /) -> bool"))
        .def("__hash__", &Member::code)
        .def("__repr__", [name, member_name](const Member& self) {
            return fmt::format("{}.{}", name, member_name(self.value));
        });
    // Made on access: instances stored in their own type would form a cycle the module's
    // teardown cannot break.
    for (const E value : members)
        cls.def_prop_ro_static(std::string(member_name(value)).c_str(),
                               [value](nb::handle) { return Member{value}; });
    return cls;
}

}  // namespace pelion::python
