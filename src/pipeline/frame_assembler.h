// The last pipeline stage: collects the points of one frame into a PelionFrameWrapper and, at the
// frame's end, publishes it once, shared and read-only, to every subscriber.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
    // an EndOfFrame with no block before it publishes nothing.
    void process(PointsStreamMessage message, std::vector<SubscriberSender>& subscribers);

    std::uint64_t frames_assembled() const { return frames_assembled_; }
    std::uint64_t points_assembled() const { return points_assembled_; }

  private:
    void add_block(const PointsBlock& block);
    void publish(std::uint32_t frame_index, std::vector<SubscriberSender>& subscribers);

    bool filter_invalid_points_;
    // The frame being filled; absent between frames. Published frames are never touched again.
    std::shared_ptr<frame::PelionFrameWrapper> frame_;
    // Point storage reserved for a new frame: the most points a frame has had, so steady
    // streaming fills each frame without reallocating.
    std::size_t reserve_points_ = 0;
    std::uint64_t frames_assembled_ = 0;
    std::uint64_t points_assembled_ = 0;
    OwnershipToken owner_;
};

}  // namespace pelion::pipeline
