// A wake-up that keeps at most one pending signal: signals raised while nobody waits merge into
// one, and the next wait consumes it at once. The pipeline raises it at frame ends; the clock
// synchronisation waits on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pelion::runtime {

class Notify {
  public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
        }
        ready_.notify_one();
    }

    // Waits up to `timeout` for a signal and consumes it; false when none came.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [&] { return pending_; })) return false;
        pending_ = false;
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool pending_ = false;
};

}  // namespace pelion::runtime
