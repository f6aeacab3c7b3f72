/*
 * Exercises the JSON record reader through two test records, with Inner nested in Sample, whose
 * read_value overloads hand read_fields a list of named fields. read_document parses the text,
 * fills a record and keeps its defaults for anything the text leaves out. error_of turns a failure
 * into its chained message, so tests compare whole strings: the field path, the kind of mismatch,
 * the quoted value and a line and column. The tests cover absent keys, positional arrays, unknown
 * and duplicate keys, type and range errors, nesting depth and positions. The last test checks
 * float-to-text formatting.
 */
#include "config/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/number_text.h"

namespace pelion::config {
namespace {

// The defaults differ from the values the tests write, so a test can tell a field that was read
// from one left alone. level is a uint8_t, which is why 300 and 256 fail as values outside 0 to
// 255.
struct Inner {
    bool enabled = true;
    std::uint8_t level = 1;
};

// gain, count and name have non-zero defaults that AbsentKeysKeepDefaults checks, so any stray
// write shows up.
struct Sample {
    float gain = 1.5f;
    std::optional<float> limit;
    std::uint64_t count = 32;
    std::string name = "default";
    std::vector<std::uint8_t> rows;
    Inner inner;
    std::size_t mode = 0;  // index of a unit variant
};

// The order of the list sets both the names accepted in an object and the positions in an array:
// [true, 300] sets enabled first and then fails on level.
Status read_value(const Node& node, Inner& inner) {
    return read_fields(node, "Inner",
                       {field("enabled", inner.enabled), field("level", inner.level)});
}

// "Sample" is the name shown in messages such as "expected struct Sample". mode is read by a
// lambda as one of two unit variants, which accepts a bare string or a one-key object whose value
// is null. The index follows the list, so "unicast" is 0 and "multicast" is 1.
Status read_value(const Node& node, Sample& s) {
    return read_fields(node, "Sample",
                       {field("gain", s.gain), field("limit", s.limit), field("count", s.count),
                        field("name", s.name), field("rows", s.rows), field("inner", s.inner),
                        Field{"mode", [&](const Node& n) {
                                  return read_unit_variant(n, {"unicast", "multicast"}, s.mode);
                              }}});
}

// On success it returns "(no error)", so tests can also check that a document is accepted by
// comparing strings.
std::string error_of(std::string_view text) {
    auto result = read_document<Sample>(text);
    if (result.ok()) return "(no error)";
    return result.error().chained();
}

// Both an empty object and an empty array read as all defaults, and an empty nested object leaves
// Inner's defaults in place.
TEST(JsonReader, AbsentKeysKeepDefaults) {
    for (const char* text : {"{}", " { } ", "[]", R"({"inner": {}})"}) {
        auto sample = read_document<Sample>(text);
        ASSERT_TRUE(sample.ok()) << text << ": " << sample.error().chained();
        EXPECT_EQ(sample->gain, 1.5f);
        EXPECT_FALSE(sample->limit.has_value());
        EXPECT_EQ(sample->count, 32u);
        EXPECT_EQ(sample->name, "default");
        EXPECT_TRUE(sample->inner.enabled);
        EXPECT_EQ(sample->inner.level, 1);
    }
}

// Every field gets a non-default value. count uses the largest uint64 value to show the whole
// unsigned range is accepted, and gain shows that the integer 2 reads into a float.
TEST(JsonReader, ReadsEveryKindOfValue) {
    auto sample = read_document<Sample>(R"({
        "gain": 2, "limit": 0.25, "count": 18446744073709551615, "name": "ünïcode",
        "rows": [0, 255, 7], "inner": {"level": 255, "enabled": false}, "mode": {"multicast": null}
    })");
    ASSERT_TRUE(sample.ok()) << sample.error().chained();
    EXPECT_EQ(sample->gain, 2.0f);
    EXPECT_EQ(sample->limit, 0.25f);
    EXPECT_EQ(sample->count, 18446744073709551615u);
    EXPECT_EQ(sample->name, "ünïcode");
    EXPECT_EQ(sample->rows, (std::vector<std::uint8_t>{0, 255, 7}));
    EXPECT_FALSE(sample->inner.enabled);
    EXPECT_EQ(sample->inner.level, 255);
    EXPECT_EQ(sample->mode, 1u);

    // A second document shows that null clears an optional and that a bare string selects a unit
    // variant, with index 0 for the first name.
    auto cleared = read_document<Sample>(R"({"limit": null, "mode": "unicast"})");
    ASSERT_TRUE(cleared.ok());
    EXPECT_FALSE(cleared->limit.has_value());
    EXPECT_EQ(cleared->mode, 0u);
}

// Positions follow the read_fields list: 3.5 is gain, null is limit, 7 is count, "x" is name, []
// is rows and [false] is inner. mode is never reached, so it keeps 0.
TEST(JsonReader, ArraysFillFieldsByPosition) {
    auto sample = read_document<Sample>(R"([3.5, null, 7, "x", [], [false]])");
    ASSERT_TRUE(sample.ok()) << sample.error().chained();
    EXPECT_EQ(sample->gain, 3.5f);
    EXPECT_EQ(sample->count, 7u);
    EXPECT_EQ(sample->name, "x");
    EXPECT_FALSE(sample->inner.enabled);
    EXPECT_EQ(sample->inner.level, 1);  // shorter array: the rest keep their defaults
    EXPECT_EQ(sample->mode, 0u);

    // Eight elements for a seven-field record fail on the array as a whole, located at its opening
    // bracket in column 1.
    EXPECT_EQ(
        error_of("[1, null, 1, \"a\", [], {}, \"unicast\", 8]"),
        "invalid length 8, expected struct Sample with at most 7 elements at line 1, column 1");
    // A nested positional array still names the field, inner.level, and the error points at the
    // last digit of 300, in column 20.
    EXPECT_EQ(
        error_of(R"({"inner": [true, 300]})"),
        "inner.level: invalid value: integer `300`, expected an integer from 0 to 255 at line 1, "
        "column 20");
}

// Matching is exact, so "gian" and "Enabled" are rejected, and the message lists every field in
// list order. An unknown key is located at the last character of its value.
TEST(JsonReader, UnknownAndDuplicateKeysAreErrors) {
    EXPECT_EQ(error_of(R"({"gain": 1, "gian": 2})"),
              "unknown field `gian`, expected one of `gain`, `limit`, `count`, `name`, `rows`, "
              "`inner`, `mode` at line 1, column 21");
    EXPECT_EQ(
        error_of(R"({"inner": {"Enabled": true}})"),
        "inner: unknown field `Enabled`, expected one of `enabled`, `level` at line 1, column 26");
    // A repeated key is located at the closing quote of its second occurrence, column 20 here, and
    // not at its value.
    EXPECT_EQ(error_of(R"({"count": 1, "count": 2})"),
              "duplicate field `count` at line 1, column 20");
    EXPECT_EQ(error_of(R"({"inner": {"level": 1, "enabled": true, "level": 2}})"),
              "inner: duplicate field `level` at line 1, column 47");
    // Duplicates are found anywhere in the document, even below keys the record does not read.
    EXPECT_EQ(error_of(R"({"rows": [1], "x": [{"a": 1, "a": 1}]})"),
              "x[0]: duplicate field `a` at line 1, column 32");
    // The same key in different objects is fine.
    EXPECT_EQ(error_of(R"({"inner": {"level": 1}, "count": 1})"), "(no error)");
}

// "invalid type" is used when the JSON kind cannot fit, even for -1 read into an unsigned field.
// "invalid value" is used when an integer exceeds the target's range. Strings are quoted in double
// quotes, other values in backticks, and objects are named "map" and located at their opening
// brace.
TEST(JsonReader, TypeErrorsNameThePathAndTheValue) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"count": -1})",
         "count: invalid type: integer `-1`, expected a non-negative integer at line 1, column 12"},
        {R"({"count": 1.5})",
         "count: invalid type: floating point `1.5`, expected a non-negative integer at line 1, "
         "column 13"},
        {R"({"count": "1"})",
         "count: invalid type: string \"1\", expected a non-negative integer at line 1, column 13"},
        {R"({"gain": true})",
         "gain: invalid type: boolean `true`, expected a number at line 1, column 13"},
        {R"({"gain": null})", "gain: invalid type: null, expected a number at line 1, column 13"},
        {R"({"limit": "x"})",
         "limit: invalid type: string \"x\", expected a number or null at line 1, column 13"},
        {R"({"name": 1})",
         "name: invalid type: integer `1`, expected a string at line 1, column 10"},
        {R"({"rows": [1, 256]})",
         "rows[1]: invalid value: integer `256`, expected an integer from 0 to 255 at line 1, "
         "column 16"},
        {R"({"rows": {}})", "rows: invalid type: map, expected a sequence at line 1, column 10"},
        {R"({"inner": {"enabled": 1}})",
         "inner.enabled: invalid type: integer `1`, expected a boolean at line 1, column 23"},
        {R"({"inner": 3})",
         "inner: invalid type: integer `3`, expected struct Inner at line 1, column 11"},
        {R"({"mode": "Multicast"})",
         "mode: unknown variant `Multicast`, expected one of `unicast`, `multicast` at line 1, "
         "column 20"},
        {R"({"mode": {"broadcast": null}})",
         "mode: unknown variant `broadcast`, expected one of `unicast`, `multicast` at line 1, "
         "column 10"},
        {R"({"mode": {"unicast": 1}})",
         "mode: invalid type: map, expected a variant name at line 1, column 10"},
        {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1, column 6"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// The message keeps the line and column (column 12 is the stray brace) but drops the JSON
// library's exception tag. Text after a complete value and an empty document are both parse
// errors.
TEST(JsonReader, SyntaxErrorsNameLineAndColumn) {
    const std::string message = error_of("{\n  \"gain\": 1,\n  \"count\": }");
    EXPECT_NE(message.find("line 3, column 12"), std::string::npos) << message;
    EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
    EXPECT_NE(error_of("{} trailing").find("parse error"), std::string::npos);
    EXPECT_NE(error_of("").find("parse error"), std::string::npos);
}

// nested(d) wraps d - 1 bracket pairs in an object, giving d levels. nested(129) has 128 brackets
// starting at column 7, so the last one, which opens level 129, is at column 134.
TEST(JsonReader, NestingIsLimited) {
    const auto nested = [](std::size_t depth) {
        return "{\"x\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    // 128 levels parse; the 129th is refused where it opens.
    EXPECT_TRUE(parse_document(nested(128)).ok());
    EXPECT_EQ(parse_document(nested(129)).error().chained(),
              "recursion limit exceeded at line 1, column 134");
}

TEST(JsonReader, ErrorsEndWithTheLineAndColumnOfTheValue) {
    // The position is that of the value's last character, counted in bytes from 1.
    EXPECT_EQ(error_of("{\n  \"gain\": 1,\n  \"inner\": {\n    \"level\": \"high\"\n  }\n}"),
              "inner.level: invalid type: string \"high\", expected an integer from 0 to 255 at "
              "line 4, column 19");
    // A number is located at its last digit, also when the document ends right after it.
    EXPECT_EQ(error_of("{\"count\":\n-12345 }"),
              "count: invalid type: integer `-12345`, expected a non-negative integer at line 2, "
              "column 6");
    // A top-level scalar is located the same way: "-7" ends at column 2.
    EXPECT_EQ(error_of("-7"),
              "invalid type: integer `-7`, expected struct Sample at line 1, column 2");
    // Records written as arrays are named by field, located by element.
    EXPECT_EQ(error_of("{\"inner\": [true,\n\n  \"x\"]}"),
              "inner.level: invalid type: string \"x\", expected an integer from 0 to 255 at line "
              "3, column 5");
    // Element 5 of the Sample array is inner, and its second element is reported as inner.level at
    // the final 5 of 2.5, in column 32.
    EXPECT_EQ(
        error_of("[1, null, 1, \"a\", [], [true, 2.5]]"),
        "inner.level: invalid type: floating point `2.5`, expected an integer from 0 to 255 at "
        "line 1, column 32");
    // Without recorded positions (a document parsed on its own), errors name the path only.
    auto json = parse_document(R"({"count": true})");
    ASSERT_TRUE(json.ok());
    Sample sample;
    // Reading from a Node built directly on the parsed value gives the same path and wording, but
    // the message stops after the expectation.
    EXPECT_EQ(read_value(Node{*json, ""}, sample).error().chained(),
              "count: invalid type: boolean `true`, expected a non-negative integer");
}

// shortest prints the fewest decimal digits that name the value, without an exponent: 6e-7f
// becomes seven decimal places and 1e10f becomes eleven digits. NaN and the infinities get fixed
// words, and the double overload keeps 30.0001.
TEST(NumberText, ShortestDecimalWithoutExponent) {
    EXPECT_EQ(shortest(30.0f), "30");
    EXPECT_EQ(shortest(0.1f), "0.1");
    EXPECT_EQ(shortest(6e-7f), "0.0000006");
    EXPECT_EQ(shortest(1e10f), "10000000000");
    EXPECT_EQ(shortest(-2.5f), "-2.5");
    EXPECT_EQ(shortest(std::numeric_limits<float>::quiet_NaN()), "NaN");
    EXPECT_EQ(shortest(std::numeric_limits<float>::infinity()), "inf");
    EXPECT_EQ(shortest(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(shortest(30.0001), "30.0001");
}

}  // namespace
}  // namespace pelion::config
