// The pipeline's fast logarithm and exponential held to their stated bounds over their whole
// domains, and the peak fit built on them held to its defining form.
#include "pipeline/fast_log_exp.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "pipeline/point_generation.h"

namespace pelion::pipeline {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

std::uint32_t bits(float x) {
    return std::bit_cast<std::uint32_t>(x);
}

// Calls `check` with every `stride`-th float from `first` to `last` (both positive), with the
// sign `sign`.
template <class Check>
void sweep(float first, float last, std::uint32_t stride, Check&& check, float sign = 1.0f) {
    for (std::uint64_t b = bits(first); b <= bits(last); b += stride)
        check(sign * std::bit_cast<float>(static_cast<std::uint32_t>(b)));
}

// Counts the values outside their bound and reports the first few.
class Violations {
  public:
    void add(bool within, float x, long double value, long double truth) {
        if (within) return;
        if (++count_ <= 5)
            ADD_FAILURE() << "at " << x << " (0x" << std::hex << bits(x) << std::dec << "): "
                          << value << " instead of " << truth;
    }
    int count() const { return count_; }

  private:
    int count_ = 0;
};

Float4 four(float x) {
    return Float4{x, x, x, x};
}

// The error of log2_x4 depends on the mantissa, and on the exponent only through the rounding of
// the final sum: every pattern of two binades covers every mantissa with two exponents, and a
// stride through all normal floats covers every exponent. Four values a call, one per lane.
TEST(FastLogExp, Log2StaysWithinItsBoundForEveryPositiveNormalFloat) {
    Violations errors;
    Float4 x{};
    int lane = 0;
    const auto flush = [&](int lanes) {
        const Float4 value = log2_x4(x);
        for (int i = 0; i < lanes; ++i) {
            const long double truth = std::log2(static_cast<long double>(x[i]));
            errors.add(std::fabs(value[i] - truth) <= 0x1p-22L + 0x1p-23L * std::fabs(truth), x[i],
                       value[i], truth);
        }
        lane = 0;
    };
    const auto check = [&](float value) {
        x[lane] = value;
        if (++lane == 4) flush(4);
    };
    sweep(0x1p23f, 0x1p25f, 1, check);  // the powers of strong peaks
    sweep(std::numeric_limits<float>::min(), std::numeric_limits<float>::max(), 61, check);
    flush(lane);
    EXPECT_EQ(errors.count(), 0);
    EXPECT_EQ(log2_x4(four(0.0f))[0], -kInf);  // a bin without power
    const Float4 mixed = log2_x4(Float4{0.0f, 1.0f, 8.0f, 0.0f});
    EXPECT_EQ(mixed[0], -kInf);
    EXPECT_EQ(mixed[1], 0.0f);
    EXPECT_EQ(mixed[2], 3.0f);
    EXPECT_EQ(mixed[3], -kInf);
}

// The error of exp2_x4 depends only on the fraction y − round(y): every third pattern of ±[¼, 4]
// (which the per-peak path takes) and a stride through ±[0, 64].
TEST(FastLogExp, Exp2StaysWithinItsBoundBelowSixtyFour) {
    Violations errors;
    const auto check = [&](float y) {
        const long double truth = std::exp2(static_cast<long double>(y));
        const float value = exp2_x4(Float4{y, -y, y, -y})[0];
        errors.add(std::fabs(value - truth) <= 0x1p-22L * truth, y, value, truth);
    };
    for (const float sign : {1.0f, -1.0f}) {
        sweep(0.25f, 4.0f, 3, check, sign);
        sweep(0.0f, 63.99f, 61, check, sign);
    }
    EXPECT_EQ(errors.count(), 0);
    const Float4 outside = exp2_x4(Float4{64.0f, -kInf, std::numeric_limits<float>::quiet_NaN(), 1.0f});
    EXPECT_EQ(outside[0], 1.0f);
    EXPECT_EQ(outside[1], 1.0f);
    EXPECT_EQ(outside[2], 1.0f);
    EXPECT_EQ(outside[3], 2.0f);
}

// Bin powers from zero to the largest the sensor reports, a quarter apart, in every combination,
// and flat peaks (side bins a few counts below the centre), where the fit is most sensitive.
std::vector<std::uint32_t> powers() {
    std::vector<std::uint32_t> values{0};
    for (double x = 1; x < 4294967295.0; x *= 1.25)
        if (static_cast<std::uint32_t>(x) != values.back())
            values.push_back(static_cast<std::uint32_t>(x));
    values.push_back(4294967295u);
    return values;
}

TEST(PeakFit, TheFastFitStaysWithinItsToleranceOfTheDefiningForm) {
    int compared = 0, fitted = 0;
    Violations outcome, delta, power;
    const auto check = [&](std::uint32_t left, std::uint32_t center, std::uint32_t right) {
        ++compared;
        const auto fast = fit_peak(left, center, right);
        const auto exact = fit_peak_exact(left, center, right);
        const double l = std::log(static_cast<double>(static_cast<float>(left)));
        const double c = std::log(static_cast<double>(static_cast<float>(center)));
        const double r = std::log(static_cast<double>(static_cast<float>(right)));
        const double tolerance =
            0x1p-22 * (std::fabs(l) + 2 * std::fabs(c) + std::fabs(r)) / std::fabs(l - 2 * c + r) +
            0x1p-24;
        const float x = static_cast<float>(center);
        if (fast.has_value() != exact.has_value()) {
            const double true_delta = 0.5 * (l - r) / (l - 2 * c + r);
            outcome.add(std::fabs(std::fabs(true_delta) - 0.5) <= tolerance, x, fast.has_value(),
                        exact.has_value());
            return;
        }
        if (!fast) return;
        ++fitted;
        // A zero centre power leaves no tolerance (the logarithms are infinite): both give 0.
        delta.add(fast->delta == exact->delta || std::fabs(fast->delta - exact->delta) <= tolerance,
                  x, fast->delta, exact->delta);
        power.add(std::fabs(fast->power - exact->power) <= 0x1p-17 * exact->power, x, fast->power,
                  exact->power);
    };
    const std::vector<std::uint32_t> values = powers();
    for (const std::uint32_t left : values)
        for (const std::uint32_t center : values)
            for (const std::uint32_t right : values) check(left, center, right);
    for (const std::uint32_t center : values)
        for (std::uint32_t below_left = 0; below_left < 40 && below_left < center; ++below_left)
            for (std::uint32_t below_right = 0; below_right < 40 && below_right < center;
                 ++below_right)
                check(center - below_left, center, center - below_right);
    EXPECT_EQ(outcome.count(), 0);
    EXPECT_EQ(delta.count(), 0);
    EXPECT_EQ(power.count(), 0);
    EXPECT_GT(fitted, compared / 2);  // most combinations fit: the comparison covers them

    // Four peaks at once give what each gives alone, lane by lane.
    for (std::size_t first = 0; first + 4 <= values.size(); first += 3) {
        std::array<wire::PeakRecord, 4> peaks{};
        for (std::size_t i = 0; i < 4; ++i)
            peaks[i] = {.left_bin_power = values[first + (i + 1) % 4],
                        .center_bin_power = values[first + i],
                        .right_bin_power = values[first + (i + 2) % 4]};
        const auto fits = fit_peaks(peaks);
        for (std::size_t i = 0; i < 4; ++i) {
            const auto alone =
                fit_peak(peaks[i].left_bin_power, peaks[i].center_bin_power, peaks[i].right_bin_power);
            ASSERT_EQ(fits[i].has_value(), alone.has_value()) << first << " " << i;
            if (alone) {
                EXPECT_EQ(fits[i]->delta, alone->delta);
                EXPECT_EQ(fits[i]->power, alone->power);
            }
        }
    }
}

}  // namespace
}  // namespace pelion::pipeline
