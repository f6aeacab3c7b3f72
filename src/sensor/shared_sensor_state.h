// The client's one raw sensor state: written by the data path at every heartbeat, read by the
// command manager, the health watch and callers, each taking a copy under the lock.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "sensor/sensor_state.h"

namespace pelion::sensor {

class SharedSensorState {
  public:
    SensorStateRawV1 snapshot() const {
        std::shared_lock lock(mutex_);
        return raw_;
    }
    void store(const SensorStateRawV1& raw) {
        std::unique_lock lock(mutex_);
        raw_ = raw;
    }

  private:
    mutable std::shared_mutex mutex_;
    SensorStateRawV1 raw_;
};

}  // namespace pelion::sensor
