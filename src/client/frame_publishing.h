// A client's frames onto the network: a thread of its own takes each published frame from a
// frame subscription and hands it to a DDS publisher, so that a slow network or subscriber
// never holds up the pipeline. Frames the subscription could not hold while the publisher was
// busy are counted as dropped by the publisher.
#pragma once

#include <thread>

#include "dds/frame_publisher.h"
#include "pipeline/frame_subscription.h"

namespace pelion::client {

// Frames a publishing thread may have waiting: it keeps up with the frame rate or drops.
inline constexpr std::size_t kPublishingSubscriptionCapacity = 2;

class FramePublishing {
  public:
    // Starts the thread. `publisher` must outlive this object.
    FramePublishing(pipeline::FrameSubscription subscription, dds::FramePublisher& publisher);
    // Stops the thread once the frame in hand is written (a reliable write waits at most the
    // writer's blocking time), and joins it.
    ~FramePublishing() = default;

  private:
    std::jthread thread_;
};

}  // namespace pelion::client
