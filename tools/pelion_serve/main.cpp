// pelion-serve: streams frames as 32-point PointGroup datagrams, the form a points client
// receives, from a recording file or a synthetic test pattern. `pelion serve` runs it.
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
#include "frame/test_frame.h"
#include "points_client/point_group_streamer.h"
#include "recording/pelion_playback.h"
#include "runtime/stop_signal.h"

namespace {

using pelion::Error;
using pelion::Result;
using pelion::Status;
using pelion::frame::PelionFrameWrapper;
using pelion::points_client::PointGroupStreamer;
using pelion::points_client::PointGroupStreamerConfig;
namespace transport = pelion::transport;

// Printed verbatim by main for -h or --help. The defaults and ranges it states mirror Options and
// the bounds in parse_options, but nothing in the code ties the two together.
constexpr const char* kUsage = R"(usage: pelion-serve [options] (RECORDING | --test-pattern)

Streams frames to points clients as 32-point PointGroup datagrams: one
Cap'n Proto message per datagram with the frame index and timestamp, schema
version 0.2.2 and a sequence number that grows by one per group; the last group
of a frame is padded with invalid points.

source:
  RECORDING                a recording file (.bin or .pleo), read frame by frame
  --test-pattern           synthetic frames instead: a wall 10 m away seen through a
                           90 x 45 degree field of view, 32 x 720 points, stamped with the
                           time they are sent
  --loop                   start the recording over at its end
  --frames N               stop after N frames (default: the whole recording, or until
                           interrupted for the test pattern)
  --filter-points          leave invalid points out before sending

destination (one of):
  --target IP:PORT         unicast to one points client
  --group IP:PORT          to an IPv4 multicast group
  --bind ADDR              local address to send from (default 0.0.0.0:0)
  --ttl N                  multicast time-to-live (default 5)
  --interface IP           multicast: local interface the datagrams leave by
                           (default 0.0.0.0: the kernel's choice)

pacing:
  --rate N                 point groups per second; 0 sends as fast as possible
                           (default 7200: 23,040-point frames at 10 per second)

  -h, --help               this text

examples:
  pelion serve run.000.pleo --target 127.0.0.1:5678 --loop
  pelion serve --test-pattern --group 239.255.48.84:5678 --rate 14400
)";

// Holds the parsed command line. parse_options returns it only when exactly one of recording and
// test_pattern is set, and exactly one of target and group, so run can dereference whichever one
// is present.
struct Options {
    std::optional<std::string> recording;
    bool test_pattern = false;
    bool loop = false;
    std::optional<std::uint64_t> frames;
    bool filter_points = false;
    std::optional<std::string> target;
    std::optional<std::string> group;
    // Kept as text. bind, target, group and interface go unparsed into the sender configs in run,
    // so a malformed address is reported by PointGroupStreamer::create rather than by the parser.
    std::string bind = "0.0.0.0:0";
    std::uint32_t ttl = transport::MulticastSenderConfig::kDefaultTtl;
    std::string interface = "0.0.0.0";
    // 7200 matches the usage text: a 23,040-point frame splits into 720 groups of 32, and 720
    // groups times 10 frames per second gives 7200 groups per second.
    double rate = 7200;
};

// Accepts text only if all of it is one finite number within [lo, hi]. from_chars stops at the
// first character it cannot use, so the end check rejects trailing junk such as "5x". from_chars
// also parses "inf" and "nan", and isfinite rejects them.
Result<double> parse_number(std::string_view name, std::string_view text, double lo, double hi) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value))
        return Error::format("{}: '{}' is not a number", name, text);
    // NaN was already rejected above, so these two comparisons catch every out-of-range value.
    if (value < lo || value > hi)
        return Error::format("{}: {} is outside [{}, {}]", name, value, lo, hi);
    return value;
}

// Parses the command line; nothing when help was asked for.
Result<std::optional<Options>> parse_options(const std::vector<std::string_view>& args) {
    Options o;
    using Setter = std::function<Status(std::string_view)>;
    // Builds a setter that stores the raw value in an optional field. The lambda holds field by
    // reference into o, which outlives setters because both are locals of this function.
    auto text = [](std::optional<std::string>& field) -> Setter {
        return [&field](std::string_view v) -> Status {
            field = std::string(v);
            return {};
        };
    };
    // Every setter assigns its field, so a repeated option silently replaces the earlier value.
    const std::map<std::string_view, Setter> setters{
        {"--target", text(o.target)},
        {"--group", text(o.group)},
        {"--bind",
         [&](std::string_view v) -> Status {
             o.bind = v;
             return {};
         }},
        {"--interface",
         [&](std::string_view v) -> Status {
             o.interface = v;
             return {};
         }},
        {"--ttl",
         [&](std::string_view v) -> Status {
             // The value is parsed as a double and truncated, so "5.9" sets 5. The [1, 255] check
             // runs before the cast, so the value always fits in uint32.
             PELION_TRY(double ttl, parse_number("--ttl", v, 1, 255));
             o.ttl = static_cast<std::uint32_t>(ttl);
             return {};
         }},
        {"--rate",
         [&](std::string_view v) -> Status {
             // PELION_TRY assigns directly into o.rate. Zero stays allowed: run prints it as "full
             // speed" and passes it on to the streamer unchanged.
             PELION_TRY(o.rate, parse_number("--rate", v, 0, 1e9));
             return {};
         }},
        {"--frames",
         [&](std::string_view v) -> Status {
             // Truncated like --ttl, so "2.5" sends 2 frames. The lower bound of 1 means the frame
             // limit can never stop the loop before the first frame is sent.
             PELION_TRY(double frames, parse_number("--frames", v, 1, 1e15));
             o.frames = static_cast<std::uint64_t>(frames);
             return {};
         }},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Help is checked in argument order, so an error in an earlier argument is reported
        // instead, and arguments after the help flag are never examined.
        if (arg == "-h" || arg == "--help") return std::optional<Options>();
        if (arg == "--test-pattern") {
            o.test_pattern = true;
        } else if (arg == "--loop") {
            o.loop = true;
        } else if (arg == "--filter-points") {
            o.filter_points = true;
        } else if (auto it = setters.find(arg); it != setters.end()) {
            // A value-taking flag at the very end of the line is an error, not a read past args.
            // ++i then consumes the value, so it is never seen as a positional argument.
            if (i + 1 == args.size()) return Error::format("{} needs a value", arg);
            PELION_TRY_STATUS(it->second(args[++i]));
        } else if (arg.starts_with("-")) {
            return Error::format("unknown option '{}' (see --help)", arg);
        } else if (o.recording) {
            return Error::format("one recording only, got '{}' and '{}'", *o.recording, arg);
        } else {
            o.recording = std::string(arg);
        }
    }
    // Equal values mean both sources were given or neither was; either case is rejected.
    if (o.recording.has_value() == o.test_pattern)
        return Error("give either a recording file or --test-pattern (see --help)");
    if (o.target.has_value() == o.group.has_value())
        return Error("give either --target IP:PORT or --group IP:PORT (see --help)");
    return std::optional(std::move(o));
}

// Where frames come from: a recording, or the test pattern made anew for each frame.
class FrameSource {
  public:
    // Opens one of two sources. The test pattern is built once here, and later frames only restamp
    // its header in next(). Otherwise a playback reader is created and opened. Exactly one of
    // pattern_ and playback_ is ever used.
    static Result<FrameSource> open(const Options& options) {
        FrameSource source;
        if (options.test_pattern) {
            PELION_TRY(source.pattern_, pelion::frame::create_test_frame({}));
            return source;
        }
        PELION_TRY(auto playback,
                   pelion::recording::PelionPlayback::create(
                       {.rate = std::nullopt,  // the group rate paces the stream
                        .loopback = options.loop,
                        .filter_points = options.filter_points}));
        // A file the system refuses is named by the reader itself.
        PELION_TRY_STATUS(playback.open(*options.recording));
        // The reader is moved into the optional, and next() picks the source by whether playback_
        // is set.
        source.playback_.emplace(std::move(playback));
        return source;
    }

    // The next frame; null at the end of the recording.
    Result<const PelionFrameWrapper*> next() {
        if (playback_) {
            // Without a playback rate the reader never sleeps.
            return playback_->next([](std::chrono::nanoseconds) -> Status { return {}; });
        }
        // Every call reuses the same frame object with a new wall-clock stamp and the next index.
        // The returned pointer remains valid as long as the source does, but the next call
        // overwrites what it points to.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        // pattern_index_ is 32 bits and wraps to 0 after 4,294,967,295.
        pattern_.header.frame_index = pattern_index_++;
        // Example: ns = 12,345,678,901 gives 12 seconds and 345,678,901 nanoseconds. The remainder
        // is always below 1e9, so the int32 cast cannot overflow.
        pattern_.header.timestamp_seconds = ns / 1'000'000'000;
        pattern_.header.timestamp_nanoseconds = static_cast<std::int32_t>(ns % 1'000'000'000);
        return &pattern_;
    }

  private:
    FrameSource() = default;
    std::optional<pelion::recording::PelionPlayback> playback_;
    PelionFrameWrapper pattern_;
    std::uint32_t pattern_index_ = 0;
};

// Points at run's local StopSignal while run is active and is null otherwise, in which case the
// handler does nothing.
pelion::runtime::StopSignal* g_stop = nullptr;

extern "C" void on_signal(int) {
    // An atomic flag and an eventfd write: both safe in a signal handler.
    if (g_stop != nullptr) g_stop->request_stop();
}

int run(const Options& options) {
    pelion::runtime::StopSignal stop;
    g_stop = &stop;
    // With these handlers in place, SIGINT, SIGTERM and SIGHUP no longer end the process; they
    // only request a stop, which the send loop checks. They are installed before the source and
    // streamer are opened, so a signal that arrives during setup is handled the same way.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);

    auto source = FrameSource::open(options);
    if (!source) {
        fmt::print(stderr, "pelion-serve: {}\n", source.error().chained());
        return 1;
    }
    // The streamer does the pacing at this rate. The playback reader is created without a rate, so
    // it never waits on its own.
    PointGroupStreamerConfig config{.groups_per_second = options.rate};
    // When --target is absent, parse_options guarantees that --group holds a value.
    if (options.target)
        config.destination = transport::UnicastSenderConfig{options.bind, *options.target};
    else
        config.destination = transport::MulticastSenderConfig{options.bind, *options.group,
                                                              options.ttl, options.interface};
    auto streamer = PointGroupStreamer::create(config);
    if (!streamer) {
        fmt::print(stderr, "pelion-serve: {}\n", streamer.error().chained());
        return 1;
    }
    fmt::print("pelion-serve: streaming {} to {} at {}\n",
               options.test_pattern ? "the test pattern" : *options.recording,
               streamer->sender().destination().to_string(),
               options.rate > 0 ? fmt::format("{} groups/s", options.rate) : "full speed");
    // Flushed so the line appears at once even when stdout is a pipe.
    std::fflush(stdout);

    // status becomes 1 only on a read or send error. Stopping by signal, by the --frames limit or
    // at the end of the recording leaves it at 0.
    int status = 0;
    // The limit is compared with the streamer's own count, so with --frames 3 the loop ends as
    // soon as frames_sent reaches 3.
    while (!stop.stop_requested() &&
           (!options.frames || streamer->frames_sent() < *options.frames)) {
        auto frame = source->next();
        if (!frame) {
            fmt::print(stderr, "pelion-serve: {}\n", frame.error().chained());
            status = 1;
            break;
        }
        if (*frame == nullptr) break;  // end of the recording
        if (auto sent = streamer->send_frame(**frame, stop); !sent) {
            fmt::print(stderr, "pelion-serve: sending frame {}: {}\n", (*frame)->header.frame_index,
                       sent.error().chained());
            status = 1;
            break;
        }
    }
    // The totals are printed on every way out of the loop, including after an error.
    fmt::print("pelion-serve: sent {} frames in {} point groups\n", streamer->frames_sent(),
               streamer->groups_sent());
    // Cleared before stop goes out of scope, so a late signal finds null rather than a dangling
    // pointer.
    g_stop = nullptr;
    return status;
}

}  // namespace

// Exit code 2 means a bad command line, 0 means help was shown; otherwise it is run's 0 or 1.
int main(int argc, char** argv) {
    // argv[0] is skipped. The string_views point into argv, which lives for the whole program.
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = parse_options(args);
    if (!options) {
        fmt::print(stderr, "pelion-serve: {}\n", options.error().chained());
        return 2;
    }
    if (!*options) {
        fmt::print("{}", kUsage);
        return 0;
    }
    // A logging setup failure is reported, but serving goes ahead anyway.
    if (auto logging = pelion::log::init_pelion_logging(); !logging)
        fmt::print(stderr, "pelion-serve: {}\n", logging.error().chained());
    return run(**options);
}
