#include "simulator/scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace pelion::simulator {
namespace {

constexpr double kDeg = std::numbers::pi / 180;

TEST(Scene, RoomRaysHitTheNearestSurface) {
    const Scene room = Scene::room();
    struct Case {
        const char* what;
        double az_deg, el_deg;
        double range_m, reflectance, cos_incidence;
    };
    // Beams that miss the walking box (it stays below 0.3 m and between y = -2.4 and 4.4).
    const Case cases[] = {
        {"front wall straight ahead", 0, 10, 12 / std::cos(10 * kDeg), 0.6, std::cos(10 * kDeg)},
        {"left wall", 90, 0, 7, 0.5, 1},
        {"right wall", -90, 0, 5, 0.5, 1},
        {"floor", 180, -20, 1.2 / std::sin(20 * kDeg), 0.3, std::sin(20 * kDeg)},
        {"floor before the right wall", -30, -8, 1.2 / std::sin(8 * kDeg), 0.3, std::sin(8 * kDeg)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto hit = room.cast(beam_direction(c.az_deg * kDeg, c.el_deg * kDeg), 0.0);
        ASSERT_TRUE(hit);
        EXPECT_NEAR(hit->range_m, c.range_m, 1e-9);
        EXPECT_EQ(hit->reflectance, c.reflectance);
        EXPECT_NEAR(hit->cos_incidence, c.cos_incidence, 1e-9);
        EXPECT_EQ(hit->radial_velocity_mps, 0);
    }
    EXPECT_FALSE(Scene{}.cast({1, 0, 0}, 0.0));
}

TEST(Scene, BoxShuttlesAlongItsSegment) {
    const MovingBox box{.center = {5, 0, 0},
                        .half_extents = {0.5, 0.5, 0.5},
                        .velocity = {0, 2, 0},
                        .travel_m = 4,
                        .reflectance = 0.9};
    struct Case {
        double t;
        double y;
        double vy;
    };
    // Starts at one end, reaches the other after travel / speed = 2 s, comes back.
    const Case cases[] = {{0, -2, 2}, {1, 0, 2}, {1.99, 1.98, 2}, {3, 0, -2}, {4.5, -1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_NEAR(box.center_at(c.t).y, c.y, 1e-9);
        EXPECT_EQ(box.velocity_at(c.t).y, c.vy);
        EXPECT_EQ(box.center_at(c.t).x, 5);
    }
    const MovingBox drifting{.center = {5, 0, 0}, .velocity = {1, 0, 0}};
    EXPECT_NEAR(drifting.center_at(3).x, 8, 1e-12);
}

TEST(Scene, BoxReturnsItsFaceRangeAndRadialVelocity) {
    Scene scene;
    scene.planes = {{{20, 0, 0}, {-1, 0, 0}, 0.6}};
    scene.boxes = {{.center = {6, 0, 0},
                    .half_extents = {0.5, 1, 1},
                    .velocity = {-3, 0, 0},
                    .travel_m = 2,
                    .reflectance = 0.9}};
    // At t = 0 the box sits 1 m further back (travel 2, moving towards the sensor).
    auto hit = scene.cast({1, 0, 0}, 0.0);
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->range_m, 6.5, 1e-9);
    EXPECT_NEAR(hit->radial_velocity_mps, -3, 1e-12);  // approaching
    EXPECT_EQ(hit->reflectance, 0.9);

    // Seen at an angle, the radial velocity is the projection onto the beam.
    const Vec3 slanted = beam_direction(0, 5 * kDeg);
    hit = scene.cast(slanted, 0.0);
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->radial_velocity_mps, -3 * std::cos(5 * kDeg), 1e-12);
    EXPECT_NEAR(hit->cos_incidence, std::cos(5 * kDeg), 1e-12);

    // Beside the box the wall behind it shows.
    hit = scene.cast(beam_direction(30 * kDeg, 0), 0.0);
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->range_m, 20 / std::cos(30 * kDeg), 1e-9);

    // A sensor inside a box sees through it.
    scene.boxes = {{.center = {0, 0, 0}, .half_extents = {1, 1, 1}}};
    hit = scene.cast({1, 0, 0}, 0.0);
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->range_m, 20, 1e-9);
}

}  // namespace
}  // namespace pelion::simulator
