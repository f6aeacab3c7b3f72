// The FPGA's 96-bit time form (seconds × 2^32 + nanoseconds, least significant byte first, the
// same form as a datagram Timestamp), its signed offset register, and the host clock the clock
// synchronisation compares it with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/packet.h"

namespace pelion::sensor_control {

// The 96-bit registers and the offsets between two such clocks need more than 64 bits; the
// compiler's 128-bit integers are an extension.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// Nanoseconds since the Unix epoch → FPGA time: whole seconds rounded toward minus infinity,
// the non-negative nanosecond remainder.
UInt128 unix_ns_to_fpga_time(Int128 ns);
// FPGA time → nanoseconds: (v >> 32) × 10^9 + (v mod 2^32).
Int128 fpga_time_to_ns(UInt128 fpga_time);

// The value's least significant `length` bytes, least significant first (zeros beyond 16).
wire::Bytes u128_to_le_bytes(UInt128 value, std::size_t length);
// The first 16 bytes at most, little-endian, zero-extended.
UInt128 le_bytes_to_u128(std::span<const std::uint8_t> bytes);
// Two's complement, sign-extended to `length` bytes.
wire::Bytes offset_ns_to_le_bytes(Int128 offset, std::size_t length);

// The host wall clock in nanoseconds since the Unix epoch; 0 before the epoch.
std::uint64_t host_now_ns();

}  // namespace pelion::sensor_control
