// The per-channel step of a background-noise refinement: from the noise peaks captured with the
// sensor's window covered, scale each bin's whitening weight so that every bin's noise floor
// comes down to the lowest one. Pure integer arithmetic, no division in the per-bin loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "calibration/whiten_mask.h"
#include "wire/messages.h"

namespace pelion::calibration {

// The noise peaks of one channel captured during a refinement iteration.
struct ChannelPeaks {
    // Room for a full capture's share (100000 peaks over 8 channels) up front.
    static constexpr std::size_t kReserved = 12'500;

    ChannelPeaks() {
        bins.reserve(kReserved);
        powers.reserve(kReserved);
    }

    // Takes the peak's bin and centre power, and raises `max_noise` to its noise estimate.
    void add(const wire::PeakRecord& peak);

    std::vector<std::uint16_t> bins;
    std::vector<std::uint32_t> powers;
    std::uint32_t max_noise = 0;  // the largest noise mean estimate seen
};

struct RefinedChannel {
    std::array<std::uint8_t, kMaskBins> mask{};
    // Every bin's floor was within about a factor 2 of the lowest: nothing left to flatten.
    bool converged = false;
};

// The next mask of a channel. Each bin's floor is its strongest peak / 16, but at least
// max_noise / 1024; each weight is scaled by about 255 × lowest floor / its floor, then / 256.
// Entries from the first min(bins, powers) on are used; bins of 4096 or more are ignored; a
// previous mask shorter than 4096 reads as 0 beyond its end.
RefinedChannel refine_channel(std::span<const std::uint8_t> previous,
                              std::span<const std::uint16_t> bins,
                              std::span<const std::uint32_t> powers, std::uint32_t max_noise);

}  // namespace pelion::calibration
