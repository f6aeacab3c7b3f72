// PointCloudPublisher: frames onto a ROS 2 topic over DDS from Python, and the `publish`
// settings shared with BasaltConfig.set_publish.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <string>

#include "dds/frame_publisher.h"
#include "python/arguments.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace pelion::python {
namespace {

// Owns the FramePublisher through a unique_ptr that is null after close(). Every method except
// close goes through open(), which raises RuntimeError once the pointer is null.
class PointCloudPublisher {
  public:
    explicit PointCloudPublisher(std::unique_ptr<dds::FramePublisher> publisher)
        : publisher_(std::move(publisher)) {}

    dds::FramePublisher& open() const {
        if (!publisher_) throw std::runtime_error("the publisher is closed");
        return *publisher_;
    }
    // Resetting an already empty pointer does nothing, so close() can be called any number of
    // times, including from __exit__ after an explicit close.
    void close() { publisher_.reset(); }

  private:
    std::unique_ptr<dds::FramePublisher> publisher_;
};

constexpr const char* kPublisherDoc =
    R"(Publishes frames as ROS 2 sensor_msgs/msg/PointCloud2 messages over DDS.

ROS 2 nodes (Humble and later, on Fast DDS or Cyclone DDS) on any host of the network
subscribe to `topic` with nothing of this library installed there: `ros2 topic echo`, RViz
(Fixed Frame = frame_id) or any driver consumer. Each message carries the frame's valid points
in the layout of PelionFrame.to_point_cloud2, stamped with the frame time.

Args:
    topic: a ROS topic name (default "/basalt/points"; relative names are taken from "/").
    frame_id: header.frame_id of every message (default "basalt").
    qos: "reliable" (default: reliable, volatile, keep-last 5; reliable and best-effort
        subscribers match) or "sensor" (best effort, keep-last 5, as ROS's SensorDataQoS;
        reliable subscribers do not match).
    domain: the DDS domain 0 to 232; None takes ROS_DOMAIN_ID, else 0.

CYCLONEDDS_URI configures the DDS engine (Cyclone DDS) as usual.

Raises:
    ValueError: an invalid topic, frame_id, qos or domain.
    RuntimeError: DDS could not start, or the library was built without it.
    TypeError: wrong argument types.)";

// Builds the three-key dict returned both by status() and by publish_status_dict.
nb::dict status_dict(const dds::PublisherStatus& status) {
    nb::dict out;
    out["frames_sent"] = status.frames_sent;
    out["frames_dropped"] = status.frames_dropped;
    out["subscribers_matched"] = status.subscribers_matched;
    return out;
}

}  // namespace

// Turns Python arguments into a validated PublisherConfig. A None topic, frame_id or qos keeps the
// config's default, and failures from the qos lookup or from validate() are raised as ValueError.
dds::PublisherConfig publish_settings(nb::handle topic, nb::handle frame_id, nb::handle qos,
                                      nb::handle domain) {
    dds::PublisherConfig config;
    if (!topic.is_none()) config.topic = args::text(topic, "topic");
    if (!frame_id.is_none()) config.frame_id = args::text(frame_id, "frame_id");
    if (!qos.is_none()) {
        // The qos name is mapped to a profile here, so an unknown name fails with its own error
        // text before validate() runs.
        const auto profile = dds::publish_qos_from_name(args::text(qos, "qos"));
        if (!profile) throw nb::value_error(profile.error().chained().c_str());
        config.qos = *profile;
    }
    // domain is assigned even when None; an empty domain is left for validate() to resolve, which
    // ros_topic relies on.
    config.domain = args::optional_integer<std::uint32_t>(domain, "domain");
    // validate() checks the assembled config as a whole, so the same checks apply whichever
    // arguments were passed.
    if (const Status valid = config.validate(); !valid)
        throw nb::value_error(valid.error().chained().c_str());
    return config;
}

// Returns None when no status is available, otherwise the same dict shape as
// PointCloudPublisher.status().
nb::object publish_status_dict(const std::optional<dds::PublisherStatus>& status) {
    return status ? nb::object(status_dict(*status)) : nb::none();
}

// Registers the publisher class and two module functions. ros_topic shares publish_settings with
// the constructor, so both apply identical validation.
void register_publisher(nb::module_& m) {
    nb::class_<PointCloudPublisher>(m, "PointCloudPublisher", kPublisherDoc)
        .def(
            "__init__",
            [](PointCloudPublisher* self, nb::handle topic, nb::handle frame_id, nb::handle qos,
               nb::handle domain) {
                // Bad settings have already raised ValueError inside publish_settings; only a
                // failure of create itself, such as DDS not starting, becomes RuntimeError here.
                auto publisher =
                    dds::FramePublisher::create(publish_settings(topic, frame_id, qos, domain));
                if (!publisher) throw std::runtime_error(publisher.error().chained());
                // Placement new constructs the wrapper in nanobind's storage only after creation
                // has succeeded.
                new (self) PointCloudPublisher(std::move(*publisher));
            },
            "topic"_a.none() = nb::none(), "frame_id"_a.none() = nb::none(),
            "qos"_a.none() = nb::none(), "domain"_a.none() = nb::none(),
            nb::sig("def __init__(self, topic: str | None = None, frame_id: str | None = None, "
                    "qos: str | None = None, domain: int | None = None) -> None"))
        .def(
            "publish",
            [](const PointCloudPublisher& self, const frame::PelionFrameWrapper& frame) {
                // open() runs while the GIL is still held, so the closed-publisher RuntimeError is
                // raised normally. Only the publish call runs without the GIL, letting other
                // Python threads run while it waits on a full history.
                dds::FramePublisher& publisher = self.open();
                // The frame cannot change meanwhile: Python code cannot alter a PelionFrame.
                nb::gil_scoped_release released;
                // Only success or failure reaches Python; the failure's detail is not raised, and
                // the frame shows up in the dropped count instead.
                return publisher.publish(frame).ok();
            },
            "frame"_a, nb::sig("def publish(self, frame: PelionFrame) -> bool"),
            "Writes the frame's valid points as one message. Returns False when the frame was "
            "dropped instead (counted in status()): a frame time beyond the int32 seconds of a "
            "ROS time, or a reliable subscriber that held the writer's history full for 50 ms. "
            "Raises RuntimeError once closed.")
        .def(
            "status",
            [](const PointCloudPublisher& self) { return status_dict(self.open().status()); },
            nb::sig("def status(self) -> dict[str, int]"),
            "frames_sent and frames_dropped since creation, and subscribers_matched: the DDS "
            "readers matched now.")
        .def_prop_ro(
            "topic", [](const PointCloudPublisher& self) { return self.open().config().topic; },
            "The ROS topic name.")
        .def_prop_ro(
            "dds_topic",
            [](const PointCloudPublisher& self) { return self.open().config().dds_topic(); },
            "The DDS topic: \"rt\" + the fully qualified ROS topic.")
        .def("close", &PointCloudPublisher::close,
             "Leaves the DDS domain (subscribers see the writer go); later calls other than "
             "close raise RuntimeError.")
        .def("__enter__", [](nb::handle self) { return self; })
        .def(
            "__exit__",
            [](PointCloudPublisher& self, nb::handle, nb::handle, nb::handle) { self.close(); },
            "exc_type"_a.none(), "exc_value"_a.none(), "traceback"_a.none());
    // This is a module-level function, so callers can check for DDS support without constructing a
    // publisher and catching RuntimeError.
    m.def("publishing_available", &dds::publishing_available,
          "True when this library was built with Cyclone DDS, so that it can publish point "
          "clouds.");
    // Example: ros_topic("points") resolves the relative name against "/" and returns it together
    // with the domain taken from ROS_DOMAIN_ID, or 0.
    m.def(
        "ros_topic",
        [](nb::handle topic, nb::handle domain) {
            // frame_id and qos are passed as None, so they keep their defaults and only topic and
            // domain vary, checked against the same rules the publisher applies.
            const dds::PublisherConfig config =
                publish_settings(topic, nb::none(), nb::none(), domain);
            // validate() has resolved the domain already.
            return nb::make_tuple(config.fully_qualified_topic(), *config.resolved_domain());
        },
        "topic"_a.none() = nb::none(), "domain"_a.none() = nb::none(),
        nb::sig("def ros_topic(topic: str | None = None, domain: int | None = None) -> tuple[str, int]"),
        "The fully qualified ROS topic and the domain (the given one, else ROS_DOMAIN_ID, else "
        "0) that a publisher with these settings uses, checked as PointCloudPublisher checks "
        "them: ValueError when invalid. For publishers written in Python (Zenoh).");
}

}  // namespace pelion::python
