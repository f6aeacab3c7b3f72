/*
 * Checks each frame's valid points against the scene's static planes by casting a ray from the
 * origin along each point's direction and comparing the point's range with the hit. Points are
 * counted as on, in front of, behind or missing a surface within kToleranceM. In-front points
 * inside a moving box's swept space add a velocity error, and points near the view axis add range
 * and error samples. summary copies the counts and takes medians of the samples.
 */
#include "demo_scene_check.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pelion::demo {
namespace {

// Takes a copy because nth_element reorders it; for an even count it returns the upper middle
// value: {1, 2, 3, 4} gives 3.
std::optional<double> median(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

double degrees(double radians) {
    return radians * 180.0 / std::numbers::pi;
}

}  // namespace

SceneCheck::SceneCheck(const simulator::Scene& scene) : boxes_(scene.boxes) {
    surfaces_.planes = scene.planes;
    const auto ahead = surfaces_.cast({1, 0, 0}, 0);
    // With no plane straight ahead the axis distance stays 0.
    counts_.axis_distance_m = ahead ? ahead->range_m : 0;
}

void SceneCheck::add(const frame::PelionFrameWrapper& frame) {
    for (const auto& point : frame.points) {
        if (!point.is_valid()) continue;
        ++counts_.valid_points;
        const simulator::Vec3 position{point.x, point.y, point.z};
        const double range = position.norm();
        // A point at the origin has no direction and is counted as having no surface.
        const auto hit = range > 0 ? surfaces_.cast(position * (1 / range), 0) : std::nullopt;
        if (!hit) {
            ++counts_.no_surface;
            continue;
        }
        // Negative means nearer than the surface: against a hit at 3.0 m, 2.95 m is on it and 2.5
        // m is in front.
        const double error = range - hit->range_m;
        const bool on_surface = std::abs(error) <= kToleranceM;
        if (on_surface) {
            ++counts_.on_surface;
        } else if (error < 0) {
            ++counts_.in_front;
            if (const simulator::MovingBox* box = box_around(position)) {
                // Signs are dropped on both sides, so only the speeds along the beam are compared.
                const double along_beam = std::abs(dot(box->velocity, position * (1 / range)));
                box_velocity_errors_.push_back(std::abs(std::abs(point.radial_vel) - along_beam));
            }
        } else {
            ++counts_.behind;
        }

        // range is positive here, as a hit requires it, so the division inside asin is defined.
        const bool on_axis = std::abs(degrees(std::atan2(point.y, point.x))) <= kAxisWindowDeg &&
                             std::abs(degrees(std::asin(point.z / range))) <= kAxisWindowDeg;
        if (!on_axis) continue;
        // Points in front of the surface on the axis count as blocked and stay out of the medians.
        if (on_surface || error > 0) {
            axis_ranges_.push_back(range);
            axis_errors_.push_back(error);
        } else {
            ++counts_.axis_blocked;
        }
    }
}

SceneCheckSummary SceneCheck::summary() const {
    SceneCheckSummary summary = counts_;
    summary.axis_points = axis_ranges_.size();
    summary.axis_median_range_m = median(axis_ranges_);
    summary.axis_median_error_m = median(axis_errors_);
    summary.box_points = box_velocity_errors_.size();
    summary.box_median_velocity_error_mps = median(box_velocity_errors_);
    return summary;
}

const simulator::MovingBox* SceneCheck::box_around(const simulator::Vec3& position) const {
    for (const simulator::MovingBox& box : boxes_) {
        // The nearest centre the box passes through, then the box around it.
        simulator::Vec3 center = box.center;
        const double speed = box.velocity.norm();
        if (speed > 0 && box.travel_m > 0) {
            const simulator::Vec3 direction = box.velocity * (1 / speed);
            // The box moves along its velocity over travel_m centred on center: with travel 2 m, a
            // projection of 3 m is clamped to 1 m.
            const double along = std::clamp(dot(position - box.center, direction),
                                            -box.travel_m / 2, box.travel_m / 2);
            center = box.center + direction * along;
        }
        const simulator::Vec3 d = position - center;
        const simulator::Vec3& h = box.half_extents;
        // Each axis is compared separately, with the tolerance added to the half extent.
        if (std::abs(d.x) <= h.x + kToleranceM && std::abs(d.y) <= h.y + kToleranceM &&
            std::abs(d.z) <= h.z + kToleranceM)
            return &box;
    }
    return nullptr;
}

}  // namespace pelion::demo
