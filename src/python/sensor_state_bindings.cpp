// The sensor's status for Python: the state-machine enumerations and the status classes, each an
// immutable snapshot of one C record with read-only attributes and a printed form
// "Name(field=value, ...)": values as Python prints them, enumeration members by name. The
// records come from the core's conversion (sensor::from_raw); this file only presents them.
#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "python/bindings.h"
#include "python/enumeration.h"
#include "python/float_value.h"
#include "sensor/enums.h"
#include "sensor/sensor_state.h"

namespace nb = nanobind;

namespace pelion::python {
namespace {

using namespace sensor;

// One attribute of a status class: its Python value and its text in the printed form.
template <class T>
struct Field {
    // The Python attribute name and its label in the printed form.
    const char* name;
    // Builds the attribute's Python value from a record. bind_status turns this into the read-only
    // property getter.
    std::function<nb::object(const T&)> value;
    // The text shown after "name=" in the printed form. It may stay empty when printed is false,
    // since printed() never calls it then.
    std::function<std::string(const T&)> text;
    // False keeps the attribute but leaves it out of the printed form.
    bool printed = true;
};

// Describes one bound record type. name is both the Python class name and the prefix of the
// printed form, and the field order is also the printed order.
template <class T>
struct StatusClass {
    const char* name;
    const char* doc;
    std::vector<Field<T>> fields;
};

// Declared here and specialised once per record type below. printed() and bind_status() both read
// this one description, so the attributes and the printed form come from the same list.
template <class T>
const StatusClass<T>& status_class();

// Walks the fields in order and skips unprinted ones. The separator starts empty so the first
// printed field gets no comma, giving CounterState(total_frame_count=5, total_ramp_count=640,
// total_drops_count=0, any_drops_sticky=False, mcu_cycles_counter=12).
template <class T>
std::string printed(const T& record) {
    const StatusClass<T>& cls = status_class<T>();
    std::string out = fmt::format("{}(", cls.name);
    const char* separator = "";
    for (const Field<T>& field : cls.fields) {
        if (!field.printed) continue;
        out += fmt::format("{}{}={}", separator, field.name, field.text(record));
        separator = ", ";
    }
    return out + ")";
}

// Field makers by kind of member.
template <class T, class M>
Field<T> integer(const char* name, M T::*member, const char* format = "{}") {
    // The attribute is a Python int, and the text uses the runtime format, "{}" by default. A bit
    // field formatted with "{:#x}" that holds 255 prints 0xff while its attribute still reads 255.
    return {name, [member](const T& r) { return nb::int_(r.*member); },
            [member, format](const T& r) { return fmt::format(fmt::runtime(format), r.*member); }};
}

template <class T>
Field<T> boolean(const char* name, bool T::*member) {
    // Printed as True or False, the way Python shows a bool.
    return {name, [member](const T& r) { return nb::bool_(r.*member); },
            [member](const T& r) -> std::string { return r.*member ? "True" : "False"; }};
}

// Printed as Python prints the attribute's value unless `format` is given.
template <class T>
Field<T> real(const char* name, float T::*member, const char* format = "") {
    // With an empty format, the text is the repr of the same Python float that the attribute
    // returns. With "{:.1f}", a temperature of 36.46 prints 36.5 while the attribute keeps the
    // full value.
    return {name, [member](const T& r) { return nb::object(py_float(r.*member)); },
            [member, format](const T& r) {
                return *format ? fmt::format(fmt::runtime(format), r.*member)
                               : std::string(nb::repr(py_float(r.*member)).c_str());
            }};
}

template <class T, std::size_t N>
Field<T> reals(const char* name, float (T::*member)[N]) {
    // The attribute is a new list built on each access, so changing it does not touch the record.
    // The text is that list's repr, such as [1.0, 0.5].
    auto value = [member](const T& r) {
        nb::list list;
        for (float v : r.*member) list.append(py_float(v));
        return nb::object(list);
    };
    return {name, value, [value](const T& r) { return std::string(nb::repr(value(r)).c_str()); }};
}

// A byte holding a value of E.
template <class E, class T>
Field<T> enumerated(const char* name, std::uint8_t T::*member) {
    // The attribute is the bound enumeration member for the byte cast to E. The text is the bare
    // name from sensor::name, not the member's repr.
    return {name, [member](const T& r) { return nb::cast(EnumMember<E>{E(r.*member)}); },
            [member](const T& r) { return std::string(sensor::name(E(r.*member))); }};
}

template <class T>
Field<T> text(const char* name, std::string (*get)(const T&)) {
    // The printed text wraps the string in single quotes, as in device_id='SIM-SW'.
    return {name, [get](const T& r) { return nb::str(get(r).c_str()); },
            [get](const T& r) { return fmt::format("'{}'", get(r)); }};
}

// An attribute left out of the printed form.
template <class T>
Field<T> hidden(Field<T> field) {
    // Takes the field by value and returns the changed copy, so it can wrap the result of any
    // maker.
    field.printed = false;
    return field;
}

// A nested status record.
template <class T, class M>
Field<T> part(const char* name, M T::*member) {
    // The attribute is the member converted to its own bound class, and the text calls printed()
    // on it, so the outer form nests the inner one. That conversion needs the member's type to be
    // bound, which register_sensor_state does for every part used here.
    return {name, [member](const T& r) { return nb::cast(r.*member); },
            [member](const T& r) { return printed(r.*member); }};
}

template <>
const StatusClass<DeviceInfo>& status_class() {
    // The version strings are printed, while the separate major, minor and patch numbers stay
    // attributes only. product_id is built by hand with no text and printed false. Its cast to
    // uint8 makes a negative code read as unsigned, so -2 becomes 254.
    static const StatusClass<DeviceInfo> cls{
        "DeviceInfo",
        "Device identity and firmware versions.\n\n"
        "device_id is the formatted identifier (\"BSL-30-005\", \"SIM-SW\", \"Unknown\"), "
        "fpga_version and mcu_version read \"v<major>.<minor>.<patch>\"; product_id is the "
        "product byte read as unsigned (the simulator codes -2..-6 read 254..250).",
        {
            text("device_id", &device_id_string),
            integer("serial_number", &DeviceInfo::serial_number),
            text("fpga_version", &fpga_version_string),
            text("mcu_version", &mcu_version_string),
            {"product_id",
             [](const DeviceInfo& d) { return nb::int_(static_cast<std::uint8_t>(d.product_id)); },
             {}, false},
            hidden(integer("fpga_version_major", &DeviceInfo::fpga_version_major)),
            hidden(integer("fpga_version_minor", &DeviceInfo::fpga_version_minor)),
            hidden(integer("fpga_version_patch", &DeviceInfo::fpga_version_patch)),
            hidden(integer("mcu_version_major", &DeviceInfo::mcu_version_major)),
            hidden(integer("mcu_version_minor", &DeviceInfo::mcu_version_minor)),
            hidden(integer("mcu_version_patch", &DeviceInfo::mcu_version_patch)),
        }};
    return cls;
}

template <>
const StatusClass<SdlDeviceState>& status_class() {
    // The enumerated fields print member names. The float fields print as Python prints them.
    static const StatusClass<SdlDeviceState> cls{
        "SdlDeviceState",
        "SDL configuration confirmed by the sensor, in physical units.\n\n"
        "frame_rate_fps reads 900.0 in static-line mode (hfov_deg 0), the firmware-fixed line "
        "rate; sdl_status is the outcome of the last command as the sensor reports it.",
        {
            enumerated<SdlState>("device_state", &SdlDeviceState::device_state),
            enumerated<SdlStatus>("sdl_status", &SdlDeviceState::sdl_status),
            real("frame_rate_fps", &SdlDeviceState::frame_rate_fps),
            real("hfov_deg", &SdlDeviceState::hfov_deg),
            real("hfov_center_deg", &SdlDeviceState::hfov_center_deg),
            real("ramp_bandwidth_ghz", &SdlDeviceState::ramp_bandwidth_ghz),
            enumerated<SdlRampLength>("ramp_length", &SdlDeviceState::ramp_length),
        }};
    return cls;
}

template <>
const StatusClass<HealthState>& status_class() {
    // The three bit fields print in hex, temperatures with one decimal and the figures of merit
    // with three, while lo_power_mon prints in plain decimal. The attributes keep the unformatted
    // values.
    static const StatusClass<HealthState> cls{
        "HealthState",
        "Sensor health in physical units.\n\n"
        "error_word, hardware_health and power_health are the sensor's bit fields, unchanged; "
        "temperatures are in degrees Celsius; ll_fom and ll_fom_smoothed are figures of merit.",
        {
            integer("error_word", &HealthState::error_word, "{:#x}"),
            integer("hardware_health", &HealthState::hardware_health, "{:#x}"),
            integer("power_health", &HealthState::power_health, "{:#x}"),
            real("granite_board_temp_c", &HealthState::granite_board_temp_c, "{:.1f}"),
            real("quill_board_temp_c", &HealthState::quill_board_temp_c, "{:.1f}"),
            real("pic_temp_c", &HealthState::pic_temp_c, "{:.1f}"),
            real("soa_temp_c", &HealthState::soa_temp_c, "{:.1f}"),
            real("adc_temp_c", &HealthState::adc_temp_c, "{:.1f}"),
            real("fpga_temp_c", &HealthState::fpga_temp_c, "{:.1f}"),
            real("ll_fom", &HealthState::ll_fom, "{:.3f}"),
            real("ll_fom_smoothed", &HealthState::ll_fom_smoothed, "{:.3f}"),
            integer("lo_power_mon", &HealthState::lo_power_mon),
        }};
    return cls;
}

template <>
const StatusClass<CounterState>& status_class() {
    // Plain decimal counters plus one bool printed as True or False.
    static const StatusClass<CounterState> cls{
        "CounterState",
        "Frame and ramp counters.\n\n"
        "any_drops_sticky is True if any drops have occurred since sensor boot.",
        {
            integer("total_frame_count", &CounterState::total_frame_count),
            integer("total_ramp_count", &CounterState::total_ramp_count),
            integer("total_drops_count", &CounterState::total_drops_count),
            boolean("any_drops_sticky", &CounterState::any_drops_sticky),
            integer("mcu_cycles_counter", &CounterState::mcu_cycles_counter),
        }};
    return cls;
}

template <>
const StatusClass<CalibrationState>& status_class() {
    // The three arrays become lists. Every other field prints as a plain decimal or with Python's
    // float repr.
    static const StatusClass<CalibrationState> cls{
        "CalibrationState",
        "Calibration data in physical units.\n\n"
        "chirp_bandwidth_hz in Hz, datum deltas in metres; encoder_eccentricity_coeffs (6) "
        "constant term first; reflectance_channel_scales (7) for channels 1..7 relative to "
        "channel 0.",
        {
            integer("encoder_azimuth_offset", &CalibrationState::encoder_azimuth_offset),
            real("doppler_calibration_mirror_bias",
                 &CalibrationState::doppler_calibration_mirror_bias),
            real("doppler_calibration_mirror_offset",
                 &CalibrationState::doppler_calibration_mirror_offset),
            real("chirp_bandwidth_hz", &CalibrationState::chirp_bandwidth_hz),
            real("datum_delta_x_m", &CalibrationState::datum_delta_x_m),
            real("datum_delta_y_m", &CalibrationState::datum_delta_y_m),
            real("datum_delta_z_m", &CalibrationState::datum_delta_z_m),
            reals("encoder_eccentricity_coeffs", &CalibrationState::encoder_eccentricity_coeffs),
            reals("reflectance_poly_coeffs", &CalibrationState::reflectance_poly_coeffs),
            reals("reflectance_channel_scales", &CalibrationState::reflectance_channel_scales),
        }};
    return cls;
}

template <>
const StatusClass<DspHeaderState>& status_class() {
    // frame_start_toggle prints as CW or CCW through the enumeration's names.
    static const StatusClass<DspHeaderState> cls{
        "DspHeaderState",
        "DSP header fields.\n\n"
        "The time stamp and scan direction of the peak record embedded in the latest heartbeat.",
        {
            integer("timestamp_seconds", &DspHeaderState::timestamp_seconds),
            integer("timestamp_nanoseconds", &DspHeaderState::timestamp_nanoseconds),
            enumerated<DspFrameStartToggle>("frame_start_toggle",
                                            &DspHeaderState::frame_start_toggle),
        }};
    return cls;
}

template <>
const StatusClass<TimeSyncState>& status_class() {
    // The integers print in plain decimal, so an age_ms of 2**64 - 1 shows as
    // 18446744073709551615.
    static const StatusClass<TimeSyncState> cls{
        "TimeSyncState",
        "Host\u2194FPGA time-sync health: quality verdict plus the measured offset, jitter, and\n"
        "round-trip.\n\n"
        "offset_ns is host minus FPGA clock (> 0: the FPGA clock is behind); valid is True while "
        "the latest measurement is fresh; age_ms is 2**64 - 1 until the first measurement. "
        "quality stays SyncQuality.Unsynced on an observer-only client.",
        {
            enumerated<SyncQuality>("quality", &TimeSyncState::quality),
            boolean("valid", &TimeSyncState::valid),
            integer("offset_ns", &TimeSyncState::offset_ns),
            integer("round_trip_ns", &TimeSyncState::round_trip_ns),
            integer("jitter_ns", &TimeSyncState::jitter_ns),
            integer("sample_count", &TimeSyncState::sample_count),
            integer("age_ms", &TimeSyncState::age_ms),
        }};
    return cls;
}

template <>
const StatusClass<SensorState>& status_class() {
    // Six nested parts, each printed through its own description, followed by two integer counts.
    // TimeSyncState is not one of the parts and is bound on its own.
    static const StatusClass<SensorState> cls{
        "SensorState",
        "Full sensor state snapshot from the most recent heartbeat, in physical units.\n\n"
        "Taken when BasaltClient.sensor_state() ran; it never changes afterwards. Before the "
        "first heartbeat every value is zero (device_id \"Unknown\", fpga_temp_c -273.15) except "
        "the neutral reflectance calibration.",
        {
            part("device", &SensorState::device),
            part("sdl", &SensorState::sdl),
            part("health", &SensorState::health),
            part("counters", &SensorState::counters),
            part("calibration", &SensorState::calibration),
            part("dsp_header", &SensorState::dsp_header),
            integer("peaks_per_frame", &SensorState::peaks_per_frame),
            integer("last_heartbeat_frame", &SensorState::last_heartbeat_frame),
        }};
    return cls;
}

template <class T>
void bind_status(nb::module_& m) {
    // Creates the Python class with one read-only property per field, hidden ones included. Each
    // getter owns a copy of the field's std::function, and __repr__ is printed<T>.
    const StatusClass<T>& description = status_class<T>();
    nb::class_<T> cls(m, description.name, description.doc);
    for (const Field<T>& field : description.fields)
        cls.def_prop_ro(field.name, [get = field.value](const T& self) { return get(self); });
    cls.def("__repr__", &printed<T>);
}

template <class E>
void bind_sensor_enumeration(nb::module_& m, const char* name, const char* doc,
                             std::initializer_list<E> members) {
    // The static_cast selects the sensor::name overload for E. bind_enumeration then uses it for
    // the member names.
    bind_enumeration(m, name, doc, members, static_cast<std::string_view (*)(E)>(&sensor::name));
}

}  // namespace

// Registers the enumerations that the status classes show by name. SdlState lists all its members
// here, not only the five a command may request.
void register_sdl_enumerations(nb::module_& m) {
    using S = SdlState;
    using St = SdlStatus;
    bind_sensor_enumeration(m, "DspFrameStartToggle",
                            "Scan direction of a DSP record: CW (0) or CCW (1).",
                            {DspFrameStartToggle::CW, DspFrameStartToggle::CCW});
    bind_sensor_enumeration(
        m, "SdlRampLength",
        "Chirp ramp length: Unknown (0), V8_192us (1), V16_384us (2). Commands use V16_384us.",
        {SdlRampLength::Unknown, SdlRampLength::V8_192us, SdlRampLength::V16_384us});
    bind_sensor_enumeration(
        m, "SdlState",
        "The sensor's operating state. A command may request Standby, WarmUp, Idle, PointCloud "
        "or CoolDown; points stream only in PointCloud.",
        {S::Unknown, S::ErrorFault, S::Boot, S::Initialization, S::Standby, S::WarmUp, S::Idle,
         S::PointCloud, S::CoolDown, S::DebugCalibration, S::Reserved, S::ReservedV11,
         S::ReservedV12, S::ReservedV13, S::ReservedV14, S::FirmwareUpdate});
    bind_sensor_enumeration(
        m, "SdlStatus",
        "Outcome of a state command: Idle (nothing in flight), Pending (awaiting heartbeat "
        "confirmation), Applied, or why it failed or was rejected. The values are contiguous "
        "and fixed.",
        {St::Unknown, St::Idle, St::Pending, St::Applied, St::BadFovCenterCombo,
         St::InvalidParameter, St::InvalidStateTransition, St::MissingCalibration,
         St::UnableToCalibrate, St::ParseError, St::ApplicationError, St::FovFpsError,
         St::CommandBuildFailed, St::PreviousCommandPending, St::SendFailed, St::Timeout,
         St::MaxRetriesExceeded, St::StreamReset, St::MessageReadyForMcu, St::ValidMessageParsed,
         St::ObserverOnly});
}

// Binds each status class. Nested parts are converted with nb::cast only when an attribute is
// read, so the order of these calls does not matter for them.
void register_sensor_state(nb::module_& m) {
    bind_status<SensorState>(m);
    bind_status<SdlDeviceState>(m);
    bind_status<HealthState>(m);
    bind_status<CounterState>(m);
    bind_status<DeviceInfo>(m);
    bind_status<CalibrationState>(m);
    bind_status<DspHeaderState>(m);
    bind_status<TimeSyncState>(m);
}

void register_sync_quality(nb::module_& m) {
    // The members are listed worst to best, so comparing their integer values orders them by
    // quality.
    bind_sensor_enumeration(
        m, "SyncQuality",
        "Verdict on the host/FPGA clock difference, worst to best: Unsynced (0), Poor (1), "
        "Fair (2), Good (3), Excellent (4). Compare int(quality) to ask for \"at least Good\".",
        {SyncQuality::Unsynced, SyncQuality::Poor, SyncQuality::Fair, SyncQuality::Good,
         SyncQuality::Excellent});
}

}  // namespace pelion::python
