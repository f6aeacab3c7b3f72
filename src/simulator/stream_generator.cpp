/*
 * Turns a scene into per-ramp DSP records. begin_frame must come before any ramp call: it fixes
 * the frame's timing, mirror sweep, ramp bandwidth, direction and start time, and drops the cached
 * block. ramp splits its index into a block and a chirp direction, takes the scan position from
 * scan_of and the scene returns from block_returns, then measure turns each channel's return into
 * a jittered peak or a noise-only record.
 */
#include "simulator/stream_generator.h"

#include <algorithm>
#include <cmath>

namespace pelion::simulator {
namespace {

// Ceiling on the linear SNR, since the SNR divides by range squared and a hit very close to the
// sensor would otherwise grow without bound.
constexpr double kMaxSnr = 1e7;
constexpr double kDegToRad = 0.017453292519943295;
constexpr unsigned kSwitchSettings = 16;

}  // namespace

StreamGenerator::StreamGenerator(Scene scene, SensorCalibration calibration, PeakModelConfig peaks,
                                 double elevation_fov_deg, std::uint64_t seed)
    : scene_(std::move(scene)),
      calibration_(calibration),
      peaks_(peaks),
      elevation_fov_rad_(elevation_fov_deg * kDegToRad),
      rng_(seed) {}

void StreamGenerator::begin_frame(const wire::SdlCommand& config, bool counter_clockwise,
                                  std::int64_t start_ns) {
    timing_ = frame_timing(config);
    sweep_ = MirrorSweep(config);
    bandwidth_hz_ = config.req_ramp_bandwidth * 1e8;
    // Static-line frames never count as counter-clockwise, so their frame_start_toggle and
    // switch-setting order are those of clockwise frames.
    counter_clockwise_ = counter_clockwise && !timing_.linescan;
    start_ns_ = start_ns;
    // Returns cached in the previous frame would otherwise be reused for the same block number of
    // this frame.
    cached_block_.reset();
}

StreamGenerator::BlockScan StreamGenerator::scan_of(std::uint16_t block) const {
    // A block spans two ramps, so block 3 starts 6 ramp periods into the frame.
    const std::int64_t offset_ns = 2 * static_cast<std::int64_t>(block) * kRampPeriodNs;
    const double count = sweep_.at(offset_ns, counter_clockwise_).encoder_count;
    // Block 17 gives step 1: switch setting 1 when counter-clockwise, 16 − 1 − 1 = 14 when
    // clockwise.
    const unsigned step = block % kSwitchSettings;
    return {static_cast<std::int16_t>(std::lround(count)),
            static_cast<std::uint8_t>(counter_clockwise_ ? step : kSwitchSettings - 1 - step)};
}

const std::array<std::optional<ChannelReturn>, wire::kChannels>& StreamGenerator::block_returns(
    std::uint16_t block) {
    // The up and down ramps of a block ask in turn, so the second call reuses the first one's
    // scene cast.
    if (cached_block_ == block) return returns_;
    cached_block_ = block;
    const std::int64_t offset_ns = 2 * static_cast<std::int64_t>(block) * kRampPeriodNs;
    const auto mirror = sweep_.at(offset_ns, counter_clockwise_);
    const BlockScan scan = scan_of(block);
    const double azimuth = beam_azimuth_rad(scan.encoder_count, calibration_);
    // A resting mirror adds no Doppler, and the host corrects none in static-line mode.
    const double mirror_mps =
        mirror.velocity_deg_per_s == 0
            ? 0.0
            : mirror_doppler_mps(scan.encoder_count, mirror.velocity_deg_per_s, calibration_);
    const double datum_m = calibration_.datum_delta_mm[0] * 1e-3;
    // The scene is dated at the block's own time, so moving surfaces advance block by block within
    // the frame.
    const double time_s = static_cast<double>(start_ns_ + offset_ns) * 1e-9;
    for (unsigned channel = 0; channel < wire::kChannels; ++channel) {
        const double elevation =
            beam_elevation_rad(channel, scan.switch_setting, elevation_fov_rad_);
        auto hit = scene_.cast(beam_direction(azimuth, elevation), time_s);
        if (!hit) {
            returns_[channel].reset();
            continue;
        }
        // With snr_at_1m 5e4, reflectance 0.5, face-on and 10 m away: 5e4 · 0.5 / 100 = 250.
        const double snr = std::min(peaks_.snr_at_1m * hit->reflectance * hit->cos_incidence /
                                        (hit->range_m * hit->range_m),
                                    kMaxSnr);
        returns_[channel] =
            ChannelReturn{hit->range_m + datum_m, hit->radial_velocity_mps + mirror_mps, snr};
    }
    return returns_;
}

wire::PeakRecord StreamGenerator::measure(const std::optional<ChannelReturn>& ret, bool up_chirp) {
    const std::uint16_t noise = peaks_.noise_mean_estimate;
    // The miss draw runs only when a strong enough return exists, so how many random numbers a
    // ramp consumes depends on the scene.
    if (!ret || ret->snr < peaks_.min_detectable_snr || uniform_(rng_) < peaks_.miss_probability)
        return noise_peak(rng_, noise);
    const BeatPair beats = beat_frequencies(ret->range_m, ret->velocity_mps, bandwidth_hz_);
    // At SNR 100 the spread is a tenth of frequency_jitter_bins.
    const double sigma_hz = peaks_.frequency_jitter_bins * kBinHz / std::sqrt(ret->snr);
    const double beat = (up_chirp ? beats.up_hz : beats.down_hz) + sigma_hz * jitter_(rng_);
    const auto bin = fractional_bin(beat);
    // Beats beyond the band are filtered out before the spectrum: nothing but noise remains.
    if (!bin) return noise_peak(rng_, noise);
    return synthesize_peak(*bin, ret->snr, noise, peaks_.shape);
}

wire::PeaksMessage StreamGenerator::ramp(std::uint16_t ramp, const wire::Timestamp& stamp) {
    // Ramp 5 is block 2's down chirp, waveform segment 1.
    const auto block = static_cast<std::uint16_t>(ramp / 2);
    const bool up_chirp = ramp % 2 == 0;
    const BlockScan scan = scan_of(block);
    wire::PeaksMessage message{};
    message.timestamp = stamp;
    message.ramp_count = ramp;
    message.laser_waveform_segment = up_chirp ? 0 : 1;
    message.mirror_encoder_count_latched = scan.encoder_count;
    message.switch_setting = scan.switch_setting;
    message.frame_start_toggle = counter_clockwise_ ? 1 : 0;
    const auto& returns = block_returns(block);
    for (unsigned channel = 0; channel < wire::kChannels; ++channel)
        message.peaks[channel] = measure(returns[channel], up_chirp);
    return message;
}

}  // namespace pelion::simulator
