// A process's resident memory judged by its trend rather than its extremes: frames in flight
// swing it by megabytes from one sample to the next, while a leak raises it steadily.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace pelion::tools {

// A straight line through the samples: where it starts and ends, in bytes.
struct MemoryTrend {
    double start = 0;  // at the first sample
    double end = 0;    // at the last
    // From the start to the end, as a fraction of the start.
    double growth() const { return end / start - 1; }
};

// The trend of `samples`, taken at equal intervals. Its slope is the median of the slopes
// between each sample and the one half the series later, its level the median of the samples
// with that slope taken out (a Theil–Sen line over those pairs): swings that stay alike over
// the series leave it flat however they are spread (a few spikes, or two levels such as four
// recorders' frames in flight or not), a leak tilts it. Nothing for fewer than two samples.
std::optional<MemoryTrend> memory_trend(std::span<const std::uint64_t> samples);

}  // namespace pelion::tools
