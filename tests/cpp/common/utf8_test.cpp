/*
 * Checks is_valid_utf8 against a table of well-formed and malformed byte strings, and checks that
 * c_str_to_text gives no value for a null pointer or invalid bytes and the text itself otherwise.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace pelion {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9t\xC3\xA9", true},  // été
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xC3", false},              // truncated
        {"\xC0\xAF", false},          // overlong '/'
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // stray continuation
    };
    // Each failure prints the case's bytes, so a failing row can be found in the table.
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, CStringToText) {
    EXPECT_FALSE(c_str_to_text(nullptr));
    EXPECT_FALSE(c_str_to_text("\xff"));
    EXPECT_EQ(c_str_to_text("127.0.0.1:80"), "127.0.0.1:80");
}

}  // namespace
}  // namespace pelion
