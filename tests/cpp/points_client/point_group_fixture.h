// Helpers for points-client tests: point groups built point by point, their encoded form, and
// a thread-safe capture of log lines.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "frame/point_group.h"
#include "frame/version.h"
#include "transport/socket_address.h"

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

inline int port_of(const transport::SocketAddress& address) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

struct LogLine {
    log::Level level;
    std::string target;
    std::string message;
};

// Collects log lines (from any thread) for the capture's lifetime.
class LogLines {
  public:
    explicit LogLines(std::string filter = "trace")
        : capture_(
              [this](log::Level level, std::string_view target, std::string_view message) {
                  std::lock_guard lock(mutex_);
                  lines_.push_back({level, std::string(target), std::string(message)});
              },
              std::move(filter)) {}

    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Messages at `level` or more severe, in order.
    std::vector<std::string> messages(log::Level at_most = log::Level::Trace) const {
        std::vector<std::string> out;
        for (const auto& line : lines())
            if (line.level <= at_most) out.push_back(line.message);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    log::CaptureForTesting capture_;
};

}  // namespace pelion::points_client::testing
