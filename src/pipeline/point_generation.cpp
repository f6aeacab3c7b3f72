/*
 * Turns the receiver's peak records into points, with no state kept between calls. Each ramp's
 * peaks are fitted four at a time (fit_peaks), and each fit becomes a beat frequency, power, noise
 * and drop code (process_fitted_peak, process_ramp). process_peak_pair then matches an up ramp
 * with its down ramp channel by channel into range, radial velocity, angles, SNR and reflectance.
 * Pairs formed elsewhere take the other path: PeakPairBlock and BlockGeometry carry the header and
 * geometry, and finalize_point completes each point. Through all of these, once a drop code is
 * set, later checks mostly keep it and overwrite only kValid.
 */
#include "pipeline/point_generation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>

#include "pipeline/fast_log_exp.h"

namespace pelion::pipeline {
namespace {

// A 4096-point complex spectrum sampled at 250 MHz: bins of the upper half are negative
// frequencies.
constexpr float kBinCount = 4096.0f;
// Bins from 2048 up are negative frequencies; one bin is 2.5e8 / 4096 = 61035.156 Hz.
constexpr float kHalfBinCount = 2048.0f;
constexpr float kHzPerBin = 61035.156f;
constexpr float kSampleRateHz = 2.5e8f;
// The wire noise estimate is divided by this: an estimate of 7680 gives a noise of 10.
constexpr float kNoiseScale = 768.0f;

constexpr float kEncoderToMechanicalDeg = 0.001f;
constexpr float kEncoderToOpticalDeg = 0.002f;
constexpr float kHalfDegToRad = 0.008726646f;
constexpr float kMirrorK = 0.011384419f;
constexpr float kMirrorH = 0.70710677f;

// kReflectanceScale multiplies the calibrated reflectance; kCalibratedCoeffMin is the magnitude a
// polynomial coefficient must reach to count as set.
constexpr float kReflectanceScale = 0.8f;
constexpr float kCalibratedCoeffMin = 0.001f;
// Each group of 32 consecutive ramp counts forms one azimuth column.
constexpr std::uint16_t kRampsPerColumn = 32;

std::optional<float> usable_bandwidth(const DspParams& params, const sensor::SensorState& state) {
    const float b = chirp_bandwidth(params, state);
    // Rejects zero, negative, NaN and infinite bandwidths alike.
    if (b > 0.0f && std::isfinite(b)) return b;
    return std::nullopt;
}

// Optical azimuth from an encoder count through the eccentricity polynomial.
float azimuth_from_encoder(std::int16_t encoder, const CalibrationState& calibration) {
    // t is in mechanical degrees from the calibrated offset. With an offset of 0 and all
    // coefficients zero, encoder 1000 gives t = 1, so the result is 2° in radians, about 0.0349.
    const float t =
        (static_cast<float>(encoder) - static_cast<float>(calibration.encoder_azimuth_offset)) *
        kEncoderToMechanicalDeg;
    const float* c = calibration.encoder_eccentricity_coeffs;
    // The coefficients add a degree-5 eccentricity correction in t, evaluated in Horner form.
    const float a = t + (c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * (c[4] + t * c[5])))));
    return 2.0f * a * kDegToRad;
}

bool is_reflectance_calibrated(const CalibrationState& calibration) {
    const float* r = calibration.reflectance_poly_coeffs;
    // All four coefficients below 0.001 in magnitude mean uncalibrated, which selects the range² ×
    // SNR reflectance.
    return std::any_of(r, r + 4, [](float v) { return std::fabs(v) >= kCalibratedCoeffMin; });
}

// Radial velocity the mirror's motion adds at this encoder count, or nothing when no correction
// applies.
std::optional<float> mirror_velocity(std::int16_t encoder, std::uint8_t toggle,
                                     const DspParams& params, const MirrorVelocityLut& lut,
                                     const MirrorDopplerParams& mirror) {
    // No correction when the factor is zero or not finite, when the LUT is unusable, or when it
    // has no entry for this encoder and toggle.
    if (!std::isfinite(params.vel_corr_factor) || params.vel_corr_factor == 0.0f || lut.unusable())
        return std::nullopt;
    const auto v = lut.lookup(encoder, toggle == 1);
    if (!v) return std::nullopt;
    const float theta = static_cast<float>(encoder) * kEncoderToOpticalDeg * kHalfDegToRad;
    const float s = std::sin(theta);
    const float c = std::cos(theta);
    const float d = -kMirrorH * c - kMirrorH * s;
    // d is divided by in n / d and squared in the last term, so a near-zero d yields no
    // correction.
    if (std::fabs(d) < 1e-6f) return std::nullopt;
    const float n = kMirrorH * c - kMirrorH * s;
    const float w = kMirrorK * c - kMirrorK * s;
    const float g = (-kMirrorK * c - kMirrorK * s) * (n / d) - w + (w + mirror.a1) / (d * d);
    return params.vel_corr_factor * (mirror.a0 + (1.0f + 2.0f * s * c) * (*v * kHalfDegToRad * g));
}

BlockGeometry geometry_for(std::int16_t encoder, std::uint8_t toggle, const DspParams& params,
                           const sensor::SensorState& state, const MirrorVelocityLut& lut,
                           const MirrorDopplerParams& mirror) {
    BlockGeometry geometry;
    const float azimuth = azimuth_from_encoder(encoder, state.calibration);
    // A non-finite azimuth is stored as 0 and flagged; callers then mark otherwise valid points
    // kAzimuthOrReflectanceInvalid.
    geometry.azimuth_valid = std::isfinite(azimuth);
    geometry.azimuth_rad = geometry.azimuth_valid ? azimuth : 0.0f;
    geometry.reflectance_calibrated = is_reflectance_calibrated(state.calibration);
    geometry.toggle_valid = toggle < 2;
    if (auto velocity = mirror_velocity(encoder, toggle, params, lut, mirror)) {
        geometry.mirror_velocity_valid = true;
        geometry.mirror_velocity = *velocity;
    }
    return geometry;
}

std::uint8_t elevation_index_for(std::uint8_t base, std::size_t channel) {
    // Channels are 32 rows apart and wrap modulo 256. For example, base 6 with channel 7 gives
    // 230, and base 200 with channel 2 gives 264 % 256 = 8.
    return static_cast<std::uint8_t>((base + 32 * channel) % 256);
}

// Row 0 looks up by half the vertical field of view, row 254 down by as much.
float elevation_rad_for(std::uint8_t index, float fov_rad) {
    // Row 127 lies at 0 rad, the middle of the field of view.
    return fov_rad * 0.5f - fov_rad / 254.0f * static_cast<float>(index);
}

bool outside(float value, std::optional<float> min, std::optional<float> max) {
    // An unset bound imposes nothing; a value equal to a bound passes.
    return (min && value < *min) || (max && value > *max);
}

// The first bound a valid point violates, or kValid.
std::uint8_t bounds_code(const InternalPoint& point, const PointBounds& bounds) {
    // Only the first failing bound is reported, in the order range, velocity, azimuth, elevation.
    if (outside(point.range_m, bounds.range_min, bounds.range_max)) return drop::kRangeOutOfBounds;
    if (outside(point.radial_vel_mps, bounds.doppler_min, bounds.doppler_max))
        return drop::kVelocityOutOfBounds;
    if (outside(point.azimuth_rad, bounds.azimuth_min, bounds.azimuth_max))
        return drop::kAzimuthOutOfBounds;
    if (outside(point.elevation_rad, bounds.elevation_min, bounds.elevation_max))
        return drop::kElevationOutOfBounds;
    return drop::kValid;
}

// Sets the reflectance in dB; an uncalibrated sensor gets range² × SNR, a calibrated one the
// polynomial-normalised value (a non-positive polynomial invalidates a valid point).
void apply_reflectance(InternalPoint& point, std::size_t channel, bool calibrated,
                       const CalibrationState& calibration) {
    const float d = point.range_m;
    float rho;
    if (!calibrated) {
        // For example, range 10 m and SNR 100 give rho = 10⁴, which is 40 dB.
        rho = d * d * point.snr_linear;
    } else {
        const float* r = calibration.reflectance_poly_coeffs;
        const float p = r[0] + d * (r[1] + d * (r[2] + r[3] * d));
        // This check runs after the bounds, so a point that passed them can still be invalidated
        // here.
        if (point.drop_code == drop::kValid && p <= 0.0f)
            point.drop_code = drop::kAzimuthOrReflectanceInvalid;
        const float scale =
            channel == 0 ? 1.0f : calibration.reflectance_channel_scales[channel - 1];
        rho = point.snr_linear / p * kReflectanceScale / scale;
    }
    point.calibrated_reflectance =
        rho > 0.0f ? 10.0f * std::log10(rho) : -std::numeric_limits<float>::infinity();
}

// Whether 10·log10(snr) > required_db, exactly as computed in single precision. Most peaks lie
// far from the threshold, where a bracket of the logarithm decides without taking it: for a
// positive normal float with exponent e and mantissa fraction f, log2 lies between e + f and
// e + f + 0.0861. The bracket is widened by a margin far above the rounding error of either
// computation (about 1e-4 dB), so only a threshold inside it takes the exact path.
bool snr_db_exceeds(float snr, float required_db) {
    // Zero, subnormal, negative and non-finite SNRs skip the bracket and take the exact path.
    if (std::isnormal(snr) && snr > 0.0f) {
        constexpr float kDbPerOctave = 3.0103f;  // 10·log10(2)
        constexpr float kMarginDb = 0.01f;
        const auto bits = std::bit_cast<std::uint32_t>(snr);
        // Exponent minus bias plus mantissa fraction. For snr = 1000 = 1.953125 × 2⁹ this gives
        // 9.953, so the bracket spans about 29.95 to 30.23 dB. A threshold of 20 returns true and
        // 35 returns false at once; 30 falls inside and takes the exact path.
        const float log2_low = static_cast<float>(static_cast<int>(bits >> 23) - 127) +
                               static_cast<float>(bits & 0x7FFFFFu) * 0x1p-23f;
        if (required_db < kDbPerOctave * log2_low - kMarginDb) return true;
        if (required_db >= kDbPerOctave * (log2_low + 0.0861f) + kMarginDb) return false;
    }
    return 10.0f * std::log10(snr) > required_db;
}

}  // namespace

std::uint8_t twin_block_code(const wire::PeaksMessage& up, const wire::PeaksMessage& down) {
    // Checks run in this order and the first failure wins, so segment errors hide every later
    // mismatch.
    if (down.laser_waveform_segment != 1 || up.laser_waveform_segment != 0)
        return drop::kWaveformSegmentMismatch;
    // The cast wraps, so an up ramp counted 65535 expects a down ramp counted 0.
    if (down.ramp_count != static_cast<std::uint16_t>(up.ramp_count + 1))
        return drop::kRampCountMismatch;
    if (up.switch_setting != down.switch_setting) return drop::kSwitchSettingMismatch;
    if (up.mirror_encoder_count_latched != down.mirror_encoder_count_latched)
        return drop::kEncoderOrToggleInvalid;
    return drop::kValid;
}

MirrorDopplerParams MirrorDopplerParams::from_state(const sensor::SensorState& state) {
    const float offset = state.calibration.doppler_calibration_mirror_offset;
    return MirrorDopplerParams{
        .a0 = state.calibration.doppler_calibration_mirror_bias,
        .a1 = std::fabs(offset) > 1e-9f ? -kMirrorK - offset : -0.014884420f,
    };
}

std::array<std::optional<PeakFit>, 4> fit_peaks(std::span<const wire::PeakRecord, 4> peaks) {
    Float4 left, center, right;
    for (std::size_t i = 0; i < 4; ++i) {
        left[i] = static_cast<float>(peaks[i].left_bin_power);
        center[i] = static_cast<float>(peaks[i].center_bin_power);
        right[i] = static_cast<float>(peaks[i].right_bin_power);
    }
    // Worked case: with left = C/2 and right = C/8, l − c = −1 and r − c = −3, so delta = 0.5·2 /
    // (−4) = −0.25. The power is then C · 2^(−0.25·2·(−0.25)) = C · 2^0.125.
    const Float4 l = log2_x4(left);
    const Float4 c = log2_x4(center);
    const Float4 r = log2_x4(right);
    const Float4 delta = 0.5f * (l - r) / (l - 2.0f * c + r);  // the same in any base
    // exp(ln C − ¼(l − r)·δ) in natural logarithms is C·2^(−¼(l − r)·δ) in base 2, with
    // |¼(l − r)·δ| < 4 where |δ| < ½, since the powers span at most 32 octaves.
    const Float4 power = center * exp2_x4(-0.25f * (l - r) * delta);
    std::array<std::optional<PeakFit>, 4> fits;
    for (std::size_t i = 0; i < 4; ++i)
        if (std::fabs(delta[i]) < 0.5f) fits[i] = PeakFit{delta[i], power[i]};  // not NaN
    return fits;
}

std::optional<PeakFit> fit_peak(std::uint32_t left, std::uint32_t center, std::uint32_t right) {
    const wire::PeakRecord peak{.left_bin_power = left, .center_bin_power = center,
                                .right_bin_power = right};
    // The peak is repeated in all four lanes and lane 0 taken, so a single fit runs exactly the
    // batched arithmetic.
    return fit_peaks(std::array{peak, peak, peak, peak})[0];
}

std::optional<PeakFit> fit_peak_exact(std::uint32_t left, std::uint32_t center,
                                      std::uint32_t right) {
    const float l = std::log(static_cast<float>(left));
    const float c = std::log(static_cast<float>(center));
    const float r = std::log(static_cast<float>(right));
    const float delta = 0.5f * (l - r) / (l - 2.0f * c + r);
    const float p = std::exp(c - 0.25f * (l - r) * delta);
    // The negated comparison also rejects a NaN delta; a NaN power is rejected separately.
    if (!(std::fabs(delta) < 0.5f) || std::isnan(p)) return std::nullopt;
    return PeakFit{delta, p};
}

namespace {

PeakResult process_fitted_peak(const wire::PeakRecord& peak, const std::optional<PeakFit>& fit,
                               const SnrPreThreshold& threshold) {
    // Only the first failure is kept: zero centre power, then zero noise, then a bin of 0 or 1.
    std::uint8_t code = drop::kValid;
    if (peak.center_bin_power == 0)
        code = drop::kZeroPowerOrMissingRamp;
    else if (peak.noise_mean_estimate == 0)
        code = drop::kZeroNoise;
    else if (peak.frequency_bin <= 1)
        code = drop::kLowBin;

    PeakResult result;
    result.noise = static_cast<float>(peak.noise_mean_estimate) / kNoiseScale;

    const float bin = static_cast<float>(peak.frequency_bin);
    float beta;
    if (fit) {
        beta = bin + fit->delta;
        result.power = fit->power;
    } else {
        beta = bin;
        result.power = static_cast<float>(peak.center_bin_power);
        // Without a fit, the peak keeps its unrefined bin and raw centre power. The code becomes
        // kInterpolationFailed only if nothing failed before.
        if (code == drop::kValid) code = drop::kInterpolationFailed;
    }

    const float frequency =
        beta < kHalfBinCount ? beta * kHzPerBin : beta * kHzPerBin - kSampleRateHz;
    // A beta outside [0, 4096) or a non-finite frequency reports 0 Hz.
    if (beta >= 0.0f && beta < kBinCount && std::isfinite(frequency)) {
        result.beat_freq_hz = frequency;
    } else {
        result.beat_freq_hz = 0.0f;
        if (code == drop::kValid) code = drop::kBinOutOfRange;
    }

    // The threshold falls linearly with |frequency| down to min_db. With max 20 dB, slope 1e-6
    // dB/Hz and 6 MHz, the requirement is 14 dB when min_db is lower.
    if (code == drop::kValid && threshold.enabled) {
        const float required =
            std::max(threshold.max_db - std::fabs(result.beat_freq_hz) * threshold.slope_db_per_hz,
                     threshold.min_db);
        // A non-positive noise or power fails outright, so the ratio never divides by zero.
        const bool passes = result.noise > 0.0f && result.power > 0.0f &&
                            snr_db_exceeds(result.power / result.noise, required);
        if (!passes) code = drop::kLowSnr;
    }
    result.drop_code = code;
    return result;
}

}  // namespace

PeakResult process_peak(const wire::PeakRecord& peak, const SnrPreThreshold& threshold) {
    return process_fitted_peak(
        peak, fit_peak(peak.left_bin_power, peak.center_bin_power, peak.right_bin_power), threshold);
}

std::array<PeakResult, wire::kChannels> process_ramp(const wire::PeaksMessage& ramp,
                                                     const SnrPreThreshold& threshold) {
    static_assert(wire::kChannels % 4 == 0);
    std::array<PeakResult, wire::kChannels> results;
    // Each group of four channels is fitted in one batched call.
    for (std::size_t first = 0; first < wire::kChannels; first += 4) {
        const auto peaks = std::span(ramp.peaks).subspan(first).first<4>();
        const auto fits = fit_peaks(peaks);
        for (std::size_t i = 0; i < 4; ++i)
            results[first + i] = process_fitted_peak(peaks[i], fits[i], threshold);
    }
    return results;
}

std::uint16_t azimuth_index_for(std::uint16_t ramp_count, std::uint8_t frame_start_toggle,
                                std::uint32_t peaks_per_frame) {
    const auto column = static_cast<std::uint16_t>(ramp_count / kRampsPerColumn);
    // Frames with a toggle other than 1, or a peaks_per_frame outside 1..65535, use the plain
    // column.
    if (frame_start_toggle != 1 || peaks_per_frame < 1 || peaks_per_frame > 65535) return column;
    const std::uint32_t last =
        peaks_per_frame < kRampsPerColumn ? 0 : peaks_per_frame / kRampsPerColumn - 1;
    // For example, with 4096 peaks per frame the last column is 127, so ramp 100 (column 3) maps
    // to 124. A column past the last clamps to 0, and fewer than 32 peaks per frame give 0
    // throughout.
    return static_cast<std::uint16_t>(last > column ? last - column : 0);
}

PeakPairBlock PeakPairBlock::create(std::optional<wire::PeaksMessage> up,
                                    std::optional<wire::PeaksMessage> down,
                                    std::uint32_t peaks_per_frame,
                                    const SnrPreThreshold& threshold) {
    PeakPairBlock block;
    if (up) block.up_results = process_ramp(*up, threshold);
    if (down) block.down_results = process_ramp(*down, threshold);

    std::uint8_t switch_setting = 0;
    // The header comes from the up ramp when present. With neither ramp, every header field keeps
    // its default and the ramp count stays 0.
    if (const wire::PeaksMessage* header = up ? &*up : down ? &*down : nullptr) {
        block.ramp_count = header->ramp_count;
        // A lone down ramp counted 0 keeps 0 instead of wrapping.
        if (!up && block.ramp_count > 0)
            --block.ramp_count;  // the up ramp precedes a lone down ramp
        block.timestamp_seconds = header->timestamp.seconds();
        block.timestamp_nanoseconds = header->timestamp.nanoseconds();
        switch_setting = header->switch_setting;
        block.frame_start_toggle = header->frame_start_toggle;
    }
    // Wraps for switch settings of 128 and above.
    block.elevation_index = static_cast<std::uint8_t>(2 * switch_setting);
    block.azimuth_index =
        azimuth_index_for(block.ramp_count, block.frame_start_toggle, peaks_per_frame);
    block.up = std::move(up);
    block.down = std::move(down);
    return block;
}

void PeakPairBlock::mark_all_dropped(std::uint8_t code) {
    // Overwrites every code, including ones that had already failed for another reason.
    for (auto& result : up_results) result.drop_code = code;
    for (auto& result : down_results) result.drop_code = code;
}

BlockGeometry BlockGeometry::create(const PeakPairBlock& block, const DspParams& params,
                                    const sensor::SensorState& state, const MirrorVelocityLut& lut,
                                    const MirrorDopplerParams& mirror) {
    // The encoder comes from the up ramp, else the down ramp, else 0.
    const std::int16_t encoder = block.up     ? block.up->mirror_encoder_count_latched
                                 : block.down ? block.down->mirror_encoder_count_latched
                                              : 0;
    return geometry_for(encoder, block.frame_start_toggle, params, state, lut, mirror);
}

std::array<InternalPoint, wire::kChannels> process_peak_pair(const wire::PeaksMessage& up,
                                                             const wire::PeaksMessage& down,
                                                             const DspParams& params,
                                                             const sensor::SensorState& state,
                                                             const MirrorVelocityLut& lut,
                                                             const MirrorDopplerParams& mirror) {
    const auto bandwidth = usable_bandwidth(params, state);
    // The raw bandwidth is used even when unusable, so a range is still computed; a non-finite one
    // is then stored as 0.
    const float b = chirp_bandwidth(params, state);
    const std::uint8_t block_code = twin_block_code(up, down);
    const BlockGeometry geometry = geometry_for(up.mirror_encoder_count_latched,
                                                up.frame_start_toggle, params, state, lut, mirror);
    const std::uint16_t azimuth_index =
        azimuth_index_for(up.ramp_count, up.frame_start_toggle, state.peaks_per_frame);
    const SnrPreThreshold threshold = params.snr_pre_threshold;

    const std::array<PeakResult, wire::kChannels> up_results = process_ramp(up, threshold);
    const std::array<PeakResult, wire::kChannels> down_results = process_ramp(down, threshold);
    std::array<InternalPoint, wire::kChannels> points{};
    for (std::size_t i = 0; i < wire::kChannels; ++i) {
        const PeakResult& u = up_results[i];
        const PeakResult& d = down_results[i];
        const float q = u.beat_freq_hz;
        const float r = d.beat_freq_hz;
        InternalPoint& point = points[i];

        // Precedence: header mismatch, then equal beats (zero range), then q < r (negative range),
        // then the up peak's code, then the down peak's.
        std::uint8_t code = block_code;
        if (code == drop::kValid) {
            if (q == r)
                code = drop::kZeroRange;
            else if (q < r)
                code = drop::kNegativeRange;
            else
                code = u.drop_code != drop::kValid ? u.drop_code : d.drop_code;
        }

        // For example, q = 6 MHz, r = 4 MHz and b = 1 GHz give 2e6 × 4911.8 / 2e9 × 0.5 ≈ 2.456 m
        // before the datum offset.
        float range = (q - r) * kRangeScale / (2.0f * b) * 0.5f - state.calibration.datum_delta_x_m;
        const bool range_finite = std::isfinite(range);
        if (!range_finite) range = 0.0f;
        // A missing bandwidth overrides every other code.
        if (!bandwidth)
            code = drop::kNoBandwidth;
        else if (code == drop::kValid && !range_finite)
            code = drop::kZeroRange;
        point.range_m = range;

        point.azimuth_index = azimuth_index;
        if (!geometry.toggle_valid && code == drop::kValid) code = drop::kEncoderOrToggleInvalid;

        // With the same q and r: 1e7 × 7.75e-7 × 0.5 = 3.875 m/s, before the mirror correction.
        point.radial_vel_mps = (q + r) * kVelocityPerHz * 0.5f;
        if (geometry.mirror_velocity_valid) point.radial_vel_mps -= geometry.mirror_velocity;

        point.azimuth_rad = geometry.azimuth_rad;
        if (code == drop::kValid && !geometry.azimuth_valid)
            code = drop::kAzimuthOrReflectanceInvalid;

        // Every channel's row is based on the up ramp's switch setting.
        point.elevation_index =
            elevation_index_for(static_cast<std::uint8_t>(2 * up.switch_setting), i);
        point.elevation_rad = elevation_rad_for(point.elevation_index, params.elevation_fov_rad);

        // Bounds are checked only for points still valid, after the angles are set.
        if (code == drop::kValid) code = bounds_code(point, params.bounds);
        point.drop_code = code;

        point.snr_linear = (u.power + d.power) / (u.noise + d.noise);
        // Runs after the drop code is final because it may still replace kValid.
        apply_reflectance(point, i, geometry.reflectance_calibrated, state.calibration);
        point.pair_source = pair_source::kTwin;
    }
    return points;
}

PointsBlock process_twin_block(const PeakPairBlock& block, const DspParams& params,
                               const sensor::SensorState& state, const MirrorVelocityLut& lut,
                               const MirrorDopplerParams& mirror) {
    PointsBlock out;
    out.timestamp_seconds = block.timestamp_seconds;
    out.timestamp_nanoseconds = block.timestamp_nanoseconds;
    out.ramp_count = block.ramp_count;
    out.frame_start_toggle = block.frame_start_toggle;
    // A complete pair goes through the twin computation, which uses its own headers for geometry.
    if (block.up && block.down) {
        out.points = process_peak_pair(*block.up, *block.down, params, state, lut, mirror);
        return out;
    }
    const BlockGeometry geometry = BlockGeometry::create(block, params, state, lut, mirror);
    for (std::size_t i = 0; i < wire::kChannels; ++i) {
        // Ramp powers and noise are kept so the placeholders still carry an SNR and a reflectance.
        // The range stays at its default of 0.
        const PairMeasurement placeholder{
            .up_power = block.up_results[i].power,
            .up_noise = block.up_results[i].noise,
            .down_power = block.down_results[i].power,
            .down_noise = block.down_results[i].noise,
        };
        // With kNotPaired passed in, each placeholder gets that code unless the bandwidth is
        // unusable.
        out.points[i] = finalize_point(static_cast<std::uint8_t>(i), block.azimuth_index,
                                       block.elevation_index, geometry, pair_source::kNone,
                                       drop::kNotPaired, params, placeholder, state);
    }
    return out;
}

InternalPoint finalize_point(std::uint8_t channel, std::uint16_t azimuth_index,
                             std::uint8_t elevation_base, const BlockGeometry& geometry,
                             std::uint8_t pair_source, std::uint8_t code, const DspParams& params,
                             const PairMeasurement& pair, const sensor::SensorState& state) {
    std::uint8_t m;
    // The first failure is kept: bandwidth, the caller's code, a zero or non-finite range, then a
    // negative range. All of these are judged before the datum offset.
    if (!usable_bandwidth(params, state))
        m = drop::kNoBandwidth;
    else if (code != drop::kValid)
        m = code;
    else if (pair.range_m == 0.0f || !std::isfinite(pair.range_m))
        m = drop::kZeroRange;
    else if (pair.range_m < 0.0f)
        m = drop::kNegativeRange;
    else
        m = drop::kValid;

    InternalPoint point;
    point.range_m = pair.range_m - state.calibration.datum_delta_x_m;
    if (!std::isfinite(point.range_m)) point.range_m = 0.0f;
    point.radial_vel_mps = pair.radial_vel_mps;
    if (geometry.mirror_velocity_valid) point.radial_vel_mps -= geometry.mirror_velocity;

    point.azimuth_rad = geometry.azimuth_rad;
    point.azimuth_index = azimuth_index;
    point.elevation_index = elevation_index_for(elevation_base, channel);
    point.elevation_rad = elevation_rad_for(point.elevation_index, params.elevation_fov_rad);

    // Geometry and bounds are checked only for points still valid.
    if (m == drop::kValid) {
        if (!geometry.toggle_valid)
            m = drop::kEncoderOrToggleInvalid;
        else if (!geometry.azimuth_valid)
            m = drop::kAzimuthOrReflectanceInvalid;
        else
            m = bounds_code(point, params.bounds);
    }
    point.drop_code = m;

    const float noise = pair.up_noise + pair.down_noise;
    // A non-positive total noise gives an SNR of 0, which apply_reflectance turns into −∞ dB.
    point.snr_linear = noise > 0.0f ? (pair.up_power + pair.down_power) / noise : 0.0f;
    apply_reflectance(point, channel, geometry.reflectance_calibrated, state.calibration);
    point.pair_source = pair_source;
    return point;
}

}  // namespace pelion::pipeline
