// A small record that one task writes and any thread reads: readers take a copy under the read
// lock and work on it outside.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace pelion::runtime {

template <class T>
class SharedRecord {
  public:
    explicit SharedRecord(T initial = T{}) : value_(std::move(initial)) {}

    void store(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }

    T load() const {
        std::shared_lock lock(mutex_);
        return value_;
    }

  private:
    mutable std::shared_mutex mutex_;
    T value_;
};

}  // namespace pelion::runtime
