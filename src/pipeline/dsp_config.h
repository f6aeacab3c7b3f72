// Point-generation settings (`dsp` with its `peak_combine` section, and
// `rd_outlier`), the geometric bounds, and the resolved parameter record
// DspParams that every pipeline stage receives.
#pragma once

#include <cstddef>
#include <optional>

#include "common/error.h"
#include "config/json_reader.h"

namespace pelion::pipeline {

// Degrees to radians as the pipeline computes it, in single precision.
inline constexpr float kDegToRad = 0.017453292f;

// Pairing and combining of up- and down-chirp peaks, and the per-peak SNR pre-threshold.
struct PeakCombineConfig {
    bool twin_only = false;  // pair only each block's own up and down peak
    std::size_t cluster_min_size = 1;
    std::optional<float> beat_thresh_hz;  // absent: derived from RdOutlierConfig
    bool beat_outlier_removal = true;
    bool snr_pre_threshold_enabled = true;
    float snr_pre_threshold_max_db = 13.0f;  // at zero beat frequency
    float snr_pre_threshold_min_db = 10.0f;
    float snr_pre_threshold_slope_db_per_hz = 6e-7f;

    // Succeeds with a warning when cluster_min_size exceeds the reachable neighbour count.
    Status validate() const;
};

struct DspConfig {
    float vel_corr_factor = 1.0f;       // mirror-motion Doppler correction scale; 0 disables it
    std::optional<float> bandwidth_hz;  // absent: the sensor's calibrated chirp bandwidth
    float elevation_fov_deg = 30.0f;
    PeakCombineConfig peak_combine;

    Status validate() const;  // ends with peak_combine.validate()
};

// Agreement thresholds that grow linearly from their minimum at range 0 to their maximum at
// ref_range_m.
struct RdOutlierConfig {
    float range_thresh_min_m = 0.1f;
    float range_thresh_max_m = 0.4f;
    float doppler_thresh_min_mps = 0.08f;
    float doppler_thresh_max_mps = 0.2f;
    float ref_range_m = 150.0f;

    Status validate() const;
};

// Limits on generated points in configuration units (metres, m/s, degrees); absent limits do not
// filter.
struct BoundsConfig {
    std::optional<float> range_min;
    std::optional<float> range_max;
    std::optional<float> doppler_min;
    std::optional<float> doppler_max;
    std::optional<float> azimuth_deg_min;
    std::optional<float> azimuth_deg_max;
    std::optional<float> elevation_deg_min;
    std::optional<float> elevation_deg_max;
};

// The same limits as point generation applies them, angles in radians.
struct PointBounds {
    std::optional<float> range_min;
    std::optional<float> range_max;
    std::optional<float> doppler_min;
    std::optional<float> doppler_max;
    std::optional<float> azimuth_min;
    std::optional<float> azimuth_max;
    std::optional<float> elevation_min;
    std::optional<float> elevation_max;

    static PointBounds from_config(const BoundsConfig& bounds);
};

// The SNR pre-threshold applied to every peak.
struct SnrPreThreshold {
    float max_db = 13.0f;
    float min_db = 10.0f;
    float slope_db_per_hz = 6e-7f;
    bool enabled = true;
};

// Resolved point-generation parameters.
struct DspParams {
    std::optional<float> bandwidth_hz;
    PointBounds bounds;
    SnrPreThreshold snr_pre_threshold;
    float elevation_fov_rad = 30.0f * kDegToRad;
    float vel_corr_factor = 1.0f;
};

// Validates `config`, then builds the parameters from it and the bounds.
Result<DspParams> resolve_into_params(const DspConfig& config, const BoundsConfig& bounds);

// JSON sections: `dsp`, `dsp.peak_combine`, `rd_outlier`, `bounds` (optional floats accept null).
Status read_value(const config::Node& node, PeakCombineConfig& config);
Status read_value(const config::Node& node, DspConfig& config);
Status read_value(const config::Node& node, RdOutlierConfig& config);
Status read_value(const config::Node& node, BoundsConfig& config);

}  // namespace pelion::pipeline
