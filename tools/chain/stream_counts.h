// What a simulated sensor sent and what its client made of it: the figures the soak and the
// scale benchmark judge loss by.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>

#include "client/basalt_client.h"
#include "common/error.h"
#include "pipeline/frame_subscription.h"
#include "receiver/basalt_receiver.h"
#include "simulator/sensor_simulator.h"

namespace pelion::tools {

// Datagrams the kernel dropped at the loopback UDP socket bound to `port` because its receive
// buffer was full (the drops column of /proc/net/udp); nothing when no such socket is open.
std::optional<std::uint64_t> socket_drops(std::uint16_t port);

struct StreamCounts {
    simulator::SimulatorStats sensor;
    receiver::BasaltReceiverDropsReport stream;
    std::uint64_t socket_drops = 0;
    std::uint64_t frames_delivered = 0;
    std::uint64_t frames_dropped = 0;  // by a full subscription
    std::uint64_t frame_gaps = 0;      // frame indices missing between delivered frames

    std::uint64_t sent() const { return sensor.peaks_sent + sensor.heartbeats_sent; }
    std::uint64_t sequence_gaps() const { return stream.dsp_dropped + stream.heartbeat_dropped; }
    std::uint64_t frames_produced() const { return frames_delivered + frames_dropped; }
    // Peaks datagrams sent that the client never counted, sequence gaps included; exact only
    // once the sensor has stopped and the client has taken in the rest.
    std::uint64_t unreceived() const {
        // The receiver takes a stream's first datagram as its reference and counts the rest.
        const std::uint64_t arrived =
            stream.dsp_received + (stream.dsp_received + stream.dsp_dropped > 0 ? 1 : 0);
        return sensor.peaks_sent > arrived ? sensor.peaks_sent - arrived : 0;
    }
    // Datagrams lost on the way to the client or in its receive queue. Socket drops are not
    // added: each shows as a sequence gap too. Datagrams lost at the very end leave no gap; once
    // drained, `unreceived` counts them.
    std::uint64_t datagrams_lost(bool drained) const {
        const std::uint64_t peaks = drained ? std::max(unreceived(), stream.dsp_dropped)
                                            : stream.dsp_dropped;
        return peaks + stream.heartbeat_dropped + stream.backpressure_dropped;
    }
    // Frames the client made but the caller never saw, and frame indices skipped.
    std::uint64_t frames_lost() const { return frames_dropped + frame_gaps; }
};

// The client's side of the counts now, with the sensor's `sensor`; frames are added by a
// FrameTally.
Result<StreamCounts> stream_counts(const client::BasaltClient& client,
                                   const simulator::SimulatorStats& sensor,
                                   std::uint16_t stream_port);

// Frames of a subscription, with the frame indices they skip.
class FrameTally {
  public:
    explicit FrameTally(pipeline::FrameSubscription subscription)
        : subscription_(std::move(subscription)) {}

    // The next frame waiting, or null.
    pipeline::SharedFrame next();
    void add_to(StreamCounts& counts) const;

  private:
    pipeline::FrameSubscription subscription_;
    std::optional<std::uint32_t> last_index_;
    std::uint64_t gaps_ = 0;
};

// Calls `progress` every few milliseconds until what it returns (a count of what arrived) has
// held still for 300 ms, or 5 s have passed.
Status wait_until_quiet(const std::function<Result<std::uint64_t>()>& progress);

}  // namespace pelion::tools
