/*
 * Turns a physical return into the three-bin peak record the host interpolates. beat_frequencies
 * maps range and velocity to up- and down-chirp beats, fractional_bin places a beat on the
 * 4096-bin spectrum or rejects it, and synthesize_peak writes bin powers whose logarithms form a
 * parabola, reproducing the bin offset and the amplitude. noise_peak draws a random low-level peak
 * for frames with no return.
 */
#include "simulator/peak_synthesis.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelion::simulator {
namespace {

// The host falls back to the integer bin unless |δ| < 0.5; keep clear of the edge.
constexpr double kMaxOffset = 0.499;
constexpr double kMaxPower = std::numeric_limits<std::uint32_t>::max();
// Bins 0 and 1 are DC to the host, as are the two below them on the negative side.
constexpr double kLowestBin = 2;
// 4094 is an exclusive limit, so the DC-adjacent bins 4094 and 4095 are left out.
constexpr double kHighestBin = kSpectrumBins - 2;

std::uint32_t to_power(double value) {
    // The floor of 1 keeps the logarithm of every bin finite.
    return static_cast<std::uint32_t>(std::clamp(std::round(value), 1.0, kMaxPower));
}

}  // namespace

BeatPair beat_frequencies(double range_m, double velocity_mps, double bandwidth_hz) {
    // For example, 10 m at B = 1 GHz gives about 4.07 MHz.
    const double range_hz = range_m * 2 * bandwidth_hz / kRangeScale;
    const double doppler_hz = velocity_mps / kVelocityScale;
    return {doppler_hz + range_hz, doppler_hz - range_hz};
}

std::optional<double> fractional_bin(double beat_hz) {
    const double bin = beat_hz / kBinHz;
    // The band check comes before wrapping; for example, −100 bins wraps to 3996.
    if (std::abs(bin) >= kSpectrumBins / 2 - 1) return std::nullopt;
    const double wrapped = bin < 0 ? bin + kSpectrumBins : bin;
    // A wrapped value such as 4094.5, from −1.5 bins, is rejected as DC.
    if (wrapped < kLowestBin || wrapped >= kHighestBin) return std::nullopt;
    return wrapped;
}

wire::PeakRecord synthesize_peak(double bin, double snr, std::uint16_t noise_mean,
                                 const PeakShape& shape) {
    // For bin 100.3 with a = 0.7: centre 100, δ 0.3, and powers 0.306·A, 0.939·A and 0.710·A.
    const double center = std::round(bin);
    const double delta = std::clamp(bin - center, -kMaxOffset, kMaxOffset);
    // The cap applies before the exponentials; SNR 10 over noise_mean 768 gives A = 10.
    const double amplitude = std::min(snr * noise_mean / kNoiseScale, kMaxPower);
    const double a = shape.curvature;
    wire::PeakRecord peak;
    peak.noise_mean_estimate = noise_mean;
    peak.frequency_bin = static_cast<std::uint16_t>(center);
    peak.left_bin_power = to_power(amplitude * std::exp(-a * (1 + delta) * (1 + delta)));
    peak.center_bin_power = to_power(amplitude * std::exp(-a * delta * delta));
    peak.right_bin_power = to_power(amplitude * std::exp(-a * (1 - delta) * (1 - delta)));
    return peak;
}

wire::PeakRecord noise_peak(std::mt19937_64& rng, std::uint16_t noise_mean) {
    std::uniform_int_distribution<int> bin(static_cast<int>(kLowestBin),
                                           static_cast<int>(kHighestBin) - 1);
    // The centre draws at least 1.5 times the noise and the sides at most 1.5 times, so the centre
    // bin is never below its neighbours, even after rounding.
    std::uniform_real_distribution<double> peak_level(1.5, 4.0);
    std::uniform_real_distribution<double> side_level(0.5, 1.5);
    const double noise = noise_mean / kNoiseScale;
    wire::PeakRecord peak;
    peak.noise_mean_estimate = noise_mean;
    peak.frequency_bin = static_cast<std::uint16_t>(bin(rng));
    peak.left_bin_power = to_power(noise * side_level(rng));
    peak.center_bin_power = to_power(noise * peak_level(rng));
    peak.right_bin_power = to_power(noise * side_level(rng));
    return peak;
}

}  // namespace pelion::simulator
