// The simulated scanner: frame timing for a scan configuration, the mirror's
// sweep (encoder count and angular velocity over a frame), the beam angles of
// a channel, and the Doppler shift the moving mirror adds to every return.
//
// Frame layout. A frame lasts S = round(30500 / fps) mirror steps of 1/30500 s
// (the frame period). In that time the mirror leaves one end of its swing at
// rest, accelerates for 152 steps along the turnaround profile, sweeps the
// field of view linearly at D = 2w / (S − 306) counts per step, decelerates
// for 152 steps along the same profile and rests. Ramps 0 .. peaks_per_frame − 1
// follow each other every 16.384 µs, placed so that they are centred on the
// linear sweep; about 5 ms of turnaround per frame carry no ramps. The frame
// starts with ramp 0. Counter-clockwise frames (frame_start_toggle 1) sweep
// towards higher encoder counts, clockwise frames towards lower ones, so the
// host's mirror-velocity table (constant inside the field of view, turnaround
// profile beyond its edges, sign from the toggle) describes this motion.
#pragma once

#include <cstdint>

#include "simulator/sensor_profile.h"
#include "wire/messages.h"

namespace pelion::simulator {

inline constexpr std::int64_t kRampPeriodNs = 16'384;
inline constexpr double kMirrorStepsPerSecond = 30'500.0;
inline constexpr double kDegreesPerEncoderCount = 0.002;
// Frame-rate byte and HFOV 0 of the static-line mode, whose line rate is fixed by the firmware.
inline constexpr std::uint8_t kLinescanFrameRateSentinel = 170;
inline constexpr double kLinescanLineRate = 900.0;

struct FrameTiming {
    std::uint32_t peaks_per_frame = 0;
    std::int64_t period_ns = 0;
    std::uint32_t sweep_steps = 0;  // S; 0 in static-line mode
    bool linescan = false;
};

// Ramps per frame and frame period of a configuration (bytes 1..5 of an SdlCommand). The ramp
// count follows the same single-precision arithmetic as the host so both sides agree on it.
FrameTiming frame_timing(const wire::SdlCommand& config);

class MirrorSweep {
  public:
    struct Sample {
        double encoder_count;
        double velocity_deg_per_s;  // positive towards higher counts
    };

    explicit MirrorSweep(const wire::SdlCommand& config);

    // The mirror `time_ns` after ramp 0; counter-clockwise frames sweep upwards.
    Sample at(std::int64_t time_ns, bool counter_clockwise) const;
    std::int32_t start_count() const { return start_; }
    std::int32_t end_count() const { return end_; }

  private:
    // Distance beyond a field-of-view edge and speed, `i` steps after crossing it (0..152).
    double turnaround_position(double i) const;
    double turnaround_velocity(double i) const;

    bool moving_ = false;
    std::int32_t start_ = 0;
    std::int32_t end_ = 0;
    double counts_per_step_ = 0;  // D
    double curvature_ = 0;        // E = −D / 4110
    double linear_steps_ = 0;     // S − 306
    double ramp0_step_ = 0;       // where in the swing ramp 0 falls, in steps from rest
};

// Beam azimuth (radians) for an encoder count: the host's encoder model run forwards.
double beam_azimuth_rad(std::int16_t encoder_count, const SensorCalibration& calibration);

// Beam elevation (radians) of a channel at a switch setting: row 2·s + 32·c of 255 rows spread
// over the vertical field of view, row 0 at the top.
double beam_elevation_rad(unsigned channel, unsigned switch_setting, double elevation_fov_rad);

// Radial-velocity offset (m/s) that the moving mirror adds to a return, given the latched
// encoder count and the mirror's angular velocity (degrees per second of optical angle).
double mirror_doppler_mps(std::int16_t encoder_count, double velocity_deg_per_s,
                          const SensorCalibration& calibration);

}  // namespace pelion::simulator
