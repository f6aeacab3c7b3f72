/*
 * Builds the mirror velocity table from frame rate, field width and centre. It validates the
 * inputs, derives the steps per sweep and the sweep rate in counts per step, and samples a fixed
 * turnaround profile. The profile's position is cubic for the first 30 steps and quadratic after.
 * The samples are sorted by distance and interpolated at every whole count out to the turnaround's
 * end. build wraps build_from_params and falls back to the zero table on static-line configuration
 * or on failure.
 */
#include "pipeline/mirror_velocity_lut.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/logging.h"
#include "config/number_text.h"
#include "sensor/sdl_command.h"

namespace pelion::pipeline {
namespace {

const log::Logger logger{"basalt_dsp::mirror_velocity_lut"};

constexpr float kMirrorLimitDeg = 60.0f;  // each sweep edge, optical degrees
constexpr float kDegPerCount = 0.002f;    // optical degrees per encoder count
constexpr float kStepsPerSecond = 30500.0f;
constexpr std::uint32_t kTurnaroundSteps = 305;
constexpr int kProfileSamples = 153;  // turnaround steps 0..152
constexpr int kJerkSteps = 30;        // the profile's cubic part
constexpr double kDecelSteps = -4110.0;
// Distance in counts covered by the turnaround, per count per step of sweep speed.
constexpr double kTurnaroundSpan = 83.22627737226277;

// Float to integer conversion that saturates at the type's limits and maps NaN to 0.
template <class Int, class Float>
Int saturating_cast(Float value) {
    // For example, a cast to uint32 gives 0 for -5.0 and the type's maximum for 1e12.
    if (std::isnan(value)) return 0;
    if (value <= static_cast<Float>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    if (value >= static_cast<Float>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

struct ProfileSample {
    double position;  // counts beyond the sweep edge
    float velocity;   // degrees per second
};

// Linear interpolation of the sorted profile at distance `d` (counts).
float interp_ramp(const std::vector<ProfileSample>& profile, double d) {
    // Finds the first sample at or beyond d. Distances before the first sample or after the last
    // take that end's velocity.
    auto next =
        std::lower_bound(profile.begin(), profile.end(), d,
                         [](const ProfileSample& s, double value) { return s.position < value; });
    if (next == profile.begin()) return profile.front().velocity;
    if (next == profile.end()) return profile.back().velocity;
    const ProfileSample& prev = *(next - 1);
    // Traced: prev at 10, next at 14 and d of 11 give a fraction of 0.25.
    const double fraction =
        std::clamp((d - prev.position) / (next->position - prev.position), 0.0, 1.0);
    return prev.velocity + static_cast<float>(fraction) * (next->velocity - prev.velocity);
}

}  // namespace

MirrorVelocityLut MirrorVelocityLut::build(const sensor::SensorState& state) {
    const SdlDeviceState& sdl = state.sdl;
    // Static-line mode is recognised by a zero field width at the line-scan rate, and gives the
    // zero table without a warning.
    if (sdl.hfov_deg == 0.0f && sdl.frame_rate_fps == sensor::kLinescanLineRateFps)
        return MirrorVelocityLut();
    auto lut = build_from_params(sdl.frame_rate_fps, sdl.hfov_deg, sdl.hfov_center_deg);
    if (!lut.ok()) {
        logger.warn(
            "MirrorVelocityLut::build failed, using a zero-velocity LUT (no mirror-motion Doppler "
            "correction): {}",
            lut.error().chained());
        return MirrorVelocityLut();
    }
    return std::move(lut).value();
}

Result<MirrorVelocityLut> MirrorVelocityLut::build_from_params(float fps, float hfov_deg,
                                                               float hfov_center_deg) {
    using config::shortest;
    // Each check is written so that NaN fails it.
    if (!(hfov_deg > 0.0f))
        return Error::format("hfov_deg must be positive, got {}", shortest(hfov_deg));
    // For example, hfov 40 with centre 10 gives edges -10 and 30, inside ±60.
    const float half = hfov_deg * 0.5f;
    const float lo = hfov_center_deg - half;
    const float hi = hfov_center_deg + half;
    if (!(lo >= -kMirrorLimitDeg && hi <= kMirrorLimitDeg))
        return Error::format(
            "FOV out of physical mirror range: [{:.2f}, {:.2f}] deg optical (center={:.2f}, "
            "hfov={:.2f}) — both edges "
            "must be within ±{} deg",
            lo, hi, hfov_center_deg, hfov_deg, shortest(kMirrorLimitDeg));
    if (!(fps > 0.0f)) return Error::format("fps must be positive, got {}", shortest(fps));

    // For example, 10 fps gives 3050 steps. 100 fps gives exactly 305, which passes this check but
    // leaves 0 linear steps and fails the next one.
    const auto sweep_steps = saturating_cast<std::uint32_t>(std::round(kStepsPerSecond / fps));
    if (sweep_steps < kTurnaroundSteps)
        return Error(
            "turnaround_steps exceeds sweep_steps — fps too high for configured turnaround time");
    const std::uint32_t linear_steps = sweep_steps - kTurnaroundSteps;
    if (linear_steps < 2)
        return Error::format("linear_steps ({}) must be ≥ 2 — fps too high or turnaround too long",
                             linear_steps);

    // Truncated toward zero, so a half width of 20° gives 10000 counts.
    const auto half_counts = saturating_cast<std::int32_t>(std::trunc(half / kDegPerCount));
    const auto center_counts =
        saturating_cast<std::int32_t>(std::trunc(hfov_center_deg / kDegPerCount));

    // Counts per step while sweeping, and the turnaround's deceleration.
    const double d = 2.0 * half_counts / (static_cast<double>(sweep_steps) - 306.0);
    const double e = d / kDecelSteps;
    // 0.002 × 30500 = 61, so 7.289 counts per step is about 444.6 degrees per second.
    const double counts_to_velocity = static_cast<double>(kDegPerCount) * kStepsPerSecond;

    std::vector<ProfileSample> profile;
    profile.reserve(kProfileSamples);
    // Because e is negative, the velocity falls through the turnaround and can change sign.
    // Positions are therefore stored as absolute distances, which then need sorting.
    for (int step = 0; step < kProfileSamples; ++step) {
        const double i = step;
        double v, x;
        if (step < kJerkSteps) {
            v = d + (e / 2.0) * i * i;
            x = d * i + (e / 6.0) * i * i * i;
        } else {
            const double k = i - kJerkSteps;
            v = d + 30.0 * e * i - 450.0 * e;
            x = (30.0 * d + 4500.0 * e) + (d + 450.0 * e) * k + 15.0 * e * k * k;
        }
        profile.push_back({std::abs(x), static_cast<float>(v * counts_to_velocity)});
    }
    // Any NaN position rejects the configuration rather than building a table from it.
    if (std::any_of(profile.begin(), profile.end(),
                    [](const ProfileSample& s) { return std::isnan(s.position); }))
        return Error("NaN in ramp pos_offsets — degenerate waveform configuration");
    // A stable sort keeps equal distances in step order, so interpolation sees them as sampled.
    std::stable_sort(
        profile.begin(), profile.end(),
        [](const ProfileSample& a, const ProfileSample& b) { return a.position < b.position; });

    MirrorVelocityLut lut;
    lut.linear_velocity_ = static_cast<float>(d * counts_to_velocity);
    // The table's reach scales with the sweep rate: d ≈ 7.289 gives ceil(606.6) = 607, so the
    // table has 608 entries.
    const auto last = saturating_cast<std::uint64_t>(std::ceil(kTurnaroundSpan * d));
    lut.table_.resize(last + 1);
    for (std::uint64_t distance = 0; distance <= last; ++distance)
        lut.table_[distance] = interp_ramp(profile, static_cast<double>(distance));
    // Entry 0 is set to the linear velocity, as turnaround_table promises. lookup reaches the
    // table only at distance 1 or more.
    lut.table_[0] = lut.linear_velocity_;
    // The negated copy serves clockwise lookups without negating each time.
    lut.negated_.resize(lut.table_.size());
    std::transform(lut.table_.begin(), lut.table_.end(), lut.negated_.begin(),
                   [](float v) { return -v; });
    // For example, a centre of 5000 counts and a half width of 10000 put the sweep at [-5000,
    // 15000].
    lut.start_count_ = center_counts - half_counts;
    lut.end_count_ = center_counts + half_counts;
    // Only a successful build clears the flag. A default-constructed table stays unusable, and its
    // lookup returns nothing.
    lut.unusable_ = false;
    return lut;
}

}  // namespace pelion::pipeline
