// Whitening masks: the channel layout and the embedded default masks' lookup.
#include "calibration/whiten_mask.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <stdexcept>

namespace pelion::calibration {
namespace {

TEST(WhitenMask, ChannelsAreConsecutive4096ByteBlocks) {
    std::array<std::uint8_t, WhitenMask::kBytes> bytes{};
    // Each byte mixes its channel (i / 4096 × 31) with i % 7. For example, byte 4096, the first of
    // channel 1, is 31 + 4096 % 7 = 32. This makes every block distinct and misplaced offsets
    // visible.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i / kMaskBins * 31 + i % 7);
    WhitenMask mask(bytes);
    for (std::size_t c = 0; c < kMaskChannels; ++c) {
        // std::as_const selects the const overload of channel.
        const auto channel = std::as_const(mask).channel(c);
        EXPECT_TRUE(std::equal(channel.begin(), channel.end(), bytes.begin() + c * kMaskBins));
    }
    // The non-const view writes straight into the mask's bytes.
    mask.channel(3)[4095] = 0xAB;
    EXPECT_EQ(mask.bytes()[3 * kMaskBins + 4095], 0xAB);
    // A default-constructed mask is zero-filled.
    EXPECT_EQ(WhitenMask().bytes()[WhitenMask::kBytes - 1], 0);

    // A try block rather than EXPECT_THROW so the exception's message can be compared as well.
    try {
        (void)std::as_const(mask).channel(8);
        FAIL() << "channel 8 was accepted";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "channel 8 out of range");
    }
    // The non-const overload range-checks too.
    EXPECT_THROW((void)mask.channel(100), std::out_of_range);
}

TEST(DefaultWhitenMasks, SeventeenUnitsTwoPairsShareTheirTables) {
    const auto ids = default_whiten_mask_ids();
    ASSERT_EQ(ids.size(), 17u);
    std::vector<WhitenMask> masks;
    for (std::string_view id : ids) {
        SCOPED_TRACE(std::string(id));
        // Every id is 10 characters beginning "BSL-30-0".
        ASSERT_EQ(id.size(), 10u);
        EXPECT_EQ(id.substr(0, 8), "BSL-30-0");
        auto mask = whiten_mask(id);
        ASSERT_TRUE(mask.has_value());
        masks.push_back(*mask);
    }
    EXPECT_EQ(std::set<std::string_view>(ids.begin(), ids.end()).size(), ids.size());
    // 17 masks make 136 pairs; exactly 2 of them must be equal.
    std::size_t identical_pairs = 0;
    for (std::size_t i = 0; i < masks.size(); ++i)
        for (std::size_t j = i + 1; j < masks.size(); ++j) identical_pairs += masks[i] == masks[j];
    EXPECT_EQ(identical_pairs, 2u);
    // A table is not one value repeated: every channel has weights of its own.
    for (const WhitenMask& mask : masks) {
        // Channel 0 at bin 1000 must be non-zero, and channels 0 and 1 must differ.
        EXPECT_NE(mask.channel(0)[1000], 0);
        EXPECT_FALSE(
            std::equal(mask.channel(0).begin(), mask.channel(0).end(), mask.channel(1).begin()));
    }
}

TEST(DefaultWhitenMasks, OnlyAnExactTenCharacterIdMatches) {
    const std::string known(default_whiten_mask_ids().front());
    EXPECT_TRUE(whiten_mask(known).has_value());
    // The last candidate copies the id plus its terminating NUL, giving 11 characters, so matching
    // must compare lengths and not stop at a NUL.
    for (const std::string& id :
         {known + " ", known + "0", " " + known, known.substr(0, 9), std::string(),
          std::string("bsl") + known.substr(3), std::string("BSL-30-099"),
          std::string(known.c_str(), known.size() + 1)}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(whiten_mask(id).has_value());
    }
}

}  // namespace
}  // namespace pelion::calibration
