// Compares the points of the demo's frames with the simulator's scene: each
// valid point is measured against the room's static surfaces along its own
// beam. Points on the walking box lie in front of the surfaces behind it; as
// the box's position and direction depend on sensor time the host does not
// see, only the size of their radial velocity is checked: the box's speed
// along the beam.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "frame/frame.h"
#include "simulator/scene.h"

namespace pelion::demo {

struct SceneCheckSummary {
    std::size_t valid_points = 0;
    std::size_t on_surface = 0;  // within the tolerance of the first static surface
    std::size_t in_front = 0;    // nearer: something (the walking box) stands in between
    std::size_t behind = 0;      // farther than any static surface allows: a wrong point
    std::size_t no_surface = 0;  // the beam meets no static surface at all

    // Straight ahead (within kAxisWindowDeg of the view axis): points not in front of the
    // surface there, and those that are.
    double axis_distance_m = 0;  // the scene's distance along the view axis
    std::size_t axis_points = 0;
    std::size_t axis_blocked = 0;
    std::optional<double> axis_median_range_m;
    std::optional<double> axis_median_error_m;  // measured minus scene, per point

    // Points within the space the walking box sweeps, and the median difference between the
    // size of their radial velocity and that of the box's velocity along their beam.
    std::size_t box_points = 0;
    std::optional<double> box_median_velocity_error_mps;

    double fraction(std::size_t n) const {
        return valid_points == 0 ? 0.0 : static_cast<double>(n) / valid_points;
    }
};

class SceneCheck {
  public:
    static constexpr double kToleranceM = 0.10;
    static constexpr double kAxisWindowDeg = 1.0;

    explicit SceneCheck(const simulator::Scene& scene);

    void add(const frame::PelionFrameWrapper& frame);
    SceneCheckSummary summary() const;

  private:
    // The first box whose swept space holds `position`, if any.
    const simulator::MovingBox* box_around(const simulator::Vec3& position) const;

    simulator::Scene surfaces_;  // the scene's planes only
    std::vector<simulator::MovingBox> boxes_;
    SceneCheckSummary counts_;
    std::vector<double> axis_ranges_;
    std::vector<double> axis_errors_;
    std::vector<double> box_velocity_errors_;
};

}  // namespace pelion::demo
