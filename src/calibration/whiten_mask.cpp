/*
 * Holds the 8 × 4096 whitening weights as one flat byte array and looks up the default masks
 * compiled in from a generated table. Each key pairs a 10-character device ID with an index into
 * kDefaultMaskTables, and a compile-time check guarantees both. A lookup copies the matching table
 * into a new WhitenMask, and channel() returns a fixed-size view of one channel's slice after a
 * range check.
 */
#include "calibration/whiten_mask.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace pelion::calibration {
namespace {

struct DefaultMaskKey {
    std::string_view device_id;
    std::size_t table;
};

// kDefaultMaskTables and kDefaultMaskKeys, written by gen_default_whiten_masks.py.
#include "calibration/default_whiten_masks.inc"

constexpr std::size_t kDeviceIdLength = 10;

// Checked at compile time, so the length shortcut in whiten_mask and the
// kDefaultMaskTables[key.table] index need no runtime checks.
static_assert(std::all_of(std::begin(kDefaultMaskKeys), std::end(kDefaultMaskKeys),
                          [](const DefaultMaskKey& key) {
                              return key.device_id.size() == kDeviceIdLength &&
                                     key.table < kDefaultMaskTableCount;
                          }),
              "every key is a 10-character device ID naming a table");

std::size_t checked_channel(std::size_t c) {
    if (c >= kMaskChannels) throw std::out_of_range(fmt::format("channel {} out of range", c));
    return c;
}

}  // namespace

WhitenMask::WhitenMask(std::span<const std::uint8_t, kBytes> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

std::span<const std::uint8_t, kMaskBins> WhitenMask::channel(std::size_t c) const {
    // The view starts at byte c × 4096; for example, channel 3 covers bytes 12288 to 16383.
    return std::span<const std::uint8_t, kBytes>(bytes_)
        .subspan(checked_channel(c) * kMaskBins)
        .first<kMaskBins>();
}

std::span<std::uint8_t, kMaskBins> WhitenMask::channel(std::size_t c) {
    return std::span<std::uint8_t, kBytes>(bytes_)
        .subspan(checked_channel(c) * kMaskBins)
        .first<kMaskBins>();
}

std::optional<WhitenMask> whiten_mask(std::string_view device_id) {
    // No key has any other length, so such an ID cannot match and the scan is skipped. Among
    // duplicate IDs, the first key wins.
    if (device_id.size() != kDeviceIdLength) return std::nullopt;
    for (const DefaultMaskKey& key : kDefaultMaskKeys)
        if (key.device_id == device_id) return WhitenMask(kDefaultMaskTables[key.table]);
    return std::nullopt;
}

std::vector<std::string_view> default_whiten_mask_ids() {
    std::vector<std::string_view> ids;
    for (const DefaultMaskKey& key : kDefaultMaskKeys) ids.push_back(key.device_id);
    // Sorted here, so callers do not depend on the generated table's order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace pelion::calibration
