// The points client's hand-over point: the receiving thread publishes each finished frame into
// a one-frame slot (replacing any frame there), callers on any thread take the newest frame
// they have not seen yet. Frames replaced before anyone took them are counted as dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "frame/frame.h"

namespace pelion::points_client {

struct FrameBuffer {
    frame::PelionFrameWrapper frame;
    bool read = false;  // taken by a caller
};

class LatestFrameSlot {
  public:
    // Moves `assembled` into the slot as unread and leaves `assembled` empty; its point storage
    // is the replaced frame's, so a steady stream reuses two point vectors.
    void publish(frame::PelionFrameWrapper& assembled);

    // Copies the newest unread frame into `out`; false when there is none.
    bool try_update_latest(frame::PelionFrameWrapper& out);
    // Encodes the newest unread frame into `buffer` and returns its length. Nothing when there is
    // none or it does not fit ("Failed to serialize frame: ..." is logged); that frame then
    // stays unread.
    std::optional<std::size_t> move_latest_into(std::span<std::uint8_t> buffer);

    std::uint64_t frames_read() const { return frames_read_.load(std::memory_order_relaxed); }
    std::uint64_t frames_dropped() const { return frames_dropped_.load(std::memory_order_relaxed); }

  private:
    // Runs `take` (returning bool) on the unread frame under the slot lock; when it succeeds the
    // frame becomes read and the counters are settled.
    template <class Take>
    bool take_unread(Take&& take);

    // Lock order: slot_mutex_, then since_read_mutex_.
    std::mutex slot_mutex_;
    std::optional<FrameBuffer> slot_;
    std::mutex since_read_mutex_;
    std::uint64_t frames_since_read_ = 0;
    std::atomic<std::uint64_t> frames_read_{0};
    std::atomic<std::uint64_t> frames_dropped_{0};
};

}  // namespace pelion::points_client
