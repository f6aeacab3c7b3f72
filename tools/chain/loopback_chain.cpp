/*
 * Helpers for a tool that runs a client against a simulator over loopback UDP and then reads back
 * what was recorded. loopback_pair reserves two ports and cross-wires them: the client's stream
 * bind address gets the simulator's push port, and the client's SDL target gets the simulator's
 * bind address. point_cloud_command and drive build an SDL command, send it, and turn any status
 * other than Applied into an error. RecordingReader and read_back go through recorded files frame
 * by frame with no pacing, and TempDir makes a unique directory that is removed on destruction
 * unless it is kept.
 */
#include "loopback_chain.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include "recording/pelion_playback.h"
#include "sensor/sdl_command.h"
#include "transport/udp_receiver.h"

namespace pelion::tools {

std::uint16_t port_of(const transport::SocketAddress& address) {
    // Reads the storage as sockaddr_in, so the address must be IPv4; ntohs converts the port from
    // network byte order.
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

// Binding to port 0 lets the kernel choose a free port; the probe socket is released on return,
// leaving the port unbound for the caller.
Result<std::uint16_t> free_port() {
    PELION_TRY(transport::UdpReceiver probe,
               transport::UdpReceiver::create(
                   transport::UnicastReceiverConfig{fmt::format("{}:0", kLoopback)}));
    PELION_TRY(transport::SocketAddress address, probe.local_address());
    return port_of(address);
}

// A comma goes before each digit whose remaining count is a multiple of three, so 1234567 becomes
// 1,234,567; the i > 0 test stops a leading comma.
std::string grouped(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

Result<double> parse_number(std::string_view name, std::string_view text, double lo, double hi) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Written as negated comparisons so that NaN, which fails every comparison, is rejected; the
    // end check rejects trailing text such as "5x".
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(value >= lo) ||
        !(value <= hi))
        return Error::format("{}: '{}' is not a number from {} to {}", name, text, lo, hi);
    return value;
}

// Any error ends the loop quietly, returning the count so far, which is 0 when the directory can't
// be opened.
std::size_t count_entries(const std::filesystem::path& directory) {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

// User plus system CPU time used by the whole process so far.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Status set_nice(int nice) {
    if (::setpriority(PRIO_PROCESS, 0, nice) != 0)
        return Error(transport::os_error_text(errno)).context(fmt::format("setting nice {}", nice));
    // Where the autogroup file exists, the nice value is also written there, since the scheduler
    // weighs the autogroup as well; if the file is missing, this step is skipped.
    std::ofstream autogroup("/proc/self/autogroup");
    if (autogroup) {
        autogroup << nice << '\n';
        autogroup.flush();
        if (!autogroup)
            return Error("writing /proc/self/autogroup failed")
                .context(fmt::format("setting nice {}", nice));
    }
    return {};
}

Result<LoopbackPair> loopback_pair(const std::filesystem::path& config_file) {
    LoopbackPair pair;
    PELION_TRY(pair.client, client::BasaltConfig::from_json(config_file));
    PELION_TRY(pair.stream_port, free_port());
    PELION_TRY(std::uint16_t sensor_port, free_port());
    pair.client.receiver.multicast.bind_addr = fmt::format("{}:{}", kLoopback, pair.stream_port);
    pair.client.sdl.target_addr = fmt::format("{}:{}", kLoopback, sensor_port);
    // The simulator listens where the client sends SDL commands, and it pushes to the port the
    // client's stream receiver binds.
    pair.simulator.bind_addr = pair.client.sdl.target_addr;
    pair.simulator.push_port = pair.stream_port;
    pair.simulator.sdl_timing.warmup_ns = 200'000'000;
    return pair;
}

Result<wire::SdlCommand> point_cloud_command() {
    wire::SdlCommand command = sensor::default_sdl_command();
    PELION_TRY_STATUS(sensor::configure(command, sensor::SdlState::PointCloud,
                                        sensor::SdlRampLength::V16_384us, 10.0f, 45.0f, 0.0f,
                                        6.0f));
    return command;
}

Status drive(client::BasaltClientHandle& client, const wire::SdlCommand& command) {
    const sensor::SdlStatus status = client.send_sdl_blocking(command);
    if (status != sensor::SdlStatus::Applied)
        return Error::format("the {} command ended {}",
                             sensor::name(static_cast<sensor::SdlState>(command.req_state)),
                             sensor::name(status));
    return {};
}

FrameDigest digest(const frame::PelionFrameWrapper& frame) {
    return {frame.header.frame_index, frame.points.size(), frame.count_valid_points()};
}

Result<RecordingReader> RecordingReader::create() {
    PELION_TRY(recording::PelionPlayback playback,
               recording::PelionPlayback::create({.rate = std::nullopt, .filter_points = false}));
    return RecordingReader(std::move(playback));
}

Status RecordingReader::open(const std::filesystem::path& file) {
    // Stores the path so that errors from next can name the file.
    file_ = file;
    return playback_.open(file).context(file.string());
}

Result<const frame::PelionFrameWrapper*> RecordingReader::next() {
    // The wait callback returns at once, so frames come back as fast as they decode.
    const auto no_wait = [](std::chrono::nanoseconds) -> Status { return {}; };
    PELION_TRY(const frame::PelionFrameWrapper* frame,
               playback_.next(no_wait).context(file_.string()));
    // A null frame marks the end of the file, so playback is closed before the next open.
    if (frame == nullptr) playback_.close();
    return frame;
}

// Files are read in order through one reader, and the first error from opening, reading or the
// visitor stops everything.
Status read_back(const std::vector<std::filesystem::path>& files, const FrameVisitor& visit) {
    PELION_TRY(RecordingReader reader, RecordingReader::create());
    for (const std::filesystem::path& file : files) {
        PELION_TRY_STATUS(reader.open(file));
        for (;;) {
            PELION_TRY(const frame::PelionFrameWrapper* frame, reader.next());
            if (frame == nullptr) break;
            PELION_TRY_STATUS(visit(*frame));
        }
    }
    return {};
}

Result<TempDir> TempDir::create(std::string_view prefix, bool keep) {
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path(error);
    if (error) return Error(error.message()).context("finding the temporary directory");
    std::string pattern = base / fmt::format("{}-XXXXXX", prefix);
    // mkdtemp replaces the XXXXXX in place, so pattern ends up holding the created path.
    if (::mkdtemp(pattern.data()) == nullptr)
        return Error(transport::os_error_text(errno)).context("creating a temporary directory");
    // With keep set, owned_ stays empty and the destructor leaves the directory in place.
    return TempDir(keep ? std::filesystem::path() : std::filesystem::path(pattern), pattern);
}

TempDir::TempDir(TempDir&& other) noexcept
    : owned_(std::exchange(other.owned_, {})), path_(std::move(other.path_)) {}

TempDir::~TempDir() {
    std::error_code ignored;
    // The removal error is ignored so that the destructor never throws.
    if (!owned_.empty()) std::filesystem::remove_all(owned_, ignored);
}

}  // namespace pelion::tools
