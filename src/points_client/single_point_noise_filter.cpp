#include "points_client/single_point_noise_filter.h"

#include <cmath>

#include "common/logging.h"

namespace pelion::points_client {
namespace {

const log::Logger logger{"spn::single_point_noise_filter"};

using frame::DropReason;
using frame::PointDataWrapper;

// Window-index pairs, each block of the incoming group (indexes 0 to 3) with the two blocks
// before it in stream order.
constexpr std::array<std::array<std::size_t, 2>, 8> kPairs = {
    {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}, {2, 4}, {3, 4}, {3, 5}}};
constexpr std::uint32_t kFullComparisons = 4;

float range_of(const PointDataWrapper& p) {
    return std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
}

}  // namespace

SinglePointNoiseFilter::BlockRef SinglePointNoiseFilter::window(std::size_t index,
                                                                std::size_t incoming) {
    const std::size_t slot = index < kBlocks ? incoming : current_;
    const std::size_t block = kBlocks - 1 - index % kBlocks;
    return {slots_[slot].data_blocks[block], counters_[slot][block], ranges_[slot][block]};
}

void SinglePointNoiseFilter::compare(std::size_t index_a, std::size_t index_b, std::size_t incoming,
                                     bool trace) {
    BlockRef a = window(index_a, incoming);
    BlockRef b = window(index_b, incoming);
    for (std::size_t k = 0; k < kPoints; ++k) {
        const PointDataWrapper& pa = a.block.points[k];
        const PointDataWrapper& pb = b.block.points[k];
        if (!pa.is_valid() || !pb.is_valid()) continue;
        const float ra = a.ranges[k];
        const float rb = b.ranges[k];
        const float dr = (ra - rb) / params_.range_scale;
        const float dv = (pa.radial_vel - pb.radial_vel) / params_.velocity_scale;
        const float distance = std::sqrt(dr * dr + dv * dv);
        if (trace)
            logger.trace("SPN: r({},{}) , d({},{}) -> {}", ra, rb, pa.radial_vel, pb.radial_vel,
                         distance);
        if (distance <= 1.0f) {
            ++a.counters.matches[k];
            ++b.counters.matches[k];
        }
    }
    for (auto [index, counters] : {std::pair{index_a, &a.counters}, {index_b, &b.counters}}) {
        if (++counters->comparisons > kFullComparisons)
            logger.debug("Too many compares idx {}, {}", index, counters->comparisons);
    }
}

void SinglePointNoiseFilter::judge(std::size_t slot) {
    for (std::size_t b = 0; b < kBlocks; ++b) {
        BlockCounters& counters = counters_[slot][b];
        auto& points = slots_[slot].data_blocks[b].points;
        // Only a block seen from both sides can be judged point by point; fewer comparisons
        // mean its neighbours never existed, and the whole block is treated as noise.
        const bool fully_compared = counters.comparisons == kFullComparisons;
        for (std::size_t k = 0; k < kPoints; ++k) {
            if (!fully_compared ||
                (points[k].is_valid() && counters.matches[k] < params_.min_matches))
                points[k].drop_reason = DropReason::SpatialOutlier;
        }
        counters = BlockCounters{};
    }
}

std::optional<frame::PointGroupWrapper> SinglePointNoiseFilter::process(
    const frame::PointGroupWrapper& group) {
    const std::size_t incoming = 1 - current_;
    slots_[incoming] = group;
    for (std::size_t b = 0; b < kBlocks; ++b) {
        for (std::size_t k = 0; k < kPoints; ++k)
            ranges_[incoming][b][k] = range_of(group.data_blocks[b].points[k]);
    }
    const bool trace = logger.enabled(log::Level::Trace);  // checked once, not per comparison
    for (const auto& [a, b] : kPairs) {
        if (first_ && (b == 4 || b == 5)) continue;  // the blocks before have never existed
        compare(a, b, incoming, trace);
    }
    if (first_) {
        first_ = false;
        current_ = incoming;
        return std::nullopt;
    }
    const std::size_t previous = current_;
    judge(previous);
    current_ = incoming;
    return slots_[previous];
}

}  // namespace pelion::points_client
