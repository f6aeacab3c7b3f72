// The sensor client's configuration: one record holding the settings of every stage the client
// runs, the sensor-command settings, the observer switch and the stream transport. Read from one
// JSON document in which every key is optional; the defaults here are the defaults of the C and
// Python constructors and of keys a document leaves out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/json_reader.h"
#include "dds/publisher_config.h"
#include "pipeline/dsp_config.h"
#include "pipeline/stage_config.h"
#include "receiver/receiver_config.h"

namespace pelion::client {

// How the sensor delivers its push stream (the receiver opens its socket accordingly); a primary
// client writes the choice to the sensor.
using receiver::StreamTransport;

// "Unicast" or "Multicast".
std::string_view to_string(StreamTransport transport);
// The transport with code 0 or 1; nothing for any other code.
std::optional<StreamTransport> stream_transport_from_code(std::uint8_t code);

// Sensor-command settings and the register link's endpoint.
struct SdlConfig {
    std::string target_addr = "192.168.1.128:1234";  // the sensor FPGA, "ip:port"
    float timeout_sec = 5.0f;                        // of one state command
    std::uint8_t max_retries = 5;                    // of one state command

    // target_addr must be a literal socket address; timeout_sec finite, > 0 and <= 30.
    Status validate() const;
};

// Kept, settable and printed with the record; the client itself does not use it.
struct EvalConfig {
    bool enabled = false;
    std::string report_dir = "./reports";
};

// A plain value: copies are deep, and a client keeps its own copy.
struct BasaltConfig {
    receiver::ReceiverConfig receiver;
    pipeline::DspConfig dsp;
    pipeline::RdOutlierConfig rd_outlier;
    pipeline::BoundsConfig bounds;
    pipeline::SpatialOutlierConfig spatial_filter;
    pipeline::ElevationInterpConfig elevation_interp;
    pipeline::FrameAssemblerConfig frame_assembler;
    EvalConfig eval;
    SdlConfig sdl;
    bool observer_only = false;  // receive only; send nothing to the sensor
    StreamTransport stream_transport = StreamTransport::Unicast;
    // Publish every frame as a ROS 2 PointCloud2 over DDS while the client runs; none: off.
    std::optional<dds::PublisherConfig> publish;

    // Reads, parses and validates a JSON document. On failure logs the full error chain at
    // Error level and returns it: read and parse failures under the file-level context
    // "Failed to read config file: <path>" / "Failed to parse config file: <path>", validation
    // failures as they are.
    static Result<BasaltConfig> from_json(const std::filesystem::path& path);

    // Checks the sections in order (receiver, dsp, rd_outlier, spatial_filter,
    // elevation_interp, sdl, publish) and returns the first failure. An observer that keeps the
    // sensor's timestamps only draws a warning.
    Status validate() const;

    // Every section and field by name, in declaration order, on one line:
    // "BasaltConfig { receiver: ReceiverConfig { ... }, ..., stream_transport: Unicast }".
    std::string to_string() const;

    // 0.0 of either sign clears the threshold (derived from rd_outlier then); any other value
    // sets it.
    void set_peak_combine_beat_thresh_hz(float hz);
    void set_keep_invalid_points(bool keep) { frame_assembler.filter_invalid_points = !keep; }
};

// The `publish` section, when present: valid settings, and a library built with DDS.
Status validate_publish(const std::optional<dds::PublisherConfig>& publish);

// JSON sections: the whole document, `sdl` and `eval` (`stream_transport` is read by
// receiver::read_value).
Status read_value(const config::Node& node, BasaltConfig& config);
Status read_value(const config::Node& node, SdlConfig& config);
Status read_value(const config::Node& node, EvalConfig& config);

}  // namespace pelion::client
