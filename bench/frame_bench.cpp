// Encoding and decoding the 23,040-point test frame, each against a plain memcpy of the same
// number of bytes in the same run. The "x_memcpy" counter is the operation's throughput as a
// fraction of memcpy's (1.0 = as fast as copying the encoded bytes once). All figures are wall
// time, like the memcpy reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "frame/frame.h"
#include "frame/test_frame.h"

namespace {

using namespace pelion::frame;

const PelionFrameWrapper& test_frame() {
    static const PelionFrameWrapper frame = *create_test_frame({});
    return frame;
}

const std::vector<std::uint8_t>& encoded_frame() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> out(*test_frame().encoded_size());
        (void)test_frame().serialize_to_buffer(out);
        return out;
    }();
    return bytes;
}

// Seconds per memcpy of the encoded frame between two warm buffers, timed like the benchmark
// loop (the same number of copies, wall time) right after it, so both see the same load.
double memcpy_seconds(std::int64_t copies) {
    const auto& src = encoded_frame();
    std::vector<std::uint8_t> dst(src.size());
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < copies; ++i) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(copies);
}

void report(benchmark::State& state) {
    const auto bytes = static_cast<std::int64_t>(encoded_frame().size());
    state.SetBytesProcessed(state.iterations() * bytes);
    const double reference = memcpy_seconds(state.iterations());
    state.counters["x_memcpy"] = benchmark::Counter(
        reference * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MemcpyEncodedFrame(benchmark::State& state) {
    const auto& src = encoded_frame();
    std::vector<std::uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_MemcpyEncodedFrame)->UseRealTime();

void BM_EncodeFrame(benchmark::State& state) {
    const auto& frame = test_frame();
    std::vector<std::uint8_t> buffer(encoded_frame().size());
    for (auto _ : state) {
        auto written = frame.serialize_to_buffer(buffer);
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_EncodeFrame)->UseRealTime();

void BM_DecodeFrame(benchmark::State& state) {
    const auto& bytes = encoded_frame();
    PelionFrameWrapper frame;
    for (auto _ : state) {
        auto status = frame.update_from_buffer(bytes);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
    if (frame != test_frame()) state.SkipWithError("decoded frame differs");
    report(state);
}
BENCHMARK(BM_DecodeFrame)->UseRealTime();

}  // namespace
