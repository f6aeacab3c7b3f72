// The data path in miniature for tests of what heartbeats confirm: the
// library's own stream receiver takes the sensor's push stream, and every
// heartbeat it decodes is stored in a shared raw sensor state, as the
// pipeline does it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "receiver/basalt_receiver.h"
#include "runtime/notify.h"
#include "runtime/task_runtime.h"
#include "sensor/shared_sensor_state.h"

namespace pelion::testing {

class HeartbeatFeed {
  public:
    // Receives on a free port of every local address (reached as 127.0.0.1).
    HeartbeatFeed();
    ~HeartbeatFeed();
    HeartbeatFeed(const HeartbeatFeed&) = delete;
    HeartbeatFeed& operator=(const HeartbeatFeed&) = delete;

    std::uint16_t port() const { return port_; }
    const sensor::SharedSensorState& state() const { return state_; }
    std::uint64_t heartbeats() const { return heartbeats_.load(); }
    // Waits up to `timeout` for the next heartbeat to be stored; false when none came.
    bool wait_for_heartbeat(std::chrono::milliseconds timeout) { return stored_.wait_for(timeout); }

  private:
    void run();

    runtime::TaskRuntime runtime_;
    receiver::BasaltReceiver receiver_;
    std::shared_ptr<receiver::BatchQueue> queue_;
    std::uint16_t port_ = 0;
    sensor::SharedSensorState state_;
    runtime::Notify stored_;
    std::atomic<std::uint64_t> heartbeats_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace pelion::testing
