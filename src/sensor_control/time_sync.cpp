/*
 * Implements the clock-sync arithmetic, the asynchronous update chain and the task that runs it on
 * a readiness loop. Free functions turn a timed read into a host-minus-FPGA offset, pick the best
 * of several, grade it and measure jitter, while SyncHistory keeps the latest result and a window
 * of offsets. TimeSyncManager::update builds an Update whose requests chain clear, seed, measure
 * (repeated), correct and finish, each answer's callback sending the next request. A generation
 * counter in Shared, bumped by cancel_update, makes every callback of an older update do nothing.
 * SyncTask wakes on the trigger, a one-second timer or an update's completion, starts at most one
 * update at a time and republishes the state on every wake.
 */
#include "sensor_control/time_sync.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "runtime/descriptor_set.h"
#include "runtime/event_fd.h"
#include "runtime/timer.h"

namespace pelion::sensor_control {
namespace {

const log::Logger logger{"basalt_time_sync"};

constexpr std::size_t kTimeRegisterBytes = 12;
constexpr std::size_t kOffsetRegisterBytes = 12;
constexpr std::chrono::seconds kPublishInterval{1};

// Saturates rather than wraps: any Int128 outside the signed 64-bit range becomes its minimum or
// maximum.
std::int64_t clamp_to_i64(Int128 value) {
    return static_cast<std::int64_t>(std::clamp<Int128>(
        value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

Result<OffsetMeasurement> offset_from_timed_read(const TimedRead& read) {
    // A zero stamp on either side is treated as an unusable host clock and rejected before any
    // arithmetic.
    if (read.t_send_ns == 0 || read.t_recv_ns == 0)
        return Error("host clock unavailable during timed read (pre-epoch)");
    // Done in Int128 so a receive stamp earlier than the send stamp comes out negative instead of
    // wrapping.
    const Int128 round_trip = static_cast<Int128>(read.t_recv_ns) - read.t_send_ns;
    if (round_trip < 0)
        return Error::format("non-monotonic host clock during timed read (round-trip {} ns)",
                             clamp_to_i64(round_trip));
    const Int128 fpga_ns = fpga_time_to_ns(le_bytes_to_u128(read.value));
    // Assumes the FPGA sampled halfway through the round trip: send 1'000, receive 1'400 and FPGA
    // 900 give midpoint 1'200, offset 300 and round trip 400.
    const Int128 host_midpoint = (static_cast<Int128>(read.t_send_ns) + read.t_recv_ns) / 2;
    return OffsetMeasurement{host_midpoint - fpga_ns, round_trip};
}

OffsetMeasurement shortest_round_trip(std::span<const OffsetMeasurement> measurements) {
    // min_element keeps the first of equal minima, which gives the earliest on ties; correct()
    // always passes at least one measurement because samples_per_update is at least 1.
    return *std::min_element(
        measurements.begin(), measurements.end(),
        [](const auto& a, const auto& b) { return a.round_trip_ns < b.round_trip_ns; });
}

SyncQuality sync_quality_for(Int128 offset_ns) {
    // Clamped first so negating the magnitude stays in range; bounds are inclusive: -1'000 is
    // Excellent and -50'000 is Good.
    const Int128 clamped = clamp_to_i64(offset_ns);
    const Int128 magnitude = clamped < 0 ? -clamped : clamped;
    if (magnitude <= 1'000) return SyncQuality::Excellent;
    if (magnitude <= 100'000) return SyncQuality::Good;
    if (magnitude <= 1'000'000) return SyncQuality::Fair;
    return SyncQuality::Poor;
}

std::int64_t offset_jitter_ns(const std::deque<Int128>& offsets) {
    // Two passes in double, mean then squared deviations over n: offsets 100 and 300 give mean
    // 200, variance 10'000 and jitter 100.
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
    // The largest age marks a state that has never had a measurement.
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
    // Nothing recorded yet: the fixed never-synced state, whatever `now` is.
    if (!last_update_) return never_synced_state();
    // A `now` earlier than the last update counts as zero elapsed, never as a negative age.
    const auto elapsed = std::max(Clock::duration::zero(), now - *last_update_);
    const bool fresh = elapsed <= stale_after_;
    TimeSyncState state{};
    // A stale result keeps its offset, round trip and jitter but reports Unsynced and invalid:
    // with the default 5 s, an age of 5.5 s gives Unsynced and age_ms 5'500.
    state.quality = static_cast<std::uint8_t>(fresh ? sync_quality_for(latest_.offset_ns)
                                                    : SyncQuality::Unsynced);
    state.valid = fresh;
    state.offset_ns = clamp_to_i64(latest_.offset_ns);
    state.round_trip_ns = clamp_to_i64(latest_.round_trip_ns);
    state.jitter_ns = offset_jitter_ns(window_);
    state.sample_count = static_cast<std::uint32_t>(window_.size());
    // duration_cast truncates, so 1.9 ms reports as 1.
    state.age_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return state;
}

// State that every manager copy and every update reach; the mutex guards generation, step,
// in_flight and history.
struct TimeSyncManager::Shared {
    Shared(RegisterIoHandle registers_, const TimeSyncSettings& settings)
        : registers(std::move(registers_)),
          samples_per_update(std::max<std::size_t>(1, settings.samples_per_update)),
          history(settings.window_size, settings.stale_after) {}

    const RegisterIoHandle registers;
    const std::size_t samples_per_update;
    std::mutex mutex;
    SyncHistory history;
    std::uint64_t generation = 0;  // the update under way; a cancel moves it on
    std::uint64_t step = 0;        // the latest request of that update
    // The request a cancel gives up; cleared when an update finishes.
    std::optional<PendingRequest> in_flight;
};

// One update's progress. Its requests hold it; the manager does not, so an update nobody waits
// for any more ends with its last answer.
struct TimeSyncManager::Update {
    using Request = std::function<PendingRequest(const RegisterIoHandle&, RegisterAnswer)>;
    using Next = std::function<void(const std::shared_ptr<Update>&, const TimedRead&)>;

    // Weak, so an update does not keep the manager alive; once every copy is gone current() yields
    // null and the chain stops without calling done.
    std::weak_ptr<Shared> shared;
    // The generation current when the update began; any later cancel makes it differ.
    std::uint64_t generation = 0;
    std::function<void(Status)> done;
    std::vector<OffsetMeasurement> measurements;

    // The manager while this is still the update under way.
    std::shared_ptr<Shared> current() const {
        auto s = shared.lock();
        if (!s) return nullptr;
        std::lock_guard lock(s->mutex);
        return s->generation == generation ? s : nullptr;
    }

    // Sends one request and goes on with `next` once it is answered; a failed answer ends the
    // update.
    static void issue(const std::shared_ptr<Update>& update, const Request& request, Next next) {
        // A cancelled update sends nothing further.
        const std::shared_ptr<Shared> s = update->current();
        if (!s) return;
        std::uint64_t step = 0;
        {
            std::lock_guard lock(s->mutex);
            // Numbers each request so the store below can tell whether a later one has already
            // been sent.
            step = ++s->step;
        }
        PendingRequest pending =
            request(s->registers, [update, next = std::move(next)](Result<TimedRead> answer) {
                // An answer for a cancelled or superseded update is dropped and done is not
                // called.
                if (!update->current()) return;
                // A failed answer ends the update without a measurement, so the history keeps the
                // previous one.
                if (!answer) return update->finish(std::move(answer).error(), nullptr);
                next(update, *answer);
            });
        // Kept for a cancel unless it was answered (and the next one sent) meanwhile.
        std::lock_guard lock(s->mutex);
        // If the answer arrived and the next request was sent before this point, step has moved on
        // and the older request is not stored over the newer one.
        if (s->generation == update->generation && s->step == step) s->in_flight = pending;
    }

    // Ends the update: records `best` on success, then hands over the outcome.
    void finish(Status outcome, const OffsetMeasurement* best) {
        {
            const std::shared_ptr<Shared> s = current();
            // A cancelled update never reaches done.
            if (!s) return;
            std::lock_guard lock(s->mutex);
            s->in_flight.reset();
            if (best) s->history.record(*best, SyncHistory::Clock::now());
        }
        // Called after the mutex is released, so done can call state() or update() on the manager
        // without locking the non-recursive mutex twice.
        done(std::move(outcome));
    }

    static void write_time_register(const std::shared_ptr<Update>& update,
                                    const wire::RegisterDef& reg, wire::Bytes value, Next next) {
        issue(
            update,
            [&reg, value = std::move(value)](const RegisterIoHandle& registers,
                                              RegisterAnswer answer) {
                return registers.write_async(reg, value, std::move(answer));
            },
            std::move(next));
    }

    static void clear_correction(const std::shared_ptr<Update>& update) {
        // The first step zeroes the offset register, so the measured clock carries no earlier
        // correction.
        write_time_register(update, wire::registers::kTimeOffset,
                            offset_ns_to_le_bytes(0, kOffsetRegisterBytes),
                            [](const std::shared_ptr<Update>& u, const TimedRead&) { seed(u); });
    }

    // The host's time as it is when the request is made.
    static void seed(const std::shared_ptr<Update>& update) {
        // host_now_ns is read when this request is built, not when it is applied; that delay shows
        // up in the measured offset, which correct() then writes.
        write_time_register(
            update, wire::registers::kSetSysTime,
            u128_to_le_bytes(unix_ns_to_fpga_time(host_now_ns()), kTimeRegisterBytes),
            [](const std::shared_ptr<Update>& u, const TimedRead&) { measure(u); });
    }

    static void measure(const std::shared_ptr<Update>& update) {
        issue(
            update,
            [](const RegisterIoHandle& registers, RegisterAnswer answer) {
                // No deadline on the read itself, only kReadAttempts attempts.
                return registers.read_async(wire::registers::kInternalSysTime, kReadAttempts,
                                            std::chrono::steady_clock::time_point::max(),
                                            std::move(answer));
            },
            [](const std::shared_ptr<Update>& u, const TimedRead& read) {
                Result<OffsetMeasurement> measured = offset_from_timed_read(read);
                // A host-clock error ends the update exactly like a failed request.
                if (!measured) return u->finish(std::move(measured).error(), nullptr);
                u->measurements.push_back(*measured);
                const std::shared_ptr<Shared> s = u->current();
                // Checked again after the push, since a cancel may have happened meanwhile.
                if (!s) return;
                // Each read is sent only after the previous one is answered: with 5 samples, five
                // reads, then correct().
                if (u->measurements.size() < s->samples_per_update) return measure(u);
                correct(u);
            });
    }

    static void correct(const std::shared_ptr<Update>& update) {
        const OffsetMeasurement best = shortest_round_trip(update->measurements);
        // Writes the chosen host-minus-FPGA offset as 12 bytes.
        write_time_register(update, wire::registers::kTimeOffset,
                            offset_ns_to_le_bytes(best.offset_ns, kOffsetRegisterBytes),
                            [best](const std::shared_ptr<Update>& u, const TimedRead&) {
                                // The measurement is recorded only once the offset write has
                                // succeeded.
                                u->finish({}, &best);
                            });
    }
};

TimeSyncManager::TimeSyncManager(RegisterIoHandle registers, TimeSyncSettings settings)
    : shared_(std::make_shared<Shared>(std::move(registers), settings)) {}

// A blocking path apart from the update chain: it touches neither the history nor the generation.
Result<OffsetMeasurement> TimeSyncManager::bracketed_offset(const WaitLimit& limit) const {
    PELION_TRY(const TimedRead read,
               shared_->registers.read_timed(wire::registers::kInternalSysTime, limit));
    return offset_from_timed_read(read);
}

void TimeSyncManager::update(std::function<void(Status)> done) {
    // Cancelling first bumps the generation, so at most one update is current.
    cancel_update();
    auto update = std::make_shared<Update>();
    update->shared = shared_;
    update->done = std::move(done);
    update->measurements.reserve(shared_->samples_per_update);
    {
        std::lock_guard lock(shared_->mutex);
        // Takes the generation the cancel just set.
        update->generation = shared_->generation;
    }
    Update::clear_correction(update);
}

void TimeSyncManager::cancel_update() {
    std::optional<PendingRequest> in_flight;
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->generation;
        // The bumped generation makes every callback of the old update inert; the request is given
        // up after the lock is released, so the mutex is not held during the cancel.
        in_flight = std::exchange(shared_->in_flight, std::nullopt);
    }
    if (in_flight) in_flight->cancel();
}

TimeSyncState TimeSyncManager::state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->history.state(SyncHistory::Clock::now());
}

namespace {

// What the task publishes to; shared with the update under way, whose outcome may come after the
// task has ended.
struct SyncPublisher {
    SyncPublisher(TimeSyncManager manager_, std::shared_ptr<SharedTimeSyncState> shared_)
        : manager(std::move(manager_)), shared(std::move(shared_)) {}

    TimeSyncManager manager;
    const std::shared_ptr<SharedTimeSyncState> shared;
    runtime::EventFd update_done;  // wakes the task for the update a signal asked for meanwhile
    std::mutex mutex;
    bool ended = false;
    bool healthy = true;
    bool updating = false;
    bool wanted = false;

    // Called with the publisher mutex held; it then takes the manager's mutex, always in that
    // order.
    void publish() { shared->store(manager.state()); }

    void finished(const Status& updated) {
        {
            std::lock_guard lock(mutex);
            // After the task has ended, an outcome is neither published nor signalled.
            if (ended) return;
            updating = false;
            if (!updated) {
                // Only the first failure after a success is logged.
                if (healthy)
                    logger.warn("time-sync update failed (silencing until recovery): {}",
                                updated.error().chained());
                healthy = false;
            } else {
                if (!healthy) logger.info("time-sync recovered");
                healthy = true;
            }
            publish();
        }
        // Signalled after the lock is released; the task's next turn then starts any update that
        // was asked for during this one.
        update_done.add();
    }
};

// The task's own part, held by its watch: its release ends the task.
struct SyncTask {
    std::shared_ptr<SyncPublisher> publisher;
    std::shared_ptr<runtime::Notify> trigger;
    runtime::Timer refresh;
    std::optional<runtime::DescriptorSet> events;

    // ended is set before the cancel, so an outcome that arrives meanwhile is dropped.
    ~SyncTask() {
        {
            std::lock_guard lock(publisher->mutex);
            publisher->ended = true;
        }
        publisher->manager.cancel_update();
    }

    bool turn() {
        // Clears both the timer and the completion event, whichever caused this wake.
        refresh.consume();
        publisher->update_done.take();
        bool start = false;
        {
            std::lock_guard lock(publisher->mutex);
            // Raises merge: a trigger during an update leaves wanted true and start false, and the
            // completion wake starts one more update.
            publisher->wanted |= trigger->take();
            start = publisher->wanted && !publisher->updating;
            if (start) publisher->wanted = false;
            publisher->updating |= start;
            // Publishes on every wake, so the timer keeps age and staleness moving at least once a
            // second.
            publisher->publish();
        }
        if (start)
            publisher->manager.update([p = publisher](Status updated) { p->finished(updated); });
        // Returning true keeps the watch active.
        return true;
    }
};

}  // namespace

Result<runtime::ReadinessLoop::WatchHandle> start_sync_task(
    runtime::ReadinessLoop& loop, TimeSyncManager manager,
    std::shared_ptr<runtime::Notify> sync_trigger, std::shared_ptr<SharedTimeSyncState> shared,
    runtime::FailureHandler on_failure) {
    auto task = std::make_shared<SyncTask>();
    task->publisher = std::make_shared<SyncPublisher>(std::move(manager), std::move(shared));
    task->trigger = std::move(sync_trigger);
    // One descriptor set combines the trigger, the timer and the completion event into a single
    // watched fd.
    PELION_TRY(task->events,
               runtime::DescriptorSet::create({task->trigger->fd(), task->refresh.fd(),
                                               task->publisher->update_done.fd()}));
    task->refresh.arm_every(kPublishInterval);
    const int fd = task->events->fd();
    PELION_TRY(runtime::ReadinessLoop::WatchHandle watch,
               loop.watch(fd, [task = std::move(task)] { return task->turn(); },
                          std::move(on_failure)));
    logger.info("Time-sync task started");
    return watch;
}

}  // namespace pelion::sensor_control
