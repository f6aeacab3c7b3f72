/*
 * Builds and owns an epoll instance over a fixed list of descriptors, each registered for
 * level-triggered readability; moves transfer the epoll descriptor and leave -1 behind, and only a
 * non-negative one is closed.
 */
#include "runtime/descriptor_set.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pelion::runtime {

Result<DescriptorSet> DescriptorSet::create(std::initializer_list<int> fds) {
    DescriptorSet set(::epoll_create1(EPOLL_CLOEXEC));
    if (set.fd_ < 0)
        return Error::format("cannot create an epoll instance: {}", std::strerror(errno));
    for (const int fd : fds) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        // On a failed registration `set` is destroyed on return, closing the epoll instance;
        // descriptors added before stay open.
        if (::epoll_ctl(set.fd_, EPOLL_CTL_ADD, fd, &event) < 0)
            return Error::format("cannot watch descriptor {}: {}", fd, std::strerror(errno));
    }
    return set;
}

DescriptorSet::DescriptorSet(DescriptorSet&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

DescriptorSet& DescriptorSet::operator=(DescriptorSet&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DescriptorSet::~DescriptorSet() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace pelion::runtime
