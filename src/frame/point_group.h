// A point group: 32 points of a frame as one message (a Cap'n Proto PointGroup), the unit an
// external producer streams over UDP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "frame/header.h"
#include "frame/point.h"

namespace pelion::frame {

struct PointGroupHeaderWrapper {
    std::uint32_t sequence_number = 0;  // +1 per group sent; gaps mean lost groups
    std::uint32_t extra_1 = 0;          // kept, not interpreted
    std::uint32_t extra_2 = 0;          // kept, not interpreted

    friend bool operator==(const PointGroupHeaderWrapper&,
                           const PointGroupHeaderWrapper&) = default;
};

struct DataBlockWrapper {
    static constexpr std::size_t kPoints = 8;
    std::array<PointDataWrapper, kPoints> points{};

    friend bool operator==(const DataBlockWrapper&, const DataBlockWrapper&) = default;
};

struct PointGroupWrapper {
    static constexpr std::size_t kBlocks = 4;
    static constexpr std::size_t kPoints = kBlocks * DataBlockWrapper::kPoints;

    PelionHeaderWrapper header;
    std::array<DataBlockWrapper, kBlocks> data_blocks{};
    PointGroupHeaderWrapper group_header;

    // Point i in group order (block i / 8, point i % 8), i < kPoints.
    const PointDataWrapper& point(std::size_t i) const {
        return data_blocks[i / DataBlockWrapper::kPoints].points[i % DataBlockWrapper::kPoints];
    }
    PointDataWrapper& point(std::size_t i) {
        return data_blocks[i / DataBlockWrapper::kPoints].points[i % DataBlockWrapper::kPoints];
    }

    // Encodes the group at the start of `buffer`; "Buffer too small" leaves it untouched.
    Result<std::size_t> serialize_to_buffer(std::span<std::uint8_t> buffer) const;
    // Overwrites the group from one encoded message; same rules as the frame's decoder.
    Status update_from_buffer(std::span<const std::uint8_t> bytes);

    friend bool operator==(const PointGroupWrapper&, const PointGroupWrapper&) = default;
};

}  // namespace pelion::frame
