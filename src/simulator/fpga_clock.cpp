/*
 * Computes the simulated FPGA clock and converts values to and from its register layouts. The
 * corrected reading is the loaded base, plus the sensor time elapsed since the load, plus the
 * signed offset; the sum is clamped to the int64 range and then at zero. The static helpers move
 * between nanoseconds and the 12-byte little-endian register form, which holds seconds above bit
 * 32 and nanoseconds in the low word. RegisterFile calls them when the host reads or writes the
 * clock registers.
 */
#include "simulator/fpga_clock.h"

#include <algorithm>
#include <limits>

namespace pelion::simulator {
namespace {

// 96-bit register arithmetic; the compiler's 128-bit integers are an extension.
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Reads at most 12 bytes, least significant first, by walking down from the last byte and shifting
// left; a shorter span is zero-extended, so {0x01, 0x02} gives 0x0201.
u128 read_le(std::span<const std::uint8_t> bytes) {
    u128 value = 0;
    const std::size_t n = std::min<std::size_t>(bytes.size(), FpgaClock::kRegisterBytes);
    for (std::size_t i = n; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// Clamps instead of wrapping, so an oversized register value or sum gives kMax or kMin.
std::int64_t saturate(i128 value) {
    return static_cast<std::int64_t>(std::clamp<i128>(value, kMin, kMax));
}

}  // namespace

std::int64_t FpgaClock::now_ns(std::int64_t sensor_now) const {
    // The sum is taken in 128 bits, so base plus elapsed plus offset cannot overflow before
    // saturation.
    const i128 value = static_cast<i128>(base_) + (sensor_now - base_time_) + offset_;
    return std::max<std::int64_t>(0, saturate(value));
}

wire::Timestamp FpgaClock::timestamp(std::int64_t ns) {
    wire::Timestamp stamp;
    // For example, 1'500'000'000 ns gives secs 1 and nanos 500'000'000.
    stamp.secs = static_cast<std::uint64_t>(ns / kNanosPerSecond);
    stamp.nanos = static_cast<std::uint32_t>(ns % kNanosPerSecond);
    return stamp;
}

std::array<std::uint8_t, FpgaClock::kRegisterBytes> FpgaClock::to_register(std::int64_t ns) {
    // The nanosecond part is below 10^9 and so fits the low 32 bits; 1.5 s becomes 0x1'1DCD6500.
    const u128 value =
        (static_cast<u128>(ns / kNanosPerSecond) << 32) | static_cast<u128>(ns % kNanosPerSecond);
    std::array<std::uint8_t, kRegisterBytes> bytes{};
    // Shifts of up to 88 bits fill all 12 bytes, least significant first.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

std::int64_t FpgaClock::time_from_register(std::span<const std::uint8_t> bytes) {
    const u128 value = read_le(bytes);
    // The low word is added as it stands, so a nanosecond field of 10^9 or more carries into the
    // next second instead of being rejected.
    const i128 ns =
        static_cast<i128>(value >> 32) * kNanosPerSecond + static_cast<i128>(value & 0xFFFF'FFFFu);
    return saturate(ns);
}

std::int64_t FpgaClock::offset_from_register(std::span<const std::uint8_t> bytes) {
    u128 value = read_le(bytes);
    const std::size_t width = 8 * std::min<std::size_t>(bytes.size(), kRegisterBytes);
    // An empty payload means offset 0. Otherwise the sign bit is the top bit of the last byte
    // supplied: 12 bytes of 0xFF give −1, and so do 4 bytes of 0xFF.
    if (width == 0) return 0;
    // Sign-extend from the register's width to 128 bits.
    if (width < 128 && ((value >> (width - 1)) & 1)) value |= ~u128{0} << width;
    return saturate(static_cast<i128>(value));
}

}  // namespace pelion::simulator
