// Simulated sensors in a child process of their own, as a real sensor would be: their CPU time
// is not the host's, and they can be pinned to a core apart from the clients. The parent asks
// for their counters over a pipe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "common/error.h"
#include "simulator/sensor_simulator.h"
#include "stream_replay.h"

namespace pelion::tools {

struct SimulatorProcessStats {
    std::vector<simulator::SimulatorStats> sensors;  // in the order of the configurations
    double cpu_seconds = 0;                           // the child's user + system time so far
    // A replay's worst lag since the last request (stream_replay.h); 0 without a replay.
    double worst_lag_ms = 0;
};

// The streams of the simulators replaced by a replay (stream_replay.h), one destination per
// simulator; the simulators then only answer the register link and commands.
struct ReplayPlan {
    CapturedStream stream;
    std::vector<transport::SocketAddress> destinations;
};

// Where the child runs: pinned to one core, and at a scheduling priority of its own.
struct Placement {
    std::optional<int> cpu;
    int nice = 0;
};

class SimulatorProcess {
  public:
    // Forks, places the child, and starts one simulator per configuration there; returns once
    // all run. The calling process must not have started a thread yet.
    static Result<SimulatorProcess> spawn(const std::vector<simulator::SimulatorConfig>& configs,
                                          Placement placement = {},
                                          std::optional<ReplayPlan> replay = std::nullopt);

    // Starts the replay of the plan given to spawn; its counters then stand in for the
    // simulators' stream counters.
    Status start_replay();

    SimulatorProcess(SimulatorProcess&& other) noexcept;
    SimulatorProcess& operator=(SimulatorProcess&&) = delete;
    // Ends a child still running (closing its pipe stops it) and reaps it.
    ~SimulatorProcess();

    Result<SimulatorProcessStats> stats();
    // Stops the simulators, returns their final counters and reaps the child.
    Result<SimulatorProcessStats> stop();

    pid_t pid() const { return pid_; }

  private:
    SimulatorProcess(pid_t pid, int to_child, int from_child, std::size_t count)
        : pid_(pid), to_child_(to_child), from_child_(from_child), count_(count) {}
    Result<SimulatorProcessStats> ask(char request);
    void close_and_reap();

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::size_t count_ = 0;
};

}  // namespace pelion::tools
