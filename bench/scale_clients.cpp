// pelion_scale: how many sensors streaming at the real-time rate the sensor
// clients on one core serve without loss. For each count N it forks N simulated
// sensors into a child process pinned to one core, runs N primary clients
// (each on its own loopback ports, each driving its sensor to PointCloud) in
// this process pinned to another core, in one client group or each in a group
// of its own, takes their frames, and counts every loss per client. N steps up
// until a client loses something.
//
// A capacity, not a speed: the figure is the highest N without loss, with the
// rate the source achieved (below real time the source, not the clients, was
// what the host's other work held up).
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/basalt_client.h"
#include "client/client_group.h"
#include "common/logging.h"
#include "loopback_chain.h"
#include "sensor/sensor_state.h"
#include "simulator_process.h"
#include "stream_counts.h"
#include "transport/socket_address.h"

namespace pelion::scale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tools::cpu_seconds;
using tools::parse_number;

constexpr const char* kUsage = R"(usage: pelion_scale [options]

How many simulated sensors at the real-time rate the clients on one core
serve without loss. For each N: N simulators in a child process pinned to
--sensor-cpu, N primary clients in this process pinned to --client-cpu (every
client thread, and the thread taking their frames), T seconds of streaming;
then the sensors stop and every loss is counted per client. The process's
threads are counted while the clients run.

  --counts LIST      the values of N, ascending (default 1,2,4,6,8,10,12,14,16)
  --seconds T        streaming time per N after a 2 s warm-up (default 20)
  --client-cpu C     core of the clients (default 0)
  --sensor-cpu C     core of the simulators (default 1)
  --sensor-nice N    their nice value (default -10: a sensor is hardware of its
                     own, which the host's other work does not slow down)
  --client-nice N    the clients' nice value (default 0; below 0 on a shared
                     machine comes closer to a core of their own)
  --source KIND      what streams: "replay" (default) sends a few captured frames
                     of a simulator's stream again and again, paced as the
                     simulator sends them, so one core streams for many
                     sensors; "simulator" runs a full simulator per sensor
                     (about a fifth of a core each). The simulators answer
                     the clients' register link and commands either way.
  --shared           all clients in one client group: one receive thread and
                     --workers pipeline workers for all of them (the default)
  --separate         each client in a group of its own (a receive thread and a
                     pipeline worker per client)
  --workers W        the shared group's pipeline workers (default 1: the
                     clients have one core)
  --keep-going       go on after the first N with loss
  --config FILE      the client configuration (default: the repository's
                     examples/config/simulator.json)
  -h, --help         this text
)";

// A source this far below real time measures itself, not the clients.
constexpr double kSourceKeepsUp = 0.99;
// How many frames each client's buffered subscription holds between two passes of the main
// thread's take_frames.
constexpr std::size_t kSubscriptionFrames = 16;
// Two frames each way the mirror sweeps.
constexpr std::uint32_t kCapturedFrames = 4;
// Rates and CPU shares are measured only after this, so start-up does not enter them; losses are
// still counted over the whole run, warm-up included.
constexpr auto kWarmUp = 2s;
// Bounds each client's wait for a heartbeat, both before the PointCloud command and, with a
// replay, after it starts.
constexpr auto kHeartbeatTimeout = 5s;
// One deadline for all sensors together to report the PointCloud command applied in drive_all.
constexpr auto kCommandTimeout = 10s;
// run_for sleeps this long only after a whole pass over the clients took no frame, so the taking
// thread does not spin on the clients' core.
constexpr auto kPoll = 2ms;

// The defaults here must agree with those stated in kUsage.
struct Options {
    std::vector<int> counts{1, 2, 4, 6, 8, 10, 12, 14, 16};
    double seconds = 20;
    int client_cpu = 0;
    int sensor_cpu = 1;
    int sensor_nice = -10;
    int client_nice = 0;
    bool keep_going = false;
    bool replay = true;
    bool shared = true;
    std::size_t workers = 1;
    std::filesystem::path config = PELION_SCALE_CONFIG;
};

// Gives an empty optional for -h/--help, an error for an unknown option, a missing value or a
// value out of range, and otherwise the options. Flags without a value are matched first; every
// other option consumes the next argument. A repeated option overwrites the earlier value.
Result<std::optional<Options>> parse_options(int argc, char** argv) {
    Options options;
    // At least 1, so the CPU range below is never empty: with 8 CPUs online, --client-cpu and
    // --sensor-cpu accept 0 to 7.
    const double cpus = static_cast<double>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Help ends parsing at once, so arguments after it are never checked.
        if (arg == "-h" || arg == "--help") return std::optional<Options>();
        if (arg == "--keep-going") {
            options.keep_going = true;
            continue;
        }
        if (arg == "--shared" || arg == "--separate") {
            options.shared = arg == "--shared";
            continue;
        }
        // A value-taking option given as the last argument.
        if (i + 1 == argc) return Error::format("{} needs a value (see --help)", arg);
        const std::string_view text = argv[++i];
        if (arg == "--config") {
            options.config = std::string(text);
        } else if (arg == "--source") {
            if (text != "replay" && text != "simulator")
                return Error::format("--source: '{}' is neither replay nor simulator", text);
            options.replay = text == "replay";
        } else if (arg == "--workers") {
            PELION_TRY(double workers, parse_number(arg, text, 1, 64));
            options.workers = static_cast<std::size_t>(workers);
        } else if (arg == "--seconds") {
            PELION_TRY(options.seconds, parse_number(arg, text, 1, 3600));
        } else if (arg == "--client-cpu" || arg == "--sensor-cpu") {
            PELION_TRY(double cpu, parse_number(arg, text, 0, cpus - 1));
            (arg == "--client-cpu" ? options.client_cpu : options.sensor_cpu) =
                static_cast<int>(cpu);
        } else if (arg == "--sensor-nice" || arg == "--client-nice") {
            PELION_TRY(double nice, parse_number(arg, text, -20, 19));
            (arg == "--sensor-nice" ? options.sensor_nice : options.client_nice) =
                static_cast<int>(nice);
        } else if (arg == "--counts") {
            // A given list replaces the defaults entirely rather than adding to them.
            options.counts.clear();
            // Splits on commas: for "1,4,8" the pieces are "1", "4" and "8"; for the last piece
            // find gives npos, clamped to the size, and remove_prefix empties the rest.
            for (std::string_view rest = text; !rest.empty();) {
                const std::size_t comma = std::min(rest.find(','), rest.size());
                PELION_TRY(double n, parse_number(arg, rest.substr(0, comma), 1, 256));
                // Strictly ascending, so a repeated count is rejected as well.
                if (!options.counts.empty() && n <= options.counts.back())
                    return Error::format("{}: the counts must ascend", arg);
                options.counts.push_back(static_cast<int>(n));
                rest.remove_prefix(std::min(comma + 1, rest.size()));
            }
            // Reached with an empty value, as in --counts "".
            if (options.counts.empty()) return Error::format("{} needs at least one count", arg);
        } else {
            return Error::format("unknown option '{}' (see --help)", arg);
        }
    }
    return std::optional<Options>(options);
}

// With pid 0 the mask applies to the calling thread, and threads created afterwards inherit it;
// that is why run calls this before any step starts its client threads.
Status pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0)
        return Error(transport::os_error_text(errno)).context(fmt::format("pinning to CPU {}", cpu));
    return {};
}

double load_average() {
    double load = 0;
    // A failed getloadavg shows as 0, indistinguishable in the table from an idle machine.
    return ::getloadavg(&load, 1) == 1 ? load : 0;
}

// One sensor's client, its frames and its stream port.
struct Served {
    // Created per step in run_step and gone when the step returns.
    client::BasaltClientHandle client;
    // Empty until the sensors stream PointCloud, when run_step subscribes; take_frames and
    // counts_of dereference it and so must run only after that.
    std::optional<tools::FrameTally> frames;
    // Passed to stream_counts with the client to count this sensor's stream.
    std::uint16_t stream_port;
};

struct StepResult {
    int sensors = 0;
    double ramps_per_sensor = 0;  // per second, while measured
    double client_core = 0;       // share of one core the clients' process used
    double sensor_core = 0;       // the same for the simulators' process
    double source_lag_ms = 0;     // a replay's worst lag while measured
    double load = 0;              // the machine's 1-minute load average at the end
    std::size_t threads = 0;      // the process's, with the clients running
    std::vector<std::uint64_t> lost;  // per client, the whole run
    std::uint64_t frames = 0;
    // Summed over the clients: where the losses happened.
    std::uint64_t sequence_gaps = 0, socket_drops = 0, queue_drops = 0, frames_lost = 0;

    double real_time = 0;         // ramps per second of a sensor at the real-time rate

    // Below 99% of real time the step measures the source: with real_time at 1000 ramps/s, 985
    // ramps/s per sensor prints NO.
    bool source_kept_up() const { return ramps_per_sensor >= kSourceKeepsUp * real_time; }
    std::uint64_t total_lost() const {
        std::uint64_t total = 0;
        for (std::uint64_t l : lost) total += l;
        return total;
    }
};

// Takes every waiting frame of every client; how many.
std::size_t take_frames(std::vector<Served>& served) {
    // Drains each client completely before moving to the next; the total tells run_for whether the
    // pass found any work.
    std::size_t taken = 0;
    for (Served& s : served)
        while (s.frames->next()) ++taken;
    return taken;
}

// Pairs client i with the sensor stats at index i, which holds only while the simulator process
// reports its sensors in the order of sensor_configs, the same order as served. Each call builds
// fresh counts, so calling it repeatedly does not accumulate the frame tallies.
Result<std::vector<tools::StreamCounts>> counts_of(std::vector<Served>& served,
                                                   const tools::SimulatorProcessStats& sensors) {
    std::vector<tools::StreamCounts> all;
    for (std::size_t i = 0; i < served.size(); ++i) {
        PELION_TRY(tools::StreamCounts c,
                   tools::stream_counts(served[i].client.client(), sensors.sensors[i],
                                        served[i].stream_port));
        served[i].frames->add_to(c);
        all.push_back(c);
    }
    return all;
}

// A running total; run_step takes the difference of two snapshots to get a rate.
std::uint64_t ramps(const tools::SimulatorProcessStats& sensors) {
    std::uint64_t total = 0;
    for (const simulator::SimulatorStats& s : sensors.sensors) total += s.ramps_generated;
    return total;
}

// All sensors go to PointCloud together.
Status drive_all(std::vector<Served>& served) {
    // Every command is sent before any is polled, so the sensors switch at about the same time
    // instead of one after another.
    PELION_TRY(const wire::SdlCommand point_cloud, tools::point_cloud_command());
    std::vector<bool> applied(served.size(), false);
    for (Served& s : served) {
        PELION_TRY_STATUS(s.client.wait_for_heartbeat(kHeartbeatTimeout));
        s.client.send_sdl(point_cloud);
    }
    for (const auto deadline = Clock::now() + kCommandTimeout;
         std::find(applied.begin(), applied.end(), false) != applied.end();
         std::this_thread::sleep_for(10ms)) {
        // The deadline is checked at the top of each pass, so a pass begun after it fails even if
        // that pass would have seen the last sensor applied.
        if (Clock::now() > deadline) return Error("the sensors did not all reach PointCloud");
        for (std::size_t i = 0; i < served.size(); ++i) {
            if (applied[i]) continue;
            const sensor::SdlStatus status = served[i].client.poll_sdl();
            // Pending keeps a sensor in the loop and Applied marks it done; any other outcome
            // aborts the whole step.
            if (status != sensor::SdlStatus::Applied && status != sensor::SdlStatus::Pending)
                return Error::format("a PointCloud command ended {}", sensor::name(status));
            applied[i] = status == sensor::SdlStatus::Applied;
        }
    }
    return {};
}

// Builds N loopback pairs, spawns the sensors, starts the clients (shared group or none), brings
// the stream to PointCloud, subscribes, warms up, measures, stops the sensors, waits until nothing
// more arrives, then counts the losses per client.
Result<StepResult> run_step(const Options& options, const std::optional<tools::CapturedStream>& captured,
                            int n) {
    std::vector<tools::LoopbackPair> pairs;
    std::vector<simulator::SimulatorConfig> sensor_configs;
    std::optional<tools::ReplayPlan> replay;
    // Destinations start empty and get one client stream address per sensor in the loop below, in
    // client order.
    if (captured) replay = tools::ReplayPlan{*captured, {}};
    for (int i = 0; i < n; ++i) {
        PELION_TRY(tools::LoopbackPair pair, tools::loopback_pair(options.config));
        // A distinct seed per sensor, starting at 1.
        pair.simulator.seed = static_cast<std::uint64_t>(i) + 1;
        if (replay) {
            PELION_TRY(transport::SocketAddress stream,
                       transport::parse_socket_address(pair.client.receiver.multicast.bind_addr));
            replay->destinations.push_back(stream);
            // The simulator's own heartbeats go to a port nobody reads.
            PELION_TRY(pair.simulator.push_port, tools::free_port());
        }
        sensor_configs.push_back(pair.simulator);
        pairs.push_back(std::move(pair));
    }
    // Forked while this process has no thread but the main one (the last step's clients are gone).
    PELION_TRY(tools::SimulatorProcess sensors,
               tools::SimulatorProcess::spawn(sensor_configs,
                                             {options.sensor_cpu, options.sensor_nice},
                                             std::move(replay))
                   .context("starting the simulators"));

    // Without a group given, each client makes one of its own.
    std::shared_ptr<client::ClientGroup> group;
    // A null group passed to create makes each client build its own.
    if (options.shared) {
        PELION_TRY(group, client::ClientGroup::create(options.workers));
    }
    std::vector<Served> served;
    for (tools::LoopbackPair& pair : pairs) {
        PELION_TRY(client::BasaltClientHandle client,
                   client::BasaltClientHandle::create(pair.client, group));
        PELION_TRY_STATUS(client.start().context("starting a client"));
        // The subscription comes after the sensors are in PointCloud.
        served.push_back({std::move(client), std::nullopt, pair.stream_port});
    }
    if (captured) {
        // The replayed stream is in PointCloud from its first heartbeat.
        PELION_TRY_STATUS(sensors.start_replay());
        for (Served& s : served) PELION_TRY_STATUS(s.client.wait_for_heartbeat(kHeartbeatTimeout));
    } else {
        PELION_TRY_STATUS(drive_all(served));
    }
    for (Served& s : served) {
        PELION_TRY(pipeline::FrameSubscription subscription,
                   s.client.client().subscribe_buffered(kSubscriptionFrames));
        s.frames.emplace(std::move(subscription));
    }

    // Keeps taking frames on this thread, which is pinned with the clients, for the given time.
    const auto run_for = [&](Clock::duration d) {
        for (const auto end = Clock::now() + d; Clock::now() < end;)
            if (take_frames(served) == 0) std::this_thread::sleep_for(kPoll);
    };
    run_for(kWarmUp);
    // The baseline snapshot for the measured rates, taken after the warm-up.
    PELION_TRY(tools::SimulatorProcessStats first, sensors.stats());
    StepResult result;
    const double cpu_first = cpu_seconds();
    const auto t0 = Clock::now();
    // --seconds is a double, so the wait is converted from fractional seconds to the clock's own
    // ticks.
    run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds)));
    PELION_TRY(tools::SimulatorProcessStats last, sensors.stats());
    result.source_lag_ms = last.worst_lag_ms;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

    result.sensors = n;
    PELION_TRY(const wire::SdlCommand point_cloud, tools::point_cloud_command());
    // Frame rates travel as half frames per second.
    result.real_time = point_cloud.req_frame_rate / 2.0 *
                       sensor::peaks_per_frame_for_rate(point_cloud.req_frame_rate);
    // CPU seconds of this process over wall time, so the thread taking the frames is included with
    // the clients.
    result.client_core = (cpu_seconds() - cpu_first) / elapsed;
    result.sensor_core = (last.cpu_seconds - first.cpu_seconds) / elapsed;
    result.ramps_per_sensor =
        static_cast<double>(ramps(last) - ramps(first)) / elapsed / static_cast<double>(n);
    result.load = load_average();
    // Read before the sensors stop, while every client thread still exists.
    result.threads = tools::count_entries("/proc/self/task");

    // Its stats give the final per-sensor counts, such as send errors, that counts_of pairs with
    // each client.
    PELION_TRY(tools::SimulatorProcessStats final_stats, sensors.stop());
    // Each call returns frames just taken plus every client's received datagrams, a figure that
    // keeps rising while the stream's tail still arrives; the counts below are taken only once it
    // settles.
    PELION_TRY_STATUS(tools::wait_until_quiet([&]() -> Result<std::uint64_t> {
        std::uint64_t seen = take_frames(served);
        PELION_TRY(auto all, counts_of(served, final_stats));
        for (const tools::StreamCounts& c : all) seen += c.stream.dsp_received;
        return seen;
    }));
    // Counted again after quiet, so in-flight datagrams are not reported as lost.
    PELION_TRY(std::vector<tools::StreamCounts> all, counts_of(served, final_stats));
    for (const tools::StreamCounts& c : all) {
        // A client's loss joins lost datagrams, lost frames and the sensor's own send errors.
        result.lost.push_back(c.datagrams_lost(true) + c.frames_lost() + c.sensor.send_errors);
        result.frames += c.frames_produced();
        result.sequence_gaps += c.sequence_gaps();
        result.socket_drops += c.socket_drops;
        result.queue_drops += c.stream.backpressure_dropped;
        result.frames_lost += c.frames_lost();
    }
    return result;
}

// The columns follow the header printed in run; the per-sensor client share is client_core divided
// by N.
void print_row(const StepResult& r) {
    std::string per_client;
    for (std::uint64_t l : r.lost) per_client += fmt::format("{}{}", per_client.empty() ? "" : " ", l);
    fmt::print("{:>3}  {:>9.0f} {:>5} {:>5.0f}  {:>8.0f}% {:>7.1f}%  {:>7.0f}%  {:>5.2f}  {:>7}  "
               "{:>7}  {:>6}  {}\n",
               r.sensors, r.ramps_per_sensor, r.source_kept_up() ? "yes" : "NO", r.source_lag_ms,
               100 * r.client_core, 100 * r.client_core / r.sensors, 100 * r.sensor_core, r.load,
               r.threads, tools::grouped(r.frames), tools::grouped(r.total_lost()), per_client);
    // The breakdown line appears only for a step with losses.
    if (r.total_lost() > 0)
        fmt::print("     of them: sequence gaps {} ({} at the sockets), receive queues {}, frames {}\n",
                   tools::grouped(r.sequence_gaps), tools::grouped(r.socket_drops),
                   tools::grouped(r.queue_drops), tools::grouped(r.frames_lost));
    // Flushed so each row appears as its step ends, even when output is piped.
    std::fflush(stdout);
}

// Captures the replay stream if asked, pins and renices this process, prints the setup, runs each
// N in order, and reports the highest loss-free N.
Status run(const Options& options) {
    // Captured before this process starts a thread of its own for good.
    std::optional<tools::CapturedStream> captured;
    if (options.replay) {
        // A pair used only to capture frames for the replay; the steps build their own.
        PELION_TRY(tools::LoopbackPair pair, tools::loopback_pair(options.config));
        PELION_TRY(captured, tools::capture_stream(pair.simulator, kCapturedFrames)
                                 .context("capturing a stream to replay"));
    }
    // After the capture and before any step, so every client thread a step creates inherits the
    // client core.
    PELION_TRY_STATUS(pin_to(options.client_cpu));
    if (options.client_nice != 0) PELION_TRY_STATUS(tools::set_nice(options.client_nice));
    fmt::print(
        "Clients on CPU {} at nice {}, {}; {} on CPU {} at nice {}; {:g} s measured per step "
        "after a {} s warm-up.\n"
        "Loss counts sequence gaps, receive-queue and socket drops, frames dropped or skipped, and\n"
        "datagrams sent but never received.\n\n",
        options.client_cpu, options.client_nice,
        options.shared ? fmt::format("all in one client group with {} pipeline workers",
                                     options.workers)
                       : std::string("each in a client group of its own"),
        captured ? fmt::format("a replay of {} captured frames ({} datagrams)", captured->frames,
                               tools::grouped(captured->packets.size()))
                 : std::string("the simulators"),
        options.sensor_cpu, options.sensor_nice, options.seconds, kWarmUp.count());
    fmt::print(
        "  N  ramps/s/sensor real lag ms  client core  /sensor  source core  load  threads   "
        "frames    lost  per client\n");
    // Only steps before the first loss can become best: with --keep-going, counts 1,2,4,6 and loss
    // only at 4, best stays 2, not 6.
    std::optional<StepResult> best;
    bool loss_seen = false;
    for (int n : options.counts) {
        PELION_TRY(StepResult result, run_step(options, captured, n).context(fmt::format("{} sensors", n)));
        print_row(result);
        if (result.total_lost() > 0) {
            loss_seen = true;
            if (!options.keep_going) break;
        } else if (!loss_seen) {
            best = result;
        }
    }
    // Reached when the first N already lost something.
    if (!best) {
        fmt::print("\nNo N was served without loss.\n");
        return {};
    }
    fmt::print(
        "\nHighest N without loss: {} (the clients used {:.0f}% of their core, {:.1f}% per "
        "sensor; the source ran at {:.0f}% of real time{})\n",
        best->sensors, 100 * best->client_core, 100 * best->client_core / best->sensors,
        100 * best->ramps_per_sensor / best->real_time,
        best->source_kept_up() ? "" : ", held up by the host's other work: rerun when it is quieter");
    return {};
}

}  // namespace
}  // namespace pelion::scale

// tool_main receives the usage text, the parse result and run, which it applies to the parsed
// options.
int main(int argc, char** argv) {
    namespace tool = pelion::scale;
    return pelion::tools::tool_main(
        "pelion_scale", tool::kUsage, "error", tool::parse_options(argc, argv),
        [](const tool::Options& options) { return tool::run(options); });
}
