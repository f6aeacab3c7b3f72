// pelion-sim: a software Basalt unit in its own process, for demos and for
// developing against the library without hardware. `pelion simulate` runs it.
#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"
#include "simulator/sensor_simulator.h"

namespace {

using pelion::Error;
using pelion::Result;
using pelion::Status;
using pelion::simulator::SimulatorConfig;
using pelion::simulator::SimulatorStats;
namespace sdl = pelion::simulator::sdl;

// Printed verbatim for -h or --help. The defaults it states mirror the values set in parse_options
// and SimulatorConfig; nothing in the code checks that they agree.
constexpr const char* kUsage = R"(usage: pelion-sim [options]

A simulated Basalt lidar on one UDP endpoint: it answers register traffic and
state commands like the sensor's FPGA and streams heartbeats and spectral peaks
of a simulated room (walls, floor, one walking box) to the host that last
talked to it (or to the multicast group written to network.push_dest_ip).

endpoint and stream:
  --bind ADDR              the sensor's endpoint (default 127.0.0.1:12340, the sensor address
                           of examples/config/simulator.json)
  --push-port PORT         port the stream is sent to (default 5678)
  --push-host IP           stream here until a host talks to the sensor (default 127.0.0.1;
                           "" streams nowhere until then)
  --multicast-interface IP interface multicast streams leave by (default: the kernel's choice)

sensor:
  --state NAME             power-up state: standby, warmup, idle, pointcloud, cooldown (default standby)
  --fps FPS                frame rate, 1 to 20 (default 10)
  --hfov DEG               horizontal field of view, up to 120 (default 45)
  --linescan               static-line mode instead of a swept field of view
  --bandwidth GHZ          chirp bandwidth, 0.5 to 10 (default 6)
  --serial N               serial number (default 5: "BSL-30-005")
  --clock-offset-ms MS     FPGA clock at power-up relative to the host clock (default 0)
  --command-delay-ms MS    time the firmware takes to apply a state command (default 20)
  --warmup-ms MS           warm-up time (default 500)
  --cooldown-ms MS         cool-down time (default 500)
  --rate-scale X           sensor seconds per real second (default 1: 61,035 ramps/s)
  --seed N                 random seed of the measurement noise (default 1)

faults (rates per stream datagram, 0 to 1):
  --drop-rate R  --duplicate-rate R  --reorder-rate R  --corrupt-rate R  --unknown-opcode-rate R
  --silent-reads           never answer read requests

run:
  --duration S             stop after S seconds (default: until interrupted)
  --quiet                  no summary line per second
  -h, --help               this text

examples:
  pelion simulate                        # on 127.0.0.1:12340, streaming to 127.0.0.1:5678
  pelion monitor examples/config/simulator.json   # beside it: a client of the simulator
  pelion simulate --state pointcloud --fps 20 --drop-rate 0.01 --duration 60
)";

// config holds everything the simulator is started with; duration_s and quiet only steer run's
// wait loop.
struct Options {
    SimulatorConfig config;
    std::optional<double> duration_s;
    bool quiet = false;
};

// Requires the whole text to be one finite number: trailing characters fail the end check, and
// "inf" and "nan", which from_chars accepts, fail isfinite. No range is applied here.
Result<double> parse_number(std::string_view name, std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value))
        return Error::format("{}: '{}' is not a number", name, text);
    return value;
}

// Adds the inclusive range check. NaN cannot reach it, so the two comparisons cover every
// out-of-range value.
Result<double> parse_in(std::string_view name, std::string_view text, double lo, double hi) {
    PELION_TRY(double value, parse_number(name, text));
    if (value < lo || value > hi)
        return Error::format("{}: {} is outside [{}, {}]", name, value, lo, hi);
    return value;
}

// Maps the five state names the usage lists to their state codes. Matching is exact and
// case-sensitive, so "Standby" is rejected.
Result<std::uint8_t> parse_state(std::string_view text) {
    static const std::map<std::string_view, std::uint8_t> kStates{{"standby", sdl::kStandby},
                                                                  {"warmup", sdl::kWarmUp},
                                                                  {"idle", sdl::kIdle},
                                                                  {"pointcloud", sdl::kPointCloud},
                                                                  {"cooldown", sdl::kCoolDown}};
    auto it = kStates.find(text);
    if (it == kStates.end())
        return Error::format(
            "--state: '{}' is not one of standby, warmup, idle, pointcloud, cooldown", text);
    return it->second;
}

// Rounds to the nearest nanosecond: 20 ms becomes 20,000,000 ns and 0.0000004 ms rounds to 0. The
// widest accepted input, 1e12 ms, is 1e18 ns, which still fits in the 64-bit result.
std::chrono::nanoseconds milliseconds(double ms) {
    return std::chrono::nanoseconds(std::llround(ms * 1e6));
}

// Parses the command line; nothing when help was asked for.
Result<std::optional<Options>> parse_options(const std::vector<std::string_view>& args) {
    Options options;
    SimulatorConfig& c = options.config;
    // Observers on this machine see the stream without writing to the sensor first.
    c.default_push_host = "127.0.0.1";
    // Frame rate, field of view and line-scan are kept apart from the config until after the loop,
    // because --linescan overrides both of the others whatever order they were given in.
    double fps = 10;
    double hfov = 45;
    bool linescan = false;
    // Options that take a value, each applying it.
    using Setter = std::function<Status(std::string_view)>;
    // Wraps a range-checked number parse around a setter. name, lo, hi and set are copied into the
    // returned lambda. The set lambdas hold references to locals of this function, which live
    // until setters is done.
    auto number = [](std::string_view name, double lo, double hi, std::function<void(double)> set) {
        return [=](std::string_view text) -> Status {
            PELION_TRY(double value, parse_in(name, text, lo, hi));
            set(value);
            return {};
        };
    };
    // Integer fields truncate their value after the range check, so --push-port 80.9 sets port 80.
    // A repeated option replaces the earlier value.
    const std::map<std::string_view, Setter> setters{
        {"--bind",
         [&](std::string_view v) -> Status {
             c.bind_addr = v;
             return {};
         }},
        {"--push-port", number("--push-port", 1, 65535,
                               [&](double v) { c.push_port = static_cast<std::uint16_t>(v); })},
        {"--push-host",
         [&](std::string_view v) -> Status {
             // An empty value is accepted here; the usage says it streams nowhere until a host
             // talks to the sensor.
             c.default_push_host = v;
             return {};
         }},
        {"--multicast-interface",
         [&](std::string_view v) -> Status {
             c.multicast_interface = v;
             return {};
         }},
        {"--state",
         [&](std::string_view v) -> Status {
             // The state code is assigned straight into the power-up request; an unknown name
             // leaves it untouched and fails the parse.
             PELION_TRY(c.initial.req_state, parse_state(v));
             return {};
         }},
        {"--fps", number("--fps", 1, 20, [&](double v) { fps = v; })},
        {"--hfov", number("--hfov", 0.1, 120, [&](double v) { hfov = v; })},
        {"--bandwidth", number("--bandwidth", 0.5, 10,
                               [&](double v) {
                                   // Stored in tenths of a GHz: 6 becomes 60, and 0.55 becomes
                                   // lround(5.5) = 6. The range of 0.5 to 10 maps to 5 to 100,
                                   // which fits in a byte.
                                   c.initial.req_ramp_bandwidth =
                                       static_cast<std::uint8_t>(std::lround(v * 10));
                               })},
        {"--serial", number("--serial", 0, 4294967295.0,
                            [&](double v) {
                                // The upper bound is the largest 32-bit value, so the cast always
                                // fits; a fraction is truncated.
                                c.profile.identity.serial_number = static_cast<std::uint32_t>(v);
                            })},
        {"--clock-offset-ms",
         number("--clock-offset-ms", -1e12, 1e12,
                [&](double v) { c.initial_clock_offset_ns = milliseconds(v).count(); })},
        {"--command-delay-ms",
         number("--command-delay-ms", 0, 60'000,
                [&](double v) { c.sdl_timing.command_delay_ns = milliseconds(v).count(); })},
        {"--warmup-ms",
         number("--warmup-ms", 0, 600'000,
                [&](double v) { c.sdl_timing.warmup_ns = milliseconds(v).count(); })},
        {"--cooldown-ms",
         number("--cooldown-ms", 0, 600'000,
                [&](double v) { c.sdl_timing.cooldown_ns = milliseconds(v).count(); })},
        {"--rate-scale", number("--rate-scale", 1e-3, 100, [&](double v) { c.rate_scale = v; })},
        {"--seed",
         number("--seed", 0, 9e15, [&](double v) { c.seed = static_cast<std::uint64_t>(v); })},
        {"--drop-rate", number("--drop-rate", 0, 1, [&](double v) { c.faults.drop_rate = v; })},
        {"--duplicate-rate",
         number("--duplicate-rate", 0, 1, [&](double v) { c.faults.duplicate_rate = v; })},
        {"--reorder-rate",
         number("--reorder-rate", 0, 1, [&](double v) { c.faults.reorder_rate = v; })},
        {"--corrupt-rate",
         number("--corrupt-rate", 0, 1, [&](double v) { c.faults.corrupt_checksum_rate = v; })},
        {"--unknown-opcode-rate", number("--unknown-opcode-rate", 0, 1,
                                         [&](double v) { c.faults.unknown_opcode_rate = v; })},
        {"--duration", number("--duration", 0, 1e9, [&](double v) { options.duration_s = v; })},
    };
    // Walks the arguments in order; a value-taking flag consumes the next argument through ++i.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Help ends the parse where it stands, so errors in earlier arguments are reported first.
        if (arg == "-h" || arg == "--help") return std::optional<Options>();
        if (arg == "--linescan") {
            linescan = true;
        } else if (arg == "--silent-reads") {
            c.faults.stop_answering_reads = true;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (auto it = setters.find(arg); it != setters.end()) {
            // A flag with no value after it is an error rather than a read past args.
            if (i + 1 == args.size()) return Error::format("{} needs a value", arg);
            PELION_TRY_STATUS(it->second(args[++i]));
        } else {
            return Error::format("unknown option '{}' (see --help)", arg);
        }
    }
    // In line-scan mode the field of view is zero and the frame rate is the sentinel, so any --fps
    // or --hfov given is ignored.
    if (linescan) {
        c.initial.req_hfov = 0;
        c.initial.req_frame_rate = pelion::simulator::kLinescanFrameRateSentinel;
    } else {
        // Frame rate is stored in half-frames per second and field of view in tenths of a degree.
        // Examples: 10 fps becomes 20 and 7.3 fps becomes lround(14.6) = 15; 45 degrees becomes
        // 450 and 120 becomes 1200. The accepted ranges give at most 40 and 1200, which fit the
        // fields.
        c.initial.req_frame_rate = static_cast<std::uint8_t>(std::lround(fps * 2));
        c.initial.req_hfov = static_cast<std::uint16_t>(std::lround(hfov * 10));
    }
    return std::optional(std::move(options));
}

// Per-second figures are the difference between two snapshots a second apart, with the running
// totals in parentheses. For example, ramps of 122,070 now and 61,035 before print as 61035/s
// (122070).
std::string summary(double elapsed_s, const SimulatorStats& now, const SimulatorStats& before) {
    return fmt::format(
        "[{:6.0f}s] {:<10} frame {:<7} ramps {:>6}/s ({})  heartbeats {:>3}/s ({})  commands "
        "applied "
        "{} rejected {}  reads {}  -> {}",
        elapsed_s, sdl::state_name(now.running.req_state), now.frame_counter,
        now.ramps_generated - before.ramps_generated, now.ramps_generated,
        now.heartbeats_sent - before.heartbeats_sent, now.heartbeats_sent, now.commands_applied,
        now.commands_rejected, now.reads_answered,
        now.push_destination ? now.push_destination->to_string() : "nowhere");
}

int run(const Options& options) {
    // The sensor's thread inherits the blocked signals; they are taken here with sigtimedwait.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals, s);
    // The mask must be set before sim.start. A thread that did not block these signals could
    // receive one and take its default action, ending the process without the orderly stop below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    pelion::simulator::SensorSimulator sim(options.config);
    if (auto started = sim.start(); !started) {
        fmt::print(stderr, "pelion-sim: {}\n", started.error().chained());
        return 1;
    }
    fmt::print("pelion-sim: Basalt simulator on {} (serial {}), stream port {}\n",
               sim.address().to_string(), options.config.profile.identity.serial_number,
               options.config.push_port);
    std::fflush(stdout);

    // Ticks stay on whole seconds from start, because next_tick advances by exactly one second
    // rather than from the time of waking, so the summaries do not drift.
    const auto start = std::chrono::steady_clock::now();
    auto next_tick = start + std::chrono::seconds(1);
    SimulatorStats before = sim.stats();
    while (true) {
        // Waits until the earlier of the next tick and the end of --duration.
        auto wait_until = next_tick;
        if (options.duration_s) {
            const auto end =
                start + std::chrono::nanoseconds(std::llround(*options.duration_s * 1e9));
            if (end < wait_until) wait_until = end;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            wait_until - std::chrono::steady_clock::now());
        // A deadline already passed is clamped to zero, so sigtimedwait only polls. Example:
        // 1,250,000,000 ns left gives a timeout of 1 s and 250,000,000 ns.
        const timespec timeout{
            static_cast<time_t>(std::max<std::int64_t>(left.count(), 0) / 1'000'000'000),
            static_cast<long>(std::max<std::int64_t>(left.count(), 0) % 1'000'000'000)};
        // Returns the signal number on success, or -1 on timeout or interruption, so only a
        // positive value means one of the blocked signals arrived.
        const int signal = sigtimedwait(&signals, nullptr, &timeout);
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        if (signal > 0) {
            fmt::print("pelion-sim: {} received, stopping\n", strsignal(signal));
            break;
        }
        // With --duration 2.5, summaries print at 1 s and 2 s, and the loop ends on the wake at
        // 2.5 s without printing another.
        if (options.duration_s && elapsed >= *options.duration_s) break;
        // If the loop falls more than a second behind, next_tick stays in the past, the following
        // waits are zero, and the missed summaries print back to back until it catches up.
        if (now >= next_tick) {
            const SimulatorStats stats = sim.stats();
            if (!options.quiet) fmt::print("{}\n", summary(elapsed, stats, before));
            std::fflush(stdout);
            before = stats;
            next_tick += std::chrono::seconds(1);
        }
    }
    // Stopped first, so the final stats are read after the simulator has stopped.
    sim.stop();
    const SimulatorStats stats = sim.stats();
    fmt::print("pelion-sim: {} frames, {} ramps, {} heartbeats, {} commands applied, {} rejected\n",
               stats.frames_streamed, stats.ramps_generated, stats.heartbeats_sent,
               stats.commands_applied, stats.commands_rejected);
    return 0;
}

}  // namespace

// Exit code 2 means a bad command line and 0 means help was shown; otherwise it is run's result.
int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = parse_options(args);
    if (!options) {
        fmt::print(stderr, "pelion-sim: {}\n", options.error().chained());
        return 2;
    }
    if (!*options) {
        fmt::print("{}", kUsage);
        return 0;
    }
    // A logging setup failure is reported, but the simulator still runs.
    if (auto logging = pelion::log::init_pelion_logging(); !logging)
        fmt::print(stderr, "pelion-sim: {}\n", logging.error().chained());
    return run(**options);
}
