// A wake-up that keeps at most one pending signal: signals raised while nobody waits merge into
// one, and the next wait consumes it at once. The pipeline raises it at frame ends; the clock
// synchronisation waits on it. It is an eventfd, so a waiter can watch a StopSignal with it, and
// a readiness loop can watch it.
#pragma once

#include <chrono>

#include "runtime/event_fd.h"
#include "runtime/stop_signal.h"

namespace pelion::runtime {

class Notify {
  public:
    void notify() { signal_.add(); }
    // Consumes a pending signal without waiting; false when none was pending.
    bool take() { return signal_.take(); }
    // Readable while a signal is pending.
    int fd() const { return signal_.fd(); }

    // Waits up to `timeout` for a signal and consumes it; false when none came.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        return wait(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout), nullptr);
    }
    // As above, but returns false as soon as `stop` is raised (a pending signal stays pending).
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout, const StopSignal& stop) {
        return wait(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout), &stop);
    }

  private:
    bool wait(std::chrono::nanoseconds timeout, const StopSignal* stop);

    EventFd signal_;  // counter mode: one take consumes every merged signal
};

}  // namespace pelion::runtime
