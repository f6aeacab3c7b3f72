// What the receive task does with each datagram apart from receiving it: decode, count sequence
// gaps and duplicates per stream, and gather the items into batches for the pipeline. Kept apart
// from the socket so that the same steps can be driven with datagrams from anywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "receiver/basalt_receiver.h"

namespace pelion::receiver {

// Per-stream sequence accounting: the first datagram only sets the reference.
class SequenceTracker {
  public:
    SequenceTracker(std::string_view stream, std::atomic<std::uint64_t>& received,
                    std::atomic<std::uint64_t>& dropped, std::atomic<std::uint64_t>& duplicates)
        : stream_(stream), received_(received), dropped_(dropped), duplicates_(duplicates) {}

    void observe(std::uint16_t sequence);

  private:
    std::string_view stream_;
    std::atomic<std::uint64_t>& received_;
    std::atomic<std::uint64_t>& dropped_;
    std::atomic<std::uint64_t>& duplicates_;
    std::optional<std::uint16_t> last_;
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
    ReceiverBatch batch_;
};

}  // namespace pelion::receiver
