// Whole frames lost on the way to the caller, from the sensor's own frame counter: the frames the
// sensor made since the first heartbeat minus the frames the pipeline published. The client's
// frame index cannot show such a loss (it numbers what arrives), the heartbeats' counter can.
//
// Frames made: the counter's advance from one heartbeat to the next, counted only while the
// sensor streams (the earlier heartbeat reports PointCloud; a state change moves the counter
// without a frame). A counter that goes back (a restarted sensor, a wrap-around) adds nothing and
// counts on from its new value. Frames published beyond those made (a frame the stream split in
// two) are not kept as credit against later losses.
//
//   tally.on_heartbeat(raw.total_frame_count, is_streaming(raw.sdl));  // for each heartbeat
//   ... the rest of the batch goes through the stages ...
//   tally.settle(assembler.frames_assembled());                        // after the batch
#pragma once

#include <cstdint>
#include <optional>

namespace pelion::pipeline {

class MissedFrames {
  public:
    void on_heartbeat(std::uint64_t frame_counter, bool streaming);

    // Brings the count up to date after a batch that held a heartbeat (otherwise does nothing):
    // by then every frame before the heartbeat's has been published or lost. `published` is the
    // total the pipeline has published.
    void settle(std::uint64_t published);

    std::uint64_t missed() const { return missed_; }

  private:
    std::optional<std::uint64_t> last_counter_;
    bool last_streaming_ = false;
    bool unsettled_ = false;
    std::uint64_t made_ = 0;
    std::uint64_t published_base_ = 0;  // published frames not set against frames made
    std::uint64_t missed_ = 0;
};

}  // namespace pelion::pipeline
