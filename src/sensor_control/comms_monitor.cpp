/*
 * Watches whether the sensor answers register reads while it is not streaming points. A 10 ms
 * timer drives each turn. While the shared sensor state reports PointCloud, the probe window is
 * emptied. Otherwise one single-register read with an 8 ms deadline is sent, unless one is still
 * pending. Each answer or loss enters a ProbeWindow, whose answered and sent counts map to a
 * CommsStatus published through SharedCommsHealth. A generation counter, bumped whenever the
 * window is cleared or a probe is given up, turns late answers to earlier probes into no-ops.
 */
#include "sensor_control/comms_monitor.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "common/logging.h"
#include "runtime/timer.h"
#include "wire/registers.h"

namespace pelion::sensor_control {
namespace {

const log::Logger logger{"basalt_client::comms_monitor"};

constexpr std::chrono::milliseconds kProbeInterval{10};
constexpr std::chrono::milliseconds kProbeTimeout{8};
constexpr std::uint32_t kHealthyMinimum = 20;

}  // namespace

const char* comms_status_name(CommsStatus status) {
    switch (status) {
        case CommsStatus::Unknown:
            return "Unknown";
        case CommsStatus::NoResponse:
            return "NoResponse";
        case CommsStatus::Degraded:
            return "Degraded";
        case CommsStatus::Healthy:
            return "Healthy";
    }
    return "?";
}

// No probes gives Unknown, 0/6 gives NoResponse and 5/6 gives Degraded. 19/19 is still Unknown,
// and only 20/20 or more all answered reads Healthy. One lost probe keeps the status Degraded
// until it is pushed out of the window.
CommsStatus comms_status_for(std::uint32_t answered, std::uint32_t sent) {
    if (sent == 0) return CommsStatus::Unknown;
    if (answered == 0) return CommsStatus::NoResponse;
    if (answered < sent) return CommsStatus::Degraded;
    return sent >= kHealthyMinimum ? CommsStatus::Healthy : CommsStatus::Unknown;
}

// At capacity the oldest outcome leaves first and its answer is subtracted, so answered_ always
// counts the true entries in outcomes_.
void ProbeWindow::add(bool answered) {
    if (outcomes_.size() == kCapacity) {
        answered_ -= outcomes_.front() ? 1 : 0;
        outcomes_.pop_front();
    }
    outcomes_.push_back(answered);
    answered_ += answered ? 1 : 0;
}

void ProbeWindow::clear() {
    outcomes_.clear();
    answered_ = 0;
}

CommsHealth ProbeWindow::health() const {
    const auto sent = static_cast<std::uint32_t>(outcomes_.size());
    return {answered_, sent, comms_status_for(answered_, sent)};
}

namespace {

// The window and the probe in flight, shared with that probe's answer.
struct Probes : std::enable_shared_from_this<Probes> {
    explicit Probes(std::shared_ptr<SharedCommsHealth> health_) : health(std::move(health_)) {}

    const std::shared_ptr<SharedCommsHealth> health;
    std::mutex mutex;
    ProbeWindow window;
    bool ended = false;
    bool probing = false;
    std::uint64_t generation = 0;  // a cleared window ignores the answers of earlier probes
    std::chrono::steady_clock::time_point deadline;  // of the probe under way
    // Held only so that clear and probe can cancel the read; settle empties it.
    std::optional<PendingRequest> in_flight;

    // Runs from the read's callback. An answer that arrives after the monitor ended, or that
    // belongs to a probe already given up or cleared, finds `ended` set or a different generation
    // and is dropped.
    void answered(std::uint64_t probe_generation, bool answered) {
        std::lock_guard lock(mutex);
        if (ended || probe_generation != generation) return;
        settle(answered);
    }

    // Under `mutex`: the probe in flight is settled, and the window says so.
    void settle(bool answered) {
        probing = false;
        in_flight.reset();
        window.add(answered);
        health->store(window.health());
    }

    // Gives up the probe in flight; `ending` also ignores whatever comes after.
    void clear(bool ending) {
        // The request is moved out under the lock and cancelled after it is released. Health is
        // reset to a blank CommsHealth only when the window held something, so repeated streaming
        // ticks store nothing new; an ending monitor stores nothing at all.
        std::optional<PendingRequest> given_up;
        {
            std::lock_guard lock(mutex);
            ended |= ending;
            ++generation;
            probing = false;
            given_up = std::exchange(in_flight, std::nullopt);
            if (!window.empty()) {
                window.clear();
                if (!ending) health->store(CommsHealth{});
            }
        }
        if (given_up) given_up->cancel();
    }

    // Starts a probe unless one is under way. One past its deadline, waiting behind other
    // register traffic or for a lost reply, counts as lost first.
    void probe(const RegisterIoHandle& registers) {
        const auto now = std::chrono::steady_clock::now();
        const auto probe_deadline = now + kProbeTimeout;
        std::optional<PendingRequest> given_up;
        std::uint64_t probe_generation = 0;
        {
            std::lock_guard lock(mutex);
            if (probing) {
                if (now < deadline) return;
                // The request is copied before settle resets in_flight, and the generation bump
                // makes any late answer to this timed-out read miss the check in answered.
                given_up = in_flight;
                ++generation;
                settle(false);
            }
            probing = true;
            deadline = probe_deadline;
            probe_generation = generation;
        }
        if (given_up) given_up->cancel();
        // The read is issued without the lock held. Its callback keeps Probes alive through a
        // shared pointer, so an answer arriving after the monitor is released still finds valid
        // state, which `ended` then makes inert.
        PendingRequest request = registers.read_async(
            wire::registers::kMajorFpga, 1, probe_deadline,
            [self = shared_from_this(), probe_generation](Result<TimedRead> answer) {
                self->answered(probe_generation, answer.ok());
            });
        std::lock_guard lock(mutex);
        // Kept for a cancel unless it was answered meanwhile.
        if (probing && generation == probe_generation) in_flight = request;
    }
};

// The monitor's own part, held by its watch: its release ends the monitor.
struct CommsMonitor {
    CommsMonitor(RegisterIoHandle registers_,
                 std::shared_ptr<const sensor::SharedSensorState> sensor_state_,
                 std::shared_ptr<SharedCommsHealth> health)
        : registers(std::move(registers_)),
          sensor_state(std::move(sensor_state_)),
          probes(std::make_shared<Probes>(std::move(health))) {}

    RegisterIoHandle registers;
    std::shared_ptr<const sensor::SharedSensorState> sensor_state;
    std::shared_ptr<Probes> probes;
    runtime::Timer tick;

    // Ending cancels any pending read and stops later answers from touching the window or the
    // published health.
    ~CommsMonitor() { probes->clear(true); }

    // Streaming is checked on every tick, so probing resumes, with an empty window, on the first
    // tick after the state leaves PointCloud.
    bool turn() {
        tick.consume();
        if (sensor::is_streaming(sensor_state->snapshot().sdl))
            probes->clear(false);
        else
            probes->probe(registers);
        return true;
    }
};

}  // namespace

Result<runtime::ReadinessLoop::WatchHandle> start_comms_monitor(
    runtime::ReadinessLoop& loop, RegisterIoHandle registers,
    std::shared_ptr<const sensor::SharedSensorState> sensor_state,
    std::shared_ptr<SharedCommsHealth> health, runtime::FailureHandler on_failure) {
    auto monitor = std::make_shared<CommsMonitor>(std::move(registers), std::move(sensor_state),
                                                  std::move(health));
    monitor->tick.arm_every(kProbeInterval);
    // The descriptor is read before the monitor is moved into the watch callback. That callback
    // then owns the monitor, so releasing the watch runs ~CommsMonitor.
    const int fd = monitor->tick.fd();
    PELION_TRY(runtime::ReadinessLoop::WatchHandle watch,
               loop.watch(fd, [monitor = std::move(monitor)] { return monitor->turn(); },
                          std::move(on_failure)));
    logger.info("Comms-health monitor started");
    return watch;
}

}  // namespace pelion::sensor_control
