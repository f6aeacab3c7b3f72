// Clients that share their machinery. A group carries the data path of every client created in
// it: one readiness loop (one thread waits on every client's stream socket and drains each with
// batched receives, and carries every primary's command link, clock synchronisation and
// link-health watch, which never block it), a fixed pool of workers that runs every client's
// pipeline in turns, and one listener for termination signals. Threads therefore do not grow with
// the number of sensors:
//
//   1 receive thread + `workers` pipeline workers + 1 signal listener, for any number of
//   clients, primaries and observers alike. A calibration runs on a thread of its own while it
//   lasts.
//
// Each client keeps its own configuration, state, commands, subscriptions, counters and errors.
// A client's receive step and pipeline turn are bounded, so one flooded or failing sensor costs
// the others a turn, never their data: each pipeline has its own queue and drops (and counts) only
// its own batches when it falls behind.
//
// A client holds its group: the group ends when the last client created in it and the caller's
// reference are gone. Thread-safe: clients of one group may be created, started, stopped and
// released from any threads.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "runtime/readiness_loop.h"
#include "runtime/task_runtime.h"
#include "runtime/worker_pool.h"
#include "sensor_control/shutdown_handler.h"

namespace pelion::client {

class ClientGroup {
  public:
    // Starts the receive thread and `workers` pipeline workers (0: one per core).
    static Result<std::shared_ptr<ClientGroup>> create(std::size_t workers = 0);

    ClientGroup(const ClientGroup&) = delete;
    ClientGroup& operator=(const ClientGroup&) = delete;
    // Ends the receive thread and the workers (and whatever still runs on them).
    ~ClientGroup();

    std::size_t workers() const { return pool_->workers(); }

    runtime::ReadinessLoop& loop() { return *loop_; }
    runtime::WorkerPool& pool() { return *pool_; }

    // The group's termination-signal flag. Once a signal has dropped it, the next call makes a
    // new one, so that a client started after a Ctrl+C runs again.
    sensor_control::ShutdownHandler shutdown_handler();

  private:
    ClientGroup() = default;

    runtime::TaskRuntime tasks_;  // the loop's task and the signal listener
    std::shared_ptr<runtime::ReadinessLoop> loop_;
    std::unique_ptr<runtime::WorkerPool> pool_;
    std::mutex shutdown_mutex_;
    std::optional<sensor_control::ShutdownHandler> shutdown_;
};

}  // namespace pelion::client
