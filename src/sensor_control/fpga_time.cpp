/*
 * Converts between Unix nanoseconds and the FPGA's seconds-and-nanoseconds time, packs 128-bit
 * values to and from little-endian bytes, and reads the host wall clock; each function stands
 * alone, with no shared state.
 */
#include "sensor_control/fpga_time.h"

#include <algorithm>
#include <chrono>

namespace pelion::sensor_control {
namespace {

constexpr Int128 kNanosPerSecond = 1'000'000'000;

}  // namespace

UInt128 unix_ns_to_fpga_time(Int128 ns) {
    Int128 seconds = ns / kNanosPerSecond;
    Int128 nanos = ns % kNanosPerSecond;
    // Division truncates toward zero, so a negative remainder is folded into the previous second:
    // -1 ns gives seconds 0 and nanos -1, which become -1 and 999999999.
    if (nanos < 0) {
        seconds -= 1;
        nanos += kNanosPerSecond;
    }
    return (static_cast<UInt128>(seconds) << 32) + static_cast<UInt128>(nanos);
}

Int128 fpga_time_to_ns(UInt128 fpga_time) {
    return static_cast<Int128>(fpga_time >> 32) * kNanosPerSecond +
           static_cast<Int128>(fpga_time & 0xFFFF'FFFFu);
}

wire::Bytes u128_to_le_bytes(UInt128 value, std::size_t length) {
    wire::Bytes bytes(length, 0);
    for (std::size_t i = 0; i < std::min<std::size_t>(length, 16); ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

UInt128 le_bytes_to_u128(std::span<const std::uint8_t> bytes) {
    UInt128 value = 0;
    // Walks from the highest byte down, so byte 0 ends up least significant.
    for (std::size_t i = std::min<std::size_t>(bytes.size(), 16); i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

wire::Bytes offset_ns_to_le_bytes(Int128 offset, std::size_t length) {
    wire::Bytes bytes = u128_to_le_bytes(static_cast<UInt128>(offset), length);
    // The cast keeps the two's complement in 16 bytes, but bytes past 16 come back zero, so a
    // negative offset fills them with 0xFF.
    if (offset < 0)
        for (std::size_t i = 16; i < length; ++i) bytes[i] = 0xFF;
    return bytes;
}

std::uint64_t host_now_ns() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace pelion::sensor_control
