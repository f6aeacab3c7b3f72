// The world the simulated sensor looks at: infinite planes and boxes that move
// back and forth. The sensor sits at the origin; x points ahead (azimuth 0),
// y to the left, z up, matching the host's point conversion
// x = r·cos(el)·cos(az), y = r·cos(el)·sin(az), z = r·sin(el).
#pragma once

#include <cmath>
#include <optional>
#include <vector>

namespace pelion::simulator {

struct Vec3 {
    double x = 0;
    double y = 0;
    double z = 0;

    friend Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
    friend Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
    friend Vec3 operator*(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
    friend double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
    double norm() const { return std::sqrt(dot(*this, *this)); }
};

// The unit vector of a beam at azimuth `az` and elevation `el` (radians).
inline Vec3 beam_direction(double az, double el) {
    return {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
}

// An infinite static plane through `point` with normal `normal` (any length).
struct Plane {
    Vec3 point;
    Vec3 normal;
    double reflectance = 0.5;
};

// An axis-aligned box. With `travel_m` > 0 it shuttles along `velocity` over a segment of that
// length centred on `center`, turning around at the ends; with `travel_m` 0 it moves on forever.
struct MovingBox {
    Vec3 center;
    Vec3 half_extents{0.5, 0.5, 0.5};
    Vec3 velocity;
    double travel_m = 0;
    double reflectance = 0.8;

    Vec3 center_at(double time_s) const;
    Vec3 velocity_at(double time_s) const;
};

// The first surface a beam meets.
struct SurfaceHit {
    double range_m = 0;
    // Rate of change of the range: positive when the surface recedes from the sensor.
    double radial_velocity_mps = 0;
    double reflectance = 0;
    // |cos| of the angle between the beam and the surface normal.
    double cos_incidence = 1;
};

struct Scene {
    std::vector<Plane> planes;
    std::vector<MovingBox> boxes;

    // The first hit along the unit `direction` from the origin at `time_s`, if any.
    std::optional<SurfaceHit> cast(const Vec3& direction, double time_s) const;

    // A 16 m × 12 m room around a sensor mounted 1.2 m above the floor: four walls, a floor
    // and one box walking across the view at 1 m/s.
    static Scene room();
};

}  // namespace pelion::simulator
