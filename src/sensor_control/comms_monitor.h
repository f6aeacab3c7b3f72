// The watch on the command link while the sensor is not streaming: with no DSP records to prove
// the link works, a small register read every 10 ms does, and the outcomes of the last 100 of
// them make the published verdict. While the sensor streams nothing is probed and the record
// reads all zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "common/error.h"
#include "runtime/failure_report.h"
#include "runtime/readiness_loop.h"
#include "runtime/shared_record.h"
#include "sensor/shared_sensor_state.h"
#include "sensor_control/register_io.h"

namespace pelion::sensor_control {

enum class CommsStatus : std::uint8_t {
    Unknown = 0,     // no probes yet, or fewer than 20, all answered
    NoResponse = 1,  // none answered
    Degraded = 2,    // some, not all, answered
    Healthy = 3,     // all answered, at least 20
};

// The status's name as written above ("Healthy", ...).
const char* comms_status_name(CommsStatus status);

// All zeros when cleared.
struct CommsHealth {
    std::uint32_t probes_answered = 0;
    std::uint32_t probes_sent = 0;
    CommsStatus status = CommsStatus::Unknown;

    friend bool operator==(const CommsHealth&, const CommsHealth&) = default;
};
using SharedCommsHealth = runtime::SharedRecord<CommsHealth>;

// The verdict on `answered` of `sent` probes.
CommsStatus comms_status_for(std::uint32_t answered, std::uint32_t sent);

// The outcomes of the last 100 probes, oldest first.
class ProbeWindow {
  public:
    static constexpr std::size_t kCapacity = 100;

    void add(bool answered);
    void clear();
    bool empty() const { return outcomes_.empty(); }
    CommsHealth health() const;

  private:
    std::deque<bool> outcomes_;
    std::uint32_t answered_ = 0;
};

// Probes yaml_version.major_fpga (one attempt, 8 ms at most, one at a time) every 10 ms on `loop`
// while `sensor_state` does not show PointCloud, and publishes the window's counts and verdict.
// Cancelling the watch gives up the probe under way.
Result<runtime::ReadinessLoop::WatchHandle> start_comms_monitor(
    runtime::ReadinessLoop& loop, RegisterIoHandle registers,
    std::shared_ptr<const sensor::SharedSensorState> sensor_state,
    std::shared_ptr<SharedCommsHealth> health, runtime::FailureHandler on_failure = {});

}  // namespace pelion::sensor_control
