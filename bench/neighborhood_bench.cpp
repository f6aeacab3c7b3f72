// Cost per block of the neighbourhood stages (peak combiner, spatial outlier filter) on a
// simulated room frame. Each figure comes with "x_twin": its throughput as a multiple of twin
// pairing of the same blocks (point generation alone), timed in the same run right after it, and
// with "x_realtime": blocks per second over the sensor's 30,000. Both count the thread's CPU time,
// so that time the machine gives to others does not count.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>
#include <vector>

#include "pipeline/peak_combiner.h"
#include "pipeline/spatial_outlier_filter.h"
#include "simulator/stream_generator.h"

namespace {

using namespace pelion;
using namespace pelion::pipeline;

// This is the rate x_realtime divides by. For example, 10 µs of CPU per block is 100,000 blocks
// per second, giving x_realtime ≈ 3.33.
constexpr double kBlocksPerSecond = 30'000.0;

// Only the calling thread's CPU time is counted. The seconds and nanoseconds are joined into one
// double.
double thread_cpu_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One frame of the room as the sequencer hands it on, with what point generation needs.
struct Frame {
    sensor::SensorState state;
    DspParams params;
    MirrorVelocityLut lut;
    MirrorDopplerParams mirror;
    // Peak-pair blocks are built once, before any timing. They feed twin pairing and the combiner.
    std::vector<PeakPairBlock> blocks;
    // The combiner's output is kept so the filter benchmark times the filter without the
    // combiner's cost.
    std::vector<PointsBlock> combined;  // the combiner's output for the filter alone
};

const Frame& room_frame() {
    // The static lambda runs once, on the first call. run_frames makes that call before its timed
    // loop, so building the frame is never timed.
    static const Frame frame = [] {
        Frame f;
        const wire::SdlCommand config{7, 20, 450, 0, 60, 2, 3};
        simulator::SensorProfile profile;
        simulator::StreamGenerator generator(simulator::Scene::room(), profile.calibration, {},
                                             30.0, 3);
        generator.begin_frame(config, false, 2'950'000'000);
        // The heartbeat carries the generator's ramp 0. Folding it into the raw state sets the
        // peaks_per_frame used below.
        const auto heartbeat = simulator::make_heartbeat(profile, config, {.total_frame_count = 1},
                                                         generator.ramp(0, {}));
        sensor::SensorStateRawV1 raw;
        sensor::update_from_heartbeat(raw, heartbeat, 1);
        f.state = sensor::from_raw(raw);
        auto params = resolve_into_params(DspConfig{}, BoundsConfig{});
        // Without resolved parameters no stage can run, so the benchmark aborts instead of
        // reporting.
        if (!params) std::abort();
        f.params = *params;
        f.lut = MirrorVelocityLut::build(f.state);
        f.mirror = MirrorDopplerParams::from_state(f.state);
        // Ramps are paired as (0,1), (2,3) and so on. With an odd count the last ramp is left out:
        // 5 ramps give two blocks.
        for (std::uint32_t k = 0; k + 1 < f.state.peaks_per_frame; k += 2)
            f.blocks.push_back(
                PeakPairBlock::create(generator.ramp(static_cast<std::uint16_t>(k), {}),
                                      generator.ramp(static_cast<std::uint16_t>(k + 1), {}),
                                      f.state.peaks_per_frame, f.params.snr_pre_threshold));
        PeakCombiner combiner(PeakCombineConfig{}, RdOutlierConfig{});
        // The loop runs one step past the last block to send EndOfFrame, which flushes what the
        // combiner still holds. Only PointsBlock outputs are kept.
        for (std::size_t i = 0; i <= f.blocks.size(); ++i) {
            PointsStreamMessage in = i < f.blocks.size() ? PointsStreamMessage(f.blocks[i])
                                                         : PointsStreamMessage(EndOfFrame{});
            for (auto& out : combiner.process(std::move(in), f.params, f.state, f.lut, f.mirror))
                if (auto* points = std::get_if<PointsBlock>(&out)) f.combined.push_back(*points);
        }
        return f;
    }();
    return frame;
}

// Seconds per block of twin pairing, over `blocks` blocks of the frame.
double twin_seconds_per_block(std::int64_t blocks) {
    const Frame& f = room_frame();
    const double start = thread_cpu_seconds();
    for (std::int64_t i = 0; i < blocks; ++i) {
        // The modulo cycles through the frame's blocks, so any count works, including more than
        // one frame's worth.
        auto points = process_twin_block(f.blocks[static_cast<std::size_t>(i) % f.blocks.size()],
                                         f.params, f.state, f.lut, f.mirror);
        benchmark::DoNotOptimize(points);
    }
    return (thread_cpu_seconds() - start) / static_cast<double>(blocks);
}

void report(benchmark::State& state, std::int64_t blocks, double seconds) {
    state.SetItemsProcessed(blocks);
    const double per_block = seconds / static_cast<double>(blocks);
    // Twin pairing is timed on the same number of blocks right after the stage. For example, twin
    // at 2 µs and the stage at 4 µs per block give x_twin = 0.5.
    state.counters["x_twin"] = twin_seconds_per_block(blocks) / per_block;
    state.counters["x_realtime"] = 1.0 / per_block / kBlocksPerSecond;
}

template <class Body>
void run_frames(benchmark::State& state, Body&& body) {
    const Frame& f = room_frame();
    std::int64_t blocks = 0;
    double seconds = 0;
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        body(f);
        seconds += thread_cpu_seconds() - start;
        blocks += static_cast<std::int64_t>(f.blocks.size());
    }
    report(state, blocks, seconds);
}

void BM_TwinPairingReference(benchmark::State& state) {
    // Since this benchmark is twin pairing itself, its x_twin compares twin pairing with itself.
    run_frames(state, [](const Frame& f) {
        for (const PeakPairBlock& block : f.blocks) {
            auto points = process_twin_block(block, f.params, f.state, f.lut, f.mirror);
            benchmark::DoNotOptimize(points);
        }
    });
}
BENCHMARK(BM_TwinPairingReference)->Unit(benchmark::kMillisecond);

void BM_PeakCombiner(benchmark::State& state) {
    // The combiner lives across iterations. EndOfFrame closes each frame before the next one
    // starts.
    PeakCombiner combiner(PeakCombineConfig{}, RdOutlierConfig{});
    run_frames(state, [&](const Frame& f) {
        for (const PeakPairBlock& block : f.blocks)
            benchmark::DoNotOptimize(combiner.process(block, f.params, f.state, f.lut, f.mirror));
        benchmark::DoNotOptimize(
            combiner.process(EndOfFrame{}, f.params, f.state, f.lut, f.mirror));
    });
}
BENCHMARK(BM_PeakCombiner)->Unit(benchmark::kMillisecond);

void BM_SpatialOutlierFilter(benchmark::State& state) {
    // The filter gets the precomputed combiner output, so only its own processing is timed.
    SpatialOutlierFilter filter(SpatialOutlierConfig{}, RdOutlierConfig{});
    run_frames(state, [&](const Frame& f) {
        for (const PointsBlock& block : f.combined) benchmark::DoNotOptimize(filter.process(block));
        benchmark::DoNotOptimize(filter.process(EndOfFrame{}));
    });
}
BENCHMARK(BM_SpatialOutlierFilter)->Unit(benchmark::kMillisecond);

void BM_CombinerAndFilter(benchmark::State& state) {
    PeakCombiner combiner(PeakCombineConfig{}, RdOutlierConfig{});
    SpatialOutlierFilter filter(SpatialOutlierConfig{}, RdOutlierConfig{});
    // Every output of the combiner, including what EndOfFrame flushes, is moved into the filter in
    // the same call.
    const auto both = [&](PointsStreamMessage message, const Frame& f) {
        for (auto& combined :
             combiner.process(std::move(message), f.params, f.state, f.lut, f.mirror))
            benchmark::DoNotOptimize(filter.process(std::move(combined)));
    };
    run_frames(state, [&](const Frame& f) {
        for (const PeakPairBlock& block : f.blocks) both(block, f);
        both(EndOfFrame{}, f);
    });
}
BENCHMARK(BM_CombinerAndFilter)->Unit(benchmark::kMillisecond);

}  // namespace
