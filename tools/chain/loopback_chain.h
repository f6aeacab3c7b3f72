// The pieces the loopback tools share: a simulated sensor and a primary sensor client on free
// loopback ports, the client driving the sensor from Standby to PointCloud, and a temporary
// directory for what they write.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/basalt_client.h"
#include "common/error.h"
#include "common/logging.h"
#include "frame/frame.h"
#include "recording/pelion_playback.h"
#include "simulator/sensor_simulator.h"
#include "transport/socket_address.h"
#include "wire/messages.h"

namespace pelion::tools {

inline constexpr const char* kLoopback = "127.0.0.1";

// The body of a loopback tool's main(): exit 2 on bad options, print `usage` when asked for it,
// keep the library's log lines at `log_filter` and above unless the caller's environment says
// otherwise (they would drown the tool's own report), run, and exit 1 with the error on failure.
template <class Options, class Run>
int tool_main(const char* name, std::string_view usage, const char* log_filter,
              const Result<std::optional<Options>>& options, Run run) {
    if (!options) {
        fmt::print(stderr, "{}: {}\n", name, options.error().chained());
        return 2;
    }
    if (!*options) {
        fmt::print("{}", usage);
        return 0;
    }
    ::setenv(log::kFilterVariable, log_filter, 0);
    if (auto status = log::init_pelion_logging(); !status)
        fmt::print(stderr, "{}: {}\n", name, status.error().chained());
    if (auto status = run(**options); !status) {
        std::fflush(stdout);
        fmt::print(stderr, "{}: failed: {}\n", name, status.error().chained());
        return 1;
    }
    return 0;
}

std::uint16_t port_of(const transport::SocketAddress& address);

// A loopback UDP port that was free a moment ago.
Result<std::uint16_t> free_port();

// 1234567 -> "1,234,567".
std::string grouped(std::uint64_t n);

// `text` as a number from `lo` to `hi`, or "<name>: '<text>' is not a number from lo to hi".
Result<double> parse_number(std::string_view name, std::string_view text, double lo, double hi);

// Entries of a /proc directory, such as the process's descriptors or threads.
std::size_t count_entries(const std::filesystem::path& directory);

// User and system CPU time of this process so far.
double cpu_seconds();

// Gives the calling thread, the threads it starts afterwards and, with the kernel's automatic
// session groups, the whole session this nice value. Without the latter, a nice value only
// weighs against the session's own threads, not against other sessions' work.
Status set_nice(int nice);

// A sensor and its client on loopback: the client as `config_file` describes it, its stream
// moved to a free port; the simulator on another free port, streaming there once the client
// writes its destination, starting in Standby with a quick warm-up.
struct LoopbackPair {
    client::BasaltConfig client;
    simulator::SimulatorConfig simulator;
    std::uint16_t stream_port = 0;
};
Result<LoopbackPair> loopback_pair(const std::filesystem::path& config_file);

// PointCloud at 10 fps, 45° wide, 6 GHz, 16.384 µs ramps: the real-time stream of 61,035 ramps/s.
Result<wire::SdlCommand> point_cloud_command();

// Sends `command` with the blocking send and fails unless the sensor applied it.
Status drive(client::BasaltClientHandle& client, const wire::SdlCommand& command);

// What a frame looked like when it was recorded, to check the playback against.
struct FrameDigest {
    std::uint32_t index = 0;
    std::size_t points = 0;
    std::size_t valid = 0;
    friend bool operator==(const FrameDigest&, const FrameDigest&) = default;
};
FrameDigest digest(const frame::PelionFrameWrapper& frame);

// Reads recording files back a frame at a time, as fast as they read, every point as recorded.
// One reader serves any number of files in turn and keeps its buffers from one to the next.
class RecordingReader {
  public:
    static Result<RecordingReader> create();
    // Opens `file` in place of the one open before.
    Status open(const std::filesystem::path& file);
    // The next frame of the open file, or null at its end, where the file is closed.
    Result<const frame::PelionFrameWrapper*> next();
    bool is_open() const { return playback_.reader().is_file_open(); }

  private:
    explicit RecordingReader(recording::PelionPlayback playback)
        : playback_(std::move(playback)) {}
    recording::PelionPlayback playback_;
    std::filesystem::path file_;
};

// Plays `files` back in order, as fast as they read, handing every frame to `visit`.
using FrameVisitor = std::function<Status(const frame::PelionFrameWrapper&)>;
Status read_back(const std::vector<std::filesystem::path>& files, const FrameVisitor& visit);

// A directory of its own under the system's temporary directory (named `prefix`-XXXXXX),
// removed with its contents unless kept.
class TempDir {
  public:
    static Result<TempDir> create(std::string_view prefix, bool keep);
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    bool kept() const { return owned_.empty(); }

  private:
    TempDir(std::filesystem::path owned, std::filesystem::path path)
        : owned_(std::move(owned)), path_(std::move(path)) {}
    std::filesystem::path owned_;  // removed at the end; empty when kept
    std::filesystem::path path_;
};

}  // namespace pelion::tools
