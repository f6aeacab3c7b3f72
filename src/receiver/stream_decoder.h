// What the receive task does with each datagram apart from receiving it: decode, count sequence
// gaps, duplicates and late arrivals per stream, and gather the items into batches for the
// pipeline. Kept apart from the socket so that the same steps can be driven with datagrams from
// anywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "receiver/basalt_receiver.h"

namespace pelion::receiver {

// What the sequence number makes of a datagram.
enum class Arrival {
    InOrder,  // the next number, or a later one after a gap
    Repeat,   // the newest number again
    Stale,    // late, or a repeat of an older number: its place in the stream has passed
};

// Per-stream sequence accounting. The first datagram only sets the reference. A number up to
// kLateWindow − 1 behind the newest is a duplicate when it was seen and a late arrival when it
// was counted missing (the drop is taken back); one further behind means the numbering started
// over, and it becomes the reference like a first datagram.
class SequenceTracker {
  public:
    static constexpr std::uint16_t kLateWindow = 64;

    SequenceTracker(std::string_view stream, std::atomic<std::uint64_t>& received,
                    std::atomic<std::uint64_t>& dropped, std::atomic<std::uint64_t>& duplicates,
                    std::atomic<std::uint64_t>& reordered)
        : stream_(stream),
          received_(received),
          dropped_(dropped),
          duplicates_(duplicates),
          reordered_(reordered) {}

    Arrival observe(std::uint16_t sequence);

    // Forgets the numbering: the next datagram only sets the reference.
    void forget() { last_.reset(); }

  private:
    Arrival restart(std::uint16_t sequence);
    void duplicate(std::uint16_t sequence);

    std::string_view stream_;
    std::atomic<std::uint64_t>& received_;
    std::atomic<std::uint64_t>& dropped_;
    std::atomic<std::uint64_t>& duplicates_;
    std::atomic<std::uint64_t>& reordered_;
    std::optional<std::uint16_t> last_;
    // Bit k: the number k behind the newest arrived (or lies before the reference).
    std::uint64_t seen_ = 0;
};

class StreamDecoder {
  public:
    StreamDecoder(const ReceiverConfig& config, ReceiverCounters& counters, BatchQueue& queue);

    // Returns true when the queue has closed and the loop has to stop.
    bool on_datagram(std::span<const std::uint8_t> datagram);

    // After a closed queue: hand over what is left and say goodbye.
    void finish_after_disconnect();

  private:
    bool on_peaks(wire::PeaksMessage& peaks, std::uint16_t sequence);
    bool on_heartbeat(wire::HeartbeatMessage& heartbeat, std::uint16_t sequence);
    bool flush();

    const std::size_t batch_size_;
    const bool use_msg_timestamp_;
    ReceiverCounters& counters_;
    BatchQueue& queue_;
    SequenceTracker dsp_;
    SequenceTracker heartbeats_;
    std::optional<std::uint16_t> last_ramp_target_;
    std::optional<std::uint64_t> last_frame_count_;
    bool dropping_ = false;  // the last batch offered was refused
    ReceiverBatch batch_;
};

}  // namespace pelion::receiver
