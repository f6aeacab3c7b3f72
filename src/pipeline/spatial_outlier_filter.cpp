#include "pipeline/spatial_outlier_filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <variant>

#include "common/logging.h"

namespace pelion::pipeline {
namespace {

const log::Logger logger{"basalt_pipeline::spatial_outlier_filter"};

static_assert(kNeighborSlots.size() == kMaxReachableNeighbors);

// How much a neighbour's agreement is worth, by how its up/down pair was formed: a pair the
// combiner only synthesised from another block's velocity counts little, an unpaired point not at
// all. A point's own weight lowers the support it needs.
float pair_weight(std::uint8_t source) {
    constexpr std::array<float, 6> kWeights = {0.0f, 1.0f, 0.5f, 1.0f, 0.25f, 0.0625f};
    return source < kWeights.size() ? kWeights[source] : 0.0f;
}

constexpr int kMaxElevationDistance = 4;

}  // namespace

SpatialOutlierFilter::SpatialOutlierFilter(const SpatialOutlierConfig& config,
                                           const RdOutlierConfig& rd_outlier)
    : config_(config), rd_outlier_(rd_outlier) {
    logger.info(
        "SpatialOutlierFilter: enabled={}, rd_outlier=(range [{:.2f}, {:.2f}]m, doppler [{:.2f}, "
        "{:.2f}]m/s, ref_range {:.1f}m), min_valid_neighbors={}, point_cluster_size={}, "
        "support_threshold={:.3f}",
        config.enabled, rd_outlier.range_thresh_min_m, rd_outlier.range_thresh_max_m,
        rd_outlier.doppler_thresh_min_mps, rd_outlier.doppler_thresh_max_mps,
        rd_outlier.ref_range_m, config.min_valid_neighbors, config.point_cluster_size,
        config.support_threshold);
}

SpatialOutlierFilter::~SpatialOutlierFilter() {
    if (window_.moved_from()) return;
    const std::uint64_t rejected = counters_.rejected_cluster + counters_.rejected_support;
    const std::uint64_t judged = rejected + counters_.points_validated;
    const double rejected_percent =
        judged == 0 ? 0.0 : static_cast<double>(rejected) * 100.0 / static_cast<double>(judged);
    logger.info("SpatialOutlierFilter shutting down");
    logger.info("  Points validated: {}, rejected: {} (cluster: {}, support: {}) [{:.2f}%]",
                counters_.points_validated, rejected, counters_.rejected_cluster,
                counters_.rejected_support, rejected_percent);
    if (counters_.upstream_dropped_blocks != 0)
        logger.warn("  Dropped blocks (from upstream): {}", counters_.upstream_dropped_blocks);
    else
        logger.info("  No dropped blocks from upstream");
}

StageOutput SpatialOutlierFilter::process(PointsStreamMessage message) {
    StageOutput out;
    if (auto* block = std::get_if<PointsBlock>(&message)) {
        process_block(block, out);
    } else if (const auto* dropped = std::get_if<DroppedBlocks>(&message)) {
        // The empty slots keep the blocks on either side of the gap from vouching for each
        // other; the gap itself is only counted.
        const std::size_t gap = std::min<std::size_t>(dropped->count, kWindowSlots);
        for (std::size_t i = 0; i < gap; ++i) process_block(nullptr, out);
        counters_.upstream_dropped_blocks += dropped->count;
    } else if (std::holds_alternative<EndOfFrame>(message)) {
        for (std::size_t i = 0; i < kWindowDelay && window_.has_pending(); ++i)
            process_block(nullptr, out);
        window_.clear();
        out.emplace_back(std::move(message));
    } else {
        logger.error(
            "SpatialOutlierFilter received unexpected PeakPairBlock — should have been converted "
            "upstream");
    }
    return out;
}

void SpatialOutlierFilter::process_block(PointsBlock* block, StageOutput& out) {
    if (block)
        window_.push(WindowBlock(std::move(*block)));
    else
        window_.push_empty();
    const WindowBlock* center = window_.center();
    if (!center) return;
    // The window keeps every block as it arrived: a point rejected here still counts as a
    // neighbour of later blocks.
    judge(std::get<PointsBlock>(out.emplace_back(center->block)));
}

void SpatialOutlierFilter::judge(PointsBlock& center) {
    if (!config_.enabled) {
        for (const InternalPoint& point : center.points)
            counters_.points_validated += point.drop_code == drop::kValid;
        return;
    }

    // Every point of a block carries the block's azimuth column.
    const int center_azimuth = center.points[0].azimuth_index;
    std::array<const WindowBlock*, kNeighborSlots.size()> neighbors;
    std::size_t neighbor_count = 0;
    for (std::uint8_t slot : kNeighborSlots) {
        const WindowBlock* neighbor = window_.at(slot);
        if (neighbor && std::abs(neighbor->azimuth_index - center_azimuth) < 2)
            neighbors[neighbor_count++] = neighbor;
    }

    const float ref = rd_outlier_.ref_range_m;
    const bool scaled = std::isfinite(ref) && ref > 0.0f;
    for (InternalPoint& point : center.points) {
        if (point.drop_code != drop::kValid) continue;
        float range_thresh = rd_outlier_.range_thresh_min_m;
        float doppler_thresh = rd_outlier_.doppler_thresh_min_mps;
        if (scaled) {
            range_thresh += (rd_outlier_.range_thresh_max_m - rd_outlier_.range_thresh_min_m) *
                            point.range_m / ref;
            doppler_thresh +=
                (rd_outlier_.doppler_thresh_max_mps - rd_outlier_.doppler_thresh_min_mps) *
                point.range_m / ref;
        }
        const float required_support =
            std::max(config_.support_threshold - pair_weight(point.pair_source), 0.0f);

        // The counts only grow (weights are not negative), so the point is validated as soon as
        // all three reach their thresholds; neighbours come nearest first, and on a surface the
        // first agreeing one usually settles it. (The weights are multiples of 1/16: the support
        // is exact in any order.)
        std::size_t near = 0;
        std::size_t agreeing = 0;
        float support = 0.0f;
        const auto settled = [&] {
            return near >= config_.min_valid_neighbors && agreeing >= config_.point_cluster_size &&
                   !(support < required_support);
        };
        const int elevation = point.elevation_index;
        const std::size_t last_band = band_of(std::min(elevation + kMaxElevationDistance, 255));
        bool done = settled();
        for (std::size_t b = band_of(std::max(elevation - kMaxElevationDistance, 0));
             b <= last_band && !done; ++b) {
            for (std::size_t n = 0; n < neighbor_count && !done; ++n) {
                const WindowBlock& neighbor = *neighbors[n];
                for (std::size_t i = neighbor.band_begin[b]; i < neighbor.band_begin[b + 1]; ++i) {
                    const NeighborSample& s = neighbor.samples[i];
                    if (std::abs(elevation - s.elevation_index) > kMaxElevationDistance) continue;
                    ++near;
                    // Velocity agreement alone earns support; agreement needs the range too.
                    if (std::fabs(point.radial_vel_mps - s.radial_vel_mps) <= doppler_thresh) {
                        support += s.weight;
                        agreeing += std::fabs(point.range_m - s.range_m) <= range_thresh;
                    }
                }
                done = settled();
            }
        }

        if (near < config_.min_valid_neighbors || agreeing < config_.point_cluster_size) {
            point.drop_code = drop::kIsolated;
            ++counters_.rejected_cluster;
        } else if (support < required_support) {
            point.drop_code = drop::kLowSupport;
            ++counters_.rejected_support;
        } else {
            ++counters_.points_validated;
        }
    }
}

SpatialOutlierFilter::WindowBlock::WindowBlock(PointsBlock&& arrived)
    : block(std::move(arrived)), azimuth_index(block.points[0].azimuth_index) {
    // A counting sort of the valid points by band.
    std::array<std::uint8_t, kBands + 1> counts{};
    for (const InternalPoint& point : block.points)
        counts[band_of(point.elevation_index) + 1] += point.drop_code == drop::kValid;
    for (std::size_t b = 0; b < kBands; ++b) band_begin[b + 1] = band_begin[b] + counts[b + 1];
    std::array<std::uint8_t, kBands> next;
    std::copy_n(band_begin.begin(), kBands, next.begin());
    for (const InternalPoint& point : block.points)
        if (point.drop_code == drop::kValid)
            samples[next[band_of(point.elevation_index)]++] = {
                point.range_m, point.radial_vel_mps, pair_weight(point.pair_source),
                point.elevation_index};
}

}  // namespace pelion::pipeline
