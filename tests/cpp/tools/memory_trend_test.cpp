/*
 * Checks memory_trend against synthetic soak series. One test gives sampled cases that must pass
 * or fail the 5 % growth tolerance. The other gives rising series whose fitted start and end must
 * match the true first and last values, plus a noisy series and a one-sample input. Each series is
 * built from a function of the sample index. The random draws come from a fixed-seed engine, so
 * every run sees the same numbers.
 */
#include "memory_trend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace pelion::tools {
namespace {

// The soak's tolerance for growth over the run.
constexpr double kTolerance = 0.05;

// 29 minutes of samples, one every 10 s: a 30-minute soak after its first minute.
constexpr std::size_t kSamples = 174;

// `at(i)` bytes for sample i.
std::vector<std::uint64_t> series(std::size_t n, const std::function<double(std::size_t)>& at) {
    std::vector<std::uint64_t> samples;
    // The cast truncates toward zero, so each sample drops any fraction of a byte.
    for (std::size_t i = 0; i < n; ++i) samples.push_back(static_cast<std::uint64_t>(at(i)));
    return samples;
}

// A steady rise by `fraction` of `base` from the first sample to the last.
std::function<double(std::size_t)> rising(double base, double fraction) {
    return [=](std::size_t i) {
        // The value is linear in i: i = 0 gives base, and i = kSamples - 1 = 173 gives base * (1 +
        // fraction). For example, 13e6 with 0.053 ends at 13.689e6.
        return base * (1 + fraction * static_cast<double>(i) / static_cast<double>(kSamples - 1));
    };
}

// A fraction from 0 to 1 at random, the same sequence every time.
std::function<double()> randomness() {
    // The shared pointer keeps one engine alive inside the copyable lambda, so every copy advances
    // the same state. Seed 7 fixes the sequence.
    auto engine = std::make_shared<std::minstd_rand>(7);
    // Draws are multiples of 0.001 from 0 to 0.999.
    return [=] { return static_cast<double>((*engine)() % 1000) / 1000.0; };
}

TEST(MemoryTrend, PassesSwingsAndFailsGrowthOfMoreThanFivePercentOverTheRun) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> samples;
        bool passes;
    };
    // Two separate generators, so the draws of the first case do not shift those of the second.
    const auto uniform = randomness();
    const auto two_levels = randomness();
    const Case cases[] = {
        {"flat, swinging over a fifth of it (four recorders' frames in flight)",
         series(kSamples, [&](std::size_t) { return 41e6 + 8.6e6 * uniform(); }), true},
        {"flat, at one of two levels 6 MB apart at random",
         series(kSamples,
                [&](std::size_t) {
                    // Each sample calls two_levels() twice: the first call picks the level and the
                    // second adds up to 1 MB on top.
                    return 41e6 + (two_levels() < 0.5 ? 0 : 6e6) + 1e6 * two_levels();
                }),
         true},
        {"a leak of 24 KB a minute on 13 MB: +5.3 % over the run",
         series(kSamples, rising(13e6, 0.053)), false},
        {"a leak of 20 KB a minute: +4.5 %", series(kSamples, rising(13e6, 0.045)), true},
        {"a step of 3 % halfway, which reads as a steady rise of twice that",
         series(kSamples, [](std::size_t i) { return i < kSamples / 2 ? 13e6 : 13.39e6; }),
         false},
        {"shrinking", series(kSamples, rising(13e6, -0.2)), true},
        {"a short run, flat but for one high last sample",
         series(7, [](std::size_t i) { return i == 6 ? 15e6 : 13e6; }), true},
        {"a short run rising by 6 %",
         series(7, [](std::size_t i) { return 13e6 + 13e4 * static_cast<double>(i); }), false},
    };
    for (const Case& c : cases) {
        const std::optional<MemoryTrend> trend = memory_trend(c.samples);
        ASSERT_TRUE(trend) << c.what;
        // A case at exactly the tolerance counts as passing, because the comparison is <=.
        EXPECT_EQ(trend->growth() <= kTolerance, c.passes) << c.what << ": " << trend->growth();
    }
}

TEST(MemoryTrend, FollowsASteadyRiseFromTheFirstSampleToTheLast) {
    for (const double fraction : {0.0, 0.02, 0.053, 0.2}) {
        const auto trend = memory_trend(series(kSamples, rising(13e6, fraction)));
        ASSERT_TRUE(trend);
        // The 1 kB margin absorbs the truncation to whole bytes.
        EXPECT_NEAR(trend->start, 13e6, 1e3) << fraction;
        EXPECT_NEAR(trend->end, 13e6 * (1 + fraction), 1e3) << fraction;
    }
    // Noise on top moves neither end far.
    const auto noise = randomness();
    const auto rise = rising(40e6, 0.1);
    const auto trend =
        memory_trend(series(kSamples, [&](std::size_t i) { return rise(i) + 4e6 * noise(); }));
    ASSERT_TRUE(trend);
    // The noise averages 0.5 * 4e6 = 2e6, so the fit should start near 40e6 + 2e6 and end near
    // 44e6 + 2e6.
    EXPECT_NEAR(trend->start, 42e6, 0.5e6);
    EXPECT_NEAR(trend->end, 46e6, 0.5e6);

    // One sample is too few to give a trend.
    EXPECT_FALSE(memory_trend(std::vector<std::uint64_t>{13'000'000}));
}

}  // namespace
}  // namespace pelion::tools
