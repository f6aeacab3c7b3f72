#include "receiver/stream_decoder.h"

#include <chrono>
#include <limits>
#include <variant>

#include "common/logging.h"
#include "wire/packet.h"

namespace pelion::receiver {
namespace {

const log::Logger logger{"basalt_receiver::basalt_receiver"};

// Warns on the first of a kind of event and then on every 1000th.
void count_throttled(std::atomic<std::uint64_t>& counter, const char* what) {
    const std::uint64_t total = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (total == 1 || total % 1000 == 0) logger.warn("{} (total: {})", what, total);
}

}  // namespace

Arrival SequenceTracker::observe(std::uint16_t sequence) {
    if (!last_) return restart(sequence);
    const std::uint16_t previous = *last_;
    const auto ahead = static_cast<std::uint16_t>(sequence - previous);
    if (ahead == 0) {
        duplicate(sequence);
        return Arrival::Repeat;
    }
    if (ahead < 0x8000) {
        const auto gap = static_cast<std::uint16_t>(ahead - 1);
        if (gap != 0) {
            dropped_.fetch_add(gap, std::memory_order_relaxed);
            logger.warn("{} sequence drop detected: {} -> {} ({} dropped)", stream_, previous,
                        sequence, gap);
        }
        received_.fetch_add(1, std::memory_order_relaxed);
        seen_ = ahead >= kLateWindow ? 1 : (seen_ << ahead) | 1;
        last_ = sequence;
        return Arrival::InOrder;
    }
    const auto behind = static_cast<std::uint16_t>(previous - sequence);
    if (behind >= kLateWindow) {
        logger.info("{} sequence restarted: {} -> {}", stream_, previous, sequence);
        return restart(sequence);
    }
    const std::uint64_t bit = std::uint64_t{1} << behind;
    if (seen_ & bit) {
        duplicate(sequence);
    } else {
        seen_ |= bit;
        dropped_.fetch_sub(1, std::memory_order_relaxed);
        received_.fetch_add(1, std::memory_order_relaxed);
        reordered_.fetch_add(1, std::memory_order_relaxed);
        logger.warn("{} sequence ID {} arrived late (after {})", stream_, sequence, previous);
    }
    return Arrival::Stale;
}

Arrival SequenceTracker::restart(std::uint16_t sequence) {
    last_ = sequence;
    seen_ = ~std::uint64_t{0};  // nothing before the reference was counted missing
    return Arrival::InOrder;
}

void SequenceTracker::duplicate(std::uint16_t sequence) {
    duplicates_.fetch_add(1, std::memory_order_relaxed);
    logger.warn("{} duplicate sequence ID: {}", stream_, sequence);
}

StreamDecoder::StreamDecoder(const ReceiverConfig& config, ReceiverCounters& counters,
                             BatchQueue& queue)
    : batch_size_(config.batch_size),
      use_msg_timestamp_(config.use_msg_timestamp),
      counters_(counters),
      queue_(queue),
      dsp_("DSP", counters.dsp_received, counters.dsp_dropped, counters.dsp_duplicates,
           counters.dsp_reordered),
      heartbeats_("Heartbeat", counters.heartbeat_received, counters.heartbeat_dropped,
                  counters.heartbeat_duplicates, counters.heartbeat_reordered) {
    claim_batches(queue_, batch_size_);
    batch_ = next_batch(queue_, batch_size_);
}

bool StreamDecoder::on_datagram(std::span<const std::uint8_t> datagram) {
    auto packet = wire::parse(datagram);
    if (!packet.ok()) {
        counters_.undecodable.fetch_add(1, std::memory_order_relaxed);
        logger.warn("Dropping packet with opcode {:#04x}: {}", datagram.empty() ? 0 : datagram[0],
                    packet.error().chained());
        return false;
    }
    auto* peaks = std::get_if<wire::PeaksMessage>(&packet->message);
    auto* heartbeat = std::get_if<wire::HeartbeatMessage>(&packet->message);
    if (!peaks && !heartbeat) {
        // Other kinds do not belong to the push stream.
        counters_.foreign.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Counted only: a damaged trailer on an intact record costs nothing, so it is kept.
    if (wire::crc16_xmodem(datagram.first(datagram.size() - 2)) != packet->crc)
        count_throttled(counters_.checksum_mismatches, "Checksum mismatch in a stream datagram");
    return peaks ? on_peaks(*peaks, packet->sequence) : on_heartbeat(*heartbeat, packet->sequence);
}

void StreamDecoder::finish_after_disconnect() {
    if (!batch_.empty()) flush();
    logger.info("Receiver loop exiting cleanly due to downstream disconnect");
}

bool StreamDecoder::on_peaks(wire::PeaksMessage& peaks, std::uint16_t sequence) {
    if (!use_msg_timestamp_) peaks.timestamp.set_from_systemtime(std::chrono::system_clock::now());
    // A stale record would take the pipeline back to a ramp it has passed, which it reads as the
    // start of a new frame: it is counted and left out.
    if (dsp_.observe(sequence) == Arrival::Stale) return false;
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
    // A frame counter that goes back is a restarted sensor: both streams number from 0 again.
    const std::uint64_t frame_count = heartbeat.total_frame_count;
    if (last_frame_count_ && frame_count < *last_frame_count_) {
        logger.info("Sensor frame counter went back ({} -> {}): sequence tracking restarts",
                    *last_frame_count_, frame_count);
        dsp_.forget();
        heartbeats_.forget();
    }
    last_frame_count_ = frame_count;
    // Heartbeats always go on: each carries the sensor's whole state.
    (void)heartbeats_.observe(sequence);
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
    return flush_batch(batch_, batch_size_, queue_, counters_.backpressure_dropped, dropping_);
}

}  // namespace pelion::receiver
