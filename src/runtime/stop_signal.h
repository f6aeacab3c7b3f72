// A one-way stop request that threads can wait on together with sockets:
// it is an eventfd, so poll() wakes on it as on any descriptor.
#pragma once

#include <atomic>
#include <chrono>

namespace pelion::runtime {

class StopSignal {
  public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void request_stop();
    bool stop_requested() const { return stopped_.load(std::memory_order_acquire); }
    // Readable once a stop was requested; stays readable.
    int fd() const { return fd_; }
    // Sleeps up to `timeout`; returns true as soon as a stop is requested.
    bool wait_for(std::chrono::nanoseconds timeout) const;

  private:
    int fd_;
    std::atomic<bool> stopped_{false};
};

}  // namespace pelion::runtime
