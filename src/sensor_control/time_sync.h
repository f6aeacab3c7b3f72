// Clock synchronisation: the host loads its wall clock into the sensor's FPGA, measures the
// remaining difference with time-stamped reads of the FPGA clock (the host time taken just
// before the request and just after the reply bracket the FPGA's reading), writes the best
// estimate into the FPGA's offset register and publishes a quality verdict as TimeSyncState.
//
// `run_sync_loop` does one update each time the pipeline signals `sync_trigger` and refreshes
// the published state at least once per second, so its age and staleness keep moving.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "runtime/notify.h"
#include "runtime/shared_record.h"
#include "runtime/stop_signal.h"
#include "runtime/task_runtime.h"
#include "sensor/enums.h"
#include "sensor/sensor_state.h"
#include "sensor_control/fpga_time.h"
#include "sensor_control/register_io.h"

namespace pelion::sensor_control {

using sensor::SyncQuality;
using sensor::TimeSyncState;
using SharedTimeSyncState = runtime::SharedRecord<TimeSyncState>;

// One bracketed measurement: host minus FPGA clock at the midpoint of a timed read (> 0 when
// the FPGA is behind), and that read's round trip.
struct OffsetMeasurement {
    Int128 offset_ns = 0;
    Int128 round_trip_ns = 0;
};

// The measurement a timed read of internal_sys_time gives, or the host-clock error that makes it
// meaningless (a time stamp before the epoch, a receive time before the send time).
Result<OffsetMeasurement> offset_from_timed_read(const TimedRead& read);
// The measurement with the smallest round trip (its offset is the least uncertain), the earliest
// on ties. `measurements` must not be empty.
OffsetMeasurement shortest_round_trip(std::span<const OffsetMeasurement> measurements);
// |offset| ≤ 1 µs Excellent, ≤ 100 µs Good, ≤ 1 ms Fair, beyond Poor.
SyncQuality sync_quality_for(Int128 offset_ns);
// Population standard deviation of the offsets, rounded half away from zero; 0 for fewer than 2.
std::int64_t offset_jitter_ns(const std::deque<Int128>& offsets);
// What is published before the first measurement (and after a reset): Unsynced, not valid,
// zeros, and the largest age.
TimeSyncState never_synced_state();

struct TimeSyncSettings {
    std::size_t window_size = 32;        // offsets kept for the jitter
    std::size_t samples_per_update = 5;  // timed reads per update; at least 1 is used
    std::chrono::nanoseconds stale_after = std::chrono::seconds(5);
};

// The measurements behind the published state: the latest, when it was taken, and the offsets of
// the last `window_size` updates, oldest first.
class SyncHistory {
  public:
    using Clock = std::chrono::steady_clock;

    SyncHistory(std::size_t window_size, std::chrono::nanoseconds stale_after)
        : window_size_(window_size), stale_after_(stale_after) {}

    void record(const OffsetMeasurement& measurement, Clock::time_point at);
    // Fresh until `stale_after` has passed (strictly more makes it Unsynced and not valid).
    TimeSyncState state(Clock::time_point now) const;

  private:
    std::size_t window_size_;
    std::chrono::nanoseconds stale_after_;
    OffsetMeasurement latest_;
    std::optional<Clock::time_point> last_update_;
    std::deque<Int128> window_;
};

// All register traffic of the synchronisation, through the register actor. Every operation waits
// within its `limit`: a raised stop or a passed deadline abandons the request in flight.
class TimeSyncManager {
  public:
    explicit TimeSyncManager(RegisterIoHandle registers, TimeSyncSettings settings = {});

    // One timed read of internal_sys_time (10 attempts) and its measurement.
    Result<OffsetMeasurement> bracketed_offset(const WaitLimit& limit = {}) const;
    // `samples_per_update` measurements, the one with the shortest round trip kept; the first
    // error ends it.
    Result<OffsetMeasurement> best_offset(const WaitLimit& limit = {}) const;
    // Loads the host's current time into the FPGA clock (set_sys_time).
    Status seed(const WaitLimit& limit = {}) const;
    // The signed correction into the offset register, 12 bytes of two's complement.
    Status write_offset(Int128 offset_ns, const WaitLimit& limit = {}) const;
    void record(const OffsetMeasurement& measurement);
    // One update: clear the correction, seed, measure the best offset, write it, record it. The
    // first failing step ends it; the previous measurement then stays the latest and ages.
    Status sync(const WaitLimit& limit = {});
    TimeSyncState state() const;

  private:
    RegisterIoHandle registers_;
    std::size_t samples_per_update_;
    SyncHistory history_;
};

// Publishes the state once per second and after every update triggered through `sync_trigger`,
// until `stop` is raised; an update in flight is abandoned at once. Only the first failure after
// a success is logged, and the next success says so.
void run_sync_loop(TimeSyncManager& manager, runtime::Notify& sync_trigger,
                   SharedTimeSyncState& shared, const runtime::StopSignal& stop);

// `run_sync_loop` as a task on `runtime`; the task owns the manager and shares the rest.
Result<runtime::TaskRuntime::TaskHandle> spawn_sync_loop(
    runtime::TaskRuntime& runtime, TimeSyncManager manager,
    std::shared_ptr<runtime::Notify> sync_trigger, std::shared_ptr<SharedTimeSyncState> shared);

}  // namespace pelion::sensor_control
