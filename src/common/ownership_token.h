// A member that tells an object whether it still owns its state: true from construction, false
// once the object has been moved from. Objects that log a summary when released hold one, so a
// moved-from shell stays silent while the defaulted moves of every other member still apply.
#pragma once

#include <utility>

namespace pelion {

class OwnershipToken {
  public:
    OwnershipToken() = default;
    OwnershipToken(OwnershipToken&& other) noexcept : owns_(std::exchange(other.owns_, false)) {}
    OwnershipToken& operator=(OwnershipToken&& other) noexcept {
        owns_ = std::exchange(other.owns_, false);
        return *this;
    }
    OwnershipToken(const OwnershipToken&) = delete;
    OwnershipToken& operator=(const OwnershipToken&) = delete;

    explicit operator bool() const { return owns_; }

  private:
    bool owns_ = true;
};

}  // namespace pelion
