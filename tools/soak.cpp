// pelion_soak: the whole chain at the real-time rate for minutes. Simulated
// sensors, each in a child process of its own, stream to primary sensor
// clients in this process, all in one client group, which drive them from
// Standby to PointCloud; every frame is recorded to split files, one set per
// sensor, each read back as soon as it is closed and then removed. Once a
// minute and at the end it reports what each sensor sent, lost and had recorded
// and what the process holds, and it fails when anything was lost, a frame is
// missing, unreadable or of another sensor, or memory, descriptors or threads
// grew.
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/basalt_client.h"
#include "client/client_group.h"
#include "common/logging.h"
#include "loopback_chain.h"
#include "memory_trend.h"
#include "recording/pelion_recorder.h"
#include "simulator_process.h"
#include "stream_counts.h"

namespace pelion::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tools::count_entries;
using tools::grouped;
using tools::parse_number;

constexpr const char* kUsage = R"(usage: pelion_soak [--minutes M | --seconds S] [options]

Runs the chain at the real-time rate (61,035 ramps/s per sensor): simulated
sensors, each in a child process of its own, stream to primary sensor clients
on loopback, all clients in one client group of this process (one receive
thread, a pipeline worker per core); the clients drive their sensors to
PointCloud, and every frame is recorded to split files, one set per sensor, in
a temporary directory; each file is read back and compared with the frames that
went into it as soon as it is closed, and then removed, so that a long run
holds a file or two per sensor. Reports once a minute and at the end: per
sensor the datagrams sent, dropped on purpose and lost, the frames produced,
recorded and read back; for the process the resident memory (and the heap in
use, which a leak raises and the allocator's keeping of freed memory does not),
file descriptors and threads. Exits with 1 when a check fails.

  --minutes M            how long to stream (default 10)
  --seconds S            the same in seconds
  --sensors N            simulated sensors and clients (default 4)
  --rate-scale X         the sensors' speed, 0.01 to 1 (default 1: real time)
  --frames-per-file N    frames per recorded file (default 600: a minute at 10 fps)
  --config FILE          the client configuration (default: the repository's
                         examples/config/simulator.json); sensors and streams move
                         to free loopback ports
  --keep                 keep the recorded files (by default each is removed once
                         read back)
  -h, --help             this text

Checks: nothing lost by any sensor (sequence gaps, receive-queue and socket
drops, datagrams sent but never received); every frame delivered, recorded and
read back, each carrying its own sensor's serial; the resident memory after the
warm-up (the first minute, or the first third of a shorter run, and until every
recording has read a file back, whose buffers it keeps) rising by at most 5%
over the run, by a straight line fitted to its samples every 10 s so that the
megabytes of frames in flight, there one moment and gone the next, do not
count; no more descriptors or threads in the last minute than in the first (the
fewest of each seen every second, as files, tasks and register requests come and
go for a moment).
)";

// A frame subscription of its own, deeper than the handle's: a file system stall of a few
// hundred milliseconds costs no frame.
constexpr std::size_t kSubscriptionFrames = 16;
constexpr auto kFramePoll = 2ms;
constexpr auto kHeartbeatTimeout = 5s;
constexpr auto kMemoryInterval = 10s;
// Descriptors and threads, in the first and the last window of the run.
constexpr auto kFiguresInterval = 1s;
constexpr auto kReportInterval = 60s;
constexpr auto kWarmUp = 60s;
constexpr double kMemoryTolerance = 0.05;

// The first simulated sensor's serial; the others count on from it, so that each one's frames
// can be told apart.
constexpr std::uint32_t kFirstSerial = 101;

struct Options {
    std::chrono::milliseconds duration = 10min;
    std::size_t sensors = 4;
    double rate_scale = 1.0;
    std::uint32_t frames_per_file = 600;
    std::filesystem::path config = PELION_SOAK_CONFIG;
    bool keep = false;
};

Result<std::optional<Options>> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return std::optional<Options>();
        if (arg == "--keep") {
            options.keep = true;
            continue;
        }
        if (i + 1 == argc) return Error::format("{} needs a value (see --help)", arg);
        const std::string_view text = argv[++i];
        if (arg == "--config") {
            options.config = std::string(text);
        } else if (arg == "--minutes" || arg == "--seconds") {
            const double unit = arg == "--minutes" ? 60'000 : 1'000;
            PELION_TRY(double value, parse_number(arg, text, 1 / unit * 1'000, 1e7 / unit));
            options.duration = std::chrono::milliseconds(std::llround(value * unit));
        } else if (arg == "--sensors") {
            PELION_TRY(double value, parse_number(arg, text, 1, 64));
            options.sensors = static_cast<std::size_t>(value);
        } else if (arg == "--rate-scale") {
            PELION_TRY(options.rate_scale, parse_number(arg, text, 0.01, 1));
        } else if (arg == "--frames-per-file") {
            PELION_TRY(double value, parse_number(arg, text, 1, 1e6));
            options.frames_per_file = static_cast<std::uint32_t>(value);
        } else {
            return Error::format("unknown option '{}' (see --help)", arg);
        }
    }
    return std::optional<Options>(options);
}

// VmRSS of this process in bytes.
std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        std::uint64_t kib = 0;
        fields >> kib;
        return kib * 1024;
    }
    return 0;
}

// Bytes the process's allocations hold now, in the heap and in mappings of their own. A leak
// raises it; what the allocator keeps of freed memory raises only the resident memory.
std::uint64_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct ProcessFigures {
    std::size_t descriptors = count_entries("/proc/self/fd");
    std::size_t threads = count_entries("/proc/self/task");
};

// `drained`: the sensor has stopped and the client has taken in the rest.
std::string format_counts(const tools::StreamCounts& c, std::uint64_t recorded, bool drained) {
    return fmt::format(
        "sent {} datagrams ({} dropped on purpose); lost {} datagrams (sequence gaps {}, of them "
        "{} at the socket; receive queue {}) and {} frames; frames {} produced, {} recorded",
        grouped(c.sent()), c.sensor.faults.dropped, grouped(c.datagrams_lost(drained)),
        grouped(c.sequence_gaps()), grouped(c.socket_drops),
        grouped(c.stream.backpressure_dropped), c.frames_lost(), grouped(c.frames_produced()),
        grouped(recorded));
}

std::string megabytes(double bytes) { return fmt::format("{:.1f} MB", bytes / 1e6); }

std::string clock_text(Clock::duration d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return fmt::format("{:>3}:{:02}", s / 60, s % 60);
}

// What each recorded frame looked like, first in first out, kept in an unnamed temporary file
// rather than in memory: with files of many frames, a list in memory grows by a page every few
// minutes and would read as the process growing.
class DigestLog {
  public:
    static Result<DigestLog> create() {
        std::FILE* file = std::tmpfile();
        if (file == nullptr)
            return Error::format("cannot create a temporary file: {}", std::strerror(errno));
        return DigestLog(file);
    }

    Status append(const tools::FrameDigest& digest) {
        if (::pwrite(::fileno(file_.get()), &digest, sizeof digest, offset(count_)) !=
            static_cast<ssize_t>(sizeof digest))
            return Error::format("cannot write the frame list: {}", std::strerror(errno));
        ++count_;
        return {};
    }
    // The oldest digest not taken yet.
    std::optional<tools::FrameDigest> next() {
        tools::FrameDigest digest;
        if (taken_ == count_ || ::pread(::fileno(file_.get()), &digest, sizeof digest,
                                        offset(taken_)) != static_cast<ssize_t>(sizeof digest))
            return std::nullopt;
        ++taken_;
        return digest;
    }
    std::uint64_t count() const { return count_; }

  private:
    explicit DigestLog(std::FILE* file) : file_(file, &std::fclose) {}
    static off_t offset(std::uint64_t index) {
        return static_cast<off_t>(index * sizeof(tools::FrameDigest));
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
    std::uint64_t count_ = 0;
    std::uint64_t taken_ = 0;
};

// Frames from a client's subscription, recorded to split files as they come. Once the recorder
// has closed a file, it is read back a frame at a time between the frames to record, each
// compared with what was recorded, and then removed unless kept: a long run holds a file or two
// per sensor on disk, not its whole recording.
class Recording {
  public:
    Recording(pipeline::FrameSubscription subscription, recording::PelionRecorder recorder,
              DigestLog digests, std::uint16_t serial, bool keep)
        : frames_(std::move(subscription)), recorder_(std::move(recorder)),
          digests_(std::move(digests)), serial_(serial), keep_(keep) {}

    // Records every frame waiting; how many there were.
    Result<std::size_t> drain() {
        std::size_t taken = 0;
        while (pipeline::SharedFrame frame = frames_.next()) {
            PELION_TRY(recording::RecordStatus status, recorder_.record_frame(*frame));
            (void)status;  // only per-file limits are set: a split opens the next file
            if (recorder_.current_path() != file_.path) {
                // The frame went to a new file: the one before is complete.
                const std::uint64_t before = recorder_.total_bytes() - recorder_.bytes_in_file();
                if (!file_.path.empty()) closed_.push_back({file_.path, before - file_.start});
                file_ = {recorder_.current_path(), before};
            }
            most_files_ = std::max(most_files_, closed_.size() + 1);
            most_bytes_ = std::max(most_bytes_, recorder_.total_bytes() - removed_bytes_);
            PELION_TRY_STATUS(digests_.append(tools::digest(*frame)));
            if (frame->header.device_serial != serial_) ++foreign_;
            ++taken;
        }
        return taken;
    }

    // Reads the next frame of the oldest closed file back with `reader`, which it opens on the
    // file first, or removes the file at its end; false when no closed file waits. While
    // reading() the reader is this recording's.
    Result<bool> check_next(tools::RecordingReader& reader) {
        if (closed_.empty()) return false;
        const ClosedFile& file = closed_.front();
        if (!reading_) PELION_TRY_STATUS(reader.open(file.path));
        reading_ = true;
        PELION_TRY(const frame::PelionFrameWrapper* frame, reader.next());
        if (frame != nullptr) {
            ++read_back_;
            if (digests_.next() != tools::digest(*frame)) ++differing_;
            return true;
        }
        if (!keep_) {
            std::error_code error;
            if (!std::filesystem::remove(file.path, error))
                return Error::format("cannot remove {}: {}", file.path.string(),
                                     error ? error.message() : "it is gone");
        }
        removed_bytes_ += file.bytes;
        ++files_read_back_;
        closed_.pop_front();
        reading_ = false;
        return true;
    }
    bool reading() const { return reading_; }

    // Closes the last file, which then waits to be read back like the others.
    Status close() {
        const std::uint64_t total = recorder_.total_bytes();
        PELION_TRY_STATUS(std::move(recorder_).finalize());
        if (!file_.path.empty()) closed_.push_back({file_.path, total - file_.start});
        file_ = {};
        return {};
    }

    const tools::FrameTally& frames() const { return frames_; }
    std::uint64_t recorded() const { return recorder_.total_frames(); }
    // Frames that carried another sensor's serial.
    std::uint64_t foreign() const { return foreign_; }
    std::uint64_t bytes() const { return recorder_.total_bytes(); }
    // Every frame recorded was read back, in order, the same as it went in.
    bool read_back_same() const { return differing_ == 0 && read_back_ == digests_.count(); }
    std::uint64_t read_back() const { return read_back_; }
    std::uint64_t files_read_back() const { return files_read_back_; }
    // The most recorded files, and bytes of frames, that were on disk at once.
    std::size_t most_files() const { return most_files_; }
    std::uint64_t most_bytes() const { return most_bytes_; }

  private:
    struct ClosedFile {
        std::filesystem::path path;
        std::uint64_t bytes = 0;  // of its frames
    };
    struct OpenFile {
        std::filesystem::path path;  // empty before the first frame
        std::uint64_t start = 0;     // the recorder's total bytes when it opened
    };

    tools::FrameTally frames_;
    recording::PelionRecorder recorder_;
    DigestLog digests_;
    std::uint16_t serial_;
    bool keep_;
    OpenFile file_;
    bool reading_ = false;  // the front closed file is open in the reader
    std::deque<ClosedFile> closed_;  // oldest first; the front is the one being read back
    std::uint64_t foreign_ = 0;
    std::uint64_t read_back_ = 0;
    std::uint64_t differing_ = 0;
    std::uint64_t files_read_back_ = 0;
    std::uint64_t removed_bytes_ = 0;
    std::size_t most_files_ = 0;
    std::uint64_t most_bytes_ = 0;
};

// Resident memory and the heap in use every 10 s, judged by its trend after the warm-up.
class MemoryWatch {
  public:
    explicit MemoryWatch(Clock::duration run)
        : warm_up_(std::min<Clock::duration>(kWarmUp, run / 3)) {}

    void sample(Clock::duration since_start) {
        (since_start < warm_up_ ? warm_up_samples_ : samples_).push_back(resident_bytes());
        if (since_start >= warm_up_) heap_.push_back(heap_in_use());
    }
    // The warm-up lasts at least until `since_start`: what the process took on until then, it
    // keeps for good (the read-back's buffers, once every recording has read a file back).
    void extend_warm_up(Clock::duration since_start) {
        if (since_start <= warm_up_) return;
        warm_up_ = since_start;
        warm_up_samples_.insert(warm_up_samples_.end(), samples_.begin(), samples_.end());
        samples_.clear();
        heap_.clear();
    }

    std::string summary() const {
        const std::optional<tools::MemoryTrend> trend = tools::memory_trend(samples_);
        if (!trend)
            return fmt::format("{} samples after a {:.0f} s warm-up: too few to judge",
                               samples_.size(), seconds(warm_up_));
        return fmt::format("trend {} to {} ({:+.1f}%) over {} samples after a {:.0f} s warm-up, "
                           "within {} to {}; heap in use {} to {}",
                           megabytes(trend->start), megabytes(trend->end), 100 * trend->growth(),
                           samples_.size(), seconds(warm_up_), megabytes(low(samples_)),
                           megabytes(high(samples_)), megabytes(low(heap_)),
                           megabytes(high(heap_)));
    }
    bool flat() const {
        const std::optional<tools::MemoryTrend> trend = tools::memory_trend(samples_);
        return !trend || trend->growth() <= kMemoryTolerance;
    }
    // Every sample in MB, the warm-up's first.
    std::string series() const {
        std::string text;
        for (const auto* part : {&warm_up_samples_, &samples_})
            for (std::uint64_t bytes : *part)
                text += fmt::format("{}{:.1f}", text.empty() ? "" : " ", static_cast<double>(bytes) / 1e6);
        return text;
    }

  private:
    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
    static std::uint64_t low(const std::vector<std::uint64_t>& v) {
        return *std::min_element(v.begin(), v.end());
    }
    static std::uint64_t high(const std::vector<std::uint64_t>& v) {
        return *std::max_element(v.begin(), v.end());
    }

    Clock::duration warm_up_;
    std::vector<std::uint64_t> warm_up_samples_;
    std::vector<std::uint64_t> samples_;
    std::vector<std::uint64_t> heap_;  // after the warm-up
};

// One simulated sensor in its child process, its client and the recording of its frames.
struct Sensor {
    std::size_t number = 0;  // from 1
    std::uint16_t serial = 0;
    tools::LoopbackPair pair;
    tools::SimulatorProcess process;
    std::optional<client::BasaltClientHandle> client;
    std::optional<Recording> recording;

    Result<tools::StreamCounts> counts(const simulator::SimulatorStats& sensor) const {
        PELION_TRY(tools::StreamCounts c,
                   tools::stream_counts(client->client(), sensor, pair.stream_port));
        recording->frames().add_to(c);
        return c;
    }
    Result<tools::StreamCounts> counts() {
        PELION_TRY(tools::SimulatorProcessStats stats, process.stats());
        return counts(stats.sensors.front());
    }
};

class Soak {
  public:
    Soak(const Options& options, std::vector<Sensor> sensors, tools::TempDir workdir,
         tools::RecordingReader reader)
        : options_(options), sensors_(std::move(sensors)), workdir_(std::move(workdir)),
          reader_(std::move(reader)) {}

    Status run();

  private:
    Status serve();
    Status start(Sensor& sensor, const std::shared_ptr<client::ClientGroup>& group);
    Result<std::size_t> drain();
    Result<bool> check_next();
    // Every recording has read a file back.
    bool read_back_by_all() const;
    Status stream();
    Status report(Clock::duration since_start);
    Status finish();
    Status finish(Sensor& sensor, const simulator::SimulatorStats& stats);
    // `sensor`: the sensor it concerns, if one.
    void fail(const Sensor* sensor, std::string what) {
        failures_.push_back(sensor ? fmt::format("sensor {}: {}", sensor->number, what)
                                   : std::move(what));
    }

    Options options_;
    std::vector<Sensor> sensors_;
    tools::TempDir workdir_;
    tools::RecordingReader reader_;  // the recordings' read-back
    std::vector<std::string> failures_;
};

Status Soak::run() {
    fmt::print("Pelion soak: {} at {:g}x real time, {} sensor{}, each in a child process of its "
               "own, to clients in one client group\n",
               clock_text(options_.duration), options_.rate_scale, sensors_.size(),
               sensors_.size() == 1 ? "" : "s");
    for (const Sensor& s : sensors_)
        fmt::print("  sensor {}   serial {}, at {} in process {}, stream to {}\n", s.number,
                   s.serial, s.pair.simulator.bind_addr, s.process.pid(),
                   s.pair.client.receiver.multicast.bind_addr);
    fmt::print("  recording to {} ({} frames per file{})\n", workdir_.path().string(),
               options_.frames_per_file,
               workdir_.kept() ? ", kept" : ", each file removed once read back");
    const ProcessFigures before_clients;
    PELION_TRY_STATUS(serve());
    const ProcessFigures after_clients;
    fmt::print("  afterwards  {} descriptors, {} threads once the clients are gone (before them: "
               "{}, {})\n",
               after_clients.descriptors, after_clients.threads, before_clients.descriptors,
               before_clients.threads);
    if (after_clients.descriptors > before_clients.descriptors)
        fail(nullptr, "descriptors left open after the clients were gone");
    if (after_clients.threads > before_clients.threads)
        fail(nullptr, "threads left running after the clients were gone");

    if (failures_.empty()) {
        fmt::print("\nSoak passed: nothing lost, every frame recorded and read back, memory, "
                   "descriptors and threads flat.\n");
        return {};
    }
    fmt::print("\nSoak FAILED:\n");
    for (const std::string& failure : failures_) fmt::print("  - {}\n", failure);
    return Error::format("{} checks failed", failures_.size());
}

// The clients from start to stop, with the recordings and their read-back. The group goes with
// the last client, before the descriptors and threads are counted again.
Status Soak::serve() {
    {
        PELION_TRY(std::shared_ptr<client::ClientGroup> group, client::ClientGroup::create());
        for (Sensor& sensor : sensors_) PELION_TRY_STATUS(start(sensor, group));
        fmt::print("  streaming   PointCloud at 10 fps on {} pipeline workers; memory every {} s, "
                   "descriptors and threads every {} s at the start and the end, reports every "
                   "{} s\n\n",
                   group->workers(), kMemoryInterval.count(), kFiguresInterval.count(),
                   kReportInterval.count());
    }
    Status streamed = stream();
    Status finished = finish();
    sensors_.clear();
    PELION_TRY_STATUS(std::move(streamed));
    return finished;
}

Status Soak::start(Sensor& sensor, const std::shared_ptr<client::ClientGroup>& group) {
    const std::string which = fmt::format("sensor {}", sensor.number);
    PELION_TRY(client::BasaltClientHandle created,
               client::BasaltClientHandle::create(sensor.pair.client, group)
                   .context(fmt::format("creating the client of {}", which)));
    client::BasaltClientHandle& client = sensor.client.emplace(std::move(created));
    PELION_TRY_STATUS(client.start().context(fmt::format("starting the client of {}", which)));
    PELION_TRY_STATUS(client.wait_for_heartbeat(kHeartbeatTimeout).context(which));
    PELION_TRY(const wire::SdlCommand point_cloud, tools::point_cloud_command());
    PELION_TRY_STATUS(tools::drive(client, point_cloud).context(which));
    PELION_TRY(pipeline::FrameSubscription subscription,
               client.client().subscribe_buffered(kSubscriptionFrames));
    PELION_TRY(recording::PelionRecorder recorder,
               recording::PelionRecorder::create({
                   .output_path =
                       (workdir_.path() / fmt::format("soak-{}.pleo", sensor.number)).string(),
                   .frames_per_file = options_.frames_per_file,
                   .timestamp_filename = false,
               }));
    PELION_TRY(DigestLog digests, DigestLog::create());
    sensor.recording.emplace(std::move(subscription), std::move(recorder), std::move(digests),
                             sensor.serial, options_.keep);
    return {};
}

// Reads a frame back; false when no closed file waits. The one reader serves the recordings a
// file at a time (its buffers are the size of a frame or two, a few MB): the recording reading a
// file goes on with it, otherwise the first one with a closed file waiting starts one.
Result<bool> Soak::check_next() {
    const auto check = [&](Sensor& sensor) {
        return sensor.recording->check_next(reader_).context(
            fmt::format("reading the recording of sensor {} back", sensor.number));
    };
    for (Sensor& sensor : sensors_)
        if (sensor.recording->reading()) return check(sensor);
    for (Sensor& sensor : sensors_) {
        PELION_TRY(bool checked, check(sensor));
        if (checked) return true;
    }
    return false;
}

bool Soak::read_back_by_all() const {
    return std::all_of(sensors_.begin(), sensors_.end(), [](const Sensor& sensor) {
        return sensor.recording->files_read_back() > 0;
    });
}

// Records every frame waiting from every sensor; how many there were.
Result<std::size_t> Soak::drain() {
    std::size_t taken = 0;
    for (Sensor& sensor : sensors_) {
        PELION_TRY(std::size_t frames, sensor.recording->drain());
        taken += frames;
    }
    return taken;
}

Status Soak::stream() {
    MemoryWatch memory(options_.duration);
    const auto start = Clock::now();
    const auto end = start + options_.duration;
    auto next_sample = start + kMemoryInterval;
    auto next_figures = start + kFiguresInterval;
    auto next_report = start + kReportInterval;
    // Descriptors and threads come and go for a moment (a file split, a passing task, a register
    // request under way, which with several clients is nearly always one): growth is judged by
    // the fewest seen in the first and in the last window of the run.
    const Clock::duration window = std::min<Clock::duration>(kWarmUp, options_.duration / 3);
    std::vector<ProcessFigures> first_window(1), last_window;
    bool read_back_once = false;
    while (Clock::now() < end) {
        for (const Sensor& sensor : sensors_)
            if (!sensor.client->is_running())
                return Error::format("the client of sensor {} stopped running", sensor.number);
        PELION_TRY(std::size_t taken, drain());
        const auto now = Clock::now();
        if (now >= next_sample) {
            memory.sample(now - start);
            next_sample += kMemoryInterval;
        }
        if (now >= next_figures) {
            if (now - start <= window) first_window.emplace_back();
            if (end - now <= window) last_window.emplace_back();
            next_figures += kFiguresInterval;
        }
        if (now >= next_report) {
            PELION_TRY_STATUS(report(now - start));
            next_report += kReportInterval;
        }
        if (taken == 0) {
            PELION_TRY(bool checked, check_next());
            if (!checked) std::this_thread::sleep_for(kFramePoll);
        }
        if (!read_back_once && read_back_by_all()) {
            memory.extend_warm_up(Clock::now() - start);
            read_back_once = true;
        }
    }
    last_window.emplace_back();

    fmt::print("\nProcess\n");
    fmt::print("  memory      VmRSS {}\n", memory.summary());
    fmt::print("              every 10 s (MB): {}\n", memory.series());
    if (!memory.flat())
        fail(nullptr, fmt::format("resident memory rose by more than {:.0f}% after the warm-up",
                                  100 * kMemoryTolerance));
    const auto fewest = [](const std::vector<ProcessFigures>& samples, auto member) {
        std::size_t low = samples.front().*member;
        for (const ProcessFigures& f : samples) low = std::min(low, f.*member);
        return low;
    };
    const auto judge = [&](const char* name, std::size_t ProcessFigures::*member) {
        const std::size_t before = fewest(first_window, member);
        const std::size_t after = fewest(last_window, member);
        fmt::print("  {:<11} {} at the start, {} at the end; fewest in the first {:.0f} s {}, in "
                   "the last {:.0f} s {}\n",
                   name, first_window.front().*member, last_window.back().*member,
                   std::chrono::duration<double>(window).count(), before,
                   std::chrono::duration<double>(window).count(), after);
        if (after > before) fail(nullptr, fmt::format("{} grew", name));
    };
    judge("descriptors", &ProcessFigures::descriptors);
    judge("threads", &ProcessFigures::threads);
    return {};
}

// A line per sensor, then the process's figures.
Status Soak::report(Clock::duration since_start) {
    for (Sensor& sensor : sensors_) {
        PELION_TRY(tools::StreamCounts c, sensor.counts());
        fmt::print("  [{}] sensor {}: {}\n", clock_text(since_start), sensor.number,
                   format_counts(c, sensor.recording->recorded(), false));
    }
    fmt::print("  [{}] process: RSS {} (heap in use {}), {} descriptors, {} threads\n",
               clock_text(since_start), megabytes(resident_bytes()), megabytes(heap_in_use()),
               count_entries("/proc/self/fd"), count_entries("/proc/self/task"));
    std::fflush(stdout);
    return {};
}

// Stops the sensors, lets the clients take in what is still under way, then stops the clients and
// reads the recordings back.
Status Soak::finish() {
    std::vector<simulator::SimulatorStats> stopped;
    for (Sensor& sensor : sensors_) {
        PELION_TRY(tools::SimulatorProcessStats stats, sensor.process.stop());
        stopped.push_back(stats.sensors.front());
    }
    PELION_TRY_STATUS(tools::wait_until_quiet([&]() -> Result<std::uint64_t> {
        PELION_TRY(std::uint64_t seen, drain());
        for (std::size_t i = 0; i < sensors_.size(); ++i) {
            PELION_TRY(tools::StreamCounts now, sensors_[i].counts(stopped[i]));
            seen += now.stream.dsp_received + now.stream.heartbeat_received;
        }
        return seen;
    }));
    for (std::size_t i = 0; i < sensors_.size(); ++i)
        PELION_TRY_STATUS(finish(sensors_[i], stopped[i]));
    return {};
}

Status Soak::finish(Sensor& sensor, const simulator::SimulatorStats& stats) {
    Recording& recording = *sensor.recording;
    PELION_TRY(tools::StreamCounts c, sensor.counts(stats));
    sensor.client->stop();
    PELION_TRY(std::size_t taken, recording.drain());
    (void)taken;
    recording.frames().add_to(c);
    const std::uint64_t recorded = recording.recorded();

    fmt::print("\nSensor {} (serial {})\n", sensor.number, sensor.serial);
    fmt::print("  {}\n", format_counts(c, recorded, true));
    fmt::print("  sensor      {} frames, {} ramps, {} peaks datagrams and {} heartbeats, {} send "
               "errors\n",
               grouped(c.sensor.frames_streamed), grouped(c.sensor.ramps_generated),
               grouped(c.sensor.peaks_sent), grouped(c.sensor.heartbeats_sent),
               c.sensor.send_errors);
    fmt::print("  client      {} peaks datagrams and {} heartbeats received, {} duplicates\n",
               grouped(c.stream.dsp_received), grouped(c.stream.heartbeat_received),
               c.stream.dsp_duplicates + c.stream.heartbeat_duplicates);
    if (c.sensor.faults.dropped > 0) fail(&sensor, "the sensor dropped datagrams on purpose");
    if (c.sensor.send_errors > 0) fail(&sensor, "the sensor failed to send datagrams");
    if (c.datagrams_lost(true) > 0) fail(&sensor, "datagrams were lost");
    if (c.frames_lost() > 0) fail(&sensor, "frames were lost");
    if (c.stream.dsp_duplicates + c.stream.heartbeat_duplicates > 0)
        fail(&sensor, "datagrams came twice");
    if (c.frames_delivered == 0) fail(&sensor, "no frame arrived");
    if (recorded != c.frames_delivered) fail(&sensor, "frames delivered but not recorded");
    if (recording.foreign() > 0)
        fail(&sensor,
             fmt::format("{} frames carried another sensor's serial", recording.foreign()));

    const std::uint64_t bytes = recording.bytes();
    PELION_TRY_STATUS(recording.close());
    // Every file closed so far, this sensor's last among them.
    for (;;) {
        PELION_TRY(bool checked, check_next());
        if (!checked) break;
    }
    const bool same = recording.read_back_same();
    const std::string disk =
        options_.keep
            ? std::string("kept")
            : fmt::format("then removed; at most {} files ({}) on disk at once",
                          recording.most_files(),
                          recording::format_bytes(recording.most_bytes()));
    fmt::print("  recording   {} frames ({}) in {} files, each read back once closed and {}; {} "
               "read back{}\n",
               grouped(recorded), recording::format_bytes(bytes), recording.files_read_back(),
               disk, grouped(recording.read_back()), same ? ", the same indices and points" : "");
    if (!same) fail(&sensor, "the frames read back differ from the frames recorded");
    return {};
}

Status run(const Options& options) {
    // Every sensor's child process is forked before the clients' threads exist.
    std::vector<Sensor> sensors;
    for (std::size_t i = 0; i < options.sensors; ++i) {
        PELION_TRY(tools::LoopbackPair pair, tools::loopback_pair(options.config));
        pair.simulator.rate_scale = options.rate_scale;
        pair.simulator.seed = i + 1;
        const auto serial = static_cast<std::uint16_t>(kFirstSerial + i);
        pair.simulator.profile.identity.serial_number = serial;
        PELION_TRY(tools::SimulatorProcess process,
                   tools::SimulatorProcess::spawn({pair.simulator})
                       .context(fmt::format("starting simulated sensor {}", i + 1)));
        sensors.push_back({.number = i + 1,
                           .serial = serial,
                           .pair = std::move(pair),
                           .process = std::move(process)});
    }
    PELION_TRY(tools::TempDir workdir, tools::TempDir::create("pelion-soak", options.keep));
    PELION_TRY(tools::RecordingReader reader, tools::RecordingReader::create());
    Soak soak(options, std::move(sensors), std::move(workdir), std::move(reader));
    PELION_TRY_STATUS(soak.run());
    return {};
}

}  // namespace
}  // namespace pelion::soak

int main(int argc, char** argv) {
    namespace tool = pelion::soak;
    return pelion::tools::tool_main(
        "pelion_soak", tool::kUsage, "warn", tool::parse_options(argc, argv),
        [](const tool::Options& options) { return tool::run(options); });
}
