#include "receiver/stream_decoder.h"

#include <chrono>
#include <limits>
#include <variant>

#include "common/logging.h"
#include "wire/packet.h"

namespace pelion::receiver {
namespace {

const log::Logger logger{"basalt_receiver::basalt_receiver"};

}  // namespace

void SequenceTracker::observe(std::uint16_t sequence) {
    if (last_) {
        const std::uint16_t previous = *last_;
        if (sequence == previous) {
            duplicates_.fetch_add(1, std::memory_order_relaxed);
            logger.warn("{} duplicate sequence ID: {}", stream_, sequence);
        } else {
            const auto gap = static_cast<std::uint16_t>(sequence - previous - 1);
            if (gap != 0) {
                dropped_.fetch_add(gap, std::memory_order_relaxed);
                logger.warn("{} sequence drop detected: {} -> {} ({} dropped)", stream_, previous,
                            sequence, gap);
            }
            received_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    last_ = sequence;
}

StreamDecoder::StreamDecoder(const ReceiverConfig& config, ReceiverCounters& counters,
                             BatchQueue& queue)
    : batch_size_(config.batch_size),
      use_msg_timestamp_(config.use_msg_timestamp),
      counters_(counters),
      queue_(queue),
      dsp_("DSP", counters.dsp_received, counters.dsp_dropped, counters.dsp_duplicates),
      heartbeats_("Heartbeat", counters.heartbeat_received, counters.heartbeat_dropped,
                  counters.heartbeat_duplicates) {
    batch_.reserve(batch_size_);
}

bool StreamDecoder::on_datagram(std::span<const std::uint8_t> datagram) {
    auto packet = wire::parse(datagram);
    if (!packet.ok()) {
        logger.warn("Dropping packet with opcode {:#04x}: {}", datagram.empty() ? 0 : datagram[0],
                    packet.error().chained());
        return false;
    }
    if (auto* peaks = std::get_if<wire::PeaksMessage>(&packet->message))
        return on_peaks(*peaks, packet->sequence);
    if (auto* heartbeat = std::get_if<wire::HeartbeatMessage>(&packet->message))
        return on_heartbeat(*heartbeat, packet->sequence);
    return false;  // other kinds do not belong to the push stream
}

void StreamDecoder::finish_after_disconnect() {
    if (!batch_.empty()) flush();
    logger.info("Receiver loop exiting cleanly due to downstream disconnect");
}

bool StreamDecoder::on_peaks(wire::PeaksMessage& peaks, std::uint16_t sequence) {
    if (!use_msg_timestamp_) peaks.timestamp.set_from_systemtime(std::chrono::system_clock::now());
    dsp_.observe(sequence);
    // The last ramp of a frame leaves at once instead of waiting in a half-filled batch.
    const bool ends_frame = last_ramp_target_ && *last_ramp_target_ != 0 &&
                            peaks.ramp_count == *last_ramp_target_ - 1;
    batch_.emplace_back(peaks);
    if (batch_.size() >= batch_size_ || ends_frame) return flush();
    return false;
}

bool StreamDecoder::on_heartbeat(wire::HeartbeatMessage& heartbeat, std::uint16_t sequence) {
    if (!use_msg_timestamp_)
        heartbeat.dsp_peaks.timestamp.set_from_systemtime(std::chrono::system_clock::now());
    heartbeats_.observe(sequence);
    // Records received before the heartbeat travel ahead of it.
    if (!batch_.empty() && flush()) return true;

    sensor::SensorStateRawV1 raw;
    sensor::update_from_heartbeat(raw, heartbeat, heartbeat.total_frame_count);
    const std::uint32_t peaks_per_frame = sensor::peaks_per_frame_for_rate(raw.sdl.frame_rate);
    if (peaks_per_frame > std::numeric_limits<std::uint16_t>::max()) {
        logger.warn("compute_peaks_per_frame={} exceeds u16::MAX, disabling flush-on-last-ramp",
                    peaks_per_frame);
        last_ramp_target_.reset();
    } else {
        last_ramp_target_ = static_cast<std::uint16_t>(peaks_per_frame);
    }

    batch_.emplace_back(raw);
    batch_.emplace_back(heartbeat.dsp_peaks);
    return flush();
}

bool StreamDecoder::flush() {
    return flush_batch(batch_, batch_size_, queue_, counters_.backpressure_dropped);
}

}  // namespace pelion::receiver
