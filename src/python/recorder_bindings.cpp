// PelionRecorder and RecordStatus: the frame recorder for Python.
#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>

#include "frame/frame.h"
#include "python/bindings.h"
#include "python/arguments.h"
#include "recording/pelion_recorder.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace pelion::python {
namespace {

using namespace args;
using recording::PelionRecorder;
using recording::RecordStatus;

// The Python face of a RecordStatus: OK = 1, SPLIT = 2, STOP = 3; the reason stays inside.
struct PyRecordStatus {
    // The number Python sees for this status. from() sets 1, 2 or 3. It is 0 only when a
    // RecordStatus kind matches none of the three cases, and it then prints as UNKNOWN.
    int value;

    // Each case returns, so the return after the switch is reached only for a kind value outside
    // the three enumerators.
    static PyRecordStatus from(const RecordStatus& status) {
        switch (status.kind) {
            case RecordStatus::Kind::Ok:
                return {1};
            case RecordStatus::Kind::Split:
                return {2};
            case RecordStatus::Kind::Stop:
                return {3};
        }
        return {0};
    }
    // The upper-case member name. __repr__ uses it ("RecordStatus.SPLIT"), and it also names the
    // class attribute registered for each value, so a printed status can be read back as that
    // attribute.
    const char* name() const {
        switch (value) {
            case 1:
                return "OK";
            case 2:
                return "SPLIT";
            case 3:
                return "STOP";
            default:
                return "UNKNOWN";
        }
    }
};

// Holds the recorder until it is finalised.
class PyRecorder {
  public:
    // Takes ownership of a recorder that create() has already opened. recorder_ stays engaged
    // until finalize() empties it.
    explicit PyRecorder(PelionRecorder recorder) : recorder_(std::move(recorder)) {}

    // An empty recorder_ means finalize() has run, so recording is refused with IOError. A core
    // error is reported with its whole chain, and a success is turned into the Python status
    // number.
    PyRecordStatus record_frame(const frame::PelionFrameWrapper& frame) {
        if (!recorder_) raise_io_error("Recorder has already been finalized");
        auto status = recorder_->record_frame(frame);
        if (!status) raise_io_error("Failed to record frame: " + status.error().chained());
        return PyRecordStatus::from(*status);
    }

    // A second call returns without doing anything. The recorder is moved out and finalized, and
    // the optional is emptied before the status is checked.
    void finalize() {
        if (!recorder_) return;
        Status status = std::move(*recorder_).finalize();
        // Emptying the optional before the check means a failed finalize still leaves the object
        // inactive. A later finalize() then does not retry, and record_frame raises "already been
        // finalized".
        recorder_.reset();
        if (!status) raise_io_error("Failed to finalize: " + status.error().chained());
    }

    // Both counts are asked of the live recorder, so they read 0 after finalize() rather than the
    // last totals. Read them before finalizing to keep them.
    std::uint32_t frames_recorded() const { return recorder_ ? recorder_->total_frames() : 0; }
    std::uint32_t split_count() const { return recorder_ ? recorder_->split_count() : 0; }
    bool is_active() const { return recorder_.has_value(); }

    // For example, a live recorder with 12 frames and a split count of 1 prints
    // PelionRecorder(frames_recorded=12, split_count=1, active=true).
    std::string repr() const {
        if (!recorder_) return "PelionRecorder(active=false)";
        return fmt::format("PelionRecorder(frames_recorded={}, split_count={}, active=true)",
                           frames_recorded(), split_count());
    }

  private:
    // Empty once finalized. This is the only state the Python object keeps.
    std::optional<PelionRecorder> recorder_;
};

// Bound as __init__ in nanobind's in-place form. self is uninitialised storage that only the
// placement new at the end constructs, so a raise before it leaves no object behind. Every option
// arrives as a raw handle so that None means not given, and the args helpers convert each one,
// naming the parameter in their errors.
void init_recorder(PyRecorder* self, nb::handle output_path, nb::handle timestamp_filename,
                   nb::handle frames_per_file, nb::handle duration_per_file,
                   nb::handle size_per_file_mb, nb::handle max_total_frames,
                   nb::handle max_total_duration, nb::handle max_total_size_mb,
                   nb::handle buffer_size_mb) {
    // Turns an optional MiB count into bytes and keeps None as None. An absent size limit
    // therefore stays unlimited instead of becoming a zero limit.
    const auto mib = [](std::optional<std::uint64_t> value) {
        return value ? std::optional(recording::mib_to_bytes(*value)) : std::nullopt;
    };
    // Designated initialisers must follow RecorderConfig's declaration order, so the fields are
    // not in Python parameter order. A missing buffer_size_mb becomes 4 MiB before the byte
    // conversion, and a missing timestamp_filename becomes true.
    recording::RecorderConfig config{
        .duration_per_file =
            optional_integer<std::uint64_t>(duration_per_file, "duration_per_file"),
        .size_per_file =
            mib(optional_integer<std::uint64_t>(size_per_file_mb, "size_per_file_mb")),
        .max_total_duration =
            optional_integer<std::uint64_t>(max_total_duration, "max_total_duration"),
        .max_total_size =
            mib(optional_integer<std::uint64_t>(max_total_size_mb, "max_total_size_mb")),
        .output_path = path_text(output_path, "output_path"),
        .frames_per_file = optional_integer<std::uint32_t>(frames_per_file, "frames_per_file"),
        .max_total_frames = optional_integer<std::uint32_t>(max_total_frames, "max_total_frames"),
        .buffer_size = recording::mib_to_bytes(
            optional_integer<std::uint64_t>(buffer_size_mb, "buffer_size_mb").value_or(4)),
        .timestamp_filename =
            optional_bool(timestamp_filename, "timestamp_filename").value_or(true),
    };
    // The configuration is checked before create(). A bad value raises IOError with the
    // validator's message, and no recorder is created.
    if (Status valid = config.validate(); !valid) raise_io_error(valid.error().chained());
    auto recorder = PelionRecorder::create(std::move(config));
    if (!recorder) raise_io_error("Failed to create recorder: " + recorder.error().chained());
    // Reached only when both checks passed. The created recorder is moved into the Python object's
    // storage.
    new (self) PyRecorder(std::move(recorder).value());
}

constexpr const char* kRecorderDoc =
    "Python wrapper for PelionRecorder\n"
    "Provides interface for recording frames to disk with automatic file splitting";

constexpr const char* kInitDoc = R"(Create a recorder and open its first file.

Args:
    output_path: base path of the recording; the extension must be .bin or .pleo. Missing
        directories are created; an existing file is never overwritten.
    timestamp_filename: put the recording's local start time in the file names
        (default: True).
    frames_per_file, duration_per_file, size_per_file_mb: per-file limits (frames, seconds,
        MiB); when one is reached the next frame goes to a new numbered file
        (<stem>[_YYYYmmdd_HHMMSS].NNN.<ext>). Default: unlimited.
    max_total_frames, max_total_duration, max_total_size_mb: limits of the whole recording;
        once reached, record_frame answers RecordStatus.STOP. Default: unlimited.
    buffer_size_mb: serialisation buffer, 1 to 64 MiB (default: 4); bounds the encoded size of
        one frame.

A limit of 0 is invalid (leave it as None for no limit).

Raises:
    IOError: the configuration is invalid (every problem is listed), or the first file cannot
        be created ("Failed to create recorder: ...").
    ValueError: output_path contains a NUL character.)";

constexpr const char* kRecordDoc = R"(Record a frame to disk

Args:
    frame: the PelionFrame to write.

Returns:
    RecordStatus.OK: the frame was written to the current file.
    RecordStatus.SPLIT: a per-file limit was reached; the frame was written as the first frame
        of a new file.
    RecordStatus.STOP: a total limit was reached; stop recording. The frame that reaches the
        limit is written; later frames are not.

Raises:
    IOError: "Recorder has already been finalized", or "Failed to record frame: ..." (the frame
        is then not counted). A frame whose message type is not PelionFrame, such as an empty
        PelionFrame(), is refused: playback would skip its record.)";

constexpr const char* kFinalizeDoc = R"(Finalize the recording and close all files

Call this when recording is complete, so that all data is written and every recording file is
closed properly. Does nothing when already finalized.

Raises:
    IOError: "Failed to finalize: ..." when the final flush fails.)";

}  // namespace

void register_recorder(nb::module_& m) {
    // Each optional parameter defaults to None. nb::sig gives the Python types by hand because the
    // C++ signature only shows handles.
    nb::class_<PyRecorder>(m, "PelionRecorder", kRecorderDoc)
        .def("__init__", &init_recorder, "output_path"_a, "timestamp_filename"_a = nb::none(),
             "frames_per_file"_a = nb::none(), "duration_per_file"_a = nb::none(),
             "size_per_file_mb"_a = nb::none(), "max_total_frames"_a = nb::none(),
             "max_total_duration"_a = nb::none(), "max_total_size_mb"_a = nb::none(),
             "buffer_size_mb"_a = nb::none(),
             nb::sig("def __init__(self, output_path: str | os.PathLike[str], "
                     "timestamp_filename: bool | None = None, frames_per_file: int | None = None, "
                     "duration_per_file: int | None = None, size_per_file_mb: int | None = None, "
                     "max_total_frames: int | None = None, max_total_duration: int | None = None, "
                     "max_total_size_mb: int | None = None, buffer_size_mb: int | None = None) "
                     "-> None"),
             kInitDoc)
        .def("record_frame", &PyRecorder::record_frame, "frame"_a, kRecordDoc)
        .def("finalize", &PyRecorder::finalize, kFinalizeDoc)
        .def_prop_ro("frames_recorded", &PyRecorder::frames_recorded,
                     "Get the total number of frames recorded across all files")
        .def_prop_ro("split_count", &PyRecorder::split_count,
                     "Get the number of files created (split count)")
        .def_prop_ro("is_active", &PyRecorder::is_active,
                     "Check if the recorder is still active (not finalized)")
        .def(
            "__enter__", [](nb::handle self) { return nb::borrow(self); },
            nb::sig("def __enter__(self) -> PelionRecorder"))
        .def(
            "__exit__",
            [](PyRecorder& self, nb::handle, nb::handle, nb::handle) {
                // Finalizes whatever the block did and returns False so that an exception raised
                // in the block propagates. If finalize() itself raises, that IOError is what
                // leaves the with statement.
                self.finalize();
                return false;
            },
            "_exc_type"_a.none(), "_exc_val"_a.none(), "_exc_tb"_a.none(),
            "Finalize the recording; exceptions raised in the block pass through.")
        .def("__repr__", &PyRecorder::repr);

    // No __init__ is bound, so Python code gets instances only from record_frame and from the
    // three class attributes below.
    nb::class_<PyRecordStatus> status(m, "RecordStatus",
                                      "Simple result status for recording operations");
    status
        .def("__str__",
             [](const PyRecordStatus& s) -> std::string {
                 // str() gives the lower-case name, while repr() gives the upper-case one through
                 // name().
                 switch (s.value) {
                     case 1:
                         return "ok";
                     case 2:
                         return "split";
                     case 3:
                         return "stop";
                     default:
                         return "unknown";
                 }
             })
        .def("__repr__",
             [](const PyRecordStatus& s) { return fmt::format("RecordStatus.{}", s.name()); })
        .def(
            "__eq__",
            [](const PyRecordStatus& a, nb::handle b) -> nb::object {
                // Any other type gives NotImplemented, so Python tries the other operand and then
                // falls back to identity. RecordStatus.OK == 1 is therefore False.
                if (!nb::isinstance<PyRecordStatus>(b)) return nb::borrow(Py_NotImplemented);
                return nb::bool_(a.value == nb::cast<const PyRecordStatus&>(b).value);
            },
            nb::arg("other").none(), nb::sig("def __eq__(self, other: object, /) -> bool"))
        .def(
            "__ne__",
            [](const PyRecordStatus& a, nb::handle b) -> nb::object {
                if (!nb::isinstance<PyRecordStatus>(b)) return nb::borrow(Py_NotImplemented);
                return nb::bool_(a.value != nb::cast<const PyRecordStatus&>(b).value);
            },
            nb::arg("other").none(), nb::sig("def __ne__(self, other: object, /) -> bool"))
        .def("__hash__", [](const PyRecordStatus& s) { return s.value; });
    // Made on access: instances stored in their own type would form a cycle the module's
    // teardown cannot break.
    for (const PyRecordStatus value : {PyRecordStatus{1}, PyRecordStatus{2}, PyRecordStatus{3}}) {
        // Each access returns a new object holding a copy of the captured value. Equality and the
        // hash use the number, so record_frame(...) == RecordStatus.SPLIT can hold even though an
        // identity test does not.
        status.def_prop_ro_static(value.name(), [value](nb::handle) { return value; });
    }
}

}  // namespace pelion::python
