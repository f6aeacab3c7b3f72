/*
 * Fits the trend line the header describes; with five samples, half is 3, so the slopes come from
 * the pairs 0–3 and 1–4, each over 3 intervals. The level is kept at least 1, so growth never
 * divides by zero.
 */
#include "memory_trend.h"

#include <algorithm>
#include <vector>

namespace pelion::tools {
namespace {

double median(std::vector<double> values) {
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + middle, values.end());
    if (values.size() % 2 == 1) return values[middle];
    // For an even count the other middle value is the largest of the lower part nth_element leaves
    // unordered, e.g. {4,1,3,2} gives (3 + 2) / 2 = 2.5.
    return (values[middle] + *std::max_element(values.begin(), values.begin() + middle)) / 2;
}

}  // namespace

std::optional<MemoryTrend> memory_trend(std::span<const std::uint64_t> samples) {
    const std::size_t n = samples.size();
    if (n < 2) return std::nullopt;
    const auto at = [&](std::size_t i) { return static_cast<double>(samples[i]); };
    const std::size_t half = (n + 1) / 2;
    std::vector<double> values;
    for (std::size_t i = 0; i + half < n; ++i)
        values.push_back((at(i + half) - at(i)) / static_cast<double>(half));
    const double slope = median(values);
    values.clear();
    for (std::size_t i = 0; i < n; ++i) values.push_back(at(i) - slope * static_cast<double>(i));
    const double start = std::max(median(std::move(values)), 1.0);
    return MemoryTrend{.start = start, .end = start + slope * static_cast<double>(n - 1)};
}

}  // namespace pelion::tools
