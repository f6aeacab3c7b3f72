// Point generation throughput: per-peak processing (every peak of the stream, eight per ramp at
// over 61,000 ramps per second), twin pairing of whole ramp pairs, and the mirror table build.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "pipeline/point_generation.h"

namespace {

using namespace pelion;

// Realistic peaks: a centre bin standing above both neighbours, a spread of bins and powers.
std::vector<wire::PeakRecord> random_peaks(std::size_t count) {
    // The fixed seed gives every run the same 4096 peaks, so runs stay comparable.
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> bin(2, 4093);
    std::uniform_real_distribution<double> log_power(4.0, 20.0);
    std::uniform_real_distribution<double> side(0.05, 0.9);
    std::vector<wire::PeakRecord> peaks(count);
    for (auto& p : peaks) {
        // The centre power is drawn log-uniformly: exp(4) ≈ 55 up to exp(20) ≈ 4.85e8, which still
        // fits in the uint32 field.
        const double center = std::exp(log_power(rng));
        p.noise_mean_estimate = 12288;
        p.frequency_bin = static_cast<std::uint16_t>(bin(rng));
        p.center_bin_power = static_cast<std::uint32_t>(center);
        // Each neighbour is 5% to 90% of the centre plus one. With a centre of at least 54, it
        // stays nonzero and below the centre. For example, a centre of 54 at 0.05 gives 2 + 1 = 3.
        p.left_bin_power = static_cast<std::uint32_t>(center * side(rng)) + 1;
        p.right_bin_power = static_cast<std::uint32_t>(center * side(rng)) + 1;
    }
    return peaks;
}

void BM_ProcessPeak(benchmark::State& state) {
    const auto peaks = random_peaks(4096);
    const pipeline::SnrPreThreshold threshold;
    std::size_t next = 0;
    for (auto _ : state) {
        for (std::size_t channel = 0; channel < wire::kChannels; ++channel) {
            // The mask wraps the index into the 4096 generated peaks, so it depends on that count
            // being a power of two.
            auto result = pipeline::process_peak(peaks[(next + channel) & 4095], threshold);
            benchmark::DoNotOptimize(result);
        }
        next += wire::kChannels;
    }
    // Each iteration processes kChannels peaks, one per channel, so the item count is iterations
    // times kChannels.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * wire::kChannels));
    state.SetLabel("items = peaks");
}
BENCHMARK(BM_ProcessPeak);

void BM_TwinPairing(benchmark::State& state) {
    const auto peaks = random_peaks(4096);
    sensor::SensorState sensor = sensor::from_raw(sensor::SensorStateRawV1{});
    sensor.calibration.chirp_bandwidth_hz = 6e9f;
    sensor.peaks_per_frame = 5792;
    sensor.sdl.frame_rate_fps = 10.0f;
    sensor.sdl.hfov_deg = 120.0f;
    const auto lut = pipeline::MirrorVelocityLut::build(sensor);
    const pipeline::MirrorDopplerParams mirror = pipeline::MirrorDopplerParams::from_state(sensor);
    const pipeline::DspParams params;

    std::vector<wire::PeaksMessage> ramps(512);
    for (std::size_t r = 0; r < ramps.size(); ++r) {
        auto& m = ramps[r];
        m.ramp_count = static_cast<std::uint16_t>(r);
        // Ramps alternate between segment 0 and 1, so each even/odd pair has one ramp of each.
        m.laser_waveform_segment = static_cast<std::uint8_t>(r % 2);
        // Both ramps of a pair share one encoder count. It steps by 100 per pair, from -12000 for
        // pair 0 to 13500 for pair 255.
        m.mirror_encoder_count_latched = static_cast<std::int16_t>(r / 2 * 100 - 12000);
        m.switch_setting = static_cast<std::uint8_t>(r / 2 % 16);
        // Ramp r takes the peaks starting at 8r, wrapping at 4096.
        for (std::size_t c = 0; c < wire::kChannels; ++c) m.peaks[c] = peaks[(r * 8 + c) & 4095];
    }
    std::size_t block = 0;
    for (auto _ : state) {
        // up is always even and at most 510, so up + 1 stays in range. The loop cycles through the
        // 256 ramp pairs.
        const std::size_t up = (2 * block) % ramps.size();
        auto points =
            pipeline::process_peak_pair(ramps[up], ramps[up + 1], params, sensor, lut, mirror);
        benchmark::DoNotOptimize(points);
        ++block;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel("items = ramp pairs (16 peaks, 8 points)");
}
BENCHMARK(BM_TwinPairing);

void BM_MirrorTableBuild(benchmark::State& state) {
    for (auto _ : state) {
        // Builds the table straight from scalar arguments, with no SensorState to convert first.
        auto lut = pipeline::MirrorVelocityLut::build_from_params(10.0f, 120.0f, 0.0f);
        benchmark::DoNotOptimize(lut);
    }
}
BENCHMARK(BM_MirrorTableBuild);

}  // namespace
