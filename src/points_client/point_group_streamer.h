// The producer side of the point-group stream: splits frames into 32-point PointGroup messages
// (one per datagram, each with the frame's index and timestamp, schema version 0.2.2 and a
// sequence number that grows by one per group) and sends them unicast or to a multicast group,
// optionally paced to a steady number of groups per second. Runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "frame/frame.h"
#include "frame/point_group.h"
#include "runtime/stop_signal.h"
#include "transport/udp_sender.h"

namespace pelion::points_client {

// Points of a frame travel in ceil(n / 32) groups, and an empty frame as one group, so that
// every frame reaches the receiver.
std::size_t groups_for_points(std::size_t points);

// Fills `group` with group number `index` of `frame`: the frame's header with message type
// PointGroup and this library's schema and library versions, the given sequence number, and
// points 32 * index onwards; past the frame's last point it is padded with reset (invalid) points.
void fill_point_group(const frame::PelionFrameWrapper& frame, std::size_t index,
                      std::uint32_t sequence_number, frame::PointGroupWrapper& group);

// Hands out evenly spaced send times. A sender that falls behind catches up with a short burst,
// but never by more than kMaxCatchUp worth of groups, so a stall does not end in a flood.
class GroupPacer {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kMaxCatchUp = std::chrono::milliseconds(10);
    // The slowest pace, one group per 10^6 s: slower ones overflow the clock's arithmetic.
    static constexpr double kMinGroupsPerSecond = 1e-6;

    // 0 groups per second: no pacing; otherwise at least kMinGroupsPerSecond.
    explicit GroupPacer(double groups_per_second);

    // Waits until the next group is due. False when `stop` was requested first.
    bool wait_turn(const runtime::StopSignal& stop);

  private:
    std::optional<Clock::duration> interval_;
    std::optional<Clock::time_point> next_;
};

struct PointGroupStreamerConfig {
    transport::UdpSenderConfig destination;
    double groups_per_second = 0;  // 0: as fast as the socket takes them
};

class PointGroupStreamer {
  public:
    // Opens the sender. A negative or non-finite rate fails, and so does one below the slowest
    // pace.
    static Result<PointGroupStreamer> create(const PointGroupStreamerConfig& config);

    // Sends `frame` as point groups and returns how many were sent: all of them, or fewer when
    // `stop` was requested meanwhile. A failed send or encode ends the frame with that error;
    // the groups sent before it keep their sequence numbers.
    Result<std::size_t> send_frame(const frame::PelionFrameWrapper& frame,
                                   const runtime::StopSignal& stop);

    std::uint32_t next_sequence_number() const { return next_sequence_; }
    std::uint64_t groups_sent() const { return groups_sent_; }
    std::uint64_t frames_sent() const { return frames_sent_; }
    const transport::UdpSender& sender() const { return sender_; }

  private:
    PointGroupStreamer(transport::UdpSender sender, double groups_per_second);

    transport::UdpSender sender_;
    GroupPacer pacer_;
    frame::PointGroupWrapper group_;
    std::vector<std::uint8_t> datagram_;
    std::uint32_t next_sequence_ = 0;
    std::uint64_t groups_sent_ = 0;
    std::uint64_t frames_sent_ = 0;
};

}  // namespace pelion::points_client
