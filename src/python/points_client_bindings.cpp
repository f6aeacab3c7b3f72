// PelionClient: the points client on a multicast group, with the runtime that drives it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include <memory>
#include <optional>
#include <string>

#include "frame/frame.h"
#include "points_client/points_client.h"
#include "python/arguments.h"
#include "python/bindings.h"
#include "runtime/task_runtime.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace pelion::python {
namespace {

using args::optional_bool;
using args::raise_io_error;
using args::text;
using points_client::PointsClient;
using runtime::TaskRuntime;

// Members are released in reverse order: the client (stopping its task) before the runtime
// (waiting for it).
struct PelionClient {
    std::unique_ptr<TaskRuntime> runtime;
    // Both objects live on the heap, so the runtime's address that create() was given stays the
    // same when a PelionClient is moved.
    std::unique_ptr<PointsClient> client;
};

constexpr const char* kClassDoc =
    "Python wrapper for PointsClient\n"
    "Provides simple interface for receiving frames over UDP";

constexpr const char* kInitDoc = R"(Join a multicast group and start receiving point groups.

Frames streamed as 32-point groups are reassembled in the background; call
try_receive_frame() to take the newest complete one. A frame is complete when
the first group of the next frame arrives, and the frame under way when the
client starts is never delivered.

Args:
    bind_addr: local socket address "ip:port" to bind, e.g. "0.0.0.0:5678".
    group_addr: IPv4 multicast group to join, e.g. "239.255.48.84".
    interface_addr: IPv4 address of the local interface to join the group on
        ("0.0.0.0" lets the system choose).
    filter_points: leave invalid points out of the frames. Default: True.
    use_msg_stamps: if True, frame timestamps are those of the received point
        groups; if False, the system time when the frame's first group
        arrived. Default: False.
    track_timing: gather latency and inter-arrival statistics of the stream,
        logged when the client is released. Default: False.
    disable_spn: turn the single-point noise filter off. Default: False.
        Do not disable it with the sensor's development-kit units: their
        streams carry single-point noise that only this filter removes.

Raises:
    IOError: "Failed to create client: ..." when the group cannot be joined
        or the address cannot be bound.
    TypeError: an argument of the wrong type.
    ValueError: an address that contains a NUL character.)";

constexpr const char* kReceiveDoc = R"(The newest complete frame not received yet, or None.

Returns a PelionFrame holding a copy of the frame, or None when no new frame
has been completed since the last call. Frames completed while nobody took
them are counted as dropped (logged as a warning on the next take and in the
summary when the client is released).)";

}  // namespace

// Registers PelionClient with an __init__ that takes three required address strings and four
// optional flags, plus a single polling method. There is no explicit close; the client stops when
// the Python object is released.
void register_points_client(nb::module_& m) {
    nb::class_<PelionClient>(m, "PelionClient", kClassDoc)
        .def(
            "__init__",
            [](PelionClient* self, nb::handle bind_addr, nb::handle group_addr,
               nb::handle interface_addr, nb::handle filter_points, nb::handle use_msg_stamps,
               nb::handle track_timing, nb::handle disable_spn) {
                // The addresses are converted first, so a TypeError or ValueError from text() is
                // raised before any runtime is created or any client is set up.
                const auto config = transport::MulticastReceiverConfig::with_interface(
                    text(bind_addr, "bind_addr"), text(group_addr, "group_addr"),
                    text(interface_addr, "interface_addr"));
                points_client::PointsClientOptions options;
                // Each option follows the same pattern: None from Python becomes an empty
                // optional, which value_or replaces with the default given here.
                options.filter_points =
                    optional_bool(filter_points, "filter_points").value_or(true);
                options.use_msg_stamps =
                    optional_bool(use_msg_stamps, "use_msg_stamps").value_or(false);
                options.track_timing = optional_bool(track_timing, "track_timing").value_or(false);
                // disable_spn is not stored in options; it goes to make_point_group_handler
                // instead.
                const bool no_spn = optional_bool(disable_spn, "disable_spn").value_or(false);

                // The runtime is made before the client because create() takes it by reference. If
                // creation fails, raise_io_error throws and the local unique_ptrs release whatever
                // was built.
                auto runtime = std::make_unique<TaskRuntime>();
                auto client = PointsClient::create(*runtime, config, options,
                                                   points_client::make_point_group_handler(no_spn));
                // client behaves like an expected value: ok() tests for success, *client gives the
                // created unique_ptr, and error().chained() gives the error text.
                if (!client.ok())
                    raise_io_error("Failed to create client: " + client.error().chained());
                // Placement new builds the object in the uninitialised storage nanobind passes as
                // self, taking ownership of both pointers. It runs only after every conversion and
                // create() have succeeded, so no half-built PelionClient exists.
                new (self) PelionClient{std::move(runtime), std::move(*client)};
            },
            "bind_addr"_a, "group_addr"_a, "interface_addr"_a, "filter_points"_a = nb::none(),
            "use_msg_stamps"_a = nb::none(), "track_timing"_a = nb::none(),
            "disable_spn"_a = nb::none(),
            nb::sig("def __init__(self, bind_addr: str, group_addr: str, interface_addr: str, "
                    "filter_points: bool | None = None, use_msg_stamps: bool | None = None, "
                    "track_timing: bool | None = None, disable_spn: bool | None = None) -> None"),
            kInitDoc)
        .def(
            "try_receive_frame",
            [](PelionClient& self) -> std::optional<frame::PelionFrameWrapper> {
                // A default-constructed wrapper serves as the output slot that try_update_latest
                // fills.
                frame::PelionFrameWrapper frame;
                // A false return means there is no new frame, which maps to None in Python through
                // the optional caster included above.
                if (!self.client->try_update_latest(frame)) return std::nullopt;
                return frame;
            },
            nb::sig("def try_receive_frame(self) -> PelionFrame | None"), kReceiveDoc);
}

}  // namespace pelion::python
