// The latest raw sensor status, one per client: written by the pipeline at every heartbeat,
// copied by any thread that wants to read it. Readers convert their copy outside the lock.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "sensor/sensor_state.h"

namespace pelion::sensor {

class SharedSensorState {
  public:
    // Starts as the default raw record: no heartbeat yet.
    SharedSensorState() = default;

    void store(const SensorStateRawV1& raw) {
        std::unique_lock lock(mutex_);
        raw_ = raw;
    }

    SensorStateRawV1 load() const {
        std::shared_lock lock(mutex_);
        return raw_;
    }

  private:
    mutable std::shared_mutex mutex_;
    SensorStateRawV1 raw_;
};

}  // namespace pelion::sensor
