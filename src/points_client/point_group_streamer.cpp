/*
 * Sends frames as point groups. send_frame works out how many 32-point groups the frame needs,
 * then waits for the pacer's turn before each one, fills the reused group_, encodes it into
 * datagram_ and sends it. The pacer keeps one scheduled send time that advances by the interval.
 * It sleeps on the stop signal's descriptor, so a stop request ends any wait at once.
 */
#include "points_client/point_group_streamer.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "frame/version.h"
#include "transport/udp_receiver.h"

namespace pelion::points_client {
namespace {

using frame::PointGroupWrapper;

// Sleeps until `deadline` with sub-millisecond precision; true as soon as `stop` is requested.
bool sleep_until(GroupPacer::Clock::time_point deadline, const runtime::StopSignal& stop) {
    // Each pass rechecks stop and the time left, since ppoll also returns on a stop wake-up, an
    // interrupted call or an early timeout.
    for (;;) {
        if (stop.stop_requested()) return true;
        const auto left = deadline - GroupPacer::Clock::now();
        if (left <= GroupPacer::Clock::duration::zero()) return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                               static_cast<long>(ns % 1'000'000'000)};
        pollfd p{stop.fd(), POLLIN, 0};
        // Any other ppoll error ends the wait, reporting whether a stop is pending.
        if (::ppoll(&p, 1, &timeout, nullptr) < 0 && errno != EINTR) return stop.stop_requested();
    }
}

}  // namespace

// Rounds up: 33 points need 2 groups, 32 need 1, and 0 still gets 1.
std::size_t groups_for_points(std::size_t points) {
    return std::max<std::size_t>(
        1, (points + PointGroupWrapper::kPoints - 1) / PointGroupWrapper::kPoints);
}

void fill_point_group(const frame::PelionFrameWrapper& frame, std::size_t index,
                      std::uint32_t sequence_number, PointGroupWrapper& group) {
    group.header = frame.header;
    group.header.message_type = frame::MessageType::PointGroup;
    group.header.proto_version = frame::kProtoVersion;
    group.header.api_version = frame::kApiVersion;
    group.group_header = {sequence_number, 0, 0};
    const std::size_t first = index * PointGroupWrapper::kPoints;
    for (std::size_t i = 0; i < PointGroupWrapper::kPoints; ++i) {
        const std::size_t source = first + i;
        group.point(i) =
            source < frame.points.size() ? frame.points[source] : frame::PointDataWrapper{};
    }
}

GroupPacer::GroupPacer(double groups_per_second) {
    // A zero rate leaves interval_ empty, which wait_turn takes as no pacing; 1000 groups per
    // second gives a 1 ms interval.
    if (groups_per_second > 0)
        interval_ = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / groups_per_second));
}

bool GroupPacer::wait_turn(const runtime::StopSignal& stop) {
    if (!interval_) return !stop.stop_requested();
    const auto now = Clock::now();
    // More than 10 ms behind schedule restarts it from now; less than that, and the due groups go
    // out back to back. Example: at 1 ms per group a 50 ms stall yields no burst, while being 5 ms
    // behind yields about 5 immediate groups.
    if (!next_ || now - *next_ > kMaxCatchUp) next_ = now;
    if (sleep_until(*next_, stop)) return false;
    *next_ += *interval_;
    return true;
}

PointGroupStreamer::PointGroupStreamer(transport::UdpSender sender, double groups_per_second)
    : sender_(std::move(sender)),
      pacer_(groups_per_second),
      datagram_(transport::kMaxDatagramBytes) {}

Result<PointGroupStreamer> PointGroupStreamer::create(const PointGroupStreamerConfig& config) {
    const double rate = config.groups_per_second;
    if (!std::isfinite(rate) || rate < 0 || (rate > 0 && rate < GroupPacer::kMinGroupsPerSecond))
        return Error::format(
            "Invalid group rate {}: expected groups per second, at least {}, or 0 for no pacing",
            rate, GroupPacer::kMinGroupsPerSecond);
    PELION_TRY(transport::UdpSender sender, transport::UdpSender::create(config.destination));
    return PointGroupStreamer(std::move(sender), config.groups_per_second);
}

Result<std::size_t> PointGroupStreamer::send_frame(const frame::PelionFrameWrapper& frame,
                                                   const runtime::StopSignal& stop) {
    const std::size_t groups = groups_for_points(frame.points.size());
    for (std::size_t i = 0; i < groups; ++i) {
        if (!pacer_.wait_turn(stop)) return i;
        fill_point_group(frame, i, next_sequence_, group_);
        PELION_TRY(std::size_t length, group_.serialize_to_buffer(datagram_));
        PELION_TRY([[maybe_unused]] std::size_t sent, sender_.send({datagram_.data(), length}));
        // The sequence number advances only after a successful send, so a failed group's number is
        // reused by the next frame.
        ++next_sequence_;
        ++groups_sent_;
    }
    ++frames_sent_;
    return groups;
}

}  // namespace pelion::points_client
