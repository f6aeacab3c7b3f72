// Wrap-aware gap counting for sequence counters that run from 0 to `max` and wrap.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.h"

namespace pelion::receiver {

// The number of values missing between `previous` and `current` (0 for consecutive values,
// including `max` followed by 0); nothing when `current` equals `previous`. Fails when either
// value exceeds `max`.
Result<std::optional<std::uint16_t>> count_drops_with_max(std::uint16_t previous,
                                                          std::uint16_t current, std::uint16_t max);

}  // namespace pelion::receiver
