#include "runtime/event_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pelion::runtime {

EventFd::EventFd(unsigned initial, Mode mode)
    : fd_(::eventfd(initial,
                    EFD_CLOEXEC | EFD_NONBLOCK | (mode == Mode::Semaphore ? EFD_SEMAPHORE : 0))) {
    // Out of descriptors: the wake-ups this carries cannot be done without it.
    if (fd_ < 0) {
        std::perror("eventfd");
        std::abort();
    }
}

EventFd::~EventFd() {
    ::close(fd_);
}

void EventFd::add(std::uint64_t count) {
    // Fails only when the counter would pass its maximum, which no user comes near.
    [[maybe_unused]] auto n = ::write(fd_, &count, sizeof count);
}

bool EventFd::take() {
    std::uint64_t value = 0;
    for (;;) {
        if (::read(fd_, &value, sizeof value) == sizeof value) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace pelion::runtime
