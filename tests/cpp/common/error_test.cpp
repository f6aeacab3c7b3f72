/*
 * Checks that context() wraps an Error in an outer message, that chained() joins the messages
 * outermost first with ": ", and that PELION_TRY returns the first failure from the enclosing
 * Result function, carrying the context added at that step.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace pelion {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return Error::format("not a digit: {}", c);
    return c - '0';
}

Result<int> sum_digits(std::string_view text) {
    int sum = 0;
    for (char c : text) {
        // For "1x3" the loop adds 1, then 'x' fails and the function returns at once, so '3' is
        // never read and the caller sees "reading \"1x3\": not a digit: x".
        PELION_TRY(int digit, parse_digit(c).context(fmt::format("reading \"{}\"", text)));
        sum += digit;
    }
    return sum;
}

TEST(Error, ChainJoinsOutermostFirst) {
    Error e = Error("socket closed").context("receiving").context("client");
    EXPECT_EQ(e.chained(), "client: receiving: socket closed");
    EXPECT_EQ(e.outermost(), "client");
    EXPECT_EQ(e.root_cause(), "socket closed");
}

TEST(Error, TryPropagatesWithContext) {
    EXPECT_EQ(*sum_digits("123"), 6);
    auto failed = sum_digits("1x3");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chained(), "reading \"1x3\": not a digit: x");
}

}  // namespace
}  // namespace pelion
