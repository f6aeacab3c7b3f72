/*
 * Guards a single frame slot with a mutex. publish puts the finished frame in and marks it unread.
 * Each reader goes through take_unread, which marks the frame read and settles the read and
 * dropped counters from the number of publishes since the last read.
 */
#include "points_client/latest_frame_slot.h"

#include <utility>

#include "common/logging.h"

namespace pelion::points_client {
namespace {
const log::Logger logger{"points_client::points_client"};
}

void LatestFrameSlot::publish(frame::PelionFrameWrapper& assembled) {
    std::lock_guard slot_lock(slot_mutex_);
    // Swapping gives the caller the replaced frame's storage, emptied below, so it is reused for
    // the next frame.
    if (slot_) {
        std::swap(slot_->frame, assembled);
        slot_->read = false;
    } else {
        slot_.emplace(FrameBuffer{std::move(assembled), false});
        assembled = frame::PelionFrameWrapper{};
    }
    assembled.points.clear();
    assembled.config.full_config.clear();
    std::lock_guard count_lock(since_read_mutex_);
    ++frames_since_read_;
}

template <class Take>
bool LatestFrameSlot::take_unread(Take&& take) {
    std::lock_guard slot_lock(slot_mutex_);
    if (!slot_ || slot_->read) return false;
    // A failed take leaves the frame unread and the counters untouched, so a later call can retry
    // it.
    if (!take(slot_->frame)) return false;
    slot_->read = true;
    std::lock_guard count_lock(since_read_mutex_);
    // Example: three publishes between two reads leave frames_since_read_ at 3, so 2 frames are
    // counted dropped.
    if (frames_since_read_ > 1) {
        const std::uint64_t unseen = frames_since_read_ - 1;
        logger.warn("Dropped {} frames since last read", unseen);
        frames_dropped_.fetch_add(unseen, std::memory_order_relaxed);
    }
    frames_since_read_ = 0;
    frames_read_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool LatestFrameSlot::try_update_latest(frame::PelionFrameWrapper& out) {
    return take_unread([&](const frame::PelionFrameWrapper& latest) {
        out = latest;
        return true;
    });
}

std::optional<std::size_t> LatestFrameSlot::move_latest_into(std::span<std::uint8_t> buffer) {
    std::optional<std::size_t> written;
    take_unread([&](const frame::PelionFrameWrapper& latest) {
        auto encoded = latest.serialize_to_buffer(buffer);
        if (!encoded.ok()) {
            logger.warn("Failed to serialize frame: {}", encoded.error().chained());
            return false;
        }
        written = *encoded;
        return true;
    });
    return written;
}

}  // namespace pelion::points_client
