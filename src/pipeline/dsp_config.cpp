/*
 * Validates the point-generation settings read from JSON and turns them into the DspParams record
 * that the pipeline stages receive. The read_value overloads fill each section field by field
 * through config::read_fields and do no range checks. The validate methods do those checks
 * afterwards, and DspConfig::validate ends with PeakCombineConfig::validate. resolve_into_params
 * runs that validation first and only then copies the settings across, converting the bound angles
 * from degrees to radians. RdOutlierConfig has its own validate, and resolve_into_params does not
 * read it.
 */
#include "pipeline/dsp_config.h"

#include <cmath>

#include "common/logging.h"
#include "config/number_text.h"

namespace pelion::pipeline {
namespace {

const log::Logger logger{"basalt_dsp::config"};

using config::shortest;

// The combiner looks at no more than this many neighbouring blocks.
constexpr std::size_t kMaxNeighbors = 14;
// Inclusive limits for bandwidth_hz: 0.5 GHz and 10 GHz, the range quoted in DspConfig::validate's
// error message.
constexpr float kMinBandwidthHz = 5e8f;
constexpr float kMaxBandwidthHz = 1e10f;

// An absent limit stays absent, so an unset bound still does not filter after conversion. A
// present one is scaled in single precision, e.g. 90 degrees gives 90 × 0.017453292 ≈ 1.5708.
std::optional<float> to_radians(std::optional<float> degrees) {
    if (!degrees) return std::nullopt;
    return *degrees * kDegToRad;
}

}  // namespace

// Returns the first failing check as its error. beat_thresh_hz is checked only when set, and the
// negated form refuses NaN, zero and negative values alike.
Status PeakCombineConfig::validate() const {
    if (beat_thresh_hz && !(std::isfinite(*beat_thresh_hz) && *beat_thresh_hz > 0.0f))
        return Error::format("peak_combine.beat_thresh_hz must be finite and > 0, got {}",
                             shortest(*beat_thresh_hz));
    // Finiteness is checked before the ordering checks because any comparison with NaN is false,
    // so a NaN would otherwise slip past both checks below.
    if (!std::isfinite(snr_pre_threshold_max_db) || !std::isfinite(snr_pre_threshold_min_db) ||
        !std::isfinite(snr_pre_threshold_slope_db_per_hz))
        return Error::format(
            "peak_combine.snr_pre_threshold_* fields must all be finite (got max={}, min={}, "
            "slope={})",
            shortest(snr_pre_threshold_max_db), shortest(snr_pre_threshold_min_db),
            shortest(snr_pre_threshold_slope_db_per_hz));
    // Equal values pass; only max below min fails, e.g. max 9 with min 10.
    if (snr_pre_threshold_max_db < snr_pre_threshold_min_db)
        return Error::format(
            "peak_combine.snr_pre_threshold_max_db ({}) must be >= snr_pre_threshold_min_db ({})",
            shortest(snr_pre_threshold_max_db), shortest(snr_pre_threshold_min_db));
    // A slope of exactly zero is accepted.
    if (snr_pre_threshold_slope_db_per_hz < 0.0f)
        return Error::format("peak_combine.snr_pre_threshold_slope_db_per_hz must be >= 0, got {}",
                             shortest(snr_pre_threshold_slope_db_per_hz));
    // Only a warning: the value is kept, although with more than 14 neighbours required the
    // message says every channel fails the inlier threshold when beat_outlier_removal is on.
    if (cluster_min_size > kMaxNeighbors)
        logger.warn(
            "peak_combine.cluster_min_size={} exceeds max reachable neighbor count ({}); all "
            "channels will fail the "
            "inlier threshold with beat_outlier_removal=true",
            cluster_min_size, kMaxNeighbors);
    return {};
}

// Checks bandwidth only when set. Then it checks elevation_fov_deg against the open interval (0,
// 180), whose negated form also refuses NaN. Last come the peak_combine checks.
Status DspConfig::validate() const {
    // Written as "not inside" so that NaN is refused too.
    if (bandwidth_hz && !(*bandwidth_hz >= kMinBandwidthHz && *bandwidth_hz <= kMaxBandwidthHz))
        return Error::format("Invalid bandwidth {} Hz. Must be in range [0.5 GHz, 10 GHz]",
                             shortest(*bandwidth_hz));
    if (!(elevation_fov_deg > 0.0f && elevation_fov_deg < 180.0f))
        return Error::format("Invalid elevation_fov_deg {}. Must be in range (0, 180)",
                             shortest(elevation_fov_deg));
    return peak_combine.validate();
}

// Every field must be finite and positive before the ordering checks. The loop reports the first
// offender by its JSON key.
Status RdOutlierConfig::validate() const {
    const std::pair<const char*, float> fields[] = {
        {"range_thresh_min_m", range_thresh_min_m},
        {"range_thresh_max_m", range_thresh_max_m},
        {"doppler_thresh_min_mps", doppler_thresh_min_mps},
        {"doppler_thresh_max_mps", doppler_thresh_max_mps},
        {"ref_range_m", ref_range_m},
    };
    for (const auto& [key, value] : fields) {
        if (!(std::isfinite(value) && value > 0.0f))
            return Error::format("rd_outlier.{} must be finite and > 0, got {}", key,
                                 shortest(value));
    }
    // Equal minimum and maximum thresholds are accepted for both range and Doppler.
    if (range_thresh_max_m < range_thresh_min_m)
        return Error::format(
            "rd_outlier.range_thresh_max_m ({}) must be >= range_thresh_min_m ({})",
            shortest(range_thresh_max_m), shortest(range_thresh_min_m));
    if (doppler_thresh_max_mps < doppler_thresh_min_mps)
        return Error::format(
            "rd_outlier.doppler_thresh_max_mps ({}) must be >= doppler_thresh_min_mps ({})",
            shortest(doppler_thresh_max_mps), shortest(doppler_thresh_min_mps));
    return {};
}

// Range and Doppler limits pass through unchanged. Only the four angle limits are converted, each
// staying absent when unset.
PointBounds PointBounds::from_config(const BoundsConfig& bounds) {
    return PointBounds{
        .range_min = bounds.range_min,
        .range_max = bounds.range_max,
        .doppler_min = bounds.doppler_min,
        .doppler_max = bounds.doppler_max,
        .azimuth_min = to_radians(bounds.azimuth_deg_min),
        .azimuth_max = to_radians(bounds.azimuth_deg_max),
        .elevation_min = to_radians(bounds.elevation_deg_min),
        .elevation_max = to_radians(bounds.elevation_deg_max),
    };
}

Result<DspParams> resolve_into_params(const DspConfig& config, const BoundsConfig& bounds) {
    PELION_TRY_STATUS(config.validate());
    const PeakCombineConfig& combine = config.peak_combine;
    return DspParams{
        .bandwidth_hz = config.bandwidth_hz,
        .bounds = PointBounds::from_config(bounds),
        .snr_pre_threshold =
            SnrPreThreshold{
                .max_db = combine.snr_pre_threshold_max_db,
                .min_db = combine.snr_pre_threshold_min_db,
                .slope_db_per_hz = combine.snr_pre_threshold_slope_db_per_hz,
                .enabled = combine.snr_pre_threshold_enabled,
            },
        .elevation_fov_rad = config.elevation_fov_deg * kDegToRad,
        .vel_corr_factor = config.vel_corr_factor,
    };
}

// Reads the dsp.peak_combine keys into c. None of these readers checks ranges; that is left to the
// validate methods.
Status read_value(const config::Node& node, PeakCombineConfig& c) {
    return config::read_fields(
        node, "PeakCombineConfig",
        {config::field("twin_only", c.twin_only),
         config::field("cluster_min_size", c.cluster_min_size),
         config::field("beat_thresh_hz", c.beat_thresh_hz),
         config::field("beat_outlier_removal", c.beat_outlier_removal),
         config::field("snr_pre_threshold_enabled", c.snr_pre_threshold_enabled),
         config::field("snr_pre_threshold_max_db", c.snr_pre_threshold_max_db),
         config::field("snr_pre_threshold_min_db", c.snr_pre_threshold_min_db),
         config::field("snr_pre_threshold_slope_db_per_hz", c.snr_pre_threshold_slope_db_per_hz)});
}

Status read_value(const config::Node& node, DspConfig& c) {
    return config::read_fields(node, "DspConfig",
                               {config::field("vel_corr_factor", c.vel_corr_factor),
                                config::field("bandwidth_hz", c.bandwidth_hz),
                                config::field("elevation_fov_deg", c.elevation_fov_deg),
                                config::field("peak_combine", c.peak_combine)});
}

Status read_value(const config::Node& node, RdOutlierConfig& c) {
    return config::read_fields(node, "RdOutlierConfig",
                               {config::field("range_thresh_min_m", c.range_thresh_min_m),
                                config::field("range_thresh_max_m", c.range_thresh_max_m),
                                config::field("doppler_thresh_min_mps", c.doppler_thresh_min_mps),
                                config::field("doppler_thresh_max_mps", c.doppler_thresh_max_mps),
                                config::field("ref_range_m", c.ref_range_m)});
}

// The angle keys are in degrees here; PointBounds::from_config converts them to radians.
Status read_value(const config::Node& node, BoundsConfig& c) {
    return config::read_fields(
        node, "BoundsConfig",
        {config::field("range_min", c.range_min), config::field("range_max", c.range_max),
         config::field("doppler_min", c.doppler_min), config::field("doppler_max", c.doppler_max),
         config::field("azimuth_deg_min", c.azimuth_deg_min),
         config::field("azimuth_deg_max", c.azimuth_deg_max),
         config::field("elevation_deg_min", c.elevation_deg_min),
         config::field("elevation_deg_max", c.elevation_deg_max)});
}

}  // namespace pelion::pipeline
