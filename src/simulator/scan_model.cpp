/*
 * Derives the scanner's timing and geometry from an SdlCommand. frame_timing turns the frame-rate
 * byte (in half frames per second) into mirror steps, a period and a ramp count. MirrorSweep
 * builds a piecewise mirror trajectory from that timing and the field-of-view bytes, calling
 * frame_timing itself so both agree for one configuration. The free functions map encoder counts
 * and channels to beam angles and to the Doppler shift the mirror adds.
 */
#include "simulator/scan_model.h"

#include <cmath>

namespace pelion::simulator {
namespace {

constexpr double kTurnaroundSteps = 152;
constexpr double kDegToRad = 0.017453292519943295;

bool is_linescan(const wire::SdlCommand& config) {
    // Both conditions are needed; an HFOV of 0 alone is treated as a scan with no width.
    return config.req_hfov == 0 && config.req_frame_rate == kLinescanFrameRateSentinel;
}

// round(30500 / fps) with halves away from zero, in single precision.
std::uint32_t sweep_steps(float fps) {
    // For example, 10 fps gives 3050 steps.
    return static_cast<std::uint32_t>(std::round(30500.0f / fps));
}

}  // namespace

FrameTiming frame_timing(const wire::SdlCommand& config) {
    // Line-scan mode uses 64 peaks and a period of llround(1e9 / 900) = 1'111'111 ns.
    if (is_linescan(config))
        return {64, static_cast<std::int64_t>(std::llround(1e9 / kLinescanLineRate)), 0, true};
    // Byte 20 means 10 fps; byte 0 returns an all-zero timing.
    const float fps = static_cast<float>(config.req_frame_rate) * 0.5f;
    if (fps <= 0) return {};
    const std::uint32_t steps = sweep_steps(fps);
    // The period comes from the rounded step count in float. For 3050 steps, usable time is 0.095
    // s, which holds 181 whole blocks of 32 ramps (0.000524288 s each), so 5792 peaks.
    const float period = 1.0f / (30500.0f / static_cast<float>(steps));
    const float usable = period - 0.005f;
    FrameTiming timing;
    timing.sweep_steps = steps;
    // For 3050 steps this gives 100'000'000 ns.
    timing.period_ns = std::llround(steps * 1e9 / kMirrorStepsPerSecond);
    if (usable > 0) timing.peaks_per_frame = 32 * static_cast<std::uint32_t>(usable / 0.000524288f);
    return timing;
}

MirrorSweep::MirrorSweep(const wire::SdlCommand& config) {
    // The bytes are in tenths of a degree, and the counts are truncated toward zero; an HFOV of
    // 600 centred on 0 gives w of about 15000.
    const float half = static_cast<float>(config.req_hfov) * 0.1f * 0.5f;
    const float center = static_cast<float>(config.req_hfov_center) * 0.1f;
    const auto w = static_cast<std::int32_t>(half / 0.002f);
    const auto c = static_cast<std::int32_t>(center / 0.002f);
    start_ = c - w;
    end_ = c + w;
    const FrameTiming timing = frame_timing(config);
    // The mirror stays at the centre in line-scan mode, when there is no linear section, or when
    // the width is zero.
    if (timing.linescan || timing.sweep_steps <= 306 || w <= 0) return;
    moving_ = true;
    linear_steps_ = timing.sweep_steps - 306.0;
    // With S 3050 and w 15000, the linear section is 2744 steps and D is about 10.93 counts per
    // step.
    counts_per_step_ = 2.0 * w / linear_steps_;
    curvature_ = counts_per_step_ / -4110.0;
    const double ramp_steps = timing.peaks_per_frame * kRampPeriodNs * 1e-9 * kMirrorStepsPerSecond;
    // Centres the ramp block on the linear section, counting from rest at step 0. For 5792 ramps
    // (about 2894 steps), 152 + 1372 − 1447 puts ramp 0 near step 77. The value is floored at 0.
    ramp0_step_ = std::fmax(0.0, kTurnaroundSteps + linear_steps_ / 2 - ramp_steps / 2);
}

double MirrorSweep::turnaround_position(double i) const {
    const double d = counts_per_step_;
    const double e = curvature_;
    // A cubic for the first 30 steps, then a quadratic. Both give position 30D + 4500E and
    // velocity D + 450E at i = 30, so the path is continuous.
    if (i < 30) return d * i + e / 6 * i * i * i;
    return (30 * d + 4500 * e) + (d + 450 * e) * (i - 30) + 15 * e * (i - 30) * (i - 30);
}

double MirrorSweep::turnaround_velocity(double i) const {
    const double d = counts_per_step_;
    const double e = curvature_;
    return i < 30 ? d + e / 2 * i * i : d + 30 * e * i - 450 * e;
}

MirrorSweep::Sample MirrorSweep::at(std::int64_t time_ns, bool counter_clockwise) const {
    if (!moving_) return {static_cast<double>(start_ + end_) / 2, 0.0};
    const double step = ramp0_step_ + static_cast<double>(time_ns) * 1e-9 * kMirrorStepsPerSecond;
    double count;
    double velocity;
    // Before the linear section, `i` counts back from the start edge, and the mirror sits beyond
    // start_.
    if (step < kTurnaroundSteps) {
        const double i = kTurnaroundSteps - step;
        count = start_ - turnaround_position(i);
        velocity = turnaround_velocity(i);
    } else if (step < kTurnaroundSteps + linear_steps_) {
        count = start_ + counts_per_step_ * (step - kTurnaroundSteps);
        velocity = counts_per_step_;
    } else {
        // Clamped at 152, so after deceleration the mirror holds its final position.
        const double i = std::fmin(step - kTurnaroundSteps - linear_steps_, kTurnaroundSteps);
        count = end_ + turnaround_position(i);
        velocity = turnaround_velocity(i);
    }
    const double to_deg_per_s = kDegreesPerEncoderCount * kMirrorStepsPerSecond;
    if (counter_clockwise) return {count, velocity * to_deg_per_s};
    // Clockwise frames mirror the count about the centre and negate the velocity.
    return {static_cast<double>(start_ + end_) - count, -velocity * to_deg_per_s};
}

double beam_azimuth_rad(std::int16_t encoder_count, const SensorCalibration& calibration) {
    const auto& c = calibration.encoder_eccentricity_coeffs;
    // `t` is in thousands of counts from the azimuth offset, and the polynomial is evaluated in
    // Horner form. The result in degrees is doubled before conversion to radians.
    const double t = (encoder_count - calibration.encoder_azimuth_offset) * 0.001;
    const double a = t + (c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * (c[4] + t * c[5])))));
    return 2 * a * kDegToRad;
}

double beam_elevation_rad(unsigned channel, unsigned switch_setting, double elevation_fov_rad) {
    // For channel 3 at switch 10, row 116 gives fov/2 − fov·116/254.
    const unsigned row = (2 * switch_setting + 32 * channel) % 256;
    return elevation_fov_rad * 0.5 - elevation_fov_rad / 254 * row;
}

double mirror_doppler_mps(std::int16_t encoder_count, double velocity_deg_per_s,
                          const SensorCalibration& calibration) {
    // The optical geometry of the scan mirror: the same model the host inverts, with the unit's
    // Doppler calibration (a0 bias, a1 from the offset).
    const double a0 = calibration.doppler_calibration_mirror_bias * 1e-6;
    const double offset = calibration.doppler_calibration_mirror_offset * 1e-6;
    // An offset within 1e-9 of zero selects the fixed default for a1.
    const double a1 = std::abs(offset) > 1e-9 ? -0.011384419 - offset : -0.014884420;
    const double theta = encoder_count * kDegreesPerEncoderCount * 0.008726646;
    const double s = std::sin(theta);
    const double c = std::cos(theta);
    constexpr double k = 0.011384419;
    constexpr double h = 0.70710677;
    const double d = -h * c - h * s;
    // A near-zero denominator returns zero Doppler instead of dividing.
    if (std::abs(d) < 1e-6) return 0;
    const double n = h * c - h * s;
    const double w = k * c - k * s;
    const double g = (-k * c - k * s) * (n / d) - w + (w + a1) / (d * d);
    return a0 + (1 + 2 * s * c) * (velocity_deg_per_s * 0.008726646 * g);
}

}  // namespace pelion::simulator
