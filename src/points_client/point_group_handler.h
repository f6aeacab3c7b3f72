// The point-group stage of the points client: one call per received group, which returns the
// group to assemble (possibly another one, possibly modified) or nullptr to skip this call. The
// group returned stays valid until the next call; handing out a reference instead of a copy
// saves copying every group once more.
#pragma once

#include "frame/point_group.h"

namespace pelion::points_client {

class PointGroupHandler {
  public:
    virtual ~PointGroupHandler() = default;
    virtual const frame::PointGroupWrapper* process(const frame::PointGroupWrapper& group) = 0;
};

// Hands every group on unchanged.
class PassThroughProcessor final : public PointGroupHandler {
  public:
    const frame::PointGroupWrapper* process(const frame::PointGroupWrapper& group) override {
        return &group;
    }
};

}  // namespace pelion::points_client
