/*
 * Turns received datagrams into assembled frames. on_datagram decodes each one into the reused
 * group_, records timing, checks the sequence number and passes the group to the handler, and
 * assemble appends the handler's result to assembling_. A change of frame index publishes the
 * frame so far into the shared slot, and start_frame rebuilds the header from the first group of
 * the new frame; the partial frame seen at start-up is discarded instead. Timestamps are
 * normalised with overflow checks, so an out-of-range stamp falls back to host time or yields no
 * latency sample.
 */
#include "points_client/frame_reassembler.h"

#include "common/logging.h"
#include "frame/version.h"

namespace pelion::points_client {
namespace {

const log::Logger logger{"points_client::points_client"};

using frame::MessageType;
using frame::PelionVersionWrapper;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// A schema version this library reads: 0.2.x.
bool is_compatible(const PelionVersionWrapper& version) {
    return version.major == frame::kProtoVersion.major &&
           version.minor == frame::kProtoVersion.minor;
}

// Splits rounding towards earlier times: -1.5 s gives ns % 1e9 = -500,000,000, which becomes
// 500,000,000 with seconds -2.
NormalizedTimestamp wall_timestamp(std::chrono::system_clock::time_point wall) {
    const std::int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
    std::int64_t seconds = ns / kNanosPerSecond;
    std::int64_t rest = ns % kNanosPerSecond;
    if (rest < 0) {
        rest += kNanosPerSecond;
        --seconds;
    }
    return {seconds, static_cast<std::int32_t>(rest)};
}

// Microseconds since the Unix epoch; nothing when out of the 64-bit range.
std::optional<std::int64_t> micros_since_epoch(const NormalizedTimestamp& t) {
    // Nanoseconds are already in 0..999,999,999, so dividing by 1000 only drops sub-microsecond
    // detail.
    std::int64_t us = 0;
    if (__builtin_mul_overflow(t.seconds, std::int64_t{1'000'000}, &us) ||
        __builtin_add_overflow(us, std::int64_t{t.nanoseconds / 1000}, &us))
        return std::nullopt;
    return us;
}

}  // namespace

std::optional<NormalizedTimestamp> normalize_timestamp(std::int64_t seconds,
                                                       std::int32_t nanoseconds) {
    // An int32 holds only about ±2.1 s of nanoseconds, so only the seconds addition can overflow.
    // Example: 10 s and -1 ns give carry 0 and rest -1, which become 999,999,999 ns with 9 s.
    std::int64_t carry = nanoseconds / kNanosPerSecond;
    std::int64_t rest = nanoseconds % kNanosPerSecond;
    if (rest < 0) {
        rest += kNanosPerSecond;
        --carry;
    }
    std::int64_t total = 0;
    if (__builtin_add_overflow(seconds, carry, &total)) return std::nullopt;
    return NormalizedTimestamp{total, static_cast<std::int32_t>(rest)};
}

FrameReassembler::FrameReassembler(std::unique_ptr<PointGroupHandler> handler,
                                   PointsClientOptions options, LatestFrameSlot& slot,
                                   PointGroupCounters& counters, TimingTracker& timing)
    : handler_(std::move(handler)),
      options_(options),
      slot_(slot),
      counters_(counters),
      timing_(timing) {}

void FrameReassembler::on_datagram(std::span<const std::uint8_t> datagram, const Receipt& receipt) {
    if (!group_.update_from_buffer(datagram).ok()) return;
    if (group_.header.message_type != MessageType::PointGroup) return;
    if (timing_.enabled()) record_timing(receipt);
    counters_.processed.fetch_add(1, std::memory_order_relaxed);
    // Checked before the handler runs, so groups the handler skips still count towards the
    // sequence.
    check_sequence(group_.group_header.sequence_number);
    if (const auto* handled = handler_->process(group_)) assemble(*handled, receipt);
}

void FrameReassembler::record_timing(const Receipt& receipt) {
    if (options_.use_msg_stamps) {
        // A send time outside the clock's range yields no latency sample, nothing worse.
        const auto sent = normalize_timestamp(group_.header.timestamp_seconds,
                                              group_.header.timestamp_nanoseconds);
        const auto sent_us = sent ? micros_since_epoch(*sent) : std::nullopt;
        const auto received_us = micros_since_epoch(wall_timestamp(receipt.wall));
        std::int64_t latency = 0;
        // Latency is received minus sent, in microseconds; a missing value on either side or a
        // difference outside 64 bits records nothing.
        if (sent_us && received_us && !__builtin_sub_overflow(*received_us, *sent_us, &latency))
            timing_.record_latency(latency);
    } else {
        timing_.record_latency(0);  // the receipt stands in for the send time
    }
    timing_.record_arrival(receipt.monotonic);
}

void FrameReassembler::check_sequence(std::uint32_t sequence) {
    if (last_sequence_) {
        const std::uint64_t expected = std::uint64_t{*last_sequence_} + 1;
        // The widened expected value keeps a last sequence of 4,294,967,295 from wrapping. A
        // repeat, an older number or a restart from 0 counts nothing but still becomes the new
        // baseline. Example: last 5, now 9, so 3 are counted missing.
        if (sequence > expected) {
            const std::uint64_t missing = sequence - expected;
            const std::uint64_t total =
                counters_.dropped.fetch_add(missing, std::memory_order_relaxed) + missing;
            logger.warn("Dropped {} PointGroup messages ({} total)", missing, total);
        }
    }
    last_sequence_ = sequence;
}

void FrameReassembler::assemble(const frame::PointGroupWrapper& group, const Receipt& receipt) {
    const std::uint32_t index = group.header.frame_index;
    if (!frame_index_) {
        frame_index_ = index;
    } else if (*frame_index_ != index) {
        if (first_frame_dropped_) {
            const std::size_t previous_size = assembling_.points.size();
            slot_.publish(assembling_);
            // publish hands back the replaced frame's storage; reserving the last size lets the
            // new frame grow without reallocating.
            assembling_.points.reserve(previous_size);
        } else {
            assembling_.points.clear();  // joined mid-frame: never publish it
            first_frame_dropped_ = true;
        }
        // The new frame's header comes only from its first group, since later groups with the same
        // index skip this branch.
        start_frame(group.header, receipt);
        frame_index_ = index;
    }
    for (const auto& block : group.data_blocks) {
        for (const auto& point : block.points) {
            if (options_.filter_points && !point.is_valid()) continue;
            // Once the cap is reached, the rest of this group is skipped, and every later group of
            // the frame returns here at its first kept point. frame_full_ keeps the warning to
            // once per frame.
            if (assembling_.points.size() >= kMaxFramePoints) {
                if (!frame_full_)
                    logger.warn("Frame {} reached {} points; dropping its further points", index,
                                kMaxFramePoints);
                frame_full_ = true;
                return;
            }
            assembling_.points.push_back(point);
        }
    }
}

void FrameReassembler::start_frame(const frame::PelionHeaderWrapper& group_header,
                                   const Receipt& receipt) {
    std::optional<NormalizedTimestamp> stamp;
    if (options_.use_msg_stamps)
        stamp =
            normalize_timestamp(group_header.timestamp_seconds, group_header.timestamp_nanoseconds);
    // Host time also stands in for a group timestamp beyond the representable range.
    if (!stamp) stamp = wall_timestamp(receipt.wall);

    frame_full_ = false;
    assembling_.header = group_header;
    // The group's header is copied whole and relabelled as a frame with this library's API
    // version.
    assembling_.header.message_type = MessageType::PelionFrame;
    assembling_.header.api_version = frame::kApiVersion;
    assembling_.header.timestamp_seconds = stamp->seconds;
    assembling_.header.timestamp_nanoseconds = stamp->nanoseconds;
    if (!is_compatible(group_header.proto_version))
        logger.warn("Received incompatible proto version {} to API proto version {}",
                    group_header.proto_version.to_string(), frame::kProtoVersion.to_string());
}

}  // namespace pelion::points_client
