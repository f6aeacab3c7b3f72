// The scan mirror's angular velocity as a function of its encoder count:
// constant inside the configured horizontal field of view, following a fixed
// turnaround profile beyond its edges. Point generation uses it to remove the
// Doppler shift the mirror's own motion adds to every measurement.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "sensor/sensor_state.h"

namespace pelion::pipeline {

class MirrorVelocityLut {
  public:
    // The zero table: no velocity anywhere, no correction is made.
    MirrorVelocityLut() = default;

    // From the sensor's confirmed configuration. Static-line mode gives the zero table silently;
    // a configuration the profile cannot be built for gives it with a warning.
    static MirrorVelocityLut build(const sensor::SensorState& state);
    static Result<MirrorVelocityLut> build_from_params(float fps, float hfov_deg,
                                                       float hfov_center_deg);

    // Velocity in degrees per second at encoder count `encoder` (one count is 0.002° optical),
    // positive for counter-clockwise frames; nothing beyond the turnaround or for the zero table.
    std::optional<float> lookup(std::int32_t encoder, bool ccw) const {
        if (unusable_) return std::nullopt;
        std::int64_t distance;
        if (encoder < start_count_)
            distance = static_cast<std::int64_t>(start_count_) - encoder;
        else if (encoder > end_count_)
            distance = static_cast<std::int64_t>(encoder) - end_count_;
        else
            return ccw ? linear_velocity_ : -linear_velocity_;
        if (static_cast<std::uint64_t>(distance) >= table_.size()) return std::nullopt;
        return ccw ? table_[distance] : negated_[distance];
    }

    bool unusable() const { return unusable_; }
    std::int32_t start_count() const { return start_count_; }
    std::int32_t end_count() const { return end_count_; }
    float linear_velocity() const { return linear_velocity_; }
    // Turnaround velocities by distance in counts beyond either sweep edge; entry 0 is the linear
    // velocity.
    const std::vector<float>& turnaround_table() const { return table_; }

  private:
    std::vector<float> table_;
    std::vector<float> negated_;
    std::int32_t start_count_ = 0;
    std::int32_t end_count_ = 0;
    float linear_velocity_ = 0.0f;
    bool unusable_ = true;
};

}  // namespace pelion::pipeline
