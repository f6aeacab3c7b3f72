// The DSP records of a frame: for every ramp, the scan position (encoder
// count, switch setting, direction) and, per channel, the peak of the first
// surface the beam hits in the scene.
//
// Ramps 2b (up chirp, segment 0) and 2b + 1 (down chirp, segment 1) form
// block b: both share the block's encoder count and switch setting, and the
// scene is sampled once per block. Within a 32-ramp column the switch setting
// steps up (0..15) in counter-clockwise frames and down (15..0) in clockwise
// frames. Each channel's return becomes an up and a down beat frequency
// (peak_synthesis.h) with independent measurement noise per ramp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>

#include "simulator/peak_synthesis.h"
#include "simulator/scan_model.h"
#include "simulator/scene.h"
#include "simulator/sensor_profile.h"
#include "wire/messages.h"

namespace pelion::simulator {

struct PeakModelConfig {
    // Linear SNR of a reflectance-1 surface at 1 m met face on; falls with range squared.
    double snr_at_1m = 5e4;
    // Returns weaker than this leave only noise for the peak finder.
    double min_detectable_snr = 4;
    // Chance that a ramp loses a return whatever its strength.
    double miss_probability = 0.001;
    // Standard deviation of a measured beat frequency in bins at SNR 1; it falls as 1/√SNR.
    double frequency_jitter_bins = 1.0;
    std::uint16_t noise_mean_estimate = 49'152;  // noise 64 in the host's units
    PeakShape shape;
};

// What a block's beam sees on one channel, as the sensor measures it.
struct ChannelReturn {
    double range_m;       // geometric range plus the datum offset
    double velocity_mps;  // surface radial velocity plus the mirror Doppler
    double snr;
};

class StreamGenerator {
  public:
    StreamGenerator(Scene scene, SensorCalibration calibration, PeakModelConfig peaks,
                    double elevation_fov_deg, std::uint64_t seed);

    // Starts a frame of configuration `config` at sensor time `start_ns`, which also dates the
    // scene. Clockwise frames have frame_start_toggle 0; static-line frames are always 0.
    void begin_frame(const wire::SdlCommand& config, bool counter_clockwise, std::int64_t start_ns);
    const FrameTiming& timing() const { return timing_; }

    // The DSP record of ramp `ramp` (0 .. peaks_per_frame − 1) of the current frame.
    wire::PeaksMessage ramp(std::uint16_t ramp, const wire::Timestamp& stamp);

    // The returns of block `block` of the current frame, before measurement noise.
    const std::array<std::optional<ChannelReturn>, wire::kChannels>& block_returns(
        std::uint16_t block);

  private:
    struct BlockScan {
        std::int16_t encoder_count;
        std::uint8_t switch_setting;
    };
    BlockScan scan_of(std::uint16_t block) const;
    wire::PeakRecord measure(const std::optional<ChannelReturn>& ret, bool up_chirp);

    Scene scene_;
    SensorCalibration calibration_;
    PeakModelConfig peaks_;
    double elevation_fov_rad_;
    std::mt19937_64 rng_;
    std::normal_distribution<double> jitter_{0.0, 1.0};
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};

    FrameTiming timing_;
    MirrorSweep sweep_{wire::SdlCommand{}};
    double bandwidth_hz_ = 0;
    bool counter_clockwise_ = false;
    std::int64_t start_ns_ = 0;
    std::optional<std::uint16_t> cached_block_;
    std::array<std::optional<ChannelReturn>, wire::kChannels> returns_{};
};

}  // namespace pelion::simulator
