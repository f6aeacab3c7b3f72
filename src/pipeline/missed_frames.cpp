/*
 * Accumulates the frames made from counter advances between streaming heartbeats, and on settle
 * subtracts the frames published.
 */
#include "pipeline/missed_frames.h"

#include <limits>

namespace pelion::pipeline {

void MissedFrames::on_heartbeat(std::uint64_t frame_counter, bool streaming) {
    if (last_counter_ && last_streaming_ && frame_counter > *last_counter_) {
        const std::uint64_t advance = frame_counter - *last_counter_;
        // A saturating add, so made_ stops at the maximum instead of wrapping.
        made_ = advance > std::numeric_limits<std::uint64_t>::max() - made_
                    ? std::numeric_limits<std::uint64_t>::max()
                    : made_ + advance;
    }
    last_counter_ = frame_counter;
    last_streaming_ = streaming;
    unsettled_ = true;
}

void MissedFrames::settle(std::uint64_t published) {
    if (!unsettled_) return;
    unsettled_ = false;
    const std::uint64_t delivered = published - published_base_;
    // A surplus is moved into the base so missed_ never wraps. For example, made 5 and delivered 7
    // raise the base by 2, leaving missed 0.
    if (delivered > made_) published_base_ += delivered - made_;
    missed_ = made_ - (published - published_base_);
}

}  // namespace pelion::pipeline
