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
// Two points match when the square root of their squared distance is at most 1. A square root
// is at most 1 exactly when its argument is at most the float after 1 (whose root rounds to 1),
// so the comparison needs no root.
constexpr float kMaxMatchSquared = 0x1.000002p0f;

float range_of(const PointDataWrapper& p) {
    return std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
}

float squared_distance(float ra, float rb, float va, float vb, const SpnParams& params) {
    const float dr = (ra - rb) / params.range_scale;
    const float dv = (va - vb) / params.velocity_scale;
    return dr * dr + dv * dv;
}

}  // namespace

SinglePointNoiseFilter::BlockRef SinglePointNoiseFilter::window(std::size_t index,
                                                                std::size_t incoming) {
    const std::size_t slot = index < kBlocks ? incoming : current_;
    const std::size_t block = kBlocks - 1 - index % kBlocks;
    return {counters_[slot][block], fields_[slot][block]};
}

void SinglePointNoiseFilter::compare(std::size_t index_a, std::size_t index_b, std::size_t incoming,
                                     bool trace) {
    BlockRef a = window(index_a, incoming);
    BlockRef b = window(index_b, incoming);
    const BlockFields& fa = a.fields;
    const BlockFields& fb = b.fields;
    // Every point is computed, valid or not, and masked afterwards: branch-free, so the compiler
    // turns the loop into vector operations. The arithmetic per point is unchanged.
    std::array<std::uint32_t, kPoints> match{};
    for (std::size_t k = 0; k < kPoints; ++k) {
        const float squared =
            squared_distance(fa.range[k], fb.range[k], fa.radial_vel[k], fb.radial_vel[k], params_);
        match[k] =
            fa.valid[k] & fb.valid[k] & static_cast<std::uint32_t>(squared <= kMaxMatchSquared);
    }
    for (std::size_t k = 0; k < kPoints; ++k) {
        a.counters.matches[k] += match[k];
        b.counters.matches[k] += match[k];
    }
    if (trace) {
        for (std::size_t k = 0; k < kPoints; ++k) {
            if (!fa.valid[k] || !fb.valid[k]) continue;
            logger.trace("SPN: r({},{}) , d({},{}) -> {}", fa.range[k], fb.range[k],
                         fa.radial_vel[k], fb.radial_vel[k],
                         std::sqrt(squared_distance(fa.range[k], fb.range[k], fa.radial_vel[k],
                                                    fb.radial_vel[k], params_)));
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

const frame::PointGroupWrapper* SinglePointNoiseFilter::process(
    const frame::PointGroupWrapper& group) {
    const std::size_t incoming = 1 - current_;
    slots_[incoming] = group;
    for (std::size_t b = 0; b < kBlocks; ++b) {
        BlockFields& fields = fields_[incoming][b];
        for (std::size_t k = 0; k < kPoints; ++k) {
            const PointDataWrapper& point = group.data_blocks[b].points[k];
            fields.range[k] = range_of(point);
            fields.radial_vel[k] = point.radial_vel;
            fields.valid[k] = point.is_valid() ? 1 : 0;
        }
    }
    const bool trace = logger.enabled(log::Level::Trace);  // checked once, not per comparison
    for (const auto& [a, b] : kPairs) {
        if (first_ && (b == 4 || b == 5)) continue;  // the blocks before have never existed
        compare(a, b, incoming, trace);
    }
    if (first_) {
        first_ = false;
        current_ = incoming;
        return nullptr;
    }
    const std::size_t previous = current_;
    judge(previous);
    current_ = incoming;
    return &slots_[previous];
}

}  // namespace pelion::points_client
