// Several descriptors watched as one: an epoll instance of their own, whose descriptor is readable
// while any of them is. A component with a socket, a timer and a wake-up then takes one watch on
// a readiness loop, and its one handler looks at each of them without waiting.
#pragma once

#include <initializer_list>

#include "common/error.h"

namespace pelion::runtime {

class DescriptorSet {
  public:
    // Watches each of `fds` for readability (level-triggered); they stay the caller's and must
    // stay open while the set is in use.
    static Result<DescriptorSet> create(std::initializer_list<int> fds);
    DescriptorSet(DescriptorSet&& other) noexcept;
    DescriptorSet& operator=(DescriptorSet&& other) noexcept;
    DescriptorSet(const DescriptorSet&) = delete;
    DescriptorSet& operator=(const DescriptorSet&) = delete;
    ~DescriptorSet();

    int fd() const { return fd_; }

  private:
    explicit DescriptorSet(int fd) : fd_(fd) {}

    int fd_ = -1;
};

}  // namespace pelion::runtime
