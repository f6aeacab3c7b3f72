// Helpers for points-client tests: point groups built point by point and their encoded form.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frame/point_group.h"
#include "frame/version.h"
#include "support/log_lines.h"
#include "support/port_of.h"

namespace pelion::points_client::testing {

using frame::DropReason;
using frame::MessageType;
using frame::PointDataWrapper;
using frame::PointGroupWrapper;
using Bytes = std::vector<std::uint8_t>;

// A valid point straight ahead at `range` metres moving at `radial_vel` m/s.
inline PointDataWrapper point_at(float range, float radial_vel = 0.0f,
                                 DropReason reason = DropReason::Success) {
    PointDataWrapper p;
    p.x = range;
    p.radial_vel = radial_vel;
    p.drop_reason = reason;
    return p;
}

// A point group of frame `frame_index` whose 32 points are all `point`, with `sequence` as its
// sequence number and the library's schema version.
inline PointGroupWrapper uniform_group(std::uint32_t frame_index, std::uint32_t sequence,
                                       PointDataWrapper point = point_at(10.0f)) {
    PointGroupWrapper group;
    group.header.message_type = MessageType::PointGroup;
    group.header.frame_index = frame_index;
    group.header.proto_version = frame::kProtoVersion;
    group.group_header.sequence_number = sequence;
    for (std::size_t i = 0; i < PointGroupWrapper::kPoints; ++i) {
        group.point(i) = point;
        group.point(i).nanosecs_since_frame = static_cast<std::int32_t>(i);
    }
    return group;
}

inline Bytes encode(const PointGroupWrapper& group) {
    Bytes bytes(8192);
    auto written = group.serialize_to_buffer(bytes);
    EXPECT_TRUE(written.ok());
    bytes.resize(written.ok() ? *written : 0);
    return bytes;
}

using pelion::testing::LogLines;
using pelion::testing::port_of;

}  // namespace pelion::points_client::testing
