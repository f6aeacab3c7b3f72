// The per-channel refinement step: integer floors, the reciprocal-table factor and convergence.
#include "calibration/refine_channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace pelion::calibration {
namespace {

// One peak of `power` in every bin.
struct Capture {
    std::vector<std::uint16_t> bins;
    std::vector<std::uint32_t> powers;

    explicit Capture(std::uint32_t power) : bins(kMaskBins), powers(kMaskBins, power) {
        std::iota(bins.begin(), bins.end(), 0);
    }
    void add(std::uint16_t bin, std::uint32_t power) {
        bins.push_back(bin);
        powers.push_back(power);
    }
};

std::vector<std::uint8_t> ramp_weights() {
    std::vector<std::uint8_t> weights(kMaskBins);
    for (std::size_t k = 0; k < kMaskBins; ++k) weights[k] = static_cast<std::uint8_t>(k % 256);
    return weights;
}

TEST(RefineChannel, EqualFloorsKeepTheShapeAndConverge) {
    // Every bin's floor is 4096 / 16 = 256: the factor is 255 everywhere.
    const Capture capture(4096);
    const auto previous = ramp_weights();
    const RefinedChannel refined = refine_channel(previous, capture.bins, capture.powers, 0);
    for (std::size_t k = 0; k < kMaskBins; ++k)
        ASSERT_EQ(refined.mask[k], 255 * previous[k] / 256) << "bin " << k;
    EXPECT_TRUE(refined.converged);
}

TEST(RefineChannel, ABinTwiceTheLowestFloorIsHalvedAndBlocksConvergence) {
    Capture capture(4096);
    capture.add(100, 8192);  // the strongest peak of its bin counts: floor 512
    const std::vector<std::uint8_t> previous(kMaskBins, 200);
    const RefinedChannel refined = refine_channel(previous, capture.bins, capture.powers, 0);
    EXPECT_LE(refined.mask[100], 100);
    EXPECT_EQ(refined.mask[100], 127 * 200 / 256);
    EXPECT_EQ(refined.mask[99], 255 * 200 / 256);
    EXPECT_FALSE(refined.converged);
}

TEST(RefineChannel, ConvergedOnlyAboveFactor128) {
    // Lowest floor 256; one bin's floor decides: 506 gives factor 129, 508 gives 128.
    struct Case {
        std::uint32_t floor;
        bool converged;
    };
    for (const Case c : {Case{506, true}, Case{508, false}, Case{256, true}, Case{4096, false}}) {
        SCOPED_TRACE(c.floor);
        Capture capture(4096);
        capture.powers[7] = c.floor * 16;
        const std::vector<std::uint8_t> previous(kMaskBins, 255);
        EXPECT_EQ(refine_channel(previous, capture.bins, capture.powers, 0).converged, c.converged);
    }
}

TEST(RefineChannel, FactorApproximates255TimesLowestOverFloor) {
    // With weight 255 the new weight is factor − 1 (0 for factors 0 and 1), so the factor can be
    // read back. Floors below 256 take the table index from shifted-up bits, larger ones from
    // shifted-down bits.
    const std::vector<std::uint8_t> previous(kMaskBins, 255);
    for (const std::uint64_t lowest : {3u, 300u}) {
        SCOPED_TRACE(lowest);
        Capture capture(static_cast<std::uint32_t>(lowest * 16));
        for (std::size_t k = 1; k < kMaskBins; ++k)
            capture.powers[k] =
                static_cast<std::uint32_t>((lowest + (k * k * 37) % 300 * lowest) * 16);
        const RefinedChannel refined = refine_channel(previous, capture.bins, capture.powers, 0);
        for (std::size_t k = 1; k < kMaskBins; ++k) {
            const double floor = capture.powers[k] / 16;
            const double exact = 255.0 * static_cast<double>(lowest) / floor;
            ASSERT_NEAR(refined.mask[k] + 1.0, exact, exact / 200 + 3) << "floor " << floor;
        }
    }
}

TEST(RefineChannel, NoiseEstimateSetsTheLowestPossibleFloor) {
    // No peaks at all: every floor is max_noise / 1024.
    const std::vector<std::uint8_t> previous(kMaskBins, 128);
    RefinedChannel refined = refine_channel(previous, {}, {}, 1024);
    EXPECT_TRUE(refined.converged);
    EXPECT_EQ(refined.mask[0], 255 * 128 / 256);

    // Peaks below 16 × the noise floor do not count; one above it does.
    Capture capture(100);
    capture.add(9, 1024 * 16 * 3);
    refined = refine_channel(previous, capture.bins, capture.powers, 1024 * 1024);
    EXPECT_EQ(refined.mask[8], 255 * 128 / 256);
    // Floor 3072: r = 11, top bits 384, T[128] = ⌊65280 / 384⌋ = 170, factor 1024 × 170 >> 11 = 85.
    EXPECT_EQ(refined.mask[9], 85 * 128 / 256);
    EXPECT_FALSE(refined.converged);

    // A noise estimate below 1024 leaves empty bins with floor 0, which zeroes every weight.
    refined = refine_channel(previous, {}, {}, 1023);
    EXPECT_EQ(refined.mask, decltype(refined.mask){});
    EXPECT_FALSE(refined.converged);
}

TEST(RefineChannel, IgnoresBinsBeyondTheSpectrumAndUnpairedEntries) {
    const auto previous = ramp_weights();
    const Capture plain(4096);
    const RefinedChannel expected = refine_channel(previous, plain.bins, plain.powers, 0);

    Capture extra = plain;
    extra.add(4096, 1'000'000);
    extra.add(65535, 4'000'000'000u);
    extra.bins.push_back(5);  // a bin without a power
    const RefinedChannel refined = refine_channel(previous, extra.bins, extra.powers, 0);
    EXPECT_EQ(refined.mask, expected.mask);
    EXPECT_TRUE(refined.converged);
}

TEST(RefineChannel, ShortPreviousMaskReadsZeroBeyondItsEnd) {
    const Capture capture(4096);
    const std::vector<std::uint8_t> previous(10, 255);
    const RefinedChannel refined = refine_channel(previous, capture.bins, capture.powers, 0);
    EXPECT_EQ(refined.mask[9], 254);
    EXPECT_EQ(refined.mask[10], 0);
    EXPECT_EQ(refined.mask[4095], 0);
}

}  // namespace
}  // namespace pelion::calibration
