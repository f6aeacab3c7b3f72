// A counter in the kernel that poll() can wait on: the wake-up between a
// thread that hands work or answers over and one that waits for them together
// with sockets and stop signals.
#pragma once

#include <cstdint>

namespace pelion::runtime {

class EventFd {
  public:
    enum class Mode { Counter, Semaphore };

    // Semaphore mode: every `take` removes one unit. Counter mode: `take` removes all.
    explicit EventFd(unsigned initial = 0, Mode mode = Mode::Counter);
    ~EventFd();
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;

    // Adds `count` units; wakes every poll() on the descriptor.
    void add(std::uint64_t count = 1);
    // Takes units without waiting (see Mode); false when there were none.
    bool take();
    // Readable while units are there.
    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace pelion::runtime
