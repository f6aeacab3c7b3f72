// The points pipeline's whole chain (sequencer, peak combiner, spatial outlier filter, frame
// assembler; default configuration) on the simulator's stream of the room at 10 fps, batched as
// the stream receiver batches it. The stream is generated before the timed loop; each iteration
// runs one frame through the driver's process_batch into a subscription.
//
// Counters (times are the benchmark thread's CPU time, so that other processes on a shared
// machine do not count; the chain runs on one thread and never waits):
//   x_realtime           ramps per second on one core ÷ the sensor's 61,035 ramps per second
//   p50_latency_us,      the last ramp of a frame entering process_batch → the frame in the
//   p99_latency_us       subscription
//   p99_latency_wall_us  the same on the wall clock, preemption included
//   allocs_per_frame     heap allocations per steady-state frame (operator new counted)
//   cost_vs_twin         CPU time per frame over that of a twin-pairing-only chain
//
// BM_PeakFitExactVsFast: the peak fit (three logarithms and an exponential) of every peak of the
// same stream in its defining form (the C library's ln and exp, peak by peak) timed alternately
// with the form the chain uses (fast_log_exp.h, four peaks at once).
//   ratio (ratio_p10, ratio_p90)  defining form's time ÷ the chain's form's time, per pair
//   chain_share_exact,            each form's time for a frame's peaks ÷ the whole chain's CPU
//   chain_share_fast              time for a frame: their difference is the share of the
//                                 chain's time the fast form saves
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <span>
#include <variant>
#include <vector>

#include "counting_allocator.h"
#include "paired_ratio.h"
#include "pipeline/points_pipeline.h"
#include "sensor/sdl_command.h"
#include "simulator/sensor_profile.h"
#include "simulator/stream_generator.h"

namespace {

using namespace pelion;
using Clock = std::chrono::steady_clock;

// CPU time of the calling thread.
std::chrono::nanoseconds thread_cpu_now() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

constexpr double kSensorRampsPerSecond = 61'035.0;
constexpr std::size_t kBatchSize = 32;  // the receiver's default
// Distinct frames generated up front (alternating scan directions, the box moving); the
// benchmark cycles through them with increasing frame numbers.
constexpr std::size_t kGeneratedFrames = 8;
constexpr std::size_t kWarmupFrames = 2 * kGeneratedFrames;

// One frame as the receiver hands it over: the heartbeat with its embedded ramp 0, then the
// other ramps in batches, the last batch ending at the frame's last ramp.
struct FrameBatches {
    receiver::ReceiverBatch heartbeat;
    std::vector<receiver::ReceiverBatch> ramps;
    std::uint64_t ramp_count = 0;  // ramp 0 included
};

std::vector<FrameBatches> generate_stream() {
    const simulator::SensorProfile profile;
    simulator::StreamGenerator generator(simulator::Scene::room(), profile.calibration, {}, 30.0,
                                         1);
    const wire::SdlCommand running = sensor::default_sdl_command();
    wire::SdlCommand streaming = running;
    streaming.req_state = static_cast<std::uint8_t>(sensor::SdlState::PointCloud);
    streaming.req_frame_rate = 20;  // 10 fps
    std::vector<FrameBatches> frames(kGeneratedFrames);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const auto start_ns = static_cast<std::int64_t>(f) * 100'000'000;
        generator.begin_frame(streaming, f % 2 == 0, start_ns);
        const std::uint32_t peaks = generator.timing().peaks_per_frame;
        const wire::Timestamp stamp{0, 1000 + f};
        const wire::HeartbeatMessage heartbeat = simulator::make_heartbeat(
            profile, streaming, simulator::HeartbeatCounters{.total_frame_count = f + 1},
            generator.ramp(0, stamp));
        sensor::SensorStateRawV1 raw;
        sensor::update_from_heartbeat(raw, heartbeat, heartbeat.total_frame_count);
        frames[f].heartbeat = {raw, heartbeat.dsp_peaks};
        frames[f].ramp_count = peaks;
        receiver::ReceiverBatch batch;
        for (std::uint32_t r = 1; r < peaks; ++r) {
            batch.emplace_back(generator.ramp(static_cast<std::uint16_t>(r), stamp));
            if (batch.size() == kBatchSize || r + 1 == peaks)
                frames[f].ramps.push_back(std::exchange(batch, {}));
        }
    }
    return frames;
}

double percentile(std::vector<double> values, double p) {
    const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

struct FrameTimes {
    std::chrono::nanoseconds cpu;          // the whole frame
    std::chrono::nanoseconds latency_cpu;  // its last batch in → the frame out
    Clock::duration latency_wall;
};

// One pipeline with its own subscription, fed the generated frames with increasing frame
// numbers.
class Chain {
  public:
    Chain(const pipeline::StageSettings& settings, const pipeline::DspConfig& dsp)
        : links_{
              .input = std::make_shared<receiver::BatchQueue>(1),
              .sensor_state = std::make_shared<sensor::SharedSensorState>(),
              .subscriber_inbox = std::make_shared<pipeline::SubscriberInbox>(),
              .peak_dump_control = std::make_shared<pipeline::PeakDumpControl>(),
              .sync_trigger = std::make_shared<runtime::Notify>(),
          },
          subscription_(std::move(links_.subscriber_inbox->subscribe(4)).value()),
          pipeline_(std::move(pipeline::PipelineStages::create(settings)).value(),
                    *pipeline::resolve_into_params(dsp, pipeline::BoundsConfig{}), links_) {}

    FrameTimes run(FrameBatches& frame) {
        std::get<sensor::SensorStateRawV1>(frame.heartbeat[0]).total_frame_count = ++frame_number_;
        const auto started = thread_cpu_now();
        pipeline_.process_batch(frame.heartbeat);
        for (std::size_t b = 0; b + 1 < frame.ramps.size(); ++b)
            pipeline_.process_batch(frame.ramps[b]);
        const auto last_in = Clock::now();
        const auto last_in_cpu = thread_cpu_now();
        pipeline_.process_batch(frame.ramps.back());
        const pipeline::SharedFrame published = subscription_.try_recv();
        const auto arrived_cpu = thread_cpu_now();
        const auto arrived = Clock::now();
        if (!published) std::abort();  // every frame must come out whole
        return {arrived_cpu - started, arrived_cpu - last_in_cpu, arrived - last_in};
    }

  private:
    pipeline::PipelineLinks links_;
    pipeline::FrameSubscription subscription_;
    pipeline::PointsPipeline pipeline_;
    std::uint64_t frame_number_ = 0;
};

double microseconds(std::chrono::nanoseconds t) {
    return std::chrono::duration<double, std::micro>(t).count();
}

// The default configuration (peak combiner and spatial outlier filter). Each frame alternates
// with one through a reference chain that only twin-pairs (no combiner, no spatial filter), run
// under the same load: "cost_vs_twin" is the default chain's CPU time over the reference's.
void BM_PipelineChain(benchmark::State& state) {
    std::vector<FrameBatches> stream = generate_stream();
    Chain chain(pipeline::StageSettings{}, pipeline::DspConfig{});
    pipeline::DspConfig twin_dsp;
    twin_dsp.peak_combine.twin_only = true;
    pipeline::StageSettings twin_settings;
    twin_settings.peak_combine.twin_only = true;
    twin_settings.spatial_filter.enabled = false;
    Chain twin(twin_settings, twin_dsp);

    std::size_t next = 0;
    for (std::size_t i = 0; i < kWarmupFrames; ++i, ++next) {
        chain.run(stream[next % stream.size()]);
        twin.run(stream[next % stream.size()]);
    }

    std::vector<double> latencies_us;
    std::vector<double> wall_latencies_us;
    latencies_us.reserve(static_cast<std::size_t>(state.max_iterations));
    wall_latencies_us.reserve(static_cast<std::size_t>(state.max_iterations));
    std::chrono::nanoseconds busy{};
    std::chrono::nanoseconds twin_busy{};
    std::uint64_t ramps = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        FrameBatches& frame = stream[next++ % stream.size()];
        const std::uint64_t allocations_before = bench::g_allocations.load();
        const FrameTimes times = chain.run(frame);
        allocations += bench::g_allocations.load() - allocations_before;
        busy += times.cpu;
        twin_busy += twin.run(frame).cpu;
        ramps += frame.ramp_count;
        latencies_us.push_back(microseconds(times.latency_cpu));
        wall_latencies_us.push_back(
            microseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(times.latency_wall)));
    }
    const double frames = static_cast<double>(state.iterations());
    const double seconds = std::chrono::duration<double>(busy).count();
    state.counters["x_realtime"] = static_cast<double>(ramps) / seconds / kSensorRampsPerSecond;
    state.counters["cost_vs_twin"] = seconds / std::chrono::duration<double>(twin_busy).count();
    state.counters["p50_latency_us"] = percentile(latencies_us, 0.50);
    state.counters["p99_latency_us"] = percentile(latencies_us, 0.99);
    state.counters["p99_latency_wall_us"] = percentile(wall_latencies_us, 0.99);
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames;
    state.SetItemsProcessed(static_cast<std::int64_t>(ramps));
    state.SetLabel("items = ramps");
}
BENCHMARK(BM_PipelineChain)->Iterations(300)->Unit(benchmark::kMillisecond);

// Every peak of the stream.
std::vector<wire::PeakRecord> stream_peaks(const std::vector<FrameBatches>& stream) {
    std::vector<wire::PeakRecord> peaks;
    for (const FrameBatches& frame : stream)
        for (const receiver::ReceiverBatch& batch : frame.ramps)
            for (const receiver::ReceiverMessage& message : batch)
                for (const wire::PeakRecord& peak : std::get<wire::PeaksMessage>(message).peaks)
                    peaks.push_back(peak);
    return peaks;
}

float sum_of(const std::optional<pipeline::PeakFit>& fit) {
    return fit ? fit->delta + fit->power : 0.0f;
}

void BM_PeakFitExactVsFast(benchmark::State& state) {
    std::vector<FrameBatches> stream = generate_stream();
    const std::vector<wire::PeakRecord> peaks = stream_peaks(stream);
    if (peaks.size() % 4 != 0) std::abort();  // eight a ramp
    const auto exact = [&] {
        float sum = 0.0f;
        for (const wire::PeakRecord& p : peaks)
            sum += sum_of(
                pipeline::fit_peak_exact(p.left_bin_power, p.center_bin_power, p.right_bin_power));
        benchmark::DoNotOptimize(sum);
    };
    const auto fast = [&] {
        float sum = 0.0f;
        for (std::size_t first = 0; first < peaks.size(); first += 4)
            for (const auto& fit : pipeline::fit_peaks(std::span(peaks).subspan(first).first<4>()))
                sum += sum_of(fit);
        benchmark::DoNotOptimize(sum);
    };
    Chain chain(pipeline::StageSettings{}, pipeline::DspConfig{});
    bench::PairedRatio pairs;
    std::chrono::nanoseconds chain_busy{};
    std::size_t next = 0;
    for (auto _ : state) {
        state.SetIterationTime(pairs.time_pair(exact, fast));
        chain_busy += chain.run(stream[next++ % stream.size()]).cpu;
    }
    // Per frame: the peaks are those of the whole stream.
    const double iterations = static_cast<double>(state.iterations());
    const double chain_per_frame = std::chrono::duration<double>(chain_busy).count() / iterations;
    const double per_frame = iterations * static_cast<double>(stream.size()) * chain_per_frame;
    state.counters["chain_share_exact"] = pairs.reference_seconds() / per_frame;
    state.counters["chain_share_fast"] = pairs.measured_seconds() / per_frame;
    pairs.report(state);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * peaks.size()));
    state.SetLabel("items = peaks");
}
BENCHMARK(BM_PeakFitExactVsFast)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
