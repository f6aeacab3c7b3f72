// Feeds damaged recording files to the playback reader and then to paced, looping playback:
// every read must end in a frame or a FrameReadError, the reader must stay usable (a rewind
// reads the same again), a frame read back must re-encode, and playback must end or keep
// yielding frames with waits that fit its clock whatever the record times say. An input
// starting with an even byte is the file itself; otherwise it damages a valid two-frame
// recording (byte flips, then a cut), which reaches the frame decoder far more often than
// random bytes do. Readers and players are made once: each holds a megabyte payload buffer.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/test_frame.h"
#include "recording/pelion_playback.h"
#include "recording/pelion_playback_base.h"

namespace {

// One in-memory file for the whole run, reached through its /proc path.
int memory_file() {
    static const int fd = ::memfd_create("recording", 0);
    if (fd < 0) std::abort();
    return fd;
}

std::vector<std::uint8_t> valid_recording() {
    using namespace pelion;
    std::vector<std::uint8_t> bytes;
    auto append = [&](std::span<const std::uint8_t> part) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    };
    append(recording::DataLogPrefix{}.encode());
    append(recording::DataLogHeader{}.encode());
    for (std::uint32_t i = 0; i < 2; ++i) {
        auto frame = *frame::create_test_frame(
            {.frame_index = i, .elevations = 2, .azimuths = 3, .drop_center = true});
        frame.points[1].drop_reason = frame::DropReason::LowSnr;
        frame.config.set_full_config("{}");
        std::vector<std::uint8_t> payload(*frame.encoded_size());
        (void)frame.serialize_to_buffer(payload);
        append(recording::FrameLogHeader{.data_size = static_cast<std::uint32_t>(payload.size()),
                                         .message_type = 2}
                   .encode());
        append(payload);
    }
    return bytes;
}

// The file an input stands for.
std::vector<std::uint8_t> file_for(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || data[0] % 2 == 0) return {data, data + size};
    static const std::vector<std::uint8_t> base = valid_recording();
    std::vector<std::uint8_t> bytes = base;
    std::size_t i = 1;
    for (; i + 2 < size; i += 3) bytes[(data[i] << 8 | data[i + 1]) % bytes.size()] ^= data[i + 2];
    if (i < size) bytes.resize(bytes.size() - data[i] % 64);
    return bytes;
}

// Kinds of the reads until the end of the file (bounded: each read consumes bytes or ends).
std::vector<int> read_all(pelion::recording::PelionPlaybackBase& reader) {
    std::vector<int> kinds;
    for (int i = 0; i < 1000; ++i) {
        const auto error = reader.next_frame();
        if (!error) {
            const auto& frame = reader.current_frame();
            std::vector<std::uint8_t> bytes(*frame.encoded_size());
            if (!frame.serialize_to_buffer(bytes).ok()) std::abort();
            kinds.push_back(-1);
            continue;
        }
        kinds.push_back(static_cast<int>(error->kind()));
        if (error->kind() == pelion::recording::FrameReadError::Kind::EndOfFile) return kinds;
    }
    return kinds;
}

// Players at the recorded speed, far slower, far faster, a negative rate and unpaced; all loop.
// Their clock starts anew for every file and advances a microsecond per look; waits are only
// checked, not taken.
std::chrono::steady_clock::time_point fake_now;

pelion::recording::PelionPlayback& player(std::uint8_t choice) {
    using pelion::recording::PelionPlayback;
    static std::vector<PelionPlayback> players = [] {
        std::vector<PelionPlayback> made;
        for (std::optional<double> rate : {std::optional<double>(1.0), std::optional<double>(1e-12),
                                           std::optional<double>(1e12),
                                           std::optional<double>(-1.0), std::optional<double>()}) {
            auto created = PelionPlayback::create(
                {.rate = rate, .loopback = true, .filter_points = made.size() % 2 == 0}, [] {
                    fake_now += std::chrono::microseconds(1);
                    return fake_now;
                });
            if (!created.ok()) std::abort();
            made.push_back(std::move(created).value());
        }
        return made;
    }();
    return players[choice % players.size()];
}

// Plays up to 16 frames; a wait must be positive.
void play(pelion::recording::PelionPlayback& playback, const std::string& path) {
    fake_now = {};
    if (!playback.open(path).ok()) return;
    const auto sleep = [](std::chrono::nanoseconds wait) -> pelion::Status {
        if (wait.count() <= 0) std::abort();
        return {};
    };
    for (int i = 0; i < 16; ++i) {
        auto frame = playback.next(sleep);
        if (!frame.ok() || *frame == nullptr) break;
    }
    playback.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> file = file_for(data, size);
    const int fd = memory_file();
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()))
        std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    static pelion::recording::PelionPlaybackBase readers[] = {
        pelion::recording::PelionPlaybackBase(true), pelion::recording::PelionPlaybackBase(false)};
    pelion::recording::PelionPlaybackBase& reader = readers[size % 2];
    if (!reader.open_file(path).ok()) {
        if (file.size() >= 36 && std::equal(file.begin(), file.begin() + 4, "PLEO"))
            std::abort();  // a complete header with the right magic always opens
        return 0;
    }
    const std::vector<int> first = read_all(reader);
    if (!reader.reset().ok() || read_all(reader) != first) std::abort();
    reader.close();
    play(player(size > 0 ? data[size - 1] : 0), path);
    return 0;
}
