// BasaltClient: the sensor client for Python, one BasaltClientHandle. No method releases the
// interpreter lock: a handle's mutating operations must not overlap, and the lock is what keeps
// Python threads from overlapping them. The client's own tasks run on the handle's runtime and
// never need the lock.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "client/basalt_client.h"
#include "client/basalt_config.h"
#include "common/error.h"
#include "frame/frame.h"
#include "python/arguments.h"
#include "python/bindings.h"
#include "python/enumeration.h"
#include "sensor/enums.h"
#include "sensor_control/comms_monitor.h"
#include "wire/messages.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace pelion::python {
namespace {

using namespace args;
using client::BasaltClientHandle;
using client::BasaltConfig;
using client::ClientGroup;
using sensor::SdlStatus;
using PySdlStatus = EnumMember<SdlStatus>;

// The returned reference points at the command held inside the Python object `value`. send_sdl and
// send_sdl_blocking use it only within the same call, while the argument keeps that object alive.
const wire::SdlCommand& command_argument(nb::handle value) {
    // The explicit check comes before the cast so that a wrong argument is reported through
    // wrong_type, under the parameter name "cmd" and the expected type, rather than as a bare cast
    // failure. None reaches here too, because both bindings declare cmd with .none().
    if (!nb::isinstance<wire::SdlCommand>(value)) wrong_type("cmd", "SdlCommand", value);
    return nb::cast<const wire::SdlCommand&>(value);
}

// Client operations fail with RuntimeError carrying the whole chain of causes.
void check(const Status& status) {
    // Uses chained(), the whole chain of causes. The constructor and start() below report only
    // outermost(). A Status without an error passes without effect.
    if (!status) throw std::runtime_error(status.error().chained());
}

// The example shows the order the client needs: create, start(), send a PointCloud command, poll
// try_receive_frame() until is_running() turns False, and stop() in a finally block.
constexpr const char* kClassDoc = R"(Python client for receiving frames from a Basalt LiDAR sensor.

    config = BasaltConfig.from_json("sensor.json")
    client = BasaltClient(config)
    client.start()
    cmd = SdlCommand()
    cmd.req_state = SdlState.PointCloud
    client.send_sdl_blocking(cmd)
    try:
        while client.is_running():
            frame = client.try_receive_frame()
            if frame is None:
                time.sleep(0.01)
                continue
            print(frame.frame_index, frame.n_valid_points)
    finally:
        client.stop()

Threads and Ctrl+C: no method releases the interpreter lock, so the blocking
methods (send_sdl_blocking, wait_for_heartbeat, wait_for_shutdown and the
calibrations) hold up other Python threads until they return. wait_for_heartbeat
runs Python's signal handlers while it waits, so Ctrl+C raises KeyboardInterrupt at
once. While another such call runs, Python's own signal handling cannot act; an OS
shutdown signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) is seen by the library's shutdown
handler, which ends the client's data path so that is_running() turns False and
wait_for_shutdown() returns. send_sdl_blocking returns Pending then,
wait_for_shutdown returns, and Python's KeyboardInterrupt for a Ctrl+C is raised
once the call has returned. Call stop() in any case.)";

// Docstring for BasaltClientGroup. workers=None and workers=0 both reach ClientGroup::create as 0,
// through value_or(0) below.
constexpr const char* kGroupDoc = R"(Several sensor clients in one process that share their machinery.

    group = BasaltClientGroup()          # one pipeline worker per core
    front = BasaltClient(front_config, group=group)
    rear = BasaltClient(rear_config, group=group)

Every client created in a group is received by the group's one receive thread,
which waits on every client's stream socket at once and drains each with batched
receives, and has its pipeline run, in turns, by the group's fixed pool of
workers. The receive thread also carries every primary client's command link,
clock synchronisation and link-health watch. Threads of a group: 1 receive
thread + `workers` pipeline workers + 1 signal listener, whatever the number of
clients. A client made without a group has one of its own with one worker.

Each client keeps its own configuration, state, commands, frames, counters and
errors: a sensor that falls silent, restarts or floods its port costs the others
nothing but a turn, and a slow reader loses only its own frames. A termination
signal (Ctrl+C) ends the data path of every client of the group. The clients
keep the group alive; the threads end with the last of them.

Args:
    workers: pipeline workers; None or 0: one per core.)";

// The SDL docstrings below describe statuses that each binding returns wrapped as PySdlStatus.
// None of these bindings changes or interprets the status.
constexpr const char* kSendSdlDoc = R"(Send a state command without waiting for its confirmation.

A PointCloud request is applied in two steps: the settings in Idle, then PointCloud.

Returns:
    SdlStatus.Pending: accepted and sent, awaiting confirmation by a heartbeat (follow
    it with poll_sdl()); SdlStatus.SendFailed: the UDP send failed, or the client is not
    started; SdlStatus.PreviousCommandPending: a command is already in flight (or a
    calibration runs); SdlStatus.ObserverOnly: an observer sends nothing. Any other
    status means the command was rejected before sending (InvalidParameter,
    FovFpsError, ...).)";

// poll_sdl reports the command started by send_sdl or send_sdl_blocking; Idle means nothing is in
// flight.
constexpr const char* kPollSdlDoc = R"(The state of the command in flight.

Returns:
    SdlStatus.Idle: nothing in flight; SdlStatus.Pending: still awaiting confirmation
    (also while a calibration runs); otherwise the resolved status: Applied, a
    rejection by the sensor, Timeout, MaxRetriesExceeded or StreamReset.)";

// Because the interpreter lock is held, other Python threads wait for the whole poll loop, up to
// about twice sdl.timeout_sec for a PointCloud request.
constexpr const char* kSendSdlBlockingDoc = R"(Send a state command and wait until it is resolved.

Polls every 10 ms until the status is no longer Pending; the wait is bounded by
sdl.timeout_sec. A PointCloud request is applied as two steps (settings in Idle, then
PointCloud) and can take up to about twice sdl.timeout_sec. Holds the interpreter
lock meanwhile.

Returns:
    SdlStatus.Applied on success; otherwise the status that ended it (see send_sdl and
    poll_sdl). SdlStatus.Pending at once when the client stops running meanwhile (an OS
    shutdown signal such as Ctrl+C): poll_sdl() gives the outcome later.)";

// Docstrings of the calibration bindings. Each of their failures goes through check() and surfaces
// as RuntimeError with the full chain.
constexpr const char* kEnsureIdleDoc = R"(Drive the sensor to Idle with the calibration settings.

Background-noise calibration starts from Idle: this sends the calibration settings
(10 fps, 45 deg field of view centred at 0, 6.0 GHz) in state Idle and waits for
their confirmation.

Raises:
    RuntimeError: with the full error chain (observer-only client, not started, the
        sensor did not confirm).)";

constexpr const char* kApplyDefaultDoc = R"(Write the default background-noise masks for the connected unit.

Needs a primary client, a heartbeat from a Basalt 30 sensor with an embedded default
calibration, and the sensor in Idle (see ensure_idle_for_calibration); writes the
8 channels' whitening masks with read-back verification. Does not change the
sensor's state.

Raises:
    RuntimeError: with the full error chain.)";

// refine_background_noise passes an empty iterations value when the argument is None; the library
// side supplies the documented default of 5.
constexpr const char* kRefineDoc = R"(Refine the background-noise masks from captures of background noise.

Cover the sensor's window first: the captured spectrum must be noise only. Writes
the default masks, then for each iteration streams for a moment, captures peaks,
refines every channel not yet converged, returns to Idle and writes the masks;
stops early once all 8 channels have converged. Takes 10 to 20 s; holds the
interpreter lock meanwhile. The preconditions of apply_default_background_noise
apply, and the client must be running with no peak dump.

Args:
    iterations: at most this many iterations; None: 5.

Raises:
    RuntimeError: with the full error chain.)";

// The None defaults of max_frames, max_peaks and add_timestamp are turned into empty optionals or
// False in the binding, before start_peak_dump is called.
constexpr const char* kStartPeakDumpDoc = R"(Dump the raw peaks of the stream to a CSV file.

Args:
    path: the CSV file; with add_timestamp a date and time are added to its name.
    max_frames: stop after this many frames; None: unbounded.
    max_peaks: stop after this many peaks; None: unbounded.
    add_timestamp: add the time to the file name; None: False.

Raises:
    RuntimeError: with the full error chain (client not running, a dump or a
        calibration in progress, the file cannot be created).)";

}  // namespace

// Binds BasaltClientGroup and BasaltClient. A client's __init__ takes a group object and holds it
// through a shared_ptr, which is how clients keep a group alive.
void register_basalt_client(nb::module_& m) {
    nb::class_<ClientGroup>(m, "BasaltClientGroup", kGroupDoc)
        .def(nb::new_([](std::optional<std::uint32_t> workers) {
                 // A workers value of None becomes 0, which the docstring documents as one worker
                 // per core. For example, workers=4 calls create(4).
                 auto group = ClientGroup::create(workers.value_or(0));
                 // A failed creation surfaces as RuntimeError with the full chain of causes, like
                 // check() does for client operations.
                 if (!group) throw std::runtime_error(group.error().chained());
                 // Moves the created group out of the result; nb::new_ makes it the object that
                 // BasaltClientGroup(...) returns to Python.
                 return std::move(*group);
             }),
             "workers"_a = nb::none())
        .def_prop_ro("workers", &ClientGroup::workers, "The number of pipeline workers.");

    // BasaltClientHandle is bound by value: the custom __init__ below constructs it in place from
    // a handle made by create().
    nb::class_<BasaltClientHandle> cls(m, "BasaltClient", kClassDoc);
    // Both arguments are taken as raw handles, so that a wrong type reaches wrong_type with its
    // parameter name. nb::sig restores the typed signature shown by help() and stubs.
    cls.def(
           "__init__",
           [](BasaltClientHandle* self, nb::handle config, nb::handle group) {
               // config is declared .none(), so None arrives as a handle and is rejected here like
               // any other non-BasaltConfig value.
               if (!nb::isinstance<BasaltConfig>(config))
                   wrong_type("config", "BasaltConfig", config);
               // Stays empty when group is None; the client then gets a group of its own, as the
               // docstring says.
               std::shared_ptr<ClientGroup> shared;
               if (!group.is_none()) {
                   // Only a BasaltClientGroup is accepted; any other non-None object is reported
                   // under the name "group".
                   if (!nb::isinstance<ClientGroup>(group))
                       wrong_type("group", "BasaltClientGroup", group);
                   // Takes shared ownership of the group for this client. This is what keeps the
                   // group and its threads running after the Python group object is dropped.
                   shared = nb::cast<std::shared_ptr<ClientGroup>>(group);
               }
               // A failed creation reports only the outermost message, prefixed with "Failed to
               // create BasaltClient: ". The full chain goes only to errors raised through
               // check().
               auto handle = BasaltClientHandle::create(nb::cast<const BasaltConfig&>(config),
                                                        std::move(shared));
               if (!handle)
                   throw std::runtime_error("Failed to create BasaltClient: " +
                                            handle.error().outermost());
               // Placement new into nanobind's storage for self is how a custom __init__ of a
               // by-value bound type builds the object. Any throw before this line leaves self
               // unconstructed, and Python sees a failed construction.
               new (self) BasaltClientHandle(std::move(*handle));
           },
           "config"_a.none(), "group"_a = nb::none(),
           nb::sig("def __init__(self, config: BasaltConfig, group: BasaltClientGroup | None = "
                   "None) -> None"),
           "Create a BasaltClient from a BasaltConfig, in `group` (a BasaltClientGroup) or in "
           "a group of its own. Does not start receiving \u2014 call start().")
        .def(
            "start",
            [](BasaltClientHandle& self) {
                // The Status is scoped to the if. Only its outermost message is raised, prefixed
                // with "Failed to start BasaltClient: ".
                if (Status started = self.start(); !started)
                    throw std::runtime_error("Failed to start BasaltClient: " +
                                             started.error().outermost());
            },
            "Start receiving and processing data.")
        .def("stop", &BasaltClientHandle::stop,
             "Stop receiving and processing data. Safe to call multiple times.\n"
             "The client can be restarted with start().")
        .def(
            "try_receive_frame",
            [](BasaltClientHandle& self) -> std::optional<frame::PelionFrameWrapper> {
                // Dereferences the shared frame and returns the wrapper by value, so Python gets a
                // new PelionFrame of its own rather than the shared one. An empty SharedFrame
                // (nothing waiting, or not started) yields None.
                if (pipeline::SharedFrame frame = self.try_receive_frame()) return *frame;
                return std::nullopt;
            },
            nb::sig("def try_receive_frame(self) -> PelionFrame | None"),
            "The next complete frame as a new PelionFrame, or None when none is waiting (also "
            "before start()).\n"
            "Up to 4 frames wait, the oldest is returned first; when the caller does not keep "
            "up and 4 are waiting, the newer frames are dropped (with a log warning) and the "
            "waiting ones are kept.")
        .def("sensor_state", &BasaltClientHandle::sensor_state,
             "Get the latest sensor state from the most recent heartbeat.\n"
             "A SensorState snapshot in physical units; all zero before the first heartbeat.")
        .def("time_sync_state", &BasaltClientHandle::time_sync_state,
             "Host/FPGA clock alignment as a TimeSyncState snapshot.\n"
             "quality reads SyncQuality.Unsynced until the first measurement of the sync task, "
             "and always on an observer-only client.")
        .def(
            "stream_drops",
            [](const BasaltClientHandle& self) -> std::optional<nb::dict> {
                // stream_drops() is called once; the dict is filled from that one result.
                const auto drops = self.stream_drops();
                // No counters means the client was not started; the binding returns None, as the
                // signature's "| None" says.
                if (!drops) return std::nullopt;
                // Keys are the field names. Counts become Python ints, and the two ratios become
                // floats. For example, with 98 received and 2 dropped, dsp_drop_ratio is 2 / (98 +
                // 2) = 0.02.
                nb::dict out;
                out["dsp_received"] = drops->dsp_received;
                out["dsp_dropped"] = drops->dsp_dropped;
                out["dsp_duplicates"] = drops->dsp_duplicates;
                out["backpressure_dropped"] = drops->backpressure_dropped;
                out["heartbeat_received"] = drops->heartbeat_received;
                out["heartbeat_dropped"] = drops->heartbeat_dropped;
                out["heartbeat_duplicates"] = drops->heartbeat_duplicates;
                out["dsp_drop_ratio"] = drops->dsp_drop_ratio;
                out["heartbeat_drop_ratio"] = drops->heartbeat_drop_ratio;
                out["dsp_reordered"] = drops->dsp_reordered;
                out["heartbeat_reordered"] = drops->heartbeat_reordered;
                out["undecodable"] = drops->undecodable;
                out["foreign"] = drops->foreign;
                out["checksum_mismatches"] = drops->checksum_mismatches;
                // The std::optional<nb::dict> return type maps a value to the dict and nullopt to
                // None.
                return out;
            },
            nb::sig("def stream_drops(self) -> dict[str, int | float] | None"),
            "The sensor stream's counters so far, or None when not started.\n"
            "dsp_* count peak datagrams and heartbeat_* heartbeats: received, dropped (missing "
            "from the sequence), duplicates, reordered (arrived late: counted received, no "
            "longer dropped) and the drop ratio dropped / (received + dropped); "
            "backpressure_dropped counts items lost because the pipeline's queue was full; "
            "undecodable counts datagrams that could not be decoded, foreign decoded datagrams "
            "of other kinds, checksum_mismatches datagrams kept despite a wrong checksum. "
            "Each counter is read on its own while the stream runs.")
        .def(
            "frames_missed",
            [](const BasaltClientHandle& self) {
                // An empty value is raised as RuntimeError instead of returned as None, so the
                // Python return type stays a plain int.
                const std::optional<std::uint64_t> missed = self.frames_missed();
                if (!missed) throw std::runtime_error("frames_missed: the client was never started");
                return *missed;
            },
            "Whole frames lost since the last start(), as an int.\n"
            "The frames the sensor made, by the frame counter its heartbeats carry, less the "
            "frames the client published: frames lost whole (heartbeats included) show here, "
            "while the frame index runs on without a gap. Counted while the sensor streams; a "
            "sensor restart adds nothing; frames a slow caller of try_receive_frame() leaves "
            "are not counted here. Kept after stop() until the next start().\n\n"
            "Raises:\n    RuntimeError: when the client was never started.")
        .def("failure", &BasaltClientHandle::failure,
             nb::sig("def failure(self) -> str | None"),
             "Why the current or last run ended through an internal failure of one of the "
             "client's threads (an exception, such as memory running out), or None.\n"
             "Such a failure does not end the process: it is logged at Error level, the data "
             "path ends and is_running() turns False; call stop() as usual. Cleared by the next "
             "start().")
        .def(
            "publish_status",
            [](const BasaltClientHandle& self) {
                // publish_status_dict turns an empty status (no publishing configured) into None,
                // and a present one into the counters dict.
                return publish_status_dict(self.publish_status());
            },
            nb::sig("def publish_status(self) -> dict[str, int] | None"),
            "The point-cloud publisher's counters, or None without publishing configured: "
            "frames_sent and frames_dropped since the client first started (frames the "
            "publishing thread could not keep up with, or could not write), and "
            "subscribers_matched, the DDS readers matched now.")
        .def(
            "comms_health",
            [](const BasaltClientHandle& self) {
                // One snapshot of the health record is taken, and every dict entry is read from
                // it.
                const sensor_control::CommsHealth health = self.comms_health();
                nb::dict out;
                // The verdict becomes its name string through comms_status_name, so Python
                // compares against "Healthy" or "NoResponse" rather than an enumeration member.
                out["status"] = sensor_control::comms_status_name(health.status);
                out["probes_answered"] = health.probes_answered;
                out["probes_sent"] = health.probes_sent;
                return out;
            },
            nb::sig("def comms_health(self) -> dict[str, str | int]"),
            "Command-link health of a primary client: of the last (up to 100) register probes "
            "sent while the sensor does not stream, how many were answered, and the verdict "
            "status: \"Unknown\" (no probes yet, or fewer than 20, all answered), "
            "\"NoResponse\", \"Degraded\" or \"Healthy\". Cleared (Unknown, 0 of 0) while "
            "the sensor streams, on an observer and after stop().")
        .def("is_running", &BasaltClientHandle::is_running,
             "True while started, not stopped, no OS shutdown signal has come, no internal "
             "failure ended it (see failure()) and the pipeline runs.")
        .def("wait_for_shutdown", &BasaltClientHandle::wait_for_shutdown,
             "Block the calling thread until an OS shutdown signal or stop() is called.\n"
             "Returns at once when the client is not started; checks every 100 ms. Holds the "
             "interpreter lock.")
        .def(
            "send_sdl",
            [](BasaltClientHandle& self, nb::handle cmd) {
                // PySdlStatus wraps the C++ status, so Python receives an SdlStatus enumeration
                // member.
                return PySdlStatus{self.send_sdl(command_argument(cmd))};
            },
            "cmd"_a.none(), nb::sig("def send_sdl(self, cmd: SdlCommand) -> SdlStatus"),
            kSendSdlDoc)
        .def(
            "poll_sdl", [](BasaltClientHandle& self) { return PySdlStatus{self.poll_sdl()}; },
            nb::sig("def poll_sdl(self) -> SdlStatus"), kPollSdlDoc)
        .def(
            "send_sdl_blocking",
            [](BasaltClientHandle& self, nb::handle cmd) {
                // The wait runs inside send_sdl_blocking with the interpreter lock held, so no
                // other Python thread runs until it returns.
                return PySdlStatus{self.send_sdl_blocking(command_argument(cmd))};
            },
            "cmd"_a.none(), nb::sig("def send_sdl_blocking(self, cmd: SdlCommand) -> SdlStatus"),
            kSendSdlBlockingDoc)
        .def(
            "wait_for_heartbeat",
            [](const BasaltClientHandle& self) {
                // Python's signal handlers run here, every 50 ms: Ctrl+C raises KeyboardInterrupt.
                const auto signalled = [] { return PyErr_CheckSignals() != 0; };
                // The predicate runs Python's signal handlers. It returns true once a handler has
                // raised, because PyErr_CheckSignals then returns non-zero with the exception set,
                // and that ends the wait early.
                const Status waited = self.wait_for_heartbeat(client::kHeartbeatWait, signalled);
                // Checked before the Status. When a handler raised, its pending exception, such as
                // KeyboardInterrupt, is rethrown as it is, instead of being turned into a
                // RuntimeError by check(). The second test gives the handlers one last run after a
                // failed wait.
                if (PyErr_Occurred() || (!waited && signalled())) throw nb::python_error();
                // Reached only with no Python error pending. A time-out, or a client that is not
                // running, becomes RuntimeError with the full chain.
                check(waited);
            },
            "Block until a heartbeat from the sensor has been seen, up to 10 s.\n"
            "Python's signal handlers run while it waits, so Ctrl+C raises KeyboardInterrupt "
            "at once.\n\n"
            "Raises:\n    RuntimeError: with the full error chain when none came (the message "
            "starts \"no heartbeat from sensor within 10s\" and names the address listened on, "
            "the sensor expected and the likely causes), or at once when the client is not "
            "running.\n    KeyboardInterrupt: on Ctrl+C.")
        .def(
            "ensure_idle_for_calibration",
            [](BasaltClientHandle& self) { check(self.ensure_idle_for_calibration()); },
            kEnsureIdleDoc)
        .def(
            "apply_default_background_noise",
            [](BasaltClientHandle& self) { check(self.apply_default_background_noise()); },
            kApplyDefaultDoc)
        .def(
            "refine_background_noise",
            [](BasaltClientHandle& self, nb::handle iterations) {
                // optional_integer turns None into an empty optional and names "iterations" in its
                // errors. The conversion happens before the calibration is entered.
                check(self.refine_background_noise(
                    optional_integer<std::uint32_t>(iterations, "iterations")));
            },
            "iterations"_a.none() = nb::none(),
            nb::sig("def refine_background_noise(self, iterations: int | None = None) -> None"),
            kRefineDoc)
        .def(
            "start_peak_dump",
            [](BasaltClientHandle& self, nb::handle path, nb::handle max_frames,
               nb::handle max_peaks, nb::handle add_timestamp) {
                // All four arguments are converted before start_peak_dump is called, so a bad
                // argument raises without starting a dump. path may be a str or an os.PathLike.
                const std::string file = path_text(path, "path");
                // max_frames and max_peaks stay empty when None, which the docstring documents as
                // unbounded.
                const auto frames = optional_integer<std::uint64_t>(max_frames, "max_frames");
                const auto peaks = optional_integer<std::uint64_t>(max_peaks, "max_peaks");
                // A None add_timestamp means False, so the file name is used as given.
                const bool stamped = optional_bool(add_timestamp, "add_timestamp").value_or(false);
                // Failures such as a dump already running or a file that cannot be created become
                // RuntimeError with the full chain.
                check(self.start_peak_dump(file, frames, peaks, stamped));
            },
            "path"_a.none(), "max_frames"_a.none() = nb::none(),
            "max_peaks"_a.none() = nb::none(), "add_timestamp"_a.none() = nb::none(),
            nb::sig("def start_peak_dump(self, path: str | os.PathLike[str], max_frames: int | "
                    "None = None, max_peaks: int | None = None, add_timestamp: bool | None = "
                    "None) -> None"),
            kStartPeakDumpDoc)
        .def("stop_peak_dump", &BasaltClientHandle::stop_peak_dump,
             "Ask the running peak dump to stop at its next frame boundary; returns at once.")
        .def("is_peak_dumping", &BasaltClientHandle::is_peak_dumping,
             "True while a peak dump exists and has not finished.")
        .def("peak_dump_error", &BasaltClientHandle::peak_dump_error,
             nb::sig("def peak_dump_error(self) -> str | None"),
             "Why the current or last peak dump failed (a full disk, a write error: the full "
             "error chain), or None while it runs, when it ended as asked or at a limit, and "
             "without a dump. A failed dump ends: is_peak_dumping() turns False.");
}

}  // namespace pelion::python
