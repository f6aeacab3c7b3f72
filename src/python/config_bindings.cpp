// BasaltConfig and StreamTransport: the sensor client's configuration for Python. The setters
// have the effect of the C setters of the same name; values are validated when a client is
// created from the configuration (and when a file is loaded), not when they are set. Every field
// reads back as a property named like its setter without "set_", so that tools learn what a
// configuration says from the record the library accepted instead of parsing the file again.
#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/basalt_config.h"
#include "python/arguments.h"
#include "python/bindings.h"
#include "python/enumeration.h"
#include "python/float_value.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace pelion::python {
namespace {

using namespace args;
using client::BasaltConfig;
using client::StreamTransport;
using PyStreamTransport = EnumMember<StreamTransport>;

// Converts through real(), which names the argument "v" as every setter does, and narrows it to
// float, the fields' type. For example, 0.1 is stored as 0.100000001490116…, which reads back as
// 0.1 through py_float.
float single(nb::handle v) {
    return static_cast<float>(real(v, "v"));
}

// Accepts only a list or a tuple, not any iterable. Each item must convert to uint8, so [4, 300]
// raises on 300. Because the vector is built before the assignment in the setter, the old list
// stays in place when that happens.
std::vector<std::uint8_t> elevation_rows(nb::handle v) {
    if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) wrong_type("v", "list[int]", v);
    std::vector<std::uint8_t> rows;
    for (nb::handle item : v) rows.push_back(integer<std::uint8_t>(item, "v"));
    return rows;
}

// Accepts only a member of the bound StreamTransport enumeration, and returns the C++ value held
// in that member.
StreamTransport transport(nb::handle v) {
    if (!nb::isinstance<PyStreamTransport>(v)) wrong_type("v", "StreamTransport", v);
    return nb::cast<const PyStreamTransport&>(v).value;
}

// Python values of the record's fields: floats as their shortest decimal, absent optional
// limits as None.
nb::object py(bool v) {
    // A Python bool, so properties such as observer_only read back as True or False.
    return nb::bool_(v);
}
nb::object py(std::size_t v) {
    return nb::int_(v);
}
nb::object py(std::uint8_t v) {
    return nb::int_(v);
}
// For example, a stored 0.1f reads back as 0.1 rather than 0.10000000149011612.
nb::object py(float v) {
    return py_float(v);
}
// An unset optional limit, such as range_min by default, reads back as None.
nb::object py(const std::optional<float>& v) {
    return v ? py(*v) : nb::none();
}
// Built from the data pointer and the size, so the string's full length is kept.
nb::object py(const std::string& v) {
    return nb::str(v.c_str(), v.size());
}
// Builds a new list on each read, so changing the returned list does not change the configuration;
// each row becomes a Python int.
nb::object py(const std::vector<std::uint8_t>& v) {
    nb::list rows;
    for (const std::uint8_t row : v) rows.append(row);
    return rows;
}
// Casting the EnumMember gives the bound StreamTransport member, the same type the setter accepts.
nb::object py(PyStreamTransport v) {
    return nb::cast(v);
}

// One field: a read-only property `name` and its setter `set_<name>`, which converts v (raising
// before anything changes) and stores it.
struct Field {
    // Property name; the loop in register_basalt_config names the setter set_<name>.
    const char* name;
    const char* type;       // of v, as the setter's signature shows it
    const char* read_type;  // of the property
    // One docstring shared by the setter and the property.
    const char* doc;
    // Reads the field from the record as a Python object through one of the py overloads.
    nb::object (*read)(const BasaltConfig&);
    // Converts v on the right-hand side before assigning, so a value that fails to convert leaves
    // the record unchanged.
    void (*apply)(BasaltConfig&, nb::handle);
};

// Lists every field that gets a set_ method and a read-only property from the loop below. A new
// field is added by appending an entry. Entries whose read_type is "float | None" hold optional
// floats: assigning single(v) sets them, and only peak_combine_beat_thresh_hz goes through a
// method that can unset.
const Field kFields[] = {
    {"bind_addr", "str", "str",
     "Local address (\"ip:port\") the stream receiver binds to. Default: \"0.0.0.0:5678\".",
     [](const BasaltConfig& c) { return py(c.receiver.multicast.bind_addr); },
     [](BasaltConfig& c, nb::handle v) { c.receiver.multicast.bind_addr = text(v, "v"); }},
    {"group_addr", "str", "str",
     "IPv4 multicast group the stream receiver joins. Default: \"239.255.48.84\".",
     [](const BasaltConfig& c) { return py(c.receiver.multicast.group_addr); },
     [](BasaltConfig& c, nb::handle v) { c.receiver.multicast.group_addr = text(v, "v"); }},
    {"interface_addr", "str", "str",
     "IPv4 address of the local interface the multicast group is joined on. Default: "
     "\"192.168.1.100\".",
     [](const BasaltConfig& c) { return py(c.receiver.multicast.interface_addr); },
     [](BasaltConfig& c, nb::handle v) { c.receiver.multicast.interface_addr = text(v, "v"); }},
    {"batch_size", "int", "int",
     "Records per batch the receiver hands to the pipeline (at least 2). Default: 32.",
     [](const BasaltConfig& c) { return py(c.receiver.batch_size); },
     [](BasaltConfig& c, nb::handle v) { c.receiver.batch_size = integer<std::size_t>(v, "v"); }},
    {"recv_buffer_size", "int", "int",
     "Bytes one datagram is received into (at least 293). Default: 4096.",
     [](const BasaltConfig& c) { return py(c.receiver.recv_buffer_size); },
     [](BasaltConfig& c, nb::handle v) {
         // Stored as given. The docstring's lower bound of 293 is not checked by this setter.
         c.receiver.recv_buffer_size = integer<std::size_t>(v, "v");
     }},
    {"receiver_channel_capacity", "int", "int",
     "Batches the queue from the receiver to the pipeline holds (at least 1); a full queue drops "
     "the newest batch. Default: 10.",
     [](const BasaltConfig& c) { return py(c.receiver.channel_capacity); },
     [](BasaltConfig& c, nb::handle v) {
         // Also unchecked here. A capacity of 0 is stored and left for the check made when a
         // client is created.
         c.receiver.channel_capacity = integer<std::size_t>(v, "v");
     }},
    {"use_msg_timestamp", "bool", "bool",
     "Keep the sensor's timestamps (True) or stamp records on receipt with the host clock "
     "(False). Default: True.",
     [](const BasaltConfig& c) { return py(c.receiver.use_msg_timestamp); },
     [](BasaltConfig& c, nb::handle v) { c.receiver.use_msg_timestamp = boolean(v, "v"); }},
    {"vel_corr_factor", "float", "float",
     "Scale of the mirror-motion Doppler correction; 0 disables it. Default: 1.0.",
     [](const BasaltConfig& c) { return py(c.dsp.vel_corr_factor); },
     [](BasaltConfig& c, nb::handle v) { c.dsp.vel_corr_factor = single(v); }},
    {"bandwidth_hz", "float", "float | None",
     "Chirp bandwidth in Hz (0.5e9 to 10e9) to use instead of the sensor's calibrated one; once "
     "set it stays set. Default: unset.",
     [](const BasaltConfig& c) { return py(c.dsp.bandwidth_hz); },
     [](BasaltConfig& c, nb::handle v) { c.dsp.bandwidth_hz = single(v); }},
    {"elevation_fov_deg", "float", "float",
     "Elevation field of view in degrees, in (0, 180). Default: 30.0.",
     [](const BasaltConfig& c) { return py(c.dsp.elevation_fov_deg); },
     [](BasaltConfig& c, nb::handle v) { c.dsp.elevation_fov_deg = single(v); }},
    {"peak_combine_twin_only", "bool", "bool",
     "Pair only each block's own up- and down-chirp peak. Default: False.",
     [](const BasaltConfig& c) { return py(c.dsp.peak_combine.twin_only); },
     [](BasaltConfig& c, nb::handle v) { c.dsp.peak_combine.twin_only = boolean(v, "v"); }},
    {"peak_combine_cluster_min_size", "int", "int",
     "Neighbouring peaks that must agree with a pairing. Default: 1.",
     [](const BasaltConfig& c) { return py(c.dsp.peak_combine.cluster_min_size); },
     [](BasaltConfig& c, nb::handle v) {
         // Stored straight into the record, unlike peak_combine_beat_thresh_hz below, which goes
         // through BasaltConfig's own setter.
         c.dsp.peak_combine.cluster_min_size = integer<std::size_t>(v, "v");
     }},
    {"peak_combine_beat_thresh_hz", "float", "float | None",
     "Beat-frequency agreement threshold in Hz; 0.0 unsets it, so that it is derived from the "
     "rd_outlier thresholds. Default: unset.",
     [](const BasaltConfig& c) { return py(c.dsp.peak_combine.beat_thresh_hz); },
     [](BasaltConfig& c, nb::handle v) { c.set_peak_combine_beat_thresh_hz(single(v)); }},
    {"peak_combine_beat_outlier_removal", "bool", "bool",
     "Reject pairings whose beat frequencies disagree with their neighbours'. Default: True.",
     [](const BasaltConfig& c) { return py(c.dsp.peak_combine.beat_outlier_removal); },
     [](BasaltConfig& c, nb::handle v) {
         // A plain field write; reading the property gives back exactly the bool that was set.
         c.dsp.peak_combine.beat_outlier_removal = boolean(v, "v");
     }},
    {"peak_combine_snr_pre_threshold_enabled", "bool", "bool",
     "Drop peaks below a beat-frequency dependent SNR threshold. Default: True.",
     [](const BasaltConfig& c) { return py(c.dsp.peak_combine.snr_pre_threshold_enabled); },
     [](BasaltConfig& c, nb::handle v) {
         // Only switches the threshold on or off; the three values below keep their settings
         // either way.
         c.dsp.peak_combine.snr_pre_threshold_enabled = boolean(v, "v");
     }},
    {"peak_combine_snr_pre_threshold_max_db", "float", "float",
     "SNR threshold at zero beat frequency, in dB. Default: 13.0.",
     [](const BasaltConfig& c) { return py(c.dsp.peak_combine.snr_pre_threshold_max_db); },
     [](BasaltConfig& c, nb::handle v) {
         // The value at zero beat frequency; the slope below lowers it as the beat frequency
         // rises.
         c.dsp.peak_combine.snr_pre_threshold_max_db = single(v);
     }},
    {"peak_combine_snr_pre_threshold_min_db", "float", "float",
     "Lowest SNR threshold, in dB. Default: 10.0.",
     [](const BasaltConfig& c) { return py(c.dsp.peak_combine.snr_pre_threshold_min_db); },
     [](BasaltConfig& c, nb::handle v) {
         // The floor of the threshold.
         c.dsp.peak_combine.snr_pre_threshold_min_db = single(v);
     }},
    {"peak_combine_snr_pre_threshold_slope_db_per_hz", "float", "float",
     "Fall of the SNR threshold with beat frequency, in dB per Hz. Default: 6.0e-7.",
     [](const BasaltConfig& c) { return py(c.dsp.peak_combine.snr_pre_threshold_slope_db_per_hz); },
     [](BasaltConfig& c, nb::handle v) {
         // By the three docstrings' defaults, the threshold falls from 13.0 dB by 6.0e-7 dB per Hz
         // and reaches the 10.0 dB floor at 5 MHz: 13.0 − 6.0e-7 × 5e6 = 10.0.
         c.dsp.peak_combine.snr_pre_threshold_slope_db_per_hz = single(v);
     }},
    {"rd_outlier_range_thresh_min_m", "float", "float",
     "Range agreement threshold at range 0, in metres. Default: 0.1.",
     [](const BasaltConfig& c) { return py(c.rd_outlier.range_thresh_min_m); },
     [](BasaltConfig& c, nb::handle v) { c.rd_outlier.range_thresh_min_m = single(v); }},
    {"rd_outlier_range_thresh_max_m", "float", "float",
     "Range agreement threshold at the reference range, in metres. Default: 0.4.",
     [](const BasaltConfig& c) { return py(c.rd_outlier.range_thresh_max_m); },
     [](BasaltConfig& c, nb::handle v) { c.rd_outlier.range_thresh_max_m = single(v); }},
    {"rd_outlier_doppler_thresh_min_mps", "float", "float",
     "Radial-velocity agreement threshold at range 0, in m/s. Default: 0.08.",
     [](const BasaltConfig& c) { return py(c.rd_outlier.doppler_thresh_min_mps); },
     [](BasaltConfig& c, nb::handle v) { c.rd_outlier.doppler_thresh_min_mps = single(v); }},
    {"rd_outlier_doppler_thresh_max_mps", "float", "float",
     "Radial-velocity agreement threshold at the reference range, in m/s. Default: 0.2.",
     [](const BasaltConfig& c) { return py(c.rd_outlier.doppler_thresh_max_mps); },
     [](BasaltConfig& c, nb::handle v) { c.rd_outlier.doppler_thresh_max_mps = single(v); }},
    {"rd_outlier_ref_range_m", "float", "float",
     "Range at which the agreement thresholds reach their maximum, in metres. Default: 150.0.",
     [](const BasaltConfig& c) { return py(c.rd_outlier.ref_range_m); },
     [](BasaltConfig& c, nb::handle v) { c.rd_outlier.ref_range_m = single(v); }},
    {"range_min", "float", "float | None",
     "Drop points nearer than this, in metres. Default: unset.",
     [](const BasaltConfig& c) { return py(c.bounds.range_min); },
     [](BasaltConfig& c, nb::handle v) { c.bounds.range_min = single(v); }},
    {"range_max", "float", "float | None",
     "Drop points farther than this, in metres. Default: unset.",
     [](const BasaltConfig& c) { return py(c.bounds.range_max); },
     [](BasaltConfig& c, nb::handle v) { c.bounds.range_max = single(v); }},
    {"doppler_min", "float", "float | None",
     "Drop points with a radial velocity below this, in m/s. Default: unset.",
     [](const BasaltConfig& c) { return py(c.bounds.doppler_min); },
     [](BasaltConfig& c, nb::handle v) { c.bounds.doppler_min = single(v); }},
    {"doppler_max", "float", "float | None",
     "Drop points with a radial velocity above this, in m/s. Default: unset.",
     [](const BasaltConfig& c) { return py(c.bounds.doppler_max); },
     [](BasaltConfig& c, nb::handle v) { c.bounds.doppler_max = single(v); }},
    {"azimuth_deg_min", "float", "float | None",
     "Drop points left of this azimuth, in degrees. Default: unset.",
     [](const BasaltConfig& c) { return py(c.bounds.azimuth_deg_min); },
     [](BasaltConfig& c, nb::handle v) { c.bounds.azimuth_deg_min = single(v); }},
    {"azimuth_deg_max", "float", "float | None",
     "Drop points right of this azimuth, in degrees. Default: unset.",
     [](const BasaltConfig& c) { return py(c.bounds.azimuth_deg_max); },
     [](BasaltConfig& c, nb::handle v) { c.bounds.azimuth_deg_max = single(v); }},
    {"elevation_deg_min", "float", "float | None",
     "Drop points below this elevation, in degrees. Default: unset.",
     [](const BasaltConfig& c) { return py(c.bounds.elevation_deg_min); },
     [](BasaltConfig& c, nb::handle v) { c.bounds.elevation_deg_min = single(v); }},
    {"elevation_deg_max", "float", "float | None",
     "Drop points above this elevation, in degrees. Default: unset.",
     [](const BasaltConfig& c) { return py(c.bounds.elevation_deg_max); },
     [](BasaltConfig& c, nb::handle v) { c.bounds.elevation_deg_max = single(v); }},
    {"spatial_filter_enabled", "bool", "bool",
     "Run the spatial outlier filter, which marks points that no neighbours confirm. Default: "
     "True.",
     [](const BasaltConfig& c) { return py(c.spatial_filter.enabled); },
     [](BasaltConfig& c, nb::handle v) { c.spatial_filter.enabled = boolean(v, "v"); }},
    {"spatial_min_valid_neighbors", "int", "int",
     "Neighbour points a point needs within four elevation rows (0 to 14). Default: 1.",
     [](const BasaltConfig& c) { return py(c.spatial_filter.min_valid_neighbors); },
     [](BasaltConfig& c, nb::handle v) {
         // The uint8 conversion bounds the value to 0..255 here; the docstring's range of 0 to 14
         // is not checked by this setter.
         c.spatial_filter.min_valid_neighbors = integer<std::uint8_t>(v, "v");
     }},
    {"spatial_point_cluster_size", "int", "int",
     "Neighbour points that must agree with a point in radial velocity and range (0 to 14). "
     "Default: 1.",
     [](const BasaltConfig& c) { return py(c.spatial_filter.point_cluster_size); },
     [](BasaltConfig& c, nb::handle v) {
         // Like spatial_min_valid_neighbors: 20 converts and is stored, although the docstring
         // allows only 0 to 14.
         c.spatial_filter.point_cluster_size = integer<std::uint8_t>(v, "v");
     }},
    {"spatial_support_threshold", "float", "float",
     "Weighted neighbour support a point needs (finite, >= 0). Default: 1.0.",
     [](const BasaltConfig& c) { return py(c.spatial_filter.support_threshold); },
     [](BasaltConfig& c, nb::handle v) { c.spatial_filter.support_threshold = single(v); }},
    {"interp_range_threshold", "float", "float",
     "Elevation interpolation: the two neighbouring rows must differ in range by less than this, "
     "in metres. Default: 5.0.",
     [](const BasaltConfig& c) { return py(c.elevation_interp.range_threshold); },
     [](BasaltConfig& c, nb::handle v) { c.elevation_interp.range_threshold = single(v); }},
    {"interp_doppler_threshold", "float", "float",
     "Elevation interpolation: the two neighbouring rows must differ in radial velocity by less "
     "than this, in m/s. Default: 0.25.",
     [](const BasaltConfig& c) { return py(c.elevation_interp.doppler_threshold); },
     [](BasaltConfig& c, nb::handle v) { c.elevation_interp.doppler_threshold = single(v); }},
    {"missing_elevations", "list[int]", "list[int]",
     "Elevation rows (0 to 255; valid rows are even, neither 0 nor 254) replaced by interpolating "
     "their neighbours; an empty list turns interpolation off. Default: [].",
     [](const BasaltConfig& c) { return py(c.elevation_interp.missing_elevations); },
     [](BasaltConfig& c, nb::handle v) {
         // Replaces the whole list rather than merging. elevation_rows raises before the
         // assignment when any row is outside 0..255.
         c.elevation_interp.missing_elevations = elevation_rows(v);
     }},
    {"keep_invalid_points", "bool", "bool",
     "Keep invalid points in frames (marked by their drop reason) instead of leaving them out. "
     "Default: False.",
     [](const BasaltConfig& c) { return py(!c.frame_assembler.filter_invalid_points); },
     [](BasaltConfig& c, nb::handle v) { c.set_keep_invalid_points(boolean(v, "v")); }},
    {"eval_mode", "bool", "bool",
     "Evaluation switch, kept and printed with the configuration. Default: False.",
     [](const BasaltConfig& c) { return py(c.eval.enabled); },
     [](BasaltConfig& c, nb::handle v) { c.eval.enabled = boolean(v, "v"); }},
    {"report_dir", "str", "str",
     "Directory for evaluation reports, kept and printed with the configuration. Default: "
     "\"./reports\".",
     [](const BasaltConfig& c) { return py(c.eval.report_dir); },
     [](BasaltConfig& c, nb::handle v) { c.eval.report_dir = text(v, "v"); }},
    {"fpga_target_addr", "str", "str",
     "The sensor FPGA's UDP endpoint, a literal \"ip:port\" or \"[ipv6]:port\" (no host names). "
     "Default: \"192.168.1.128:1234\".",
     [](const BasaltConfig& c) { return py(c.sdl.target_addr); },
     [](BasaltConfig& c, nb::handle v) { c.sdl.target_addr = text(v, "v"); }},
    {"sdl_timeout_sec", "float", "float",
     "Time-out of one SDL state command, in seconds (finite, > 0, <= 30). Default: 5.0.",
     [](const BasaltConfig& c) { return py(c.sdl.timeout_sec); },
     [](BasaltConfig& c, nb::handle v) { c.sdl.timeout_sec = single(v); }},
    {"sdl_max_retries", "int", "int",
     "Retries of an SDL state command before giving up (0 to 255). Default: 5.",
     [](const BasaltConfig& c) { return py(c.sdl.max_retries); },
     [](BasaltConfig& c, nb::handle v) { c.sdl.max_retries = integer<std::uint8_t>(v, "v"); }},
    {"observer_only", "bool", "bool",
     "Observer mode: the client only receives and processes the stream and sends nothing to the "
     "FPGA (no SDL commands, no time-sync, no comms-health probing). Several clients can share "
     "a sensor only with StreamTransport.Multicast, and exactly one primary (non-observer) client "
     "should own the FPGA. Default: False.",
     [](const BasaltConfig& c) { return py(c.observer_only); },
     [](BasaltConfig& c, nb::handle v) { c.observer_only = boolean(v, "v"); }},
    {"stream_transport", "StreamTransport", "StreamTransport",
     "How the sensor delivers its push stream: StreamTransport.Unicast (the sensor replies only "
     "to this client) or StreamTransport.Multicast (to the multicast group, so that several "
     "clients can view one sensor). A primary client writes the choice to the FPGA on connect; "
     "observers ignore it. Default: StreamTransport.Unicast.",
     [](const BasaltConfig& c) { return py(PyStreamTransport{c.stream_transport}); },
     [](BasaltConfig& c, nb::handle v) { c.stream_transport = transport(v); }},
};

// ValueError with the outermost message, which callers compare, caused by a ValueError holding
// the whole chain (down to the reader's line and column), so that a traceback shows the reason.
[[noreturn]] void raise_config_error(const Error& error) {
    // nb::steal takes over the new reference that PyObject_CallOneArg returns. A null result
    // leaves a Python error set, and that error is rethrown.
    const nb::object outer = nb::steal(PyObject_CallOneArg(
        PyExc_ValueError, nb::str(error.outermost().c_str()).ptr()));
    if (!outer.is_valid()) throw nb::python_error();
    // A cause is attached only when the chain has more than one message; with a single message,
    // the outermost message and the chain would say the same thing.
    if (error.messages().size() > 1) {
        // The cause is kept as a raw new reference because PyException_SetCause takes it over.
        PyObject* cause =
            PyObject_CallOneArg(PyExc_ValueError, nb::str(error.chained().c_str()).ptr());
        if (cause == nullptr) throw nb::python_error();
        PyException_SetCause(outer.ptr(), cause);  // steals the reference
    }
    // Sets the pending exception to the instance outer itself, so its __cause__ survives.
    // nb::python_error then carries that pending error through C++ back to Python.
    PyErr_SetObject(PyExc_ValueError, outer.ptr());
    throw nb::python_error();
}

// The class docstring names the two ways to build a configuration, either of which may be followed
// by the set_ methods.
constexpr const char* kConfigDoc =
    "Configuration for the Basalt LiDAR pipeline.\n"
    "Built from a JSON file with BasaltConfig.from_json(path), or from the defaults of "
    "BasaltConfig() changed with the set_* methods. Every field reads back as a read-only "
    "property named like its setter (config.observer_only, config.fpga_target_addr, ...).";

// Describes what raise_config_error produces: the outermost message, with a __cause__ that holds
// the chain.
constexpr const char* kFromJsonDoc = R"(Load a configuration from a JSON file and validate it.

Every key is optional (a missing key keeps its default); unknown keys, keys given twice and
values of the wrong type are errors, reported with their line and column.

Raises:
    ValueError: "Failed to read config file: <path>", "Failed to parse config file: <path>", or
        the validation message. For a read or parse failure its __cause__ is a ValueError with
        the whole chain, down to the reason (the operating system's error, or the key, line and
        column the reader stopped at); the chain is also logged at Error level.
    TypeError: path is not a str or os.PathLike.)";

// The numbers 0 and 1 in this docstring are the values of the members bound in
// register_stream_transport.
constexpr const char* kStreamTransportDoc =
    "How the sensor delivers its UDP push stream, selected by what a primary client writes to "
    "network.push_dest_ip on connect.\n\n"
    "Unicast (0): the sensor sends to this client only. Multicast (1): the sensor sends to the "
    "receiver's multicast group, so that several clients can watch one sensor.";

}  // namespace

void register_basalt_config(nb::module_& m) {
    nb::class_<BasaltConfig> cls(m, "BasaltConfig", kConfigDoc);
    // BasaltConfig() yields the defaults listed in each field's docstring.
    cls.def(nb::init<>(), "The default configuration.")
        .def_static(
            "from_json",
            [](nb::handle path) {
                // path_text accepts a str or an os.PathLike; otherwise TypeError, as the docstring
                // says.
                auto config = BasaltConfig::from_json(path_text(path, "path"));
                // Read, parse and validation failures all leave as ValueError through
                // raise_config_error.
                if (!config) raise_config_error(config.error());
                // Moves the loaded record out of the result into the returned BasaltConfig.
                return std::move(config).value();
            },
            "path"_a.none(), nb::sig("def from_json(path: str | os.PathLike[str]) -> BasaltConfig"),
            kFromJsonDoc)
        .def("__repr__", &BasaltConfig::to_string)
        .def(
            "set_publish",
            [](BasaltConfig& config, nb::handle topic, nb::handle frame_id, nb::handle qos,
               nb::handle domain) {
                // publish_settings raises ValueError for invalid arguments; a None argument keeps
                // its default.
                std::optional<dds::PublisherConfig> publish =
                    publish_settings(topic, frame_id, qos, domain);
                // Validated at once, unlike the table-driven setters. For example, a library built
                // without Cyclone DDS fails here, as the docstring says.
                if (const Status usable = client::validate_publish(publish); !usable)
                    throw nb::value_error(usable.error().chained().c_str());
                // Assigned only after validation passed, so a rejected call leaves the previous
                // publish settings in place.
                config.publish = std::move(publish);
            },
            "topic"_a.none() = nb::none(), "frame_id"_a.none() = nb::none(),
            "qos"_a.none() = nb::none(), "domain"_a.none() = nb::none(),
            nb::sig("def set_publish(self, topic: str | None = None, frame_id: str | None = None, "
                    "qos: str | None = None, domain: int | None = None) -> None"),
            "Publish every frame while the client runs as a ROS 2 sensor_msgs/msg/PointCloud2 "
            "over DDS, from a thread of the client's own (the JSON section \"publish\"). "
            "Arguments as for PointCloudPublisher; None keeps the default (topic "
            "\"/basalt/points\", frame_id \"basalt\", qos \"reliable\", domain from "
            "ROS_DOMAIN_ID). Unlike the other setters it validates at once: ValueError for an "
            "invalid topic, qos or domain, or a library built without Cyclone DDS.")
        .def(
            "clear_publish", [](BasaltConfig& config) { config.publish.reset(); },
            "No publishing (the default).");
    // Each table entry becomes two Python members. For example, bind_addr gives set_bind_addr(v)
    // and a read-only property bind_addr.
    for (const Field& field : kFields) {
        // For example, "batch_size" gives the setter name "set_batch_size".
        const std::string setter = fmt::format("set_{}", field.name);
        cls.def(
            setter.c_str(),
            [apply = field.apply](BasaltConfig& config, nb::handle v) { apply(config, v); },
            "v"_a.none(),
            nb::sig(fmt::format("def {}(self, v: {}) -> None", setter, field.type).c_str()),
            field.doc);
        // read_type may differ from type. range_min's setter takes a float, but its property reads
        // "float | None", because the field is optional.
        cls.def_prop_ro(
            field.name, [read = field.read](const BasaltConfig& config) { return read(config); },
            nb::sig(fmt::format("def {}(self, /) -> {}", field.name, field.read_type).c_str()),
            field.doc);
    }
}

void register_stream_transport(nb::module_& m) {
    // Only the two listed values become members of the Python StreamTransport enumeration;
    // client::to_string is passed along with them.
    bind_enumeration(m, "StreamTransport", kStreamTransportDoc,
                     {StreamTransport::Unicast, StreamTransport::Multicast}, &client::to_string);
}

}  // namespace pelion::python
