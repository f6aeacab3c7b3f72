// One registration function per area of the Python module.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "dds/frame_publisher.h"

namespace pelion::python {

// The PelionFrame class, bound to frame::PelionFrameWrapper: a binding that returns a
// PelionFrameWrapper by value hands Python a new PelionFrame (copy a shared frame first).
void register_frame(nanobind::module_& m);
void register_logging(nanobind::module_& m);
// PelionPlayback.
void register_playback(nanobind::module_& m);
// PelionClient, the points client.
void register_points_client(nanobind::module_& m);
// BasaltConfig, the sensor client's configuration.
void register_basalt_config(nanobind::module_& m);
// BasaltClient, the sensor client.
void register_basalt_client(nanobind::module_& m);
// SdlCommand.
void register_sdl_command(nanobind::module_& m);
// DspFrameStartToggle, SdlRampLength, SdlState and SdlStatus.
void register_sdl_enumerations(nanobind::module_& m);
// The status classes: SensorState and its parts, TimeSyncState.
void register_sensor_state(nanobind::module_& m);
// SyncQuality.
void register_sync_quality(nanobind::module_& m);
// StreamTransport.
void register_stream_transport(nanobind::module_& m);
// PelionRecorder and RecordStatus.
void register_recorder(nanobind::module_& m);
// create_default_frame and create_test_frame.
void register_frame_functions(nanobind::module_& m);
// PointCloudPublisher and publishing_available.
void register_publisher(nanobind::module_& m);

// Publisher settings from Python arguments (None keeps a default); ValueError when invalid.
dds::PublisherConfig publish_settings(nanobind::handle topic, nanobind::handle frame_id,
                                      nanobind::handle qos, nanobind::handle domain);
// A publisher's counters as a dict, or None.
nanobind::object publish_status_dict(const std::optional<dds::PublisherStatus>& status);

}  // namespace pelion::python
