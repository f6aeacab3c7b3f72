// The covered window's noise: an uneven spectrum per channel, whitened by the RAM weights, with
// the reported peaks drawn towards the bins whose whitened noise is high.
#include "simulator/covered_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace pelion::simulator {
namespace {

// Peaks of `records` DSP records, per channel.
std::vector<std::vector<wire::PeakRecord>> draw(CoveredWindowNoise& noise, int records) {
    std::vector<std::vector<wire::PeakRecord>> peaks(wire::kChannels);
    for (int i = 0; i < records; ++i) {
        wire::PeaksMessage message{};
        noise.fill(message);
        for (std::size_t c = 0; c < wire::kChannels; ++c) peaks[c].push_back(message.peaks[c]);
    }
    return peaks;
}

TEST(CoveredWindow, SpectrumIsUnevenAndFixedByTheConfiguration) {
    const CoveredWindowConfig config{.floor_power = 1000, .ripple = 4};
    const CoveredWindowNoise a(config, 1);
    const CoveredWindowNoise b(config, 2);
    for (std::size_t c = 0; c < wire::kChannels; ++c) {
        const auto s = a.spectrum(c);
        const auto [low, high] = std::minmax_element(s.begin(), s.end());
        EXPECT_GE(*low, 1000);
        EXPECT_LE(*high, 4000);
        EXPECT_GT(*high / *low, 3) << "channel " << c;
        EXPECT_TRUE(std::equal(s.begin(), s.end(), b.spectrum(c).begin()));
    }
    EXPECT_FALSE(std::equal(a.spectrum(0).begin(), a.spectrum(0).end(), a.spectrum(1).begin()));
}

TEST(CoveredWindow, PeaksFollowTheWhitenedSpectrum) {
    const CoveredWindowConfig config{.floor_power = 1000, .ripple = 4, .peak_spread = 0.25};
    CoveredWindowNoise noise(config, 7);
    // Channel 0 at full weight; channel 1 whitened flat (each bin weighted down to the lowest
    // level, the weights rounded up); the other channels still 0, as at power-up.
    const std::vector<std::uint8_t> full(kNoiseBins, 255);
    noise.set_weights(0, full);
    std::vector<std::uint8_t> flat(kNoiseBins);
    const auto s1 = noise.spectrum(1);
    const double lowest = *std::min_element(s1.begin(), s1.end());
    for (std::size_t k = 0; k < kNoiseBins; ++k)
        flat[k] = static_cast<std::uint8_t>(std::ceil(255 * lowest / s1[k]));
    noise.set_weights(1, flat);

    const auto peaks = draw(noise, 20'000);
    const auto s0 = noise.spectrum(0);
    std::size_t high_bins = 0;
    for (const wire::PeakRecord& p : peaks[0]) {
        const double level = s0[p.frequency_bin];
        ASSERT_GE(p.center_bin_power, std::floor(level));
        ASSERT_LE(p.center_bin_power, std::ceil(level * 1.25));
        EXPECT_LT(p.left_bin_power, p.center_bin_power);
        EXPECT_EQ(p.noise_mean_estimate, 49'152);
        high_bins += level > 2000;
    }
    // Bins above the middle of the range (in level) hold far more than their share of peaks.
    const auto bins_above = std::count_if(s0.begin(), s0.end(), [](double l) { return l > 2000; });
    EXPECT_GT(static_cast<double>(high_bins) / peaks[0].size(),
              1.5 * static_cast<double>(bins_above) / kNoiseBins);

    // Whitened flat: every peak near the lowest level, the bins spread over the spectrum.
    std::vector<int> hits(kNoiseBins / 256);
    for (const wire::PeakRecord& p : peaks[1]) {
        ASSERT_LE(p.center_bin_power, std::ceil(lowest * 1.02 * 1.25) + 1);
        ++hits[p.frequency_bin / 256];
    }
    EXPECT_GT(*std::min_element(hits.begin(), hits.end()), 20'000 / 16 / 2);

    // Weights 0: nothing above the least power.
    for (const wire::PeakRecord& p : peaks[2]) ASSERT_EQ(p.center_bin_power, 1u);
}

TEST(CoveredWindow, ConfigurationLimits) {
    EXPECT_TRUE(CoveredWindowConfig{}.validate());
    EXPECT_EQ(CoveredWindowConfig{.ripple = 0.5}.validate().error().chained(),
              "covered window: ripple must be at least 1 and keep powers in 32 bits, got 0.5");
    EXPECT_EQ(CoveredWindowConfig{.peak_spread = 2}.validate().error().chained(),
              "covered window: peak_spread must be in [0, 1], got 2");
    EXPECT_FALSE(CoveredWindowConfig{.floor_power = 0}.validate());
    EXPECT_FALSE(CoveredWindowConfig{.noise_mean_estimate = 0}.validate());
}

}  // namespace
}  // namespace pelion::simulator
