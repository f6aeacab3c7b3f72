/*
 * Casts rays from the sensor at the origin into a scene of static planes and moving axis-aligned
 * boxes, and reports the nearest surface a beam meets. Each box's position and velocity at the
 * cast time come from one shared shuttle phase, so a shuttling box's place and its reported radial
 * velocity agree on direction. Scene::room builds a default indoor scene.
 */
#include "simulator/scene.h"

#include <algorithm>
#include <limits>

namespace pelion::simulator {
namespace {

// Where a box is along its shuttle segment: the offset from the segment's start and the direction
// sign.
struct ShuttlePhase {
    double offset;
    double sign;
};

// Folds the distance covered, speed times time, into one round trip of 2·travel. Example: speed 1,
// travel 6, time 8 gives phase 8, which is past the turn, so the offset is 12 − 8 = 4 and the sign
// is −1 (heading back).
ShuttlePhase shuttle_phase(double speed, double travel, double time_s) {
    const double phase = std::fmod(speed * time_s, 2 * travel);
    // fmod keeps the sign of a negative time, so adding one round trip maps the phase into [0,
    // 2·travel).
    const double wrapped = phase < 0 ? phase + 2 * travel : phase;
    return wrapped < travel ? ShuttlePhase{wrapped, 1.0} : ShuttlePhase{2 * travel - wrapped, -1.0};
}

// Entry distance and entry-face normal of a ray from the origin into an axis-aligned box.
std::optional<std::pair<double, Vec3>> intersect_box(const Vec3& center, const Vec3& half,
                                                     const Vec3& d) {
    const double lo[3] = {center.x - half.x, center.y - half.y, center.z - half.z};
    const double hi[3] = {center.x + half.x, center.y + half.y, center.z + half.z};
    const double dir[3] = {d.x, d.y, d.z};
    double t_enter = -std::numeric_limits<double>::infinity();
    double t_exit = std::numeric_limits<double>::infinity();
    int enter_axis = 0;
    for (int axis = 0; axis < 3; ++axis) {
        // A ray parallel to this slab never crosses its faces, so it can hit only if the origin
        // already lies between them.
        if (std::abs(dir[axis]) < 1e-12) {
            if (lo[axis] > 0 || hi[axis] < 0) return std::nullopt;
            continue;
        }
        // The ray starts at the origin, so the crossing distance is the face coordinate divided by
        // the direction component.
        double t1 = lo[axis] / dir[axis];
        double t2 = hi[axis] / dir[axis];
        if (t1 > t2) std::swap(t1, t2);
        if (t1 > t_enter) {
            t_enter = t1;
            enter_axis = axis;
        }
        t_exit = std::min(t_exit, t2);
    }
    // A sensor inside a box sees through it: only boxes entered ahead count.
    if (t_enter > t_exit || t_enter <= 0) return std::nullopt;
    // Only the entry axis is marked, always with +1. cast takes the absolute dot product, so which
    // face of that axis was entered does not matter.
    Vec3 normal;
    (enter_axis == 0 ? normal.x : enter_axis == 1 ? normal.y : normal.z) = 1;
    return std::pair{t_enter, normal};
}

}  // namespace

Vec3 MovingBox::center_at(double time_s) const {
    const double speed = velocity.norm();
    if (speed == 0) return center;
    // With no segment length the box drifts without bound along its velocity.
    if (travel_m <= 0) return center + velocity * time_s;
    const auto phase = shuttle_phase(speed, travel_m, time_s);
    // The offset runs from 0 to travel along the segment, and subtracting travel/2 centres the
    // segment on center. With speed 1, travel 6 and time 8, the offset is 4, so the box sits 1 m
    // along velocity from center.
    return center + velocity * ((phase.offset - travel_m / 2) / speed);
}

Vec3 MovingBox::velocity_at(double time_s) const {
    const double speed = velocity.norm();
    if (speed == 0 || travel_m <= 0) return velocity;
    // On the way back (sign −1) the reported velocity is reversed, matching the direction
    // center_at is moving.
    return velocity * shuttle_phase(speed, travel_m, time_s).sign;
}

std::optional<SurfaceHit> Scene::cast(const Vec3& direction, double time_s) const {
    std::optional<SurfaceHit> best;
    for (const auto& plane : planes) {
        const double denom = dot(plane.normal, direction);
        if (std::abs(denom) < 1e-12) continue;
        // From the origin, t is the plane point's projection on the normal divided by the beam's
        // projection; the normal's length cancels out.
        const double t = dot(plane.normal, plane.point) / denom;
        // Hits at or just in front of the origin are skipped, and so are hits no nearer than the
        // current best. A later surface at exactly the same range never replaces an earlier one.
        if (t <= 1e-6 || (best && t >= best->range_m)) continue;
        // Dividing by the normal's length turns the dot product into a cosine, since a plane's
        // normal may have any length and the direction is taken as unit.
        best = SurfaceHit{t, 0.0, plane.reflectance, std::abs(denom) / plane.normal.norm()};
    }
    for (const auto& box : boxes) {
        auto hit = intersect_box(box.center_at(time_s), box.half_extents, direction);
        if (!hit || (best && hit->first >= best->range_m)) continue;
        // The direction points away from the sensor, so a positive projection of the box velocity
        // means the surface recedes.
        best = SurfaceHit{hit->first, dot(box.velocity_at(time_s), direction), box.reflectance,
                          std::abs(dot(hit->second, direction))};
    }
    return best;
}

Scene Scene::room() {
    Scene scene;
    scene.planes = {
        {{12, 0, 0}, {-1, 0, 0}, 0.6},   // front wall
        {{-4, 0, 0}, {1, 0, 0}, 0.6},    // back wall
        {{0, 7, 0}, {0, -1, 0}, 0.5},    // left wall
        {{0, -5, 0}, {0, 1, 0}, 0.5},    // right wall
        {{0, 0, -1.2}, {0, 0, 1}, 0.3},  // floor
    };
    scene.boxes = {{.center = {6, 1, -0.45},
                    .half_extents = {0.4, 0.4, 0.75},
                    .velocity = {0, -1.0, 0},
                    .travel_m = 6,
                    .reflectance = 0.85}};
    return scene;
}

}  // namespace pelion::simulator
