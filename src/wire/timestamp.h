// The sensor's 12-byte time stamp: u32 nanoseconds then u64 seconds. Read as
// one little-endian 96-bit integer it equals seconds * 2^32 + nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace pelion::wire {

struct __attribute__((packed)) Timestamp {
    std::uint32_t nanos = 0;
    std::uint64_t secs = 0;

    // Stored seconds, clamped to the largest signed 64-bit value.
    std::int64_t seconds() const {
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(secs > kMax ? kMax : secs);
    }
    // Stored nanoseconds, clamped to 999,999,999.
    std::uint32_t nanoseconds() const { return nanos > 999'999'999u ? 999'999'999u : nanos; }

    // Stores whole seconds and the nanosecond fraction; times before the epoch store zero.
    void set_from_systemtime(std::chrono::system_clock::time_point time) {
        auto since_epoch =
            std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
        if (since_epoch.count() < 0) {
            secs = 0;
            nanos = 0;
            return;
        }
        secs = static_cast<std::uint64_t>(since_epoch.count() / 1'000'000'000);
        nanos = static_cast<std::uint32_t>(since_epoch.count() % 1'000'000'000);
    }

    friend bool operator==(const Timestamp& a, const Timestamp& b) {
        return a.nanos == b.nanos && a.secs == b.secs;
    }
};
static_assert(sizeof(Timestamp) == 12);

}  // namespace pelion::wire
