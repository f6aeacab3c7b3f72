/*
 * Runs simulated sensors in a forked child and talks to it over two pipes. spawn forks; the child
 * closes every other descriptor, pins and renices itself, starts the simulators and writes
 * kStarted or an error text, which spawn waits for. Afterwards the parent writes one request byte
 * and reads a reply of fixed layout: two doubles, then one SimulatorStats per configuration, or
 * for kReplay a length-prefixed text. kStop, or the request pipe closing, makes the child stop
 * everything, send its final counters and exit; close_and_reap then closes both pipes and waits
 * for it.
 */
#include "simulator_process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "loopback_chain.h"
#include "transport/socket_address.h"

namespace pelion::tools {
namespace {

// Requests from the parent, one byte each; end of file counts as kStop.
constexpr char kStats = 's';
// Also sent by stop; the child's loop ends on it and the child answers with its final counters
// before exiting.
constexpr char kStop = 'q';
constexpr char kReplay = 'r';
// The child's first byte: the simulators run, or an error text follows up to end of file.
constexpr char kStarted = '+';

// The counters cross the pipe as they lie in memory: parent and child are the same program.
static_assert(std::is_trivially_copyable_v<simulator::SimulatorStats>);

// Loops over short writes and retries a write interrupted by a signal; false when write fails
// otherwise or writes nothing, as when the other end is gone.
bool write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// False on end of file or an error before `size` bytes.
bool read_all(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the record ask reads: two doubles, the child's CPU seconds and the replay's worst lag in
// ms (reset by taking it), then one SimulatorStats per simulator in configuration order. Once a
// replay has started, its counters replace each simulator's stream counters.
bool send_stats(int fd, const std::vector<std::unique_ptr<simulator::SensorSimulator>>& sims,
                std::optional<StreamReplay>& replay, bool replaying) {
    const double figures[] = {
        cpu_seconds(),
        replay ? std::chrono::duration<double, std::milli>(replay->take_worst_lag()).count() : 0};
    if (!write_all(fd, figures, sizeof figures)) return false;
    for (std::size_t i = 0; i < sims.size(); ++i) {
        simulator::SimulatorStats stats = sims[i]->stats();
        if (replay && replaying) replay->add_to(i, stats);
        if (!write_all(fd, &stats, sizeof stats)) return false;
    }
    return true;
}

// Runs in the child only and leaves only through _exit, so it never returns into the parent's code
// after fork and runs none of the parent's exit handlers.
[[noreturn]] void child_main(const std::vector<simulator::SimulatorConfig>& configs,
                             const Placement& placement, std::optional<ReplayPlan> plan,
                             int requests, int replies) {
    // Gone with the parent, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Only its own pipe ends: a copy of an earlier child's request pipe held here would keep that
    // child from seeing its pipe close, and its parent waiting for it to end.
    const auto [low, high] = std::minmax(requests, replies);
    // Closes every descriptor from 3 up except the two pipe ends, a range at a time. Example:
    // requests 5 and replies 8 close 3–4, then 6–7, then 9 and up.
    int from = 3;
    for (const int keep : {low, high}) {
        if (keep < from) continue;
        if (keep > from)
            ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(keep - 1), 0);
        from = keep + 1;
    }
    ::close_range(static_cast<unsigned>(from), ~0U, 0);
    // An error text sent without the leading kStarted byte is what spawn reports as the failure.
    const auto fail = [&](const std::string& text) {
        write_all(replies, text.data(), text.size());
        ::_exit(1);
    };
    if (placement.cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*placement.cpu, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0)
            fail("pinning the simulators to CPU " + std::to_string(*placement.cpu) + ": " +
                 transport::os_error_text(errno));
    }
    // A session of its own: with the kernel's automatic session groups the sensors get their
    // own share of the processor, as a device apart would, instead of sharing the host's.
    ::setsid();
    // After setsid, so the session that takes this nice value is the child's own, not the
    // parent's.
    if (placement.nice != 0)
        if (Status niced = set_nice(placement.nice); !niced) fail(niced.error().chained());
    std::vector<std::unique_ptr<simulator::SensorSimulator>> sims;
    for (const simulator::SimulatorConfig& config : configs) {
        sims.push_back(std::make_unique<simulator::SensorSimulator>(config));
        if (Status started = sims.back()->start(); !started)
            fail("starting the simulator on " + config.bind_addr + ": " +
                 started.error().chained());
    }
    std::optional<StreamReplay> replay;
    if (plan) replay.emplace(std::move(plan->stream));
    bool replaying = false;
    // Only after every simulator has started, so spawn returning means all of them run.
    if (!write_all(replies, &kStarted, 1)) ::_exit(1);
    // One request byte at a time; end of file or a read error ends the loop as kStop does, and
    // every byte other than kReplay and kStop, kStats included, is answered with the stats record.
    for (char request = kStop; read_all(requests, &request, 1) && request != kStop;) {
        if (request == kReplay) {
            const Status started = replay ? replay->start(plan->destinations)
                                          : Status(Error("no replay was planned"));
            // Sticky: once a replay has started, every later stats record, the final one included,
            // carries its counters.
            replaying = replaying || started.ok();
            // Answered with a 32-bit length and the text, since an error text has no fixed size;
            // success is the single kStarted byte.
            const std::string text = started ? std::string(1, kStarted) : started.error().chained();
            const auto size = static_cast<std::uint32_t>(text.size());
            if (!write_all(replies, &size, sizeof size) || !write_all(replies, text.data(), size))
                ::_exit(1);
        } else if (!send_stats(replies, sims, replay, replaying)) {
            ::_exit(1);
        }
    }
    // The replay and the simulators are stopped before the last record, so the final counters no
    // longer move.
    if (replay) replay->stop();
    for (auto& sim : sims) sim->stop();
    ::_exit(send_stats(replies, sims, replay, replaying) ? 0 : 1);
}

}  // namespace

Result<SimulatorProcess> SimulatorProcess::spawn(
    const std::vector<simulator::SimulatorConfig>& configs, Placement placement,
    std::optional<ReplayPlan> replay) {
    if (replay && replay->destinations.size() != configs.size())
        return Error("a replay needs one destination per simulator");
    // A child forked from several threads would inherit locks other threads held.
    if (count_entries("/proc/self/task") != 1)
        return Error("the simulator process must be forked before any thread starts");
    int requests[2];
    int replies[2];
    if (::pipe2(requests, O_CLOEXEC) != 0)
        return Error(transport::os_error_text(errno)).context("creating a pipe");
    if (::pipe2(replies, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(requests[0]);
        ::close(requests[1]);
        return Error(transport::os_error_text(error)).context("creating a pipe");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(requests[1]);
        ::close(replies[0]);
        child_main(configs, placement, std::move(replay), requests[0], replies[1]);
    }
    ::close(requests[0]);
    ::close(replies[1]);
    // The parent closed the child's ends just above, so a dead child shows as end of file on
    // from_child_ rather than a read that waits for ever; on a failed fork the parent's own ends
    // are closed too.
    if (pid < 0) {
        const int error = errno;
        ::close(requests[1]);
        ::close(replies[0]);
        return Error(transport::os_error_text(error)).context("forking the simulator process");
    }
    // Built before the handshake, so a failure below still closes both pipes and reaps the child
    // in the destructor.
    SimulatorProcess process(pid, requests[1], replies[0], configs.size());
    char first = 0;
    // The child answers kStarted or an error text up to its exit. If nothing could be read, first
    // stays 0 and text holds just that 0 byte, so the error falls back to a fixed message.
    if (!read_all(process.from_child_, &first, 1) || first != kStarted) {
        std::string text(1, first);
        char c = 0;
        while (read_all(process.from_child_, &c, 1)) text += c;
        return Error(text.empty() || first == 0 ? std::string("the simulator process ended")
                                                : text);
    }
    return process;
}

SimulatorProcess::SimulatorProcess(SimulatorProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      to_child_(std::exchange(other.to_child_, -1)),
      from_child_(std::exchange(other.from_child_, -1)),
      count_(other.count_) {}

SimulatorProcess::~SimulatorProcess() { close_and_reap(); }

// Closing the request pipe first lets a child still in its loop read end of file and exit, so the
// wait below returns; pid_ becomes -1 either way, so a second call does nothing.
void SimulatorProcess::close_and_reap() {
    if (to_child_ >= 0) ::close(std::exchange(to_child_, -1));
    if (from_child_ >= 0) ::close(std::exchange(from_child_, -1));
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

// Expects exactly the layout send_stats writes, with count_ sensor records; any short read means
// the child has ended.
Result<SimulatorProcessStats> SimulatorProcess::ask(char request) {
    if (pid_ <= 0) return Error("the simulator process was stopped");
    if (!write_all(to_child_, &request, 1))
        return Error("the simulator process does not listen any more");
    SimulatorProcessStats stats;
    stats.sensors.resize(count_);
    double figures[2];
    if (!read_all(from_child_, figures, sizeof figures))
        return Error("the simulator process ended");
    stats.cpu_seconds = figures[0];
    stats.worst_lag_ms = figures[1];
    for (simulator::SimulatorStats& sensor : stats.sensors)
        if (!read_all(from_child_, &sensor, sizeof sensor))
            return Error("the simulator process ended");
    return stats;
}

Result<SimulatorProcessStats> SimulatorProcess::stats() { return ask(kStats); }

Status SimulatorProcess::start_replay() {
    if (pid_ <= 0) return Error("the simulator process was stopped");
    std::uint32_t size = 0;
    if (!write_all(to_child_, &kReplay, 1) || !read_all(from_child_, &size, sizeof size))
        return Error("the simulator process ended");
    std::string text(size, '\0');
    if (!read_all(from_child_, text.data(), size)) return Error("the simulator process ended");
    if (text != std::string(1, kStarted)) return Error(text).context("starting the replay");
    return {};
}

// The child answers kStop with its final record; the child is reaped whether or not that answer
// arrived.
Result<SimulatorProcessStats> SimulatorProcess::stop() {
    Result<SimulatorProcessStats> stats = ask(kStop);
    close_and_reap();
    return stats;
}

}  // namespace pelion::tools
