#include "simulator/peak_synthesis.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/point_generation.h"

namespace pelion::simulator {
namespace {

constexpr std::uint16_t kNoise = 49'152;  // noise 64 in the host's units

// Synthesised peaks must decode, through the host's own per-peak processing, to the beat
// frequency and SNR they were made from.
TEST(PeakSynthesis, HostDecodesTheBeatAndSnr) {
    const pipeline::SnrPreThreshold threshold;
    struct Case {
        double beat_hz;
        double snr;
    };
    const Case cases[] = {
        {24.4e6, 1000},
        {-24.1e6, 1000},  // a 10 m return at 6 GHz, up and down chirp
        {0.2e6, 30},
        {-0.2e6, 30},  // just above the DC bins
        {124.8e6, 50},
        {-124.8e6, 50},  // near both band edges
        {2.5 * kBinHz, 100},
        {(7.499) * kBinHz, 100},    // half a bin off in either direction
        {(100.501) * kBinHz, 1e6},  // strong return, large powers
        {-(300.25) * kBinHz, 25},   // weak but above the pre-threshold
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.beat_hz << " Hz, SNR " << c.snr);
        auto bin = fractional_bin(c.beat_hz);
        ASSERT_TRUE(bin);
        const auto record = synthesize_peak(*bin, c.snr, kNoise, PeakShape{});
        const auto result = pipeline::process_peak(record, threshold);
        EXPECT_EQ(result.drop_code, pipeline::drop::kValid);
        // Two thousandths of a bin are 122 Hz: 0.05 mm of range at 6 GHz.
        EXPECT_NEAR(result.beat_freq_hz, c.beat_hz, 0.002 * kBinHz);
        EXPECT_NEAR(result.power / result.noise, c.snr, 0.005 * c.snr);
    }
}

TEST(PeakSynthesis, WeakReturnsFailThePreThresholdAndOutOfBandBeatsHaveNoBin) {
    const pipeline::SnrPreThreshold threshold;
    // 12 dB at 1 MHz is below the 12.4 dB the host asks for there.
    auto record = synthesize_peak(*fractional_bin(1e6), std::pow(10, 1.2), kNoise, PeakShape{});
    EXPECT_EQ(pipeline::process_peak(record, threshold).drop_code, pipeline::drop::kLowSnr);

    EXPECT_FALSE(fractional_bin(125.5e6));
    EXPECT_FALSE(fractional_bin(-125.5e6));
    EXPECT_FALSE(fractional_bin(60e3));      // DC bins
    EXPECT_FALSE(fractional_bin(124.97e6));  // the bin pair at ±125 MHz is ambiguous
}

TEST(PeakSynthesis, NoisePeaksNeverPassAsReturns) {
    const pipeline::SnrPreThreshold threshold;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        const auto record = noise_peak(rng, kNoise);
        ASSERT_GE(+record.frequency_bin, 2);
        ASSERT_NE(pipeline::process_peak(record, threshold).drop_code, pipeline::drop::kValid);
    }
}

TEST(PeakSynthesis, BeatPairEncodesRangeAndVelocity) {
    // The host's worked example: Q = 2 MHz, R = -1 MHz, B = 1 GHz is 3.684 m at 0.3875 m/s.
    const auto beats = beat_frequencies(3e6 * 4911.7993 / 2e9 * 0.5, 0.3875, 1e9);
    EXPECT_NEAR(beats.up_hz, 2e6, 1e-3);
    EXPECT_NEAR(beats.down_hz, -1e6, 1e-3);
}

}  // namespace
}  // namespace pelion::simulator
