// From raw spectral peaks to points: per-peak beat frequency, power and noise
// (process_peak); up/down ramp pairs (PeakPairBlock) with their scan geometry
// (BlockGeometry); and points with range, radial velocity, angles, SNR and
// reflectance, either by direct twin pairing (process_peak_pair) or from a
// pair the combiner chose (finalize_point). All arithmetic is single precision.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "pipeline/dsp_config.h"
#include "pipeline/mirror_velocity_lut.h"
#include "pipeline/points.h"
#include "sensor/sensor_state.h"
#include "wire/messages.h"

namespace pelion::pipeline {

// Range per Hz of up/down beat difference and velocity per Hz of beat sum, as point generation uses
// them.
inline constexpr float kRangeScale = 4911.7993f;  // speed of light × 16.384 µs ramp, metres
inline constexpr float kVelocityPerHz = 7.75e-7f;

// Calibration of the mirror-motion Doppler correction, recomputed from every new sensor state.
struct MirrorDopplerParams {
    float a0 = 0.0f;
    float a1 = -0.014884420f;

    static MirrorDopplerParams from_state(const sensor::SensorState& state);
};

// The chirp bandwidth in Hz: the configured one, else the sensor's calibrated one. Points are
// only computed when it is positive and finite.
inline float chirp_bandwidth(const DspParams& params, const sensor::SensorState& state) {
    return params.bandwidth_hz.value_or(state.calibration.chirp_bandwidth_hz);
}

// The parabola through the logarithms of the powers of a peak's three bins: its apex lies
// `delta` bins from the centre bin, with the power `power`. Nothing when the apex is half a bin
// or more away, or the powers give none (a zero side bin, a flat peak).
struct PeakFit {
    float delta = 0.0f;
    float power = 0.0f;
};

// The fit as the pipeline computes it, four peaks at once: the base-2 logarithms and exponential
// of fast_log_exp.h, and the power as the centre bin's times 2^(apex height above it), which
// spares the exponential of a large logarithm. Against fit_peak_exact, for every three powers:
// the same outcome except where the exact |delta| lies within its tolerance of ½;
// |Δdelta| ≤ 2^-22·(|l| + 2|c| + |r|) / |l − 2c + r| + 2^-24 (l, c, r the natural logarithms of
// the powers: the rounding of the exact form itself is of that order); relative power
// difference ≤ 2^-17.
std::array<std::optional<PeakFit>, 4> fit_peaks(std::span<const wire::PeakRecord, 4> peaks);
// The same for one peak.
std::optional<PeakFit> fit_peak(std::uint32_t left, std::uint32_t center, std::uint32_t right);

// The fit in its defining form, with the C library's natural logarithms and exponential:
// l, c, r = ln of the powers, delta = ½(l − r)/(l − 2c + r), power = exp(c − ¼(l − r)·delta).
// The reference fit_peak is held to.
std::optional<PeakFit> fit_peak_exact(std::uint32_t left, std::uint32_t center,
                                      std::uint32_t right);

// Beat frequency, power and noise of one peak, with its drop code (1, or 2..6, or 14).
PeakResult process_peak(const wire::PeakRecord& peak, const SnrPreThreshold& threshold);
// process_peak for the eight peaks of a ramp, fitted four at a time.
std::array<PeakResult, wire::kChannels> process_ramp(const wire::PeaksMessage& ramp,
                                                     const SnrPreThreshold& threshold);

struct PeakPairBlock {
    std::array<PeakResult, wire::kChannels> up_results{};
    std::array<PeakResult, wire::kChannels> down_results{};
    std::int64_t timestamp_seconds = 0;
    std::uint32_t timestamp_nanoseconds = 0;
    std::uint16_t azimuth_index = 0;
    std::uint16_t ramp_count = 0;      // of the up ramp
    std::uint8_t elevation_index = 0;  // row of channel 0
    std::uint8_t frame_start_toggle = 0;
    std::optional<wire::PeaksMessage> up;
    std::optional<wire::PeaksMessage> down;

    // Processes the peaks of both ramps (a missing ramp gives code-2 results) and takes the
    // header from the up ramp, or from the down ramp when it is alone.
    static PeakPairBlock create(std::optional<wire::PeaksMessage> up,
                                std::optional<wire::PeaksMessage> down,
                                std::uint32_t peaks_per_frame, const SnrPreThreshold& threshold);

    void mark_all_dropped(std::uint8_t code);
};

// The azimuth column of a ramp: counter-clockwise frames count columns down from the last one.
std::uint16_t azimuth_index_for(std::uint16_t ramp_count, std::uint8_t frame_start_toggle,
                                std::uint32_t peaks_per_frame);

struct BlockGeometry {
    bool mirror_velocity_valid = false;
    float mirror_velocity = 0.0f;  // m/s, meaningful only when valid
    float azimuth_rad = 0.0f;
    bool toggle_valid = false;   // frame_start_toggle is 0 or 1
    bool azimuth_valid = false;  // the azimuth is finite
    bool reflectance_calibrated = false;

    static BlockGeometry create(const PeakPairBlock& block, const DspParams& params,
                                const sensor::SensorState& state, const MirrorVelocityLut& lut,
                                const MirrorDopplerParams& mirror);
};

// Whether an up and a down ramp belong together: the code every channel of their pair gets from
// the two headers (waveform segments, ramp counters, switch settings, encoder counts), or kValid.
std::uint8_t twin_block_code(const wire::PeaksMessage& up, const wire::PeaksMessage& down);

// Twin pairing of an up ramp with the down ramp that follows it: eight points with pair source 1.
std::array<InternalPoint, wire::kChannels> process_peak_pair(const wire::PeaksMessage& up,
                                                             const wire::PeaksMessage& down,
                                                             const DspParams& params,
                                                             const sensor::SensorState& state,
                                                             const MirrorVelocityLut& lut,
                                                             const MirrorDopplerParams& mirror);

// Twin pairing of a whole block: its own pair when both ramps are present, otherwise code-21
// placeholders; the block's time stamp, ramp count and scan direction go with the points.
PointsBlock process_twin_block(const PeakPairBlock& block, const DspParams& params,
                               const sensor::SensorState& state, const MirrorVelocityLut& lut,
                               const MirrorDopplerParams& mirror);

// The measurement a pair yields before completion into a point.
struct PairMeasurement {
    float range_m = 0.0f;         // before the datum offset
    float radial_vel_mps = 0.0f;  // before the mirror-motion correction
    float up_power = 0.0f;
    float up_noise = 0.0f;
    float down_power = 0.0f;
    float down_noise = 0.0f;
};

// Completes a point of a block: drop code, datum offset, mirror correction, angles, bounds,
// SNR and reflectance. `elevation_base` is the block's elevation index (2·switch_setting).
InternalPoint finalize_point(std::uint8_t channel, std::uint16_t azimuth_index,
                             std::uint8_t elevation_base, const BlockGeometry& geometry,
                             std::uint8_t pair_source, std::uint8_t code, const DspParams& params,
                             const PairMeasurement& pair, const sensor::SensorState& state);

}  // namespace pelion::pipeline
