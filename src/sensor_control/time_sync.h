// Clock synchronisation: the host loads its wall clock into the sensor's FPGA, measures the
// remaining difference with time-stamped reads of the FPGA clock (the host time taken just
// before the request and just after the reply bracket the FPGA's reading), writes the best
// estimate into the FPGA's offset register and publishes a quality verdict as TimeSyncState.
//
// The synchronisation task runs on a readiness loop: one update each time the pipeline signals
// `sync_trigger`, and the published state refreshed at least once per second, so that its age and
// staleness keep moving. An update is a chain of register requests, each sent when the previous
// one is answered, so that no thread waits for the sensor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "runtime/failure_report.h"
#include "runtime/notify.h"
#include "runtime/readiness_loop.h"
#include "runtime/shared_record.h"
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

// All register traffic of the synchronisation, through the register actor. Copies share the
// history and the update under way. Thread-safe.
class TimeSyncManager {
  public:
    explicit TimeSyncManager(RegisterIoHandle registers, TimeSyncSettings settings = {});

    // One timed read of internal_sys_time (10 attempts) and its measurement; waits within
    // `limit`.
    Result<OffsetMeasurement> bracketed_offset(const WaitLimit& limit = {}) const;
    // Starts one update: clear the correction, load the host's time into the FPGA clock
    // (set_sys_time), take `samples_per_update` timed reads, write the one with the shortest round
    // trip as the correction (12 bytes of two's complement) and record it. The first failing step
    // ends it; the previous measurement then stays the latest and ages. `done` gets the outcome
    // on the thread that settled the last request (see PendingRequest) and must not block. An
    // update under way is cancelled first.
    void update(std::function<void(Status)> done);
    // Cancels the update under way: its request in flight is given up at once, and its `done` is
    // not called unless already running.
    void cancel_update();
    TimeSyncState state() const;

  private:
    struct Shared;
    struct Update;
    friend struct Update;

    std::shared_ptr<Shared> shared_;
};

// Runs the synchronisation on `loop`: an update each time `sync_trigger` is raised (one at a time:
// signals during an update merge into one more afterwards), and `shared` refreshed after every
// update and at least once per second. Only the first failure after a success is logged, and the
// next success says so. Cancelling the watch cancels the update under way.
Result<runtime::ReadinessLoop::WatchHandle> start_sync_task(
    runtime::ReadinessLoop& loop, TimeSyncManager manager,
    std::shared_ptr<runtime::Notify> sync_trigger, std::shared_ptr<SharedTimeSyncState> shared,
    runtime::FailureHandler on_failure = {});

}  // namespace pelion::sensor_control
