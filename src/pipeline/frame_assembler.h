// The last pipeline stage: collects the points of one frame into a PelionFrameWrapper and, at the
// frame's end, publishes it once, shared and read-only, to every subscriber.
//
// A frame is bounded by frame::kMaxFramePoints. One that reaches the bound (its end never came:
// a sensor whose ramp counter sticks, with invalid points kept) is dropped whole, with a warning
// and a count, and its memory is released at once; its further points are ignored until the
// frame ends. Dropped rather than published: a frame that size is no scan the sensor can make,
// and published it would pass a fragment of a broken stream off as a frame.
//
// Frames carry the serial of the sensor that made them (from its heartbeats), so that frames of
// several sensors can be told apart. The header holds 16 bits of it: a larger serial leaves
// frames at 0 and is logged once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/ownership_token.h"
#include "frame/frame.h"
#include "pipeline/frame_subscription.h"
#include "pipeline/stage_config.h"
#include "pipeline/stream_message.h"

namespace pelion::pipeline {

class FrameAssembler {
  public:
    explicit FrameAssembler(const FrameAssemblerConfig& config);
    FrameAssembler(FrameAssembler&&) = default;
    FrameAssembler& operator=(FrameAssembler&&) = delete;
    // Logs the totals. A frame still being filled is not published.
    ~FrameAssembler();

    // A PointsBlock adds its points (only the valid ones when invalid points are filtered);
    // the first block of a frame dates it. EndOfFrame publishes the frame, numbered with the
    // EndOfFrame's index, to `subscribers` in order, and removes those whose consumer is gone;
    // an EndOfFrame with no block before it, or ending a frame dropped at the bound, publishes
    // nothing.
    void process(PointsStreamMessage message, std::vector<SubscriberSender>& subscribers);

    // The serial the sensor reports; frames begun from now on carry it, or 0 when it does not
    // fit the header's 16 bits, which is logged at Warn once per such serial.
    void set_device_serial(std::uint32_t serial);

    std::uint64_t frames_assembled() const { return frames_assembled_; }
    std::uint64_t points_assembled() const { return points_assembled_; }
    // Frames dropped at frame::kMaxFramePoints.
    std::uint64_t frames_oversized() const { return frames_oversized_; }

  private:
    void add_block(const PointsBlock& block);
    void drop_oversized_frame();
    void publish(std::uint32_t frame_index, std::vector<SubscriberSender>& subscribers);

    bool filter_invalid_points_;
    // The sensor's serial as reported, and as frames carry it.
    std::optional<std::uint32_t> sensor_serial_;
    std::uint16_t device_serial_ = 0;
    // The frame being filled; absent between frames. Published frames are never touched again.
    std::shared_ptr<frame::PelionFrameWrapper> frame_;
    // The frame under way was dropped at the bound; its points are ignored until it ends.
    bool dropping_frame_ = false;
    // Point storage reserved for a new frame: the most points a frame has had, so steady
    // streaming fills each frame without reallocating.
    std::size_t reserve_points_ = 0;
    std::uint64_t frames_assembled_ = 0;
    std::uint64_t points_assembled_ = 0;
    std::uint64_t frames_oversized_ = 0;
    OwnershipToken owner_;
};

}  // namespace pelion::pipeline
