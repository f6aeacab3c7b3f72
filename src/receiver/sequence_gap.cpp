/*
 * Counts the values skipped between two readings of a counter running 0 to max and wrapping;
 * values above max fail, and an unchanged value yields nothing.
 */
#include "receiver/sequence_gap.h"

namespace pelion::receiver {

Result<std::optional<std::uint16_t>> count_drops_with_max(std::uint16_t previous,
                                                          std::uint16_t current,
                                                          std::uint16_t max) {
    if (max < previous) return Error::format("previous value {} exceeds max {}", previous, max);
    if (current > max) return Error::format("current value {} exceeds max {}", current, max);
    if (current == previous) return std::optional<std::uint16_t>();
    if (current > previous)
        return std::optional<std::uint16_t>(static_cast<std::uint16_t>(current - previous - 1));
    // Wrapped case: with max 9, the readings 8 then 1 give (9 − 8) + 1 = 2 dropped, for 9 and 0.
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>((max - previous) + current));
}

}  // namespace pelion::receiver
