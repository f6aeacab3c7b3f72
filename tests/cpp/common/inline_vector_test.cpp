/*
 * Tests InlineVector<T, N>, which keeps up to N elements inline and leaves inline storage when one
 * more is added, keeping element order. Copy, move, copy-assignment, append and clear are checked
 * with shared_ptr elements, whose use counts show whether elements were shared, moved or released.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/inline_vector.h"

namespace pelion {
namespace {

TEST(InlineVector, StaysInlineUpToCapacityThenSpillsKeepingOrder) {
    InlineVector<std::string, 2> items;
    items.push_back("a");
    items.emplace_back("b");
    EXPECT_TRUE(items.is_inline());
    items.push_back("c");
    EXPECT_FALSE(items.is_inline());
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], "a");
    EXPECT_EQ(items[1], "b");
    EXPECT_EQ(items.back(), "c");
}

TEST(InlineVector, CopyMoveAndAppendKeepEveryElement) {
    // With capacity 2, n = 1 and 2 keep the source inline and n = 5 spills it, so every operation
    // below runs on both kinds of storage.
    for (std::size_t n : {1u, 2u, 5u}) {  // inline and spilled sources
        InlineVector<std::shared_ptr<int>, 2> source;
        for (std::size_t i = 0; i < n; ++i) source.push_back(std::make_shared<int>(int(i)));
        InlineVector<std::shared_ptr<int>, 2> copy(source);
        EXPECT_EQ(copy.size(), n);
        // A count of 2 means the source and the copy hold the same pointer: the shared_ptrs were
        // copied, not the ints they point to.
        EXPECT_EQ(source.front().use_count(), 2);  // shared, not cloned

        InlineVector<std::shared_ptr<int>, 2> moved(std::move(source));
        EXPECT_EQ(moved.size(), n);
        EXPECT_TRUE(source.empty());

        InlineVector<std::shared_ptr<int>, 2> joined{std::make_shared<int>(-1)};
        joined.append(std::move(moved));
        ASSERT_EQ(joined.size(), n + 1);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(*joined[i + 1], int(i));

        copy = joined;
        EXPECT_EQ(copy.size(), n + 1);
        copy.clear();
        EXPECT_TRUE(copy.empty());
        // After copy = joined, every pointer had two owners; clear() drops the copy's, leaving
        // joined as the only owner again.
        EXPECT_EQ(joined.front().use_count(), 1);  // clear released the copies
    }
}

}  // namespace
}  // namespace pelion
