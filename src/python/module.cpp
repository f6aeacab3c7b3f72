// The pelion_api extension module. Registration order is the order of the
// module's attributes, so each area registers in its fixed place.
#include <nanobind/nanobind.h>

#include "python/bindings.h"

NB_MODULE(pelion_api, m) {
    m.doc() = "";
    pelion::python::register_frame(m);
    pelion::python::register_playback(m);
    pelion::python::register_points_client(m);
    // The sensor client's classes.
    pelion::python::register_basalt_config(m);
    pelion::python::register_basalt_client(m);
    pelion::python::register_sdl_command(m);
    pelion::python::register_sdl_enumerations(m);
    pelion::python::register_sensor_state(m);
    pelion::python::register_sync_quality(m);
    pelion::python::register_stream_transport(m);
    pelion::python::register_recorder(m);
    pelion::python::register_logging(m);
    pelion::python::register_frame_functions(m);
    pelion::python::register_publisher(m);
}
