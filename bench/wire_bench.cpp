// Decoding rate of the sensor's per-ramp datagrams (61,035 per second from one sensor).
#include <benchmark/benchmark.h>

#include <random>

#include "wire/packet.h"

namespace {

using namespace pelion::wire;

// Builds 1024 PeaksMessage datagrams from a fixed seed of 1, so every run parses the same bytes.
// Each message's ramp_count and sequence number is its loop index, and its peaks hold random
// words. Only parse is timed.
void BM_ParsePeaksMessage(benchmark::State& state) {
    std::mt19937 rng(1);
    std::vector<Bytes> datagrams;
    for (int i = 0; i < 1024; ++i) {
        PeaksMessage peaks{};
        peaks.ramp_count = static_cast<std::uint16_t>(i);
        for (auto& p : peaks.peaks) {
            auto word = [&] { return static_cast<std::uint32_t>(rng()); };
            p = {static_cast<std::uint16_t>(word()), static_cast<std::uint16_t>(word()), word(),
                 word(), word()};
        }
        datagrams.push_back(encode_datagram(Opcode::PeaksMessage, static_cast<std::uint16_t>(i), 0,
                                            0, 0, 0, as_bytes(peaks)));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        // Masking with 1023 cycles through the 1024 datagrams because 1024 is a power of two; for
        // example, i = 1025 picks datagram 1. DoNotOptimize keeps the parse result from being
        // discarded.
        auto packet = parse(datagrams[i++ & 1023]);
        benchmark::DoNotOptimize(packet);
    }
    state.SetItemsProcessed(state.iterations());
    // The byte rate is taken from the first datagram's size; every datagram wraps a payload of the
    // same struct type.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(datagrams[0].size()));
}
BENCHMARK(BM_ParsePeaksMessage);

// Times crc16_xmodem over a constant buffer of 158 bytes of 0x5A, counting 158 bytes per
// iteration.
void BM_Crc16Xmodem160(benchmark::State& state) {
    Bytes bytes(158, 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(crc16_xmodem(bytes));
    state.SetBytesProcessed(state.iterations() * 158);
}
BENCHMARK(BM_Crc16Xmodem160);

}  // namespace
