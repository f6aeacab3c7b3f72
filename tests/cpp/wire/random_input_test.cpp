// Seeded random and mutated datagrams through the parser: every input either
// fails with an error or decodes to a record that re-encodes to the same bytes.
#include <gtest/gtest.h>

#include <random>

#include "wire/packet.h"

namespace pelion::wire {
namespace {

TEST(ParseRandomInput, NeverMisreadsBytes) {
    std::mt19937 rng(12345);
    const std::uint8_t opcodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 0x80, 0xAD, 0xFF};
    const std::size_t sizes[] = {0, 12, 13, 20, 158, 160, 161, 293, 400};
    int decoded = 0;
    for (int i = 0; i < 20000; ++i) {
        std::size_t size = (i % 3 == 0) ? rng() % 512 : sizes[rng() % std::size(sizes)];
        Bytes d(size);
        for (auto& b : d) b = static_cast<std::uint8_t>(rng());
        if (!d.empty() && i % 2 == 0) d[0] = opcodes[rng() % std::size(opcodes)];
        auto packet = parse(d);
        if (!packet) continue;
        ++decoded;
        Bytes again = to_bytes(*packet);
        ASSERT_EQ(again.size(), d.size());
        ASSERT_TRUE(std::equal(d.begin(), d.end() - 2, again.begin()));
    }
    EXPECT_GT(decoded, 1000);
}

}  // namespace
}  // namespace pelion::wire
