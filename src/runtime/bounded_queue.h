// A bounded multi-producer queue whose producers never wait: a push into a
// full queue fails at once and the caller counts the drop. A consumer that does not wait on the
// queue (a job on a worker pool) is told of new items through the ready hook.
//
// A queue of buffers can circulate them: the consumer hands each one back when done (recycle)
// and the producer fills it again (take_spare) instead of allocating another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pelion::runtime {

template <class T>
class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Called after every accepted push and at close, outside the lock, on the producer's (or
    // closer's) thread. Set it before any producer runs.
    void set_ready_hook(std::function<void()> hook) { ready_hook_ = std::move(hook); }

    // False when the queue is full or closed; the item is then left with the caller.
    bool try_push(T& item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
        }
        signal_ready();
        return true;
    }
    bool try_push(T&& item) { return try_push(item); }

    // Like try_push, but the item is built by `make()` only once a place is free, so a refused
    // offer costs nothing. `make` runs under the queue's lock: keep it a plain copy or move.
    template <class Make>
    bool try_push_with(Make&& make) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::forward<Make>(make)());
        }
        signal_ready();
        return true;
    }

    // Waits up to `timeout` for an item; nothing when none came or the queue was closed and
    // drained.
    template <class Rep, class Period>
    std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
        return take(lock);
    }

    // Waits for an item; nothing once the queue is closed and drained.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return take(lock);
    }

    std::optional<T> try_pop() {
        std::unique_lock lock(mutex_);
        return take(lock);
    }

    // Refuses further pushes and wakes every waiting consumer.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        if (ready_hook_) ready_hook_();
    }

    // Closing is permanent: a failed try_push followed by closed() == false means the queue was full.
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // Closed and emptied: nothing will come any more. Once true it stays true.
    bool drained() const {
        std::lock_guard lock(mutex_);
        return closed_ && items_.empty();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

    // Keeps `item` for take_spare. At most capacity() + 2 are kept, as many as can be in use at
    // once (a full queue, the one being filled and the one being consumed); more are released.
    void recycle(T&& item) {
        std::lock_guard lock(mutex_);
        if (spares_.size() < capacity_ + 2) spares_.push_back(std::move(item));
    }
    // The item handed back last, as it was handed back; nothing when none is kept.
    std::optional<T> take_spare() {
        std::lock_guard lock(mutex_);
        if (spares_.empty()) return std::nullopt;
        std::optional<T> item(std::move(spares_.back()));
        spares_.pop_back();
        return item;
    }
    std::size_t spares() const {
        std::lock_guard lock(mutex_);
        return spares_.size();
    }

  private:
    void signal_ready() {
        ready_.notify_one();
        if (ready_hook_) ready_hook_();
    }

    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    std::vector<T> spares_;
    bool closed_ = false;
    std::function<void()> ready_hook_;
};

}  // namespace pelion::runtime
