// The sensor with its window covered, as for a background-noise calibration: no surface returns
// reach the receivers, so every ramp's peak finder reports the strongest bin of background noise.
// Each channel's noise has a fixed, uneven spectrum, which the DSP whitens bin by bin with the
// weights in the channel's whitening RAM (a weight w scales the bin's noise by w / 255). Bins
// whose whitened noise is high are where the strongest bin of a ramp is most often found, so a
// host that lowers their weights sees the reported peaks spread out and level off.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>

#include "common/error.h"
#include "wire/messages.h"

namespace pelion::simulator {

inline constexpr std::size_t kNoiseBins = 4096;

struct CoveredWindowConfig {
    // The lowest level of a channel's noise spectrum, in centre-bin power units.
    double floor_power = 2'000;
    // Highest over lowest level of each channel's spectrum.
    double ripple = 4;
    // A reported peak stands above its bin's whitened level by up to this fraction.
    double peak_spread = 0.25;
    std::uint16_t noise_mean_estimate = 49'152;

    Status validate() const;
};

class CoveredWindowNoise {
  public:
    // Whitening weights start at 0, as the RAMs do at power-up.
    CoveredWindowNoise(const CoveredWindowConfig& config, std::uint64_t seed);

    // The noise level of every bin of `channel` before whitening: the same for every unit made
    // with the same configuration.
    std::span<const double, kNoiseBins> spectrum(std::size_t channel) const {
        return spectrum_.at(channel);
    }

    // The channel's whitening RAM changed; weights beyond its end read as 0.
    void set_weights(std::size_t channel, std::span<const std::uint8_t> weights);

    // Replaces every channel's peak of `message` with a noise peak.
    void fill(wire::PeaksMessage& message);

  private:
    wire::PeakRecord peak(std::size_t channel);

    CoveredWindowConfig config_;
    std::array<std::array<double, kNoiseBins>, wire::kChannels> spectrum_{};
    // Running sums of each channel's bin weights (whitened level squared) for drawing a bin.
    std::array<std::array<double, kNoiseBins>, wire::kChannels> cumulative_{};
    std::array<std::array<double, kNoiseBins>, wire::kChannels> whitened_{};
    std::mt19937_64 rng_;
};

}  // namespace pelion::simulator
