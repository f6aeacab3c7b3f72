/*
 * Simulates the peaks a covered sensor reports. Each channel gets a fixed noise spectrum at
 * construction, and set_weights whitens it and rebuilds running sums of the whitened levels
 * squared. Each peak draws a bin with probability proportional to that square, then reports its
 * whitened level raised by a random spread as the centre power and a lower level on both sides.
 * All draws share one generator seeded at construction, so the same seed and the same calls give
 * the same peaks.
 */
#include "simulator/covered_window.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace pelion::simulator {
namespace {

constexpr double kMaxPower = std::numeric_limits<std::uint32_t>::max();
// Beside the strongest bin the noise is lower.
constexpr double kSideLevel = 0.6;

std::uint32_t to_power(double value) {
    // Rounded and clamped into [1, kMaxPower], so a bin with weight 0 still reports a power of 1.
    return static_cast<std::uint32_t>(std::clamp(std::round(value), 1.0, kMaxPower));
}

}  // namespace

Status CoveredWindowConfig::validate() const {
    if (!(floor_power >= 1 && floor_power <= kMaxPower))
        return Error::format("covered window: floor_power must be in [1, {}], got {}", kMaxPower,
                             floor_power);
    // The highest level, floor_power × ripple, times the largest spread factor of 2 must fit: the
    // defaults give 2'000 × 4 × 2 = 16'000.
    if (!(ripple >= 1 && floor_power * ripple * 2 <= kMaxPower))
        return Error::format(
            "covered window: ripple must be at least 1 and keep powers in 32 bits, "
            "got {}",
            ripple);
    if (!(peak_spread >= 0 && peak_spread <= 1))
        return Error::format("covered window: peak_spread must be in [0, 1], got {}", peak_spread);
    if (noise_mean_estimate == 0)
        return Error("covered window: noise_mean_estimate must be positive");
    return {};
}

CoveredWindowNoise::CoveredWindowNoise(const CoveredWindowConfig& config, std::uint64_t seed)
    : config_(config), rng_(seed) {
    // Two slow ripples per channel, at frequencies and phases of their own; the exponent spans
    // 0..1, so levels span floor_power .. floor_power × ripple.
    for (std::size_t c = 0; c < wire::kChannels; ++c) {
        const double cycles_a = 1.0 + static_cast<double>(c % 3);
        const double cycles_b = 5.0 + static_cast<double>(c);
        for (std::size_t k = 0; k < kNoiseBins; ++k) {
            const double x = 2 * std::numbers::pi * static_cast<double>(k) / kNoiseBins;
            const double shape = 0.5 + 0.3 * std::sin(cycles_a * x + static_cast<double>(c)) +
                                 0.2 * std::sin(cycles_b * x + 2.0 * static_cast<double>(c));
            // shape 0 gives floor_power and shape 1 gives floor_power × ripple: 2'000 to 8'000
            // with the defaults.
            spectrum_[c][k] = config_.floor_power * std::pow(config_.ripple, shape);
        }
    }
}

void CoveredWindowNoise::set_weights(std::size_t channel, std::span<const std::uint8_t> weights) {
    auto& whitened = whitened_.at(channel);
    auto& cumulative = cumulative_[channel];
    double sum = 0;
    for (std::size_t k = 0; k < kNoiseBins; ++k) {
        const double weight = k < weights.size() ? weights[k] : 0;
        // A weight of 255 leaves the bin's level unchanged and 0 removes it.
        whitened[k] = spectrum_[channel][k] * weight / 255.0;
        // The strongest of a ramp's bins falls on a high bin far more often than its level
        // alone suggests; the square of the level is a simple stand-in for that.
        sum += whitened[k] * whitened[k];
        // Sums never decrease, which upper_bound in peak() needs.
        cumulative[k] = sum;
    }
}

wire::PeakRecord CoveredWindowNoise::peak(std::size_t channel) {
    const auto& cumulative = cumulative_[channel];
    std::size_t bin;
    if (cumulative.back() > 0) {
        std::uniform_real_distribution<double> draw(0.0, cumulative.back());
        const double u = draw(rng_);
        // The first sum greater than u: sums 0, 4, 4, 9 send u in [0, 4) to bin 1 and u in [4, 9)
        // to bin 3, so zero-weight bins are never chosen.
        bin = static_cast<std::size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), u) -
                                       cumulative.begin());
        // Keeps the index inside the spectrum should u reach the last sum.
        bin = std::min(bin, kNoiseBins - 1);
    } else {
        // Every weight 0: the whitened spectrum is flat (and empty).
        bin = std::uniform_int_distribution<std::size_t>(0, kNoiseBins - 1)(rng_);
    }
    std::uniform_real_distribution<double> spread(1.0, 1.0 + config_.peak_spread);
    // The spread factor lies between 1 and 1 + peak_spread.
    const double level = whitened_[channel][bin] * spread(rng_);
    wire::PeakRecord record;
    record.noise_mean_estimate = config_.noise_mean_estimate;
    record.frequency_bin = static_cast<std::uint16_t>(bin);
    record.left_bin_power = to_power(level * kSideLevel);
    record.center_bin_power = to_power(level);
    record.right_bin_power = to_power(level * kSideLevel);
    return record;
}

void CoveredWindowNoise::fill(wire::PeaksMessage& message) {
    for (std::size_t c = 0; c < wire::kChannels; ++c) message.peaks[c] = peak(c);
}

}  // namespace pelion::simulator
