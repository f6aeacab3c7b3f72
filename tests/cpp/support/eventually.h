// Waiting in tests for what another thread does: checks a condition every `period` until it
// holds or `timeout` has passed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pelion::testing {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration timeout = std::chrono::seconds(10),
                       std::chrono::steady_clock::duration period = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(period);
    }
    return true;
}

}  // namespace pelion::testing
