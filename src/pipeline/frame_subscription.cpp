/*
 * Implements the subscription queues. Each SubscriberSender and FrameSubscription pair shares one
 * SubscriptionChannel: a ring of SharedFrame slots, with its counters and the consumer's released
 * flag, all behind the channel's mutex. The pipeline's send writes at head plus count and wakes a
 * waiting consumer, and try_recv or recv take from head. Releasing the consumer empties the ring
 * and makes later sends return false, which tells the pipeline to remove that sender.
 * SubscriberInbox keeps the senders that subscribe creates until drain_into appends them to the
 * pipeline's list.
 */
#include "pipeline/frame_subscription.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "common/logging.h"

namespace pelion::pipeline {
namespace {

const log::Logger logger{"basalt_pipeline::subscription"};

// Slots a queue starts with; it grows up to its capacity only when a consumer lags, so a large
// capacity costs nothing until it is used.
constexpr std::size_t kInitialSlots = 4;

}  // namespace

// A ring of frames behind a mutex; the dropped counter is read without it.
struct SubscriptionChannel {
    explicit SubscriptionChannel(std::size_t capacity_) : capacity(capacity_) {
        // The ring starts at min(capacity, 4) slots, so capacity 2 gives 2 and capacity 100 gives
        // 4.
        slots.resize(std::min(capacity, kInitialSlots));
    }

    void grow() {
        // Doubles the slot count up to the capacity, so 4 becomes 8, or 6 when the capacity is 6.
        // Queued frames are copied oldest first to index 0, and the modulo still uses the old size
        // because slots is replaced only afterwards.
        std::vector<SharedFrame> wider(std::min(capacity, 2 * slots.size()));
        for (std::size_t i = 0; i < count; ++i)
            wider[i] = std::move(slots[(head + i) % slots.size()]);
        slots = std::move(wider);
        head = 0;
    }

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable_any queued;  // a frame was queued
    std::vector<SharedFrame> slots;
    std::size_t head = 0;  // oldest queued frame
    std::size_t count = 0;
    // Once set, send queues nothing and returns false.
    bool consumer_released = false;
    // Atomic so that frames_dropped can read it without the mutex.
    std::atomic<std::uint64_t> dropped{0};
};

Result<std::pair<SubscriberSender, FrameSubscription>> SubscriberSender::new_buffered(
    std::size_t capacity) {
    // With zero slots, the ring's modulo arithmetic would divide by zero.
    if (capacity == 0) return Error("Buffered capacity must be > 0");
    auto channel = std::make_shared<SubscriptionChannel>(capacity);
    return std::pair<SubscriberSender, FrameSubscription>(SubscriberSender(channel),
                                                          FrameSubscription(channel));
}

bool SubscriberSender::send(SharedFrame frame) {
    SubscriptionChannel& c = *channel_;
    bool queued = false;
    {
        std::lock_guard lock(c.mutex);
        if (c.consumer_released) return false;
        // Grows only when full and below capacity. With capacity 10, a full 4 grows to 8, a full 8
        // grows to 10, and a full 10 stays full.
        if (c.count == c.slots.size() && c.count < c.capacity) c.grow();
        // Still no room means the capacity is reached, and the frame is not queued.
        if (c.count < c.slots.size()) {
            c.slots[(c.head + c.count) % c.slots.size()] = std::move(frame);
            ++c.count;
            queued = true;
        }
    }
    if (queued) {
        // Notified after the lock is released, so the woken consumer does not block on the mutex.
        c.queued.notify_one();
        return true;
    }
    c.dropped.fetch_add(1, std::memory_order_relaxed);
    logger.warn("FrameSubscription: buffer full, dropping frame");
    // A full queue still returns true: the consumer exists, so the pipeline keeps the sender.
    return true;
}

FrameSubscription& FrameSubscription::operator=(FrameSubscription&& other) noexcept {
    if (this != &other) {
        // The old channel is released first, so its sender learns the consumer is gone. The
        // moved-from other keeps a null channel, and its own release returns at once.
        release();
        channel_ = std::move(other.channel_);
        frames_received_ = other.frames_received_;
    }
    return *this;
}

FrameSubscription::~FrameSubscription() {
    release();
}

void FrameSubscription::release() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->consumer_released = true;
    // Queued frames go now, not when the pipeline next publishes.
    for (auto& slot : channel_->slots) slot.reset();
    channel_->count = 0;
}

SharedFrame FrameSubscription::take_locked() {
    SharedFrame frame = std::move(channel_->slots[channel_->head]);
    // Advances head with wrap-around at the current slot count.
    channel_->head = (channel_->head + 1) % channel_->slots.size();
    --channel_->count;
    ++frames_received_;
    return frame;
}

SharedFrame FrameSubscription::try_recv() {
    std::lock_guard lock(channel_->mutex);
    return channel_->count == 0 ? nullptr : take_locked();
}

SharedFrame FrameSubscription::recv(std::stop_token stop) {
    std::unique_lock lock(channel_->mutex);
    // Wakes on a queued frame or a stop request. After a stop the ring may be empty, which gives
    // null.
    channel_->queued.wait(lock, stop, [&] { return channel_->count > 0; });
    return channel_->count == 0 ? nullptr : take_locked();
}

std::uint64_t FrameSubscription::frames_dropped() const {
    return channel_->dropped.load(std::memory_order_relaxed);
}

Result<FrameSubscription> SubscriberInbox::subscribe(std::size_t capacity) {
    PELION_TRY(auto pair, SubscriberSender::new_buffered(capacity));
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(pair.first));
    // Frames published before the pipeline drains this sender never reach the subscription.
    return std::move(pair.second);
}

void SubscriberInbox::drain_into(std::vector<SubscriberSender>& subscribers) {
    std::lock_guard lock(mutex_);
    // Appends in subscription order.
    for (auto& sender : waiting_) subscribers.push_back(std::move(sender));
    waiting_.clear();
}

}  // namespace pelion::pipeline
