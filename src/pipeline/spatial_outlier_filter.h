// The third pipeline stage: rejects isolated points. A valid point survives only when enough valid
// points of its neighbour blocks, within four elevation rows, agree with it in radial velocity and
// range, and when the agreeing neighbours give it enough support, weighted by how trustworthy each
// neighbour's up/down pairing is. Rejected points keep their place with drop code 19 or 23. Blocks
// leave in arrival order, 18 blocks late (the time their later neighbours take to arrive).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pipeline/dsp_config.h"
#include "pipeline/sliding_window.h"
#include "pipeline/stage_config.h"
#include "pipeline/stream_message.h"

namespace pelion::pipeline {

struct SpatialOutlierCounters {
    std::uint64_t points_validated = 0;
    std::uint64_t rejected_cluster = 0;  // code 19
    std::uint64_t rejected_support = 0;  // code 23
    std::uint64_t upstream_dropped_blocks = 0;
};

class SpatialOutlierFilter {
  public:
    // Logs the settings.
    SpatialOutlierFilter(const SpatialOutlierConfig& config, const RdOutlierConfig& rd_outlier);
    // Logs the summary of the counters.
    ~SpatialOutlierFilter();
    SpatialOutlierFilter(SpatialOutlierFilter&&) = default;
    SpatialOutlierFilter& operator=(SpatialOutlierFilter&&) = default;

    // PointsBlocks come out 18 blocks late, judged. DroppedBlocks finishes the blocks before the
    // gap as far as the gap reaches and is counted, not passed on; EndOfFrame finishes every
    // waiting block and passes on last. A PeakPairBlock is an upstream error: logged, dropped.
    StageOutput process(PointsStreamMessage message);

    const SpatialOutlierCounters& counters() const { return counters_; }

  private:
    // Shifts `block` (moved from) or, when null, an empty slot into the window and appends the
    // judged copy of the block now in the centre, if there is one.
    void process_block(PointsBlock* block, StageOutput& out);
    void judge(PointsBlock& center);

    // Elevation rows are looked up by band of 32, so that each point of the centre visits only
    // the neighbour points in the one or two bands within its reach.
    static constexpr std::size_t kBands = 8;
    static std::size_t band_of(int elevation_index) {
        return static_cast<std::size_t>(elevation_index) >> 5;
    }

    struct NeighborSample {
        float range_m;
        float radial_vel_mps;
        float weight;  // of the point's pairing
        int elevation_index;
    };

    // A block in the window with its valid points as a neighbour sees them, prepared once on
    // arrival rather than for each of the up to 14 centres it is a neighbour of.
    struct WindowBlock {
        explicit WindowBlock(PointsBlock&& arrived);

        PointsBlock block;
        int azimuth_index;  // every point carries the block's column
        // The valid points sorted by band: band b holds [band_begin[b], band_begin[b + 1]).
        std::array<NeighborSample, wire::kChannels> samples;
        std::array<std::uint8_t, kBands + 1> band_begin{};
    };

    SpatialOutlierConfig config_;
    RdOutlierConfig rd_outlier_;
    SlidingWindow<WindowBlock> window_;
    SpatialOutlierCounters counters_;
};

}  // namespace pelion::pipeline
