// The point-group stage of the points client: one call per received group, which returns the
// group to assemble (possibly another one, possibly modified) or nothing to skip this call.
#pragma once

#include <optional>

#include "frame/point_group.h"

namespace pelion::points_client {

class PointGroupHandler {
  public:
    virtual ~PointGroupHandler() = default;
    virtual std::optional<frame::PointGroupWrapper> process(
        const frame::PointGroupWrapper& group) = 0;
};

// Hands every group on unchanged.
class PassThroughProcessor final : public PointGroupHandler {
  public:
    std::optional<frame::PointGroupWrapper> process(
        const frame::PointGroupWrapper& group) override {
        return group;
    }
};

}  // namespace pelion::points_client
