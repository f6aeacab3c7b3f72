#include "sensor_control/comms_monitor.h"

#include <chrono>

#include "common/logging.h"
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

CommsStatus comms_status_for(std::uint32_t answered, std::uint32_t sent) {
    if (sent == 0) return CommsStatus::Unknown;
    if (answered == 0) return CommsStatus::NoResponse;
    if (answered < sent) return CommsStatus::Degraded;
    return sent >= kHealthyMinimum ? CommsStatus::Healthy : CommsStatus::Unknown;
}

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

void run_comms_loop(const RegisterIoHandle& registers,
                    const sensor::SharedSensorState& sensor_state, SharedCommsHealth& health,
                    const runtime::StopSignal& stop) {
    logger.info("Comms-health monitor started");
    ProbeWindow window;
    while (!stop.stop_requested()) {
        if (sensor::is_streaming(sensor_state.snapshot().sdl)) {
            if (!window.empty()) {
                window.clear();
                health.store(CommsHealth{});
            }
        } else {
            // A probe that waits behind other register traffic past its deadline counts as lost.
            const bool answered =
                registers
                    .read_once(wire::registers::kMajorFpga, WaitLimit::within(kProbeTimeout, &stop))
                    .ok();
            if (stop.stop_requested()) break;
            window.add(answered);
            health.store(window.health());
        }
        stop.wait_for(kProbeInterval);
    }
}

Result<runtime::TaskRuntime::TaskHandle> spawn_comms_loop(
    runtime::TaskRuntime& runtime, RegisterIoHandle registers,
    std::shared_ptr<const sensor::SharedSensorState> sensor_state,
    std::shared_ptr<SharedCommsHealth> health) {
    return runtime.spawn([registers = std::move(registers), sensor_state = std::move(sensor_state),
                          health = std::move(health)](const runtime::StopSignal& stop) {
        run_comms_loop(registers, *sensor_state, *health, stop);
    });
}

}  // namespace pelion::sensor_control
