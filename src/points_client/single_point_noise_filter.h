// Single-point noise filter: marks as invalid (drop reason 16) every valid point that has no
// similar point at the same position in the two data blocks before it and the two after it.
// A block can only be judged once the blocks after it have arrived, so each call stores the
// incoming group and returns the previous one, judged; the first call returns nullptr.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "frame/point_group.h"
#include "points_client/point_group_handler.h"

namespace pelion::points_client {

struct SpnParams {
    float range_scale = 2.2f;       // metres of range difference that count as one unit of distance
    float velocity_scale = 0.3f;    // m/s of radial-velocity difference that count as one unit
    std::uint32_t min_matches = 1;  // matches a point needs to stay valid
};

class SinglePointNoiseFilter final : public PointGroupHandler {
  public:
    explicit SinglePointNoiseFilter(SpnParams params = {}) : params_(params) {}

    // Stores a copy of `group` and returns the previous group with its noise points marked,
    // valid until the next call; nullptr on the first call. Only drop reasons change.
    const frame::PointGroupWrapper* process(const frame::PointGroupWrapper& group) override;

  private:
    static constexpr std::size_t kBlocks = frame::PointGroupWrapper::kBlocks;
    static constexpr std::size_t kPoints = frame::DataBlockWrapper::kPoints;

    struct BlockCounters {
        std::array<std::uint32_t, kPoints> matches{};
        std::uint32_t comparisons = 0;
    };
    // What comparisons read of a block's points, one array per field, so that a block is
    // compared with another in a few vector operations instead of point by point.
    struct BlockFields {
        std::array<float, kPoints> range;
        std::array<float, kPoints> radial_vel;
        std::array<std::uint32_t, kPoints> valid;  // 1 for a valid point, else 0
    };
    struct BlockRef {
        BlockCounters& counters;
        const BlockFields& fields;
    };

    // The block at a window index: 0 is block 3 of the incoming group, 7 block 0 of the stored one.
    BlockRef window(std::size_t index, std::size_t incoming);
    void compare(std::size_t index_a, std::size_t index_b, std::size_t incoming, bool trace);
    void judge(std::size_t slot);

    SpnParams params_;
    std::array<frame::PointGroupWrapper, 2> slots_{};
    std::array<std::array<BlockCounters, kBlocks>, 2> counters_{};
    // Fields of every block of each slot, gathered once per group rather than per comparison.
    std::array<std::array<BlockFields, kBlocks>, 2> fields_{};
    std::size_t current_ = 1;  // slot of the newest stored group
    bool first_ = true;
};

}  // namespace pelion::points_client
