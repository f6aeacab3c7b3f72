// Frame subscriptions: bounded first-in-first-out queues of published frames between the
// pipeline (SubscriberSender) and one consumer (FrameSubscription). Sending never waits: a full
// queue loses the new frame for that consumer only, and the loss is counted. Frames are shared
// read-only, never copied per subscriber.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "common/error.h"
#include "frame/frame.h"

namespace pelion::pipeline {

using SharedFrame = std::shared_ptr<const frame::PelionFrameWrapper>;

struct SubscriptionChannel;
class FrameSubscription;

// The pipeline's end of a subscription.
class SubscriberSender {
  public:
    // A connected pair with room for `capacity` undelivered frames; fails with
    // "Buffered capacity must be > 0" for 0.
    static Result<std::pair<SubscriberSender, FrameSubscription>> new_buffered(
        std::size_t capacity);

    // Queues `frame` without waiting. A full queue drops it (counted, warned) and keeps the
    // frames already queued. False when the consumer has released its subscription.
    bool send(SharedFrame frame);

  private:
    explicit SubscriberSender(std::shared_ptr<SubscriptionChannel> channel)
        : channel_(std::move(channel)) {}
    std::shared_ptr<SubscriptionChannel> channel_;
};

// The consumer's end of a subscription.
class FrameSubscription {
  public:
    FrameSubscription(FrameSubscription&&) noexcept = default;
    FrameSubscription& operator=(FrameSubscription&&) noexcept;
    // Tells the pipeline, which removes the sender at its next publication.
    ~FrameSubscription();

    // The oldest undelivered frame, or null when none is queued. Never waits.
    SharedFrame try_recv();
    // The oldest undelivered frame, waiting for one to be queued; null once `stop` is requested.
    SharedFrame recv(std::stop_token stop);
    // Frames lost because the queue was full.
    std::uint64_t frames_dropped() const;
    std::uint64_t frames_received() const { return frames_received_; }

  private:
    friend class SubscriberSender;
    explicit FrameSubscription(std::shared_ptr<SubscriptionChannel> channel)
        : channel_(std::move(channel)) {}
    void release();
    SharedFrame take_locked();  // under the channel's mutex, with a frame queued

    std::shared_ptr<SubscriptionChannel> channel_;
    std::uint64_t frames_received_ = 0;
};

// Subscriptions made by callers, waiting for the pipeline to adopt them at its next batch.
class SubscriberInbox {
  public:
    // Creates a subscription of `capacity` frames and leaves its sender here.
    Result<FrameSubscription> subscribe(std::size_t capacity);
    // Moves every waiting sender, in order, to the end of `subscribers`.
    void drain_into(std::vector<SubscriberSender>& subscribers);

  private:
    std::mutex mutex_;
    std::vector<SubscriberSender> waiting_;
};

}  // namespace pelion::pipeline
