// PelionFrame: a frame held by value, its points handed to NumPy as float32 arrays; and
// the two frame generators for tests.
#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "frame/frame.h"
#include "frame/point_cloud2.h"
#include "frame/point_columns.h"
#include "frame/test_frame.h"
#include "python/arguments.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace pelion::python {
namespace {

using frame::ColumnOptions;
using frame::PelionFrameWrapper;
using frame::PointColumns;
template <class T, std::size_t Dims>
using OwnedArray = nb::ndarray<nb::numpy, T, nb::ndim<Dims>, nb::c_contig>;

constexpr const char* kArraySig = "numpy.typing.NDArray[numpy.float32]";

// `data` handed to NumPy, which owns it through a capsule: no further copy.
template <class T, std::size_t Dims>
OwnedArray<T, Dims> owned_array(std::unique_ptr<T[]> data,
                                const std::array<std::size_t, Dims>& shape) {
    // The capsule is made from data.get() while the unique_ptr still owns the buffer, so if making
    // the capsule throws, the buffer is still freed. Its deleter uses delete[] to match the new[]
    // that allocated the buffer.
    nb::capsule owner(data.get(), [](void* p) noexcept { delete[] static_cast<T*>(p); });
    // After release() the capsule is the buffer's only owner, and the array takes shape.data()
    // with Dims entries as its extents.
    return OwnedArray<T, Dims>(data.release(), Dims, shape.data(), owner);
}

// One allocation sized for every point, filled in one pass.
OwnedArray<float, 2> columns_array(const PelionFrameWrapper& frame, PointColumns columns,
                                   ColumnOptions options) {
    // One column per name that frame::column_names lists for the layout, so the width always
    // agrees with the *_columns lists and the docstrings built from the same names.
    const std::size_t width = frame::column_names(columns).size();
    // The buffer is sized for every point and holds at least one float, so even a frame without
    // points hands NumPy a real allocation; the shape below can still say zero rows.
    std::unique_ptr<float[]> data(new float[std::max<std::size_t>(frame.points.size() * width, 1)]);
    // The row count comes from the fill and not from points.size(), because options may filter.
    // For example, 100 points with 60 valid and valid_only set give a (60, width) array over a
    // buffer of 100 × width floats; the unused tail is freed with the array.
    const std::size_t rows = frame::fill_point_columns(frame.points, columns, options, data.get());
    return owned_array(std::move(data), std::array{rows, width});
}

// Builds a one-dimensional uint16 array with one scan index per point, or per valid point when
// valid_only is true.
OwnedArray<std::uint16_t, 1> scan_index_array(const PelionFrameWrapper& frame,
                                              frame::ScanIndex index, nb::handle valid_only) {
    // None or an absent argument means every point. The argument name is passed so that a wrong
    // type can be reported by name.
    const bool valid = args::optional_bool(valid_only, "valid_only").value_or(false);
    std::unique_ptr<std::uint16_t[]> data(
        new std::uint16_t[std::max<std::size_t>(frame.points.size(), 1)]);
    // As with columns_array, the length comes from the fill, so a filtered result can be shorter
    // than its buffer.
    const std::size_t n = frame::fill_scan_index(frame.points, index, valid, data.get());
    return owned_array(std::move(data), std::array{n});
}

// Returns the column names as a new Python list of str for the static *_columns methods.
nb::list names_of(PointColumns columns) {
    nb::list names;
    // Each str is built from a pointer and a length, so the names do not need to be
    // null-terminated.
    for (const auto name : frame::column_names(columns))
        names.append(nb::str(name.data(), name.size()));
    return names;
}

// Gives the column names joined with ", ", for the generated docstrings only.
std::string columns_text(PointColumns columns) {
    return fmt::format("{}", fmt::join(frame::column_names(columns), ", "));
}

// Describes one row of the array-method table; each row becomes three Python methods: `name`,
// `valid_` + `name` and the static `name` + `_columns`.
struct ArrayMethod {
    const char* name;  // the unfiltered form; "valid_" + name filters
    PointColumns columns;
    const char* summary;
    bool spherical;  // takes `degrees`
    bool internal;   // serves internal system tests
};

// There are seven rows, so def_array_methods defines fourteen instance methods and seven static
// column-name methods. Adding a layout here also adds all three methods and their docstrings.
constexpr ArrayMethod kArrayMethods[] = {
    {"xyz", PointColumns::Xyz, "Cartesian positions in metres", false, false},
    {"xyzv", PointColumns::Xyzv, "Cartesian positions with radial velocity", false, false},
    {"spherical", PointColumns::Spherical, "Spherical coordinates", true, false},
    {"spherical_v", PointColumns::SphericalV, "Spherical coordinates with radial velocity", true,
     false},
    {"points", PointColumns::Points, "The main point fields", false, false},
    {"points_extended", PointColumns::PointsExtended, "Every point field", false, false},
    {"special_test", PointColumns::SpecialTest, "Scan indices, range, Doppler velocity and SNR",
     false, true},
};

// Builds a docstring from the row. For xyzv with valid set, it begins "Cartesian positions with
// radial velocity of the valid points, filtering out invalid points." and then gives the shape as
// (n_valid_points, width) with the column list.
std::string array_doc(const ArrayMethod& method, bool valid) {
    const std::size_t width = frame::column_names(method.columns).size();
    std::string doc =
        fmt::format("{} of {}.\n\n", method.summary,
                    valid ? "the valid points, filtering out invalid points" : "every point");
    doc += fmt::format("Returns a new float32 array of shape ({}, {}), columns: {}.\n",
                       valid ? "n_valid_points" : "n_points", width, columns_text(method.columns));
    // Only the filtered form gets this paragraph. It refers back to the unfiltered method by its
    // table name.
    if (valid)
        doc += fmt::format(
            "A point is valid when its drop_reason is 1. The result equals {}() when invalid "
            "points were already filtered out.\n",
            method.name);
    // Only spherical layouts take `degrees`, so only their docstrings describe angles and the
    // argument.
    if (method.spherical)
        doc +=
            "Angles follow atan2: azimuth = atan2(y, x), elevation = atan2(z, sqrt(x^2 + y^2)).\n\n"
            "Args:\n    degrees: If True, angles in degrees; if False, angles in radians. "
            "Default: False (radians).\n";
    if (method.internal) doc += "Serves internal system tests.\n";
    return doc;
}

// Builds the Python signature text that nanobind shows in place of the C++ types. For example,
// spherical with valid gives "def valid_spherical(self, degrees: bool | None = None) ->
// numpy.typing.NDArray[numpy.float32]".
std::string array_sig(const ArrayMethod& method, bool valid) {
    return fmt::format("def {}{}(self{}) -> {}", valid ? "valid_" : "", method.name,
                       method.spherical ? ", degrees: bool | None = None" : "", kArraySig);
}

// Adds the table's methods to the class; register_frame calls this after the properties.
void def_array_methods(nb::class_<PelionFrameWrapper>& cls) {
    for (const auto& method : kArrayMethods) {
        // Each row is bound twice, first unfiltered and then with the valid_ prefix.
        for (const bool valid : {false, true}) {
            const std::string name = fmt::format("{}{}", valid ? "valid_" : "", method.name);
            const std::string sig = array_sig(method, valid);
            const std::string doc = array_doc(method, valid);
            // The lambdas capture columns and valid by value, so each bound method keeps its own
            // row's layout and filter after the loop moves on.
            const PointColumns columns = method.columns;
            // Spherical methods take an extra `degrees` argument that defaults to None. The other
            // methods take only self.
            if (method.spherical) {
                cls.def(
                    name.c_str(),
                    [columns, valid](const PelionFrameWrapper& f, nb::handle degrees) {
                        // None means radians, matching the docstring's default.
                        const bool deg = args::optional_bool(degrees, "degrees").value_or(false);
                        // Designated initialisers leave every other ColumnOptions field at its
                        // default.
                        return columns_array(f, columns, {.valid_only = valid, .degrees = deg});
                    },
                    "degrees"_a = nb::none(), nb::sig(sig.c_str()), doc.c_str());
            } else {
                cls.def(
                    name.c_str(),
                    [columns, valid](const PelionFrameWrapper& f) {
                        // No degrees is given, so non-spherical layouts always use the
                        // ColumnOptions default for it.
                        return columns_array(f, columns, {.valid_only = valid});
                    },
                    nb::sig(sig.c_str()), doc.c_str());
            }
        }
        // Produces a static method such as xyz_columns() that needs no frame and lists the same
        // names that set the array width.
        const std::string columns_name = fmt::format("{}_columns", method.name);
        const std::string columns_doc =
            fmt::format("Column names of {}(): [{}].", method.name, columns_text(method.columns));
        const PointColumns columns = method.columns;
        cls.def_static(
            columns_name.c_str(), [columns] { return names_of(columns); },
            nb::sig(fmt::format("def {}() -> list[str]", columns_name).c_str()),
            columns_doc.c_str());
    }
}

// The frame exports its point records, read-only, through the buffer protocol; a NumPy array
// made from it refers to the frame object, which keeps the points alive. Python code cannot
// change a frame after it is made, so the records never move under a view.
int get_point_buffer(PyObject* self, Py_buffer* view, int flags) {
    // Recovers the C++ frame held inside the Python instance; the buffer points straight at its
    // point vector.
    const auto& points = nb::inst_ptr<PelionFrameWrapper>(self)->points;
    // An empty vector may have no usable data() pointer, so a static zeroed record supplies a
    // non-null address. The length stays zero, so nothing is read from it.
    static const frame::PointDataWrapper kNone{};  // a valid address for a frame without points
    const void* data = points.empty() ? &kNone : points.data();
    // PyBuffer_FillInfo stores and increments a reference to self in the view, which keeps the
    // frame alive while any view exists. With readonly set, a request for a writable buffer fails
    // with BufferError, and the const_cast only fits the void* field.
    return PyBuffer_FillInfo(view, self, const_cast<void*>(data),
                             static_cast<Py_ssize_t>(points.size() * sizeof(points[0])),
                             /*readonly=*/1, flags);
}

// The slot list ends with the {0, nullptr} terminator the type-slot protocol requires;
// nb::type_slots installs it when PelionFrame is created.
PyType_Slot kFrameSlots[] = {{Py_bf_getbuffer, reinterpret_cast<void*>(get_point_buffer)},
                             {0, nullptr}};

// The NumPy structured type of one point record, laid out as the record is in memory. Made
// once and kept for the life of the process.
nb::handle point_record_dtype() {
    using P = frame::PointDataWrapper;
    // A function-local static is initialised once, even with concurrent first calls. release()
    // keeps one reference to the dtype for good, so the returned handle never dangles.
    static const nb::handle dtype = [] {
        struct Field {
            const char* name;
            const char* format;
            std::size_t offset;
        };
        // The offsets come from offsetof, so the dtype follows the struct's real layout, padding
        // included. Reordering or retyping a field in PointDataWrapper needs a matching change to
        // its format here.
        const Field fields[] = {
            {"nanosecs_since_frame", "i4", offsetof(P, nanosecs_since_frame)},
            {"point_index", "u4", offsetof(P, point_index)},
            {"x", "f4", offsetof(P, x)},
            {"y", "f4", offsetof(P, y)},
            {"z", "f4", offsetof(P, z)},
            {"radial_vel", "f4", offsetof(P, radial_vel)},
            {"snr_linear", "f4", offsetof(P, snr_linear)},
            {"calibrated_reflectance", "f4", offsetof(P, calibrated_reflectance)},
            {"noise_mean_estimate", "f4", offsetof(P, noise_mean_estimate)},
            {"min_ramp_snr", "f4", offsetof(P, min_ramp_snr)},
            {"drop_reason", "u2", offsetof(P, drop_reason)},
        };
        // This checks only the sizes of int32 and DropReason against their "i4" and "u2" formats;
        // the f4 and u4 formats depend on the declared field types.
        static_assert(sizeof(std::int32_t) == 4 && sizeof(frame::DropReason) == 2);
        nb::list names, formats, offsets;
        for (const auto& f : fields) {
            names.append(f.name);
            formats.append(f.format);
            offsets.append(f.offset);
        }
        // NumPy's dtype constructor accepts this names/formats/offsets/itemsize dictionary form.
        // itemsize is sizeof(P), so trailing padding is counted and each record starts where the
        // C++ array puts it.
        nb::dict spec;
        spec["names"] = names;
        spec["formats"] = formats;
        spec["offsets"] = offsets;
        spec["itemsize"] = sizeof(P);
        // NumPy is imported on the first call, not when the module loads.
        return nb::module_::import_("numpy").attr("dtype")(spec).release();
    }();
    return dtype;
}

}  // namespace

// Defines the PelionFrame class, its buffer slot, properties, conversions and encoders.
void register_frame(nb::module_& m) {
    nb::class_<PelionFrameWrapper> cls(m, "PelionFrame",
                                       "Python-exposed frame containing point cloud data",
                                       nb::type_slots(kFrameSlots));
    // Every property below reads the header or points directly; none of them copies the points.
    cls.def(nb::init<>(), "An empty frame: zero header, empty configuration text, no points.")
        .def_prop_ro(
            "n_points", [](const PelionFrameWrapper& f) { return f.points.size(); },
            "Number of points.")
        .def_prop_ro(
            "n_valid_points", [](const PelionFrameWrapper& f) { return f.count_valid_points(); },
            "Number of valid points (drop_reason 1).")
        .def_prop_ro(
            "frame_index", [](const PelionFrameWrapper& f) { return f.header.frame_index; },
            "The frame's own number, from its header: the sensor client counts frames from 0 at "
            "each start, a PelionClient keeps its producer's numbers; `pelion play` shows it. Not "
            "the frame's position in a recording file, which PelionPlayback.frame_index gives.")
        .def_prop_ro(
            "timestamp", [](const PelionFrameWrapper& f) { return f.header.timestamp(); },
            "Frame time: seconds + nanoseconds / 1e9 since the Unix epoch.")
        .def_prop_ro(
            "timestamp_ns",
            [](const PelionFrameWrapper& f) {
                // A Python int, so that no second count overflows and no nanosecond is rounded.
                return nb::int_(f.header.timestamp_seconds) * nb::int_(1'000'000'000) +
                       nb::int_(f.header.timestamp_nanoseconds);
            },
            "Frame time in nanoseconds since the Unix epoch, exact (timestamp is a float).")
        .def_prop_ro(
            "device_id", [](const PelionFrameWrapper& f) { return f.header.device_id(); },
            "Device type code and serial number, for example 'SIM-001'.")
        .def_prop_ro(
            "point_records",
            [](nb::handle self) {
                // frombuffer reads through get_point_buffer. The buffer length is points.size() ×
                // sizeof(record) and the itemsize matches, so the array has exactly n_points
                // records, and it is read-only because the export is.
                return nb::module_::import_("numpy").attr("frombuffer")(self,
                                                                       point_record_dtype());
            },
            R"(Every point field without a copy: a read-only NumPy structured array of n_points
records that shares the frame's memory and keeps the frame alive.

Field                   Type     Unit   Meaning
nanosecs_since_frame    int32    ns     acquisition time after the frame timestamp: the ramp
                                        number times the ramp period of 16,384 ns
point_index             uint32   -      scan position: elevation index in bits 0-11, azimuth
                                        index in bits 12-27 (azimuth_index(),
                                        elevation_index())
x, y, z                 float32  m      position: x forward along the centre of the scan,
                                        y to the left, z up
radial_vel              float32  m/s    velocity along the beam, positive moving away from the
                                        sensor (the mirror's own motion removed)
snr_linear              float32  ratio  signal-to-noise ratio of the up and down peaks together:
                                        (power up + down) / (noise up + down); 10*log10 for dB
calibrated_reflectance  float32  dB     10*log10 of the reflectance estimate (SNR over the range
                                        polynomial of the sensor's calibration, or range^2 * SNR
                                        without one); -inf when not positive
noise_mean_estimate     float32  -      noise floor as the frame's producer reports it; 0 from
                                        the sensor client, which does not compute it
min_ramp_snr            float32  ratio  the smaller per-ramp SNR as the producer reports it; 0
                                        from the sensor client
drop_reason             uint16   -      1: valid; anything else says why the point is not

drop_reason codes: 0 nobody filled the record in; 1 valid; 2 invalid peak (no power or a
missing ramp, a beat frequency outside the spectrum, wrong ramp segments, no positive finite
range); 4 zero noise estimate; 9 interpolation failed (the peak, or a row of
elevation_interp.missing_elevations); 12 azimuth and 13 elevation outside the bounds; 14 below
the peak SNR pre-threshold; 16 spatial outlier (too few agreeing neighbours or too little
support; in a PelionClient, a point the noise filter found isolated); 21 no point formed (no
partner peak, up and down ramp disagree, range or radial velocity outside the bounds, azimuth
not finite, no usable chirp bandwidth, the settling ramps of a static line; the blocked centre
of create_test_frame). Other codes are never produced.

A field is a strided view, for example

    r = frame.point_records
    near = r[(r["drop_reason"] == 1) & (r["x"] < 5.0)]

The array is read-only; copy it (numpy.array(r)) to change values.)");
    // Adds the fourteen table-driven array methods and the seven *_columns statics.
    def_array_methods(cls);
    // Each tuple gives the Python name, the frame::ScanIndex to extract and the docstring; both
    // methods share scan_index_array.
    for (const auto& [name, index, doc] :
         {std::tuple{"azimuth_index", frame::ScanIndex::Azimuth,
                     "The scan column of every point (of the valid points with valid_only): "
                     "point_index >> 12, one column per 32 ramps, counted in one direction "
                     "whatever the direction of the scan.\n\nReturns a new uint16 array of "
                     "n_points (n_valid_points) values, in the order of the other arrays."},
          std::tuple{"elevation_index", frame::ScanIndex::Elevation,
                     "The scan row of every point (of the valid points with valid_only): "
                     "point_index & 0xFFF; from a sensor, 0 is the top row and 254 the bottom "
                     "one (even rows only).\n\nReturns a new uint16 array of n_points "
                     "(n_valid_points) values, in the order of the other arrays."}}) {
        // The signature is written out by hand because these arrays are uint16, not the float32 in
        // kArraySig.
        const std::string sig = fmt::format(
            "def {}(self, valid_only: bool | None = None) -> numpy.typing.NDArray[numpy.uint16]",
            name);
        // name and doc are string literals, so their pointers stay valid after the loop.
        cls.def(
            name,
            [index](const PelionFrameWrapper& f, nb::handle valid_only) {
                return scan_index_array(f, index, valid_only);
            },
            "valid_only"_a = nb::none(), nb::sig(sig.c_str()), doc);
    }
    // Builds a plain Python list one bool at a time instead of a NumPy array, so it costs one
    // Python object per point.
    cls.def(
           "valid_mask",
           [](const PelionFrameWrapper& f) {
               nb::list mask;
               // is_valid() is what the docstring calls drop_reason 1.
               for (const auto& p : f.points) mask.append(nb::bool_(p.is_valid()));
               return mask;
           },
           nb::sig("def valid_mask(self) -> list[bool]"),
           "A list of n_points booleans, True where the point is valid (drop_reason 1).")
        .def(
            "describe",
            [](const PelionFrameWrapper& f) {
                // Through sys.stdout, so the text interleaves with Python's own output.
                nb::module_::import_("sys").attr("stdout").attr("write")(f.info());
            },
            "Print detailed frame information to standard output: frame index, device, point "
            "count, timestamp, the four versions and the first five points.")
        .def(
            "to_bytes",
            [](const PelionFrameWrapper& f) {
                // The exact encoded size is computed first so that the bytes object can be
                // allocated once at its final length. An encoding error becomes ValueError with
                // its chained message.
                const auto size = f.encoded_size();
                if (!size) throw nb::value_error(size.error().chained().c_str());
                // A null source allocates an uninitialised bytes object of that length, to be
                // filled in place. steal takes ownership of the new reference.
                nb::object bytes =
                    nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(*size)));
                // A null result means Python has already set an error, which python_error raises.
                if (!bytes.is_valid()) throw nb::python_error();
                // Writing into the bytes object is allowed only because it is new and no other
                // code holds it yet. The serialize result is discarded because the buffer was
                // sized by encoded_size.
                const auto data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr()));
                (void)f.serialize_to_buffer(std::span(data, *size));
                return bytes;
            },
            nb::sig("def to_bytes(self) -> bytes"),
            "The frame encoded as a Cap'n Proto PelionFrame message with the standard stream "
            "framing.")
        .def(
            "to_point_cloud2",
            [](const PelionFrameWrapper& f, nb::handle frame_id, nb::handle all_points) {
                // frame_id and all_points are converted with their argument names, so a wrong type
                // is reported by name.
                const std::string id = args::text(frame_id, "frame_id");
                const frame::PointCloud2Options options{
                    .frame_id = id, .all_points = args::boolean(all_points, "all_points")};
                // Size first, then encode into a bytes object of exactly that size. Time or
                // point-count limits surface here as ValueError, before any allocation.
                const auto size = frame::point_cloud2_size(f, options);
                if (!size) throw nb::value_error(size.error().chained().c_str());
                nb::object bytes =
                    nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(*size)));
                if (!bytes.is_valid()) throw nb::python_error();
                const auto data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr()));
                (void)frame::encode_point_cloud2(f, options, std::span(data, *size));
                return bytes;
            },
            "frame_id"_a = "pelion", "all_points"_a = false,
            nb::sig("def to_point_cloud2(self, frame_id: str = 'pelion', all_points: bool = "
                    "False) -> bytes"),
            R"(The frame as a ROS 2 sensor_msgs/msg/PointCloud2 message, serialised as ROS 2
middlewares exchange it and bags store it: CDR little-endian with its 4-byte encapsulation
header (00 01 00 00).

header.stamp is the frame time to the nanosecond and header.frame_id is `frame_id`. One
48-byte record per point, fields by offset: x, y, z, radial_vel, snr, intensity (calibrated
reflectance), noise_mean_estimate, min_ramp_snr, time (float32 seconds after the stamp),
range (float32), ring (uint16 elevation index), azimuth_idx, drop_reason (uint16). Only the
valid points unless `all_points`; is_dense is true when every point included is valid with
finite x, y and z.

Raises ValueError when the frame time is not a ROS time (seconds beyond int32) or the frame
has more than 89 million points.)")
        .def_static(
            "from_bytes",
            [](nb::handle data) {
                // Any object with the buffer protocol is accepted. PyBUF_SIMPLE asks for one
                // contiguous run of bytes, so bytes, bytearray and memoryview work.
                Py_buffer view;
                if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
                    // The BufferError from PyObject_GetBuffer is cleared so that wrong_type
                    // reports the problem in terms of the `data` argument instead.
                    PyErr_Clear();
                    args::wrong_type("data", "a bytes-like object", data);
                }
                // PyBuffer_Release is the deleter, so the view is released on every path out,
                // including the ValueError thrown after a failed decode.
                const std::unique_ptr<Py_buffer, decltype(&PyBuffer_Release)> release(
                    &view, &PyBuffer_Release);
                // The decode goes into a fresh default frame, which is returned by value as a new
                // PelionFrame only if decoding succeeds.
                PelionFrameWrapper frame;
                const auto status =
                    frame.update_from_buffer(std::span(static_cast<const std::uint8_t*>(view.buf),
                                                       static_cast<std::size_t>(view.len)));
                if (!status) throw nb::value_error(status.error().chained().c_str());
                return frame;
            },
            "data"_a, nb::sig("def from_bytes(data: bytes) -> PelionFrame"),
            "Decode a frame from one encoded message (as written by to_bytes). Raises ValueError "
            "on malformed input.")
        .def("__repr__", [](const PelionFrameWrapper& f) {
            // The timestamp is shown to six decimals, which is microseconds; timestamp_ns gives
            // the exact value.
            return fmt::format(
                "PelionFrame(frame_index={}, n_points={}, n_valid={}, timestamp={:.6f})",
                f.header.frame_index, f.points.size(), f.count_valid_points(),
                f.header.timestamp());
        });
}

// Defines the two module-level frame generators used by tests.
void register_frame_functions(nb::module_& m) {
    m.def(
        "create_default_frame", [] { return PelionFrameWrapper{}; },
        "Return an empty frame, equal to PelionFrame().");
    // Every argument defaults to None, and each None keeps the value that TestFrameOptions already
    // holds.
    m.def(
        "create_test_frame",
        [](nb::handle timestamp_seconds, nb::handle timestamp_nanoseconds, nb::handle frame_index,
           nb::handle elevations, nb::handle azimuths, nb::handle range, nb::handle drop_center) {
            frame::TestFrameOptions o;
            // optional_integer is instantiated with each field's own type, so that type bounds the
            // accepted values; an absent value falls back to the field's initial value.
            o.timestamp_seconds = args::optional_integer<decltype(o.timestamp_seconds)>(
                                      timestamp_seconds, "timestamp_seconds")
                                      .value_or(o.timestamp_seconds);
            o.timestamp_nanoseconds = args::optional_integer<decltype(o.timestamp_nanoseconds)>(
                                          timestamp_nanoseconds, "timestamp_nanoseconds")
                                          .value_or(o.timestamp_nanoseconds);
            o.frame_index =
                args::optional_integer<decltype(o.frame_index)>(frame_index, "frame_index")
                    .value_or(o.frame_index);
            o.elevations = args::optional_integer<decltype(o.elevations)>(elevations, "elevations")
                               .value_or(o.elevations);
            o.azimuths = args::optional_integer<decltype(o.azimuths)>(azimuths, "azimuths")
                             .value_or(o.azimuths);
            // range is read as a Python float (double) and narrowed to the float field.
            o.range = static_cast<float>(args::optional_double(range, "range").value_or(o.range));
            o.drop_center = args::optional_bool(drop_center, "drop_center").value_or(o.drop_center);
            // Generator errors, such as 4096 or more elevation lines, become ValueError with the
            // chained message.
            auto result = frame::create_test_frame(o);
            if (!result) throw nb::value_error(result.error().chained().c_str());
            // The frame is moved out of the result, so its points are not copied on return.
            return std::move(*result);
        },
        "timestamp_seconds"_a = nb::none(), "timestamp_nanoseconds"_a = nb::none(),
        "frame_index"_a = nb::none(), "elevations"_a = nb::none(), "azimuths"_a = nb::none(),
        "range"_a = nb::none(), "drop_center"_a = nb::none(),
        nb::sig("def create_test_frame(timestamp_seconds: int | None = None, "
                "timestamp_nanoseconds: int | None = None, frame_index: int | None = None, "
                "elevations: int | None = None, azimuths: int | None = None, "
                "range: float | None = None, drop_center: bool | None = None) -> PelionFrame"),
        R"(Return a synthetic frame: a wall at `range` metres seen by a simulated device (SIM-001).

Points cover 90 degrees of azimuth (-45 to 45) and 45 degrees of elevation (-22.5 to 22.5),
`elevations` lines of `azimuths` points each, all azimuths of the lowest line first. Every
8 points share one acquisition time, 16384 ns after the previous 8. All points are valid
(drop_reason 1, snr_linear 10.0) unless `drop_center` marks the central quarter of each field
of view as obstructed (drop_reason 21, snr_linear 0.0).

Args:
    timestamp_seconds: frame time, whole seconds. Default: 0.
    timestamp_nanoseconds: fraction of the second. Default: 0.
    frame_index: frame number. Default: 0.
    elevations: number of elevation lines, below 4096. Default: 32.
    azimuths: points per elevation line. Default: 720.
    range: wall distance in metres. Default: 10.0.
    drop_center: mark the centre window invalid. Default: False.

Arguments given as None take their default. Raises TypeError for an argument of the wrong
type, OverflowError for an integer out of range, and ValueError("Elevation must be less
than 4096") for 4096 or more elevation lines.)");
}

}  // namespace pelion::python
