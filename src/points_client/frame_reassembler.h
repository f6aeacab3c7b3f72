// Everything the points client's receiving thread does with one datagram: decode it as a point
// group, gather timing, count sequence gaps, pass the group through the handler, and append its
// points to the frame being assembled, publishing that frame when the next frame index starts.
// Kept apart from the socket so the stream logic runs without one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "frame/capnp_message.h"
#include "frame/frame.h"
#include "frame/point_group.h"
#include "points_client/latest_frame_slot.h"
#include "points_client/point_group_handler.h"
#include "points_client/timing_tracker.h"

namespace pelion::points_client {

struct PointsClientOptions {
    bool filter_points = true;    // leave invalid points out of assembled frames
    bool use_msg_stamps = false;  // frame time from the groups' headers instead of the host clock
    bool track_timing = false;    // gather latency and inter-arrival statistics
};

struct PointGroupCounters {
    std::atomic<std::uint64_t> processed{0};  // decoded point groups
    std::atomic<std::uint64_t> dropped{0};    // missing from the sequence numbers
};

// When a datagram arrived, by the wall clock and by the monotonic clock.
struct Receipt {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point monotonic;

    static Receipt now() {
        return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
    }
};

// A header timestamp with the nanoseconds brought into 0..999,999,999 by moving whole seconds
// over; nothing when the seconds would overflow.
struct NormalizedTimestamp {
    std::int64_t seconds = 0;
    std::int32_t nanoseconds = 0;
};
std::optional<NormalizedTimestamp> normalize_timestamp(std::int64_t seconds,
                                                       std::int32_t nanoseconds);

// The most points a frame under assembly takes: a stream whose frame index never changes would
// otherwise grow one frame without bound.
using frame::kMaxFramePoints;

class FrameReassembler {
  public:
    FrameReassembler(std::unique_ptr<PointGroupHandler> handler, PointsClientOptions options,
                     LatestFrameSlot& slot, PointGroupCounters& counters, TimingTracker& timing);

    // Datagrams that are not point groups (undecodable, or another message type) are skipped
    // without a trace.
    void on_datagram(std::span<const std::uint8_t> datagram, const Receipt& receipt);

  private:
    void record_timing(const Receipt& receipt);
    void check_sequence(std::uint32_t sequence);
    void assemble(const frame::PointGroupWrapper& group, const Receipt& receipt);
    void start_frame(const frame::PelionHeaderWrapper& group_header, const Receipt& receipt);

    std::unique_ptr<PointGroupHandler> handler_;
    PointsClientOptions options_;
    LatestFrameSlot& slot_;
    PointGroupCounters& counters_;
    TimingTracker& timing_;

    frame::PointGroupWrapper group_;  // every datagram is decoded into this one object
    frame::PelionFrameWrapper assembling_;
    std::optional<std::uint32_t> frame_index_;
    std::optional<std::uint32_t> last_sequence_;
    bool first_frame_dropped_ = false;  // the partial frame seen first is never published
    bool frame_full_ = false;           // kMaxFramePoints reached; warned once per frame
};

}  // namespace pelion::points_client
