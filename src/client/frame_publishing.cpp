/*
 * Forwards frames from a subscription to a DDS publisher on a thread of its own. The thread loop
 * receives frames until the stop token makes recv return none, and publishes each one. It also
 * passes on, as increments, the frames the subscription dropped.
 */
#include "client/frame_publishing.h"

#include <pthread.h>

#include "common/logging.h"

namespace pelion::client {
namespace {

const log::Logger logger{"basalt_client::publishing"};

void run(std::stop_token stop, pipeline::FrameSubscription& subscription,
         dds::FramePublisher& publisher) {
    pthread_setname_np(pthread_self(), "pelion-publish");
    // frames_dropped() is a running total, so only the increase since the last call is passed on.
    // For example, totals of 3 and then 7 give counts of 3 and 4.
    std::uint64_t dropped_counted = 0;
    const auto count_drops = [&] {
        const std::uint64_t dropped = subscription.frames_dropped();
        publisher.count_dropped(dropped - dropped_counted);
        dropped_counted = dropped;
    };
    bool failing = false;  // a failure is logged once, until a frame goes out again
    while (const pipeline::SharedFrame frame = subscription.recv(stop)) {
        count_drops();
        const Status published = publisher.publish(*frame);
        if (!published && !failing)
            logger.warn("frame {} not published ({}); further failures are counted only",
                        frame->header.frame_index, published.error().chained());
        // Cleared by the next successful publish, so a failure that follows it is logged again.
        failing = !published;
    }
    // Counts the drops that came after the last frame received.
    count_drops();
}

}  // namespace

FramePublishing::FramePublishing(pipeline::FrameSubscription subscription,
                                 dds::FramePublisher& publisher)
    : thread_([subscription = std::move(subscription), &publisher](std::stop_token stop) mutable {
          run(stop, subscription, publisher);
      }) {}

}  // namespace pelion::client
