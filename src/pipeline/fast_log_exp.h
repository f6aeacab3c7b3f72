// Base-2 logarithm and exponential of four floats at once, for the per-peak path: three
// logarithms and an exponential per peak took about a sixth of the pipeline's time, and the C
// library's scalar logf takes nearly three times as long per value as log2_x4.
//
// Accuracy, checked against the true values over their whole domains (see the tests):
//   log2_x4(x)  |error| ≤ 2^-22 + 2^-23·|log2 x| for every positive normal float; minus infinity
//               for 0. Subnormal, infinite, negative and NaN arguments are outside its domain.
//   exp2_x4(y)  relative error ≤ 2^-22 for |y| < 64; arguments outside (NaN too) give 1 and
//               are for the caller to discard.
// The C library's single-precision results are within half an ulp (2^-24 relative): these are
// within a few ulps of them, far below what the measured bin powers resolve.
#pragma once

#include <bit>
#include <cstdint>

namespace pelion::pipeline {

using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));

// Lane by lane: `when_true` where `mask` is all ones, `when_false` where it is zero.
inline Float4 select4(Int4 mask, Float4 when_true, Float4 when_false) {
    return std::bit_cast<Float4>((mask & std::bit_cast<Int4>(when_true)) |
                                 (~mask & std::bit_cast<Int4>(when_false)));
}

// x = 2^e·m with m in [√½, √2); log2 m = (2/ln 2)·atanh s with s = (m − 1)/(m + 1), |s| < 0.172,
// whose odd series to s^9 leaves less than 1e-9.
inline Float4 log2_x4(Float4 x) {
    constexpr std::int32_t kSqrtHalfBits = 0x3F3504F3;
    constexpr float kMinNormal = 0x1p-126f;
    constexpr float k1 = 2.8853900817779268f;  // 2 / ln 2
    constexpr float k3 = k1 / 3.0f;
    constexpr float k5 = k1 / 5.0f;
    constexpr float k7 = k1 / 7.0f;
    constexpr float k9 = k1 / 9.0f;
    const Int4 bits = std::bit_cast<Int4>(x);
    const Int4 e = (bits - kSqrtHalfBits) >> 23;
    const Float4 m = std::bit_cast<Float4>(bits - (e << 23));
    const Float4 s = (m - 1.0f) / (m + 1.0f);
    const Float4 s2 = s * s;
    const Float4 log2 =
        __builtin_convertvector(e, Float4) +
        s * (k1 + s2 * (k3 + s2 * (k5 + s2 * (k7 + s2 * k9))));
    constexpr Float4 kMinusInfinity = {-__builtin_inff(), -__builtin_inff(), -__builtin_inff(),
                                       -__builtin_inff()};
    return select4(x >= kMinNormal, log2, kMinusInfinity);
}

// 2^y = 2^k·2^f with k the nearest integer and |f| ≤ ½; 2^f by its Taylor series to f^7, which
// leaves less than 6e-9.
inline Float4 exp2_x4(Float4 y) {
    constexpr float kRound = 12582912.0f;  // 1.5·2^23: adding it rounds to an integer
    constexpr float kLimit = 64.0f;
    constexpr float c1 = 0.69314718056f;  // ln 2
    constexpr float c2 = c1 * c1 / 2.0f;
    constexpr float c3 = c2 * c1 / 3.0f;
    constexpr float c4 = c3 * c1 / 4.0f;
    constexpr float c5 = c4 * c1 / 5.0f;
    constexpr float c6 = c5 * c1 / 6.0f;
    constexpr float c7 = c6 * c1 / 7.0f;
    const Float4 inside = select4((y < kLimit) & (y > -kLimit), y, Float4{});  // NaN too
    const Float4 k = (inside + kRound) - kRound;
    const Float4 f = inside - k;
    const Float4 p =
        1.0f + f * (c1 + f * (c2 + f * (c3 + f * (c4 + f * (c5 + f * (c6 + f * c7))))));
    const Int4 scale = (__builtin_convertvector(k, Int4) + 127) << 23;
    return p * std::bit_cast<Float4>(scale);
}

}  // namespace pelion::pipeline
