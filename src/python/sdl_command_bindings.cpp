// SdlCommand: the sensor's state and scan command for Python. Every change goes through the core's
// validated setters, so a rejected value raises ValueError with the core's message and leaves the
// command as it was.
#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/error.h"
#include "python/arguments.h"
#include "python/bindings.h"
#include "python/enumeration.h"
#include "python/float_value.h"
#include "sensor/enums.h"
#include "sensor/sdl_command.h"
#include "sensor/sensor_state.h"
#include "wire/messages.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace pelion::python {
namespace {

using args::real;
using args::wrong_type;
using sensor::SdlRampLength;
using sensor::SdlState;
using wire::SdlCommand;
using PySdlState = EnumMember<SdlState>;

// Commands run on 16.384 µs ramps only; the sensor rejects anything else.
constexpr SdlRampLength kRampLength = SdlRampLength::V16_384us;

// Only SdlState members are accepted. Any other value, None included, goes to wrong_type with the
// parameter name and the expected type.
SdlState state_argument(nb::handle value, const char* name) {
    if (!nb::isinstance<PySdlState>(value)) wrong_type(name, "SdlState", value);
    return nb::cast<const PySdlState&>(value).value;
}

// real() does the conversion and reports its errors. The result is narrowed to float because the
// core setters take float, so a value such as 10.3 reaches them as the nearest float.
float float_argument(nb::handle value, const char* name) {
    return static_cast<float>(real(value, name));
}

// Turns a failed core Status into ValueError carrying the whole error chain. A successful Status
// returns normally.
void check(const Status& status) {
    if (!status) throw nb::value_error(status.error().chained().c_str());
}

// The command's fields in physical units (frame rate 900 in linescan).
sensor::SdlDeviceState physical(const SdlCommand& command) {
    // Every float attribute getter reads through this conversion, so the attributes show physical
    // values rather than the command's stored fields.
    return sensor::from_command(command);
}

constexpr const char* kClassDoc = R"(SDL command to send to the sensor FPGA.

A command requests an operating state and a scan configuration. Build one from the
sensor's power-on defaults and set attributes; every value is range-checked and
quantised on assignment (ValueError, command unchanged, when it is out of range):

    cmd = SdlCommand()
    cmd.req_state = SdlState.PointCloud
    cmd.frame_rate_fps = 10.0      # 1.0 to 20.0, steps of 0.5
    cmd.hfov_deg = 90.0            # 0.0 to 120.0, steps of 0.1
    status = client.send_sdl_blocking(cmd)

or all at once with cmd.configure(...). A static line (field of view 0 deg, swept by
the firmware at a fixed 900 lines per second) is made with

    cmd = SdlCommand.linescan(SdlState.PointCloud, 6.0)

The attribute setters never switch between swept and static-line mode; configure()
does. A non-zero hfov_center_deg is accepted here but currently rejected when sent
(the firmware does not steer the static line yet).)";

constexpr const char* kConfigureDoc = R"(Set every field in one validated call.

Args:
    req_state: Standby, WarmUp, Idle, PointCloud or CoolDown.
    frame_rate_fps: 1.0 to 20.0 in steps of 0.5, a rate between two steps rounded to the
        nearest with a warning in the log (ignored when hfov_deg is 0).
    hfov_deg: 0.0 to 120.0; 0 makes the command a static line.
    hfov_center_deg: -60.0 to 60.0; a non-zero centre is currently rejected when sent.
    ramp_bandwidth_ghz: 0.5 to 10.0.

Raises:
    ValueError: a value is out of range; the command is unchanged.)";

constexpr const char* kLinescanDoc = R"(A static-line command: field of view pinned to 0 deg.

The firmware sweeps the line at a fixed 900 lines per second, which frame_rate_fps
then reads.

Args:
    req_state: Standby, WarmUp, Idle, PointCloud or CoolDown.
    ramp_bandwidth_ghz: 0.5 to 10.0.
    hfov_center_deg: -60.0 to 60.0, default 0; a non-zero centre is currently
        rejected when sent.

Raises:
    ValueError: a value is out of range.)";

constexpr const char* kValidateDoc = R"(Check the command against the limits the firmware accepts.

send_sdl() and send_sdl_blocking() make the same check before anything is sent and
answer a refusal with SdlStatus.InvalidParameter or SdlStatus.FovFpsError; this
says why without a client, for example that 120 deg is wider than the mirror
sweeps at 20 fps.

Raises:
    ValueError: the reason the command would be refused, such as
        "hfov 120 deg exceeds the 100 deg cap at 20 fps".)";

// Deleting an attribute of a command would leave a half-formed command: refused for every one.
void refuse_deletion(nb::class_<SdlCommand>& cls, const char* name) {
    // Replaces the property nanobind made for name with a builtins.property that keeps its getter,
    // setter and docstring but adds a deleter. It reads cls.attr(name), so it must run after that
    // property is defined.
    const nb::object property = cls.attr(name);
    nb::object refuse = nb::cpp_function([](nb::handle) {
        // Setting AttributeError and then throwing python_error makes nanobind hand that exact
        // exception back to Python. A statement such as del cmd.hfov_deg then fails and the
        // command keeps its value.
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        throw nb::python_error();
    });
    nb::setattr(cls, name,
                nb::module_::import_("builtins")
                    .attr("property")(property.attr("fget"), property.attr("fset"), refuse,
                                      property.attr("__doc__")));
}

// One read-write attribute: read in physical units, written through a validated setter.
struct Attribute {
    // The Python attribute name, also written into the generated signatures.
    const char* name;
    // The Python type name used in the getter and setter signatures.
    const char* type;
    const char* doc;
    // Reads the attribute from the command as a Python object.
    nb::object (*get)(const SdlCommand&);
    // Converts and applies a Python value. It returns the core's Status instead of raising, so the
    // property setter can route the result through check().
    Status (*set)(SdlCommand&, nb::handle);
};

// Each entry becomes one read-write property in register_sdl_command, with deletion refused. The
// float entries read through physical().
const Attribute kAttributes[] = {
    {"req_state", "SdlState", "Requested state: Standby, WarmUp, Idle, PointCloud or CoolDown.",
     [](const SdlCommand& c) {
         // When sensor::req_state yields nothing, the attribute reads SdlState.Unknown instead of
         // raising.
         return nb::cast(PySdlState{sensor::req_state(c).value_or(SdlState::Unknown)});
     },
     [](SdlCommand& c, nb::handle v) {
         return sensor::set_req_state(c, state_argument(v, "req_state"));
     }},
    {"frame_rate_fps", "float",
     "Frame rate, 1.0 to 20.0 fps in steps of 0.5 (a rate between two steps is rounded to the "
     "nearest, 10.3 to 10.5, with a warning in the log naming the rate applied); reads 900.0 (the "
     "fixed line rate) in static-line mode, where it cannot be set.",
     [](const SdlCommand& c) { return nb::object(py_float(physical(c).frame_rate_fps)); },
     [](SdlCommand& c, nb::handle v) {
         // This lambda only converts the value. The core setter decides rounding and whether the
         // command's current mode accepts a rate.
         return sensor::set_frame_rate_fps(c, float_argument(v, "frame_rate_fps"));
     }},
    {"hfov_deg", "float",
     "Horizontal field of view, 0.0 to 120.0 deg in steps of 0.1; cannot switch to or from 0 "
     "(static line): use configure().",
     [](const SdlCommand& c) { return nb::object(py_float(physical(c).hfov_deg)); },
     [](SdlCommand& c, nb::handle v) {
         return sensor::set_hfov_deg(c, float_argument(v, "hfov_deg"));
     }},
    {"hfov_center_deg", "float",
     "Centre of the field of view, -60.0 to 60.0 deg in steps of 0.1; a non-zero centre is "
     "currently rejected when sent.",
     [](const SdlCommand& c) { return nb::object(py_float(physical(c).hfov_center_deg)); },
     [](SdlCommand& c, nb::handle v) {
         return sensor::set_hfov_center_deg(c, float_argument(v, "hfov_center_deg"));
     }},
    {"ramp_bandwidth_ghz", "float", "Chirp ramp bandwidth, 0.5 to 10.0 GHz in steps of 0.1.",
     [](const SdlCommand& c) { return nb::object(py_float(physical(c).ramp_bandwidth_ghz)); },
     [](SdlCommand& c, nb::handle v) {
         return sensor::set_ramp_bandwidth_ghz(c, float_argument(v, "ramp_bandwidth_ghz"));
     }},
};

}  // namespace

void register_sdl_command(nb::module_& m) {
    nb::class_<SdlCommand> cls(m, "SdlCommand", kClassDoc);
    // Constructs in place from sensor::default_sdl_command() and takes no arguments. Every field
    // is then changed through the attributes or configure().
    cls.def(
        "__init__", [](SdlCommand* self) { new (self) SdlCommand(sensor::default_sdl_command()); },
        "A command with the sensor's power-on defaults: state Unknown, 10 fps, 45.0 deg field of "
        "view centred at 0, 6.0 GHz, 16.384 us ramps.");
    // Each table entry gets explicit getter and setter signatures showing its Python type.
    // for_setter("value"_a.none()) lets None past nanobind's dispatch, so the setter's own
    // conversion rejects it and names the attribute.
    for (const Attribute& attribute : kAttributes) {
        cls.def_prop_rw(
            attribute.name, [get = attribute.get](const SdlCommand& self) { return get(self); },
            [set = attribute.set](SdlCommand& self, nb::handle v) { check(set(self, v)); },
            nb::for_getter(nb::sig(
                fmt::format("def {}(self, /) -> {}", attribute.name, attribute.type).c_str())),
            nb::for_setter(nb::sig(
                fmt::format("def {}(self, value: {}, /) -> None", attribute.name, attribute.type)
                    .c_str())),
            nb::for_setter("value"_a.none()), attribute.doc);
        // Must come after def_prop_rw, which creates the property that refuse_deletion rebuilds.
        refuse_deletion(cls, attribute.name);
    }
    // ramp_length always reports the fixed kRampLength, not a value read from the command.
    // is_linescan asks the core about the command itself.
    cls.def_prop_ro(
           "ramp_length", [](const SdlCommand&) { return EnumMember<SdlRampLength>{kRampLength}; },
           "Ramp length: SdlRampLength.V16_384us (fixed).")
        .def_prop_ro("is_linescan",
                     [](const SdlCommand& self) { return sensor::is_linescan(self); },
                     "True for a static line (field of view 0 deg).");
    // The two read-only properties get the same deletion refusal.
    refuse_deletion(cls, "ramp_length");
    refuse_deletion(cls, "is_linescan");
    cls.def(
           "configure",
           [](SdlCommand& self, nb::handle req_state, nb::handle frame_rate_fps,
              nb::handle hfov_deg, nb::handle hfov_center_deg, nb::handle ramp_bandwidth_ghz) {
               // All five arguments are converted before the single core call, so a wrong type
               // raises before anything changes. A refusal comes back from sensor::configure as a
               // Status and becomes ValueError through check().
               check(sensor::configure(self, state_argument(req_state, "req_state"), kRampLength,
                                       float_argument(frame_rate_fps, "frame_rate_fps"),
                                       float_argument(hfov_deg, "hfov_deg"),
                                       float_argument(hfov_center_deg, "hfov_center_deg"),
                                       float_argument(ramp_bandwidth_ghz, "ramp_bandwidth_ghz")));
           },
           "req_state"_a.none(), "frame_rate_fps"_a.none(), "hfov_deg"_a.none(),
           "hfov_center_deg"_a.none(), "ramp_bandwidth_ghz"_a.none(),
           nb::sig("def configure(self, req_state: SdlState, frame_rate_fps: float, hfov_deg: "
                   "float, hfov_center_deg: float, ramp_bandwidth_ghz: float) -> None"),
           kConfigureDoc)
        .def_static(
            "linescan",
            [](nb::handle req_state, nb::handle ramp_bandwidth_ghz, nb::handle hfov_center_deg) {
                // An omitted or None centre becomes 0.0. Any other value is converted as a float.
                const float center = hfov_center_deg.is_none()
                                         ? 0.0f
                                         : float_argument(hfov_center_deg, "hfov_center_deg");
                auto command = sensor::linescan(
                    state_argument(req_state, "req_state"), kRampLength, center,
                    float_argument(ramp_bandwidth_ghz, "ramp_bandwidth_ghz"));
                // sensor::linescan yields either a command or an error. The error becomes
                // ValueError with its chain, and the command is returned by value to Python.
                if (!command) throw nb::value_error(command.error().chained().c_str());
                return *command;
            },
            "req_state"_a.none(), "ramp_bandwidth_ghz"_a.none(),
            "hfov_center_deg"_a.none() = nb::none(),
            nb::sig("def linescan(req_state: SdlState, ramp_bandwidth_ghz: float, "
                    "hfov_center_deg: float | None = None) -> SdlCommand"),
            kLinescanDoc)
        .def(
            "validate",
            [](const SdlCommand& self) {
                // check_sdl_command yields a rejection when the command would be refused, and its
                // reason becomes the ValueError message. An accepted command makes validate()
                // return None.
                if (const auto rejection = sensor::check_sdl_command(self))
                    throw nb::value_error(rejection->reason.c_str());
            },
            kValidateDoc)
        .def("__repr__", [](const SdlCommand& self) { return sensor::to_string(self); });
}

}  // namespace pelion::python
