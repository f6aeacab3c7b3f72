// Whitening masks: the per-frequency-bin weights with which the sensor's DSP whitens each of
// its 8 receive channels, held in the FPGA's whitening RAMs, and the default masks compiled
// into the library for the units it knows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "wire/messages.h"

namespace pelion::calibration {

inline constexpr std::size_t kMaskChannels = wire::kChannels;
inline constexpr std::size_t kMaskBins = 4096;

// 8 channels × 4096 one-byte weights, channel c at bytes c × 4096 .. c × 4096 + 4095.
class WhitenMask {
  public:
    static constexpr std::size_t kBytes = kMaskChannels * kMaskBins;

    WhitenMask() = default;  // every weight 0
    explicit WhitenMask(std::span<const std::uint8_t, kBytes> bytes);

    // The 4096 weights of channel `c`; a channel of 8 or more is a programming error
    // (std::out_of_range "channel {} out of range").
    std::span<const std::uint8_t, kMaskBins> channel(std::size_t c) const;
    std::span<std::uint8_t, kMaskBins> channel(std::size_t c);

    std::span<const std::uint8_t, kBytes> bytes() const { return bytes_; }

    friend bool operator==(const WhitenMask&, const WhitenMask&) = default;

  private:
    std::array<std::uint8_t, kBytes> bytes_{};
};

// The embedded default mask of a unit, by its device ID ("BSL-30-005"). Only an ID of exactly
// 10 characters that equals one of the table's IDs matches.
std::optional<WhitenMask> whiten_mask(std::string_view device_id);

// The device IDs that have an embedded default mask, in ascending order.
std::vector<std::string_view> default_whiten_mask_ids();

}  // namespace pelion::calibration
