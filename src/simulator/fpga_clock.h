// The simulated FPGA clock: nanoseconds since the Unix epoch, advancing with
// sensor time, loaded through system_time.set_sys_time and corrected by the
// signed system_time.offset. Register reads and every datagram time stamp see
// the corrected value.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "wire/timestamp.h"

namespace pelion::simulator {

class FpgaClock {
  public:
    static constexpr std::size_t kRegisterBytes = 12;

    FpgaClock(std::int64_t value_ns, std::int64_t sensor_now)
        : base_(value_ns), base_time_(sensor_now) {}

    // The corrected clock at sensor time `sensor_now`; never before the epoch.
    std::int64_t now_ns(std::int64_t sensor_now) const;
    void load(std::int64_t value_ns, std::int64_t sensor_now) {
        base_ = value_ns;
        base_time_ = sensor_now;
    }
    void set_offset(std::int64_t offset_ns) { offset_ = offset_ns; }
    std::int64_t offset_ns() const { return offset_; }

    static wire::Timestamp timestamp(std::int64_t ns);
    // The 96-bit register form, seconds × 2^32 + nanoseconds, least significant byte first.
    static std::array<std::uint8_t, kRegisterBytes> to_register(std::int64_t ns);
    // A time register value as nanoseconds, saturating at the largest signed 64-bit value.
    static std::int64_t time_from_register(std::span<const std::uint8_t> bytes);
    // The offset register: a 96-bit two's-complement nanosecond count, saturated to 64 bits.
    static std::int64_t offset_from_register(std::span<const std::uint8_t> bytes);

  private:
    std::int64_t base_;
    std::int64_t base_time_;
    std::int64_t offset_ = 0;
};

}  // namespace pelion::simulator
