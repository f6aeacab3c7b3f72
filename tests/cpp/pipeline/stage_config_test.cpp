/*
 * Checks the stage configuration records. It covers the validate messages of SpatialOutlierConfig
 * and ElevationInterpConfig, their defaults, and reading them from JSON documents through
 * config::read_document, both as objects and as positional arrays. Each table applies its cases to
 * a fresh record, so one case's change never leaks into the next. Each case compares the full
 * chained error text, including the line and column the reader reports.
 */
#include "pipeline/stage_config.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace pelion::pipeline {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Turns a Status into its chained error text, or an empty string on success. This lets one column
// of a table hold both valid and invalid cases.
std::string error_of(const Status& status) {
    return status.ok() ? "" : status.error().chained();
}

TEST(SpatialOutlierConfig, ValidationMessagesInOrder) {
    struct Case {
        const char* what;
        void (*change)(SpatialOutlierConfig&);
        const char* message;  // empty: valid
    };
    // Only the first failing check is reported, so with both counts at 200 the neighbour count's
    // message wins. 14 is the highest count accepted and 15 the first refused. A threshold of -0.0
    // passes because -0.0 >= 0 holds for floats.
    const Case cases[] = {
        {"defaults", [](SpatialOutlierConfig&) {}, ""},
        {"threshold NaN", [](SpatialOutlierConfig& c) { c.support_threshold = kNaN; },
         "spatial_filter.support_threshold must be finite and >= 0, got NaN"},
        {"threshold infinite", [](SpatialOutlierConfig& c) { c.support_threshold = kInf; },
         "spatial_filter.support_threshold must be finite and >= 0, got inf"},
        {"threshold negative", [](SpatialOutlierConfig& c) { c.support_threshold = -0.5f; },
         "spatial_filter.support_threshold must be finite and >= 0, got -0.5"},
        {"threshold negative zero", [](SpatialOutlierConfig& c) { c.support_threshold = -0.0f; },
         ""},
        {"threshold checked when disabled",
         [](SpatialOutlierConfig& c) {
             // The threshold is checked whatever enabled says. The counts are different: a
             // disabled config may set them past the limit.
             c.enabled = false;
             c.support_threshold = -1.0f;
         },
         "spatial_filter.support_threshold must be finite and >= 0, got -1"},
        {"counts at the limit",
         [](SpatialOutlierConfig& c) {
             c.min_valid_neighbors = 14;
             c.point_cluster_size = 14;
         },
         ""},
        {"neighbours over the limit", [](SpatialOutlierConfig& c) { c.min_valid_neighbors = 15; },
         "spatial_filter.min_valid_neighbors (15) exceeds the maximum reachable neighbor count "
         "(14); every point would be rejected"},
        {"neighbours before cluster size",
         [](SpatialOutlierConfig& c) {
             c.min_valid_neighbors = 200;
             c.point_cluster_size = 200;
         },
         "spatial_filter.min_valid_neighbors (200) exceeds the maximum reachable neighbor count "
         "(14); every point would be rejected"},
        {"cluster size over the limit", [](SpatialOutlierConfig& c) { c.point_cluster_size = 255; },
         "spatial_filter.point_cluster_size (255) exceeds the maximum reachable neighbor count "
         "(14); every point would be rejected"},
        {"counts unchecked when disabled",
         [](SpatialOutlierConfig& c) {
             c.enabled = false;
             c.min_valid_neighbors = 200;
             c.point_cluster_size = 200;
         },
         ""},
    };
    for (const auto& c : cases) {
        SpatialOutlierConfig config;
        c.change(config);
        // The case name is printed only when the check fails.
        EXPECT_EQ(error_of(config.validate()), c.message) << c.what;
    }
}

TEST(ElevationInterpConfig, ListCheckedInOrder) {
    struct Case {
        std::vector<std::uint8_t> rows;
        const char* message;  // empty: valid
    };
    // Entries are checked in list order, and only the first bad one is reported. The evenness
    // check comes before the boundary check, so 255 fails as odd while 254 fails as a boundary.
    const Case cases[] = {
        {{}, ""},
        {{2, 32, 252, 2}, ""},  // repeats are allowed
        {{3}, "Elevation index 3 must be even"},
        {{0}, "Cannot interpolate elevation index 0 (boundary)"},
        {{254}, "Cannot interpolate elevation index 254 (boundary)"},
        {{3, 0}, "Elevation index 3 must be even"},
        {{0, 3}, "Cannot interpolate elevation index 0 (boundary)"},
        {{2, 254, 255}, "Cannot interpolate elevation index 254 (boundary)"},
        {{255}, "Elevation index 255 must be even"},
    };
    for (const auto& c : cases) {
        ElevationInterpConfig config;
        config.missing_elevations = c.rows;
        // The thresholds are taken as given, even when they make no sense.
        config.range_threshold = -1.0f;
        config.doppler_threshold = kNaN;
        EXPECT_EQ(error_of(config.validate()), c.message) << ::testing::PrintToString(c.rows);
    }
}

TEST(StageConfigs, DefaultsAndJsonSections) {
    const SpatialOutlierConfig spatial;
    EXPECT_TRUE(spatial.enabled);
    EXPECT_EQ(spatial.min_valid_neighbors, 1);
    EXPECT_EQ(spatial.point_cluster_size, 1);
    EXPECT_EQ(spatial.support_threshold, 1.0f);
    const ElevationInterpConfig interp;
    EXPECT_EQ(interp.range_threshold, 5.0f);
    EXPECT_EQ(interp.doppler_threshold, 0.25f);
    EXPECT_TRUE(interp.missing_elevations.empty());
    EXPECT_TRUE(FrameAssemblerConfig{}.filter_invalid_points);

    auto read_spatial = config::read_document<SpatialOutlierConfig>(
        R"({"point_cluster_size": 3, "enabled": false, "support_threshold": 0})");
    ASSERT_TRUE(read_spatial.ok()) << read_spatial.error().chained();
    EXPECT_FALSE(read_spatial->enabled);
    EXPECT_EQ(read_spatial->min_valid_neighbors, 1);
    EXPECT_EQ(read_spatial->point_cluster_size, 3);
    EXPECT_EQ(read_spatial->support_threshold, 0.0f);

    // An array fills the fields in declaration order: enabled, min_valid_neighbors,
    // point_cluster_size, support_threshold. Any trailing fields left out keep their defaults.
    auto positional = config::read_document<SpatialOutlierConfig>("[true, 4]");
    ASSERT_TRUE(positional.ok()) << positional.error().chained();
    EXPECT_EQ(positional->min_valid_neighbors, 4);
    EXPECT_EQ(positional->point_cluster_size, 1);

    auto read_interp = config::read_document<ElevationInterpConfig>(
        R"({"missing_elevations": [2, 64], "doppler_threshold": 0.5})");
    ASSERT_TRUE(read_interp.ok()) << read_interp.error().chained();
    EXPECT_EQ(read_interp->missing_elevations, (std::vector<std::uint8_t>{2, 64}));
    EXPECT_EQ(read_interp->doppler_threshold, 0.5f);
    EXPECT_EQ(read_interp->range_threshold, 5.0f);

    auto read_assembler =
        config::read_document<FrameAssemblerConfig>(R"({"filter_invalid_points": false})");
    ASSERT_TRUE(read_assembler.ok());
    EXPECT_FALSE(read_assembler->filter_invalid_points);
}

TEST(StageConfigs, JsonErrors) {
    struct Case {
        std::string error;
        const char* message;
    };
    // The record argument is used only for its type, which selects the record that read_document
    // parses.
    const auto error_reading = [](auto record, const char* text) {
        auto result = config::read_document<decltype(record)>(text);
        return result.ok() ? std::string("(no error)") : result.error().chained();
    };
    // Counts are read as 0 to 255, so 256 is out of range while -1 is refused as the wrong type.
    // The column is where the reader stopped, just after the offending value. A five-element array
    // overruns the four fields, and a repeated key is an error instead of overwriting.
    const Case cases[] = {
        {error_reading(SpatialOutlierConfig{}, R"({"min_valid_neighbours": 2})"),
         "unknown field `min_valid_neighbours`, expected one of `enabled`, `min_valid_neighbors`, "
         "`point_cluster_size`, `support_threshold` at line 1, column 26"},
        {error_reading(SpatialOutlierConfig{}, R"({"min_valid_neighbors": 256})"),
         "min_valid_neighbors: invalid value: integer `256`, expected an integer from 0 to 255 at "
         "line 1, column 27"},
        {error_reading(SpatialOutlierConfig{}, R"({"point_cluster_size": -1})"),
         "point_cluster_size: invalid type: integer `-1`, expected an integer from 0 to 255 at "
         "line "
         "1, column 25"},
        {error_reading(SpatialOutlierConfig{}, R"({"enabled": "yes"})"),
         "enabled: invalid type: string \"yes\", expected a boolean at line 1, column 17"},
        {error_reading(SpatialOutlierConfig{}, "[true, 1, 1, 1.0, 0]"),
         "invalid length 5, expected struct SpatialOutlierConfig with at most 4 elements at line "
         "1, column 1"},
        {error_reading(ElevationInterpConfig{}, R"({"missing_elevations": [2, 4.0]})"),
         "missing_elevations[1]: invalid type: floating point `4`, expected an integer from 0 to "
         "255 at line 1, column 30"},
        {error_reading(ElevationInterpConfig{}, R"({"missing_elevations": 2})"),
         "missing_elevations: invalid type: integer `2`, expected a sequence at line 1, column 24"},
        {error_reading(ElevationInterpConfig{}, R"({"range_threshold": null})"),
         "range_threshold: invalid type: null, expected a number at line 1, column 24"},
        {error_reading(FrameAssemblerConfig{}, R"({"filter_invalid_points": 0})"),
         "filter_invalid_points: invalid type: integer `0`, expected a boolean at line 1, column "
         "27"},
        {error_reading(FrameAssemblerConfig{}, R"({"keep_invalid_points": true})"),
         "unknown field `keep_invalid_points`, expected `filter_invalid_points` at line 1, column "
         "28"},
        {error_reading(FrameAssemblerConfig{},
                       R"({"filter_invalid_points": true, "filter_invalid_points": true})"),
         "duplicate field `filter_invalid_points` at line 1, column 55"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.message);
}

}  // namespace
}  // namespace pelion::pipeline
