/*
 * Gathers the loss figures for one sensor and its client: the sensor's counters, the receiver's
 * drop report, the kernel's drops for the stream socket read from /proc/net/udp, and frame counts
 * that FrameTally adds up as frames are taken from a subscription. wait_until_quiet lets the
 * stream drain before the final counts are taken.
 */
#include "stream_counts.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace pelion::tools {

std::optional<std::uint64_t> socket_drops(std::uint16_t port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the column names
    const std::string local = fmt::format("0100007F:{:04X}", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, field, last;
        fields >> slot >> address;
        if (address != local) continue;
        while (fields >> field) last = field;
        return std::strtoull(last.c_str(), nullptr, 10);
    }
    return std::nullopt;
}

Result<StreamCounts> stream_counts(const client::BasaltClient& client,
                                   const simulator::SimulatorStats& sensor,
                                   std::uint16_t stream_port) {
    StreamCounts counts;
    counts.sensor = sensor;
    const auto drops = client.stream_drops();
    if (!drops) return Error("the client is not started");
    counts.stream = *drops;
    const auto socket = socket_drops(stream_port);
    if (!socket) return Error::format("no socket on port {} in /proc/net/udp", stream_port);
    counts.socket_drops = *socket;
    return counts;
}

pipeline::SharedFrame FrameTally::next() {
    pipeline::SharedFrame frame = subscription_.try_recv();
    if (!frame) return frame;
    const std::uint32_t index = frame->header.frame_index;
    if (last_index_ && index != *last_index_ + 1)
        gaps_ += index > *last_index_ ? index - *last_index_ - 1 : 1;
    last_index_ = index;
    return frame;
}

void FrameTally::add_to(StreamCounts& counts) const {
    counts.frames_delivered = subscription_.frames_received();
    counts.frames_dropped = subscription_.frames_dropped();
    counts.frame_gaps = gaps_;
}

Status wait_until_quiet(const std::function<Result<std::uint64_t>()>& progress) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kQuiet = std::chrono::milliseconds(300);
    constexpr auto kLimit = std::chrono::seconds(5);
    constexpr auto kPoll = std::chrono::milliseconds(2);
    std::optional<std::uint64_t> last;
    auto quiet_since = Clock::now();
    // last starts empty, so the first reading always restarts the quiet interval; an error from
    // progress is returned at once.
    for (const auto limit = quiet_since + kLimit;; std::this_thread::sleep_for(kPoll)) {
        PELION_TRY(std::uint64_t seen, progress());
        const auto now = Clock::now();
        if (seen != last) quiet_since = now;
        last = seen;
        if (now - quiet_since >= kQuiet || now >= limit) return {};
    }
}

}  // namespace pelion::tools
