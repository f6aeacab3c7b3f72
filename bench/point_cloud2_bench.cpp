// Encoding the 23,040-point test frame as a ROS 2 PointCloud2 against a memcpy of its point
// records (44 bytes a point), alternated in one loop (bench/paired_ratio.h): ratio = memcpy
// time / encoding time, so 1.0 would be as fast as copying the points once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "frame/point_cloud2.h"
#include "frame/test_frame.h"
#include "paired_ratio.h"

namespace {

using namespace pelion;

void BM_PointCloud2VsMemcpy(benchmark::State& state) {
    const frame::PelionFrameWrapper frame = *frame::create_test_frame({});
    const frame::PointCloud2Options options{.frame_id = "basalt"};
    std::vector<std::uint8_t> message(*frame::point_cloud2_size(frame, options));
    const std::size_t point_bytes = frame.points.size() * sizeof(frame.points[0]);
    std::vector<std::uint8_t> copy(point_bytes);
    bench::PairedRatio pairs;
    for (auto _ : state) {
        const double seconds = pairs.time_pair(
            [&] {
                std::memcpy(copy.data(), frame.points.data(), point_bytes);
                benchmark::ClobberMemory();
            },
            [&] {
                auto written = frame::encode_point_cloud2(frame, options, message);
                benchmark::DoNotOptimize(written);
                benchmark::ClobberMemory();
            });
        state.SetIterationTime(seconds);
    }
    pairs.report(state);
    state.counters["encode_us"] = 1e6 * pairs.median_measured_seconds();
    state.counters["memcpy_us"] = 1e6 * pairs.median_reference_seconds();
    state.counters["points"] = static_cast<double>(frame.points.size());
}
BENCHMARK(BM_PointCloud2VsMemcpy)->Iterations(2000)->UseManualTime();

}  // namespace
