// Compares the points of the demo's frames with the simulator's scene: each
// valid point is measured against the room's static surfaces along its own
// beam. The walking box is left out on purpose, since its position depends on
// sensor time the host does not see; points on it simply lie in front of the
// surfaces behind it.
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
    simulator::Scene surfaces_;  // the scene's planes only
    SceneCheckSummary counts_;
    std::vector<double> axis_ranges_;
    std::vector<double> axis_errors_;
};

}  // namespace pelion::demo
