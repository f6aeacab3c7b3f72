#include "calibration/refine_channel.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace pelion::calibration {
namespace {

// T[j] = ⌊65280 / (256 + j)⌋: 255 × 256 / u for the top 9 bits u of a floor.
constexpr std::array<std::uint64_t, 256> kReciprocal = [] {
    std::array<std::uint64_t, 256> table{};
    for (std::uint64_t j = 0; j < table.size(); ++j) table[j] = 65'280 / (256 + j);
    return table;
}();

// A floor is at most a u32 power / 16 (below 2^28), so floor × T (T ≤ 255) stays far inside
// 64 bits: the product cannot overflow.
static_assert(std::numeric_limits<std::uint32_t>::max() / 16 * std::uint64_t{255} <
              std::numeric_limits<std::uint64_t>::max());

// ≈ 255 × lowest / floor, from the reciprocal of floor's top 9 bits.
std::uint64_t scale_factor(std::uint64_t lowest, std::uint64_t floor) {
    if (floor == 0) return 0;
    const int r = std::bit_width(floor) - 1;
    const std::uint64_t top9 = r >= 8 ? floor >> (r - 8) : floor << (8 - r);
    const std::uint64_t index = std::min<std::uint64_t>(top9 - 256, 255);
    return (lowest * kReciprocal[index]) >> r;
}

}  // namespace

void ChannelPeaks::add(const wire::PeakRecord& peak) {
    bins.push_back(peak.frequency_bin);
    powers.push_back(peak.center_bin_power);
    max_noise = std::max<std::uint32_t>(max_noise, peak.noise_mean_estimate);
}

RefinedChannel refine_channel(std::span<const std::uint8_t> previous,
                              std::span<const std::uint16_t> bins,
                              std::span<const std::uint32_t> powers, std::uint32_t max_noise) {
    // The strongest peak of each bin, then its floor.
    std::array<std::uint64_t, kMaskBins> floor{};
    const std::size_t entries = std::min(bins.size(), powers.size());
    for (std::size_t i = 0; i < entries; ++i)
        if (bins[i] < kMaskBins)
            floor[bins[i]] = std::max<std::uint64_t>(floor[bins[i]], powers[i]);
    const std::uint64_t noise_floor = max_noise / 1024;
    for (std::uint64_t& f : floor) f = std::max(f >> 4, noise_floor);
    const std::uint64_t lowest = *std::min_element(floor.begin(), floor.end());

    RefinedChannel out;
    std::uint64_t smallest_factor = 255;
    for (std::size_t k = 0; k < kMaskBins; ++k) {
        const std::uint64_t factor = std::min<std::uint64_t>(scale_factor(lowest, floor[k]), 255);
        smallest_factor = std::min(smallest_factor, factor);
        const std::uint64_t weight = k < previous.size() ? previous[k] : 0;
        out.mask[k] = static_cast<std::uint8_t>((factor * weight) >> 8);
    }
    out.converged = smallest_factor > 128;
    return out;
}

}  // namespace pelion::calibration
