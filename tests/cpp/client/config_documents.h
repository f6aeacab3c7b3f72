// Configuration documents shared by the tests of the configuration and of its C exports.
#pragma once

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace pelion::client::testing {

// Every key of the document, each away from its default; valid as a whole.
inline constexpr const char* kEveryKeySet = R"({
  "receiver": {
    "multicast": {"bind_addr": "127.0.0.1:5679", "group_addr": "239.1.2.3",
                  "interface_addr": "127.0.0.1"},
    "batch_size": 64, "recv_buffer_size": 9000, "channel_capacity": 20,
    "use_msg_timestamp": false
  },
  "dsp": {
    "vel_corr_factor": 0.5, "bandwidth_hz": 6e9, "elevation_fov_deg": 25.5,
    "peak_combine": {
      "twin_only": true, "cluster_min_size": 3, "beat_thresh_hz": 25000,
      "beat_outlier_removal": false, "snr_pre_threshold_enabled": false,
      "snr_pre_threshold_max_db": 14.5, "snr_pre_threshold_min_db": 9.5,
      "snr_pre_threshold_slope_db_per_hz": 1e-6
    }
  },
  "rd_outlier": {"range_thresh_min_m": 0.2, "range_thresh_max_m": 0.5,
                 "doppler_thresh_min_mps": 0.1, "doppler_thresh_max_mps": 0.3,
                 "ref_range_m": 120},
  "bounds": {"range_min": 0.5, "range_max": 200, "doppler_min": -30, "doppler_max": 30,
             "azimuth_deg_min": -50, "azimuth_deg_max": 50,
             "elevation_deg_min": -12.5, "elevation_deg_max": 12.5},
  "spatial_filter": {"enabled": false, "min_valid_neighbors": 2, "point_cluster_size": 3,
                     "support_threshold": 0.75},
  "elevation_interp": {"missing_elevations": [2, 34], "range_threshold": 4,
                       "doppler_threshold": 0.5},
  "frame_assembler": {"filter_invalid_points": false},
  "eval": {"enabled": true, "report_dir": "/tmp/reports"},
  "sdl": {"target_addr": "127.0.0.1:12340", "timeout_sec": 2.5, "max_retries": 7},
  "observer_only": true,
  "stream_transport": "multicast"
})";

// Writes `text` to `name` in `dir` and returns the file's path.
inline std::string write_document(const pelion::testing::TempDir& dir, const std::string& name,
                                  const std::string& text) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

}  // namespace pelion::client::testing
