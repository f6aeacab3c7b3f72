#include "sensor_control/time_sync.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/logging.h"

namespace pelion::sensor_control {
namespace {

const log::Logger logger{"basalt_time_sync"};

constexpr std::size_t kTimeRegisterBytes = 12;
constexpr std::size_t kOffsetRegisterBytes = 12;
constexpr std::chrono::seconds kPublishInterval{1};

std::int64_t clamp_to_i64(Int128 value) {
    return static_cast<std::int64_t>(std::clamp<Int128>(
        value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

Result<OffsetMeasurement> offset_from_timed_read(const TimedRead& read) {
    if (read.t_send_ns == 0 || read.t_recv_ns == 0)
        return Error("host clock unavailable during timed read (pre-epoch)");
    const Int128 round_trip = static_cast<Int128>(read.t_recv_ns) - read.t_send_ns;
    if (round_trip < 0)
        return Error::format("non-monotonic host clock during timed read (round-trip {} ns)",
                             clamp_to_i64(round_trip));
    const Int128 fpga_ns = fpga_time_to_ns(le_bytes_to_u128(read.value));
    const Int128 host_midpoint = (static_cast<Int128>(read.t_send_ns) + read.t_recv_ns) / 2;
    return OffsetMeasurement{host_midpoint - fpga_ns, round_trip};
}

OffsetMeasurement shortest_round_trip(std::span<const OffsetMeasurement> measurements) {
    return *std::min_element(
        measurements.begin(), measurements.end(),
        [](const auto& a, const auto& b) { return a.round_trip_ns < b.round_trip_ns; });
}

SyncQuality sync_quality_for(Int128 offset_ns) {
    const Int128 clamped = clamp_to_i64(offset_ns);
    const Int128 magnitude = clamped < 0 ? -clamped : clamped;
    if (magnitude <= 1'000) return SyncQuality::Excellent;
    if (magnitude <= 100'000) return SyncQuality::Good;
    if (magnitude <= 1'000'000) return SyncQuality::Fair;
    return SyncQuality::Poor;
}

std::int64_t offset_jitter_ns(const std::deque<Int128>& offsets) {
    if (offsets.size() < 2) return 0;
    const auto n = static_cast<double>(offsets.size());
    double mean = 0;
    for (Int128 offset : offsets) mean += static_cast<double>(offset);
    mean /= n;
    double variance = 0;
    for (Int128 offset : offsets) {
        const double deviation = static_cast<double>(offset) - mean;
        variance += deviation * deviation;
    }
    // Offsets far beyond 64 bits could give a deviation llround cannot represent.
    const double deviation = std::sqrt(variance / n);
    constexpr double kLargest = 9.2e18;  // just below the largest signed 64-bit value
    return deviation < kLargest ? std::llround(deviation) : static_cast<std::int64_t>(kLargest);
}

TimeSyncState never_synced_state() {
    TimeSyncState state{};
    state.quality = static_cast<std::uint8_t>(SyncQuality::Unsynced);
    state.valid = false;
    state.age_ms = std::numeric_limits<std::uint64_t>::max();
    return state;
}

void SyncHistory::record(const OffsetMeasurement& measurement, Clock::time_point at) {
    latest_ = measurement;
    last_update_ = at;
    window_.push_back(measurement.offset_ns);
    while (window_.size() > window_size_) window_.pop_front();
}

TimeSyncState SyncHistory::state(Clock::time_point now) const {
    if (!last_update_) return never_synced_state();
    const auto elapsed = std::max(Clock::duration::zero(), now - *last_update_);
    const bool fresh = elapsed <= stale_after_;
    TimeSyncState state{};
    state.quality = static_cast<std::uint8_t>(fresh ? sync_quality_for(latest_.offset_ns)
                                                    : SyncQuality::Unsynced);
    state.valid = fresh;
    state.offset_ns = clamp_to_i64(latest_.offset_ns);
    state.round_trip_ns = clamp_to_i64(latest_.round_trip_ns);
    state.jitter_ns = offset_jitter_ns(window_);
    state.sample_count = static_cast<std::uint32_t>(window_.size());
    state.age_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return state;
}

TimeSyncManager::TimeSyncManager(RegisterIoHandle registers, TimeSyncSettings settings)
    : registers_(std::move(registers)),
      samples_per_update_(std::max<std::size_t>(1, settings.samples_per_update)),
      history_(settings.window_size, settings.stale_after) {}

Result<OffsetMeasurement> TimeSyncManager::bracketed_offset(const WaitLimit& limit) const {
    PELION_TRY(const TimedRead read,
               registers_.read_timed(wire::registers::kInternalSysTime, limit));
    return offset_from_timed_read(read);
}

Result<OffsetMeasurement> TimeSyncManager::best_offset(const WaitLimit& limit) const {
    std::vector<OffsetMeasurement> measurements;
    measurements.reserve(samples_per_update_);
    for (std::size_t i = 0; i < samples_per_update_; ++i) {
        PELION_TRY(const OffsetMeasurement measurement, bracketed_offset(limit));
        measurements.push_back(measurement);
    }
    return shortest_round_trip(measurements);
}

Status TimeSyncManager::seed(const WaitLimit& limit) const {
    const wire::Bytes now =
        u128_to_le_bytes(unix_ns_to_fpga_time(host_now_ns()), kTimeRegisterBytes);
    return registers_.write(wire::registers::kSetSysTime, now, limit);
}

Status TimeSyncManager::write_offset(Int128 offset_ns, const WaitLimit& limit) const {
    return registers_.write(wire::registers::kTimeOffset,
                            offset_ns_to_le_bytes(offset_ns, kOffsetRegisterBytes), limit);
}

void TimeSyncManager::record(const OffsetMeasurement& measurement) {
    history_.record(measurement, SyncHistory::Clock::now());
}

Status TimeSyncManager::sync(const WaitLimit& limit) {
    PELION_TRY_STATUS(write_offset(0, limit));
    PELION_TRY_STATUS(seed(limit));
    PELION_TRY(const OffsetMeasurement best, best_offset(limit));
    PELION_TRY_STATUS(write_offset(best.offset_ns, limit));
    record(best);
    return {};
}

TimeSyncState TimeSyncManager::state() const {
    return history_.state(SyncHistory::Clock::now());
}

void run_sync_loop(TimeSyncManager& manager, runtime::Notify& sync_trigger,
                   SharedTimeSyncState& shared, const runtime::StopSignal& stop) {
    logger.info("Time-sync task started");
    bool healthy = true;
    const WaitLimit limit = WaitLimit::until_stopped(stop);
    while (!stop.stop_requested()) {
        if (sync_trigger.wait_for(kPublishInterval, stop)) {
            const Status updated = manager.sync(limit);
            // An update cut short by the stop is no failure of the link.
            if (stop.stop_requested()) break;
            if (!updated) {
                if (healthy)
                    logger.warn("time-sync update failed (silencing until recovery): {}",
                                updated.error().chained());
                healthy = false;
            } else {
                if (!healthy) logger.info("time-sync recovered");
                healthy = true;
            }
        }
        if (stop.stop_requested()) break;
        shared.store(manager.state());
    }
}

Result<runtime::TaskRuntime::TaskHandle> spawn_sync_loop(
    runtime::TaskRuntime& runtime, TimeSyncManager manager,
    std::shared_ptr<runtime::Notify> sync_trigger, std::shared_ptr<SharedTimeSyncState> shared) {
    return runtime.spawn([manager = std::move(manager), sync_trigger = std::move(sync_trigger),
                          shared = std::move(shared)](const runtime::StopSignal& stop) mutable {
        run_sync_loop(manager, *sync_trigger, *shared, stop);
    });
}

}  // namespace pelion::sensor_control
