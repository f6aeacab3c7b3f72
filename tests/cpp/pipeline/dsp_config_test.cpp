/*
 * Tests the DSP configuration types: how DspConfig and BoundsConfig resolve into runtime
 * parameters, the exact error text that each validate() returns, and how the types are read from
 * JSON documents. The validation tests run tables of cases. Each case starts from a
 * default-constructed config, applies one change and compares the chained error text, where an
 * empty string means valid. Some cases change two fields at once to pin which check fires first,
 * since only the first failure is reported. The cluster-size test captures log output to show that
 * an over-large value still validates but logs a warning.
 */
#include "pipeline/dsp_config.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/logging.h"

namespace pelion::pipeline {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Collapses a Status into one string so that table cases compare a single value: empty when ok,
// otherwise the chained error text. A case expecting "" therefore expects success.
std::string error_of(const Status& status) {
    return status.ok() ? "" : status.error().chained();
}

TEST(DspConfig, DefaultsResolveIntoParameters) {
    BoundsConfig bounds;
    bounds.range_max = 200.0f;
    bounds.doppler_min = -5.0f;
    bounds.azimuth_deg_min = -30.0f;
    bounds.elevation_deg_max = 10.0f;
    // Bounds left unset stay nullopt after resolving. Degree bounds become radians by multiplying
    // by 0.017453292f, so -30 gives about -0.5236. The test compares the exact float product, so
    // the conversion must use this constant and this order of operations.
    auto params = resolve_into_params(DspConfig{}, bounds);
    ASSERT_TRUE(params.ok()) << params.error().chained();
    EXPECT_FALSE(params->bandwidth_hz.has_value());
    EXPECT_FALSE(params->bounds.range_min.has_value());
    EXPECT_EQ(params->bounds.range_max, 200.0f);
    EXPECT_EQ(params->bounds.doppler_min, -5.0f);
    EXPECT_FALSE(params->bounds.doppler_max.has_value());
    EXPECT_EQ(params->bounds.azimuth_min, -30.0f * 0.017453292f);
    EXPECT_FALSE(params->bounds.azimuth_max.has_value());
    EXPECT_EQ(params->bounds.elevation_max, 10.0f * 0.017453292f);
    // The pre-threshold values match the peak_combine defaults that the validation messages below
    // print (max 13, min 10) and that the JSON test reads back (slope 6e-7).
    EXPECT_EQ(params->snr_pre_threshold.max_db, 13.0f);
    EXPECT_EQ(params->snr_pre_threshold.min_db, 10.0f);
    EXPECT_EQ(params->snr_pre_threshold.slope_db_per_hz, 6e-7f);
    EXPECT_TRUE(params->snr_pre_threshold.enabled);
    // The default elevation_fov_deg of 30 goes through the same degree-to-radian product as the
    // bounds.
    EXPECT_EQ(params->elevation_fov_rad, 30.0f * 0.017453292f);
    EXPECT_EQ(params->vel_corr_factor, 1.0f);

    // Resolving also validates: a zero field of view lies outside the open interval (0, 180), so
    // the config is refused instead of being resolved.
    DspConfig invalid;
    invalid.elevation_fov_deg = 0.0f;
    EXPECT_EQ(resolve_into_params(invalid, bounds).error().chained(),
              "Invalid elevation_fov_deg 0. Must be in range (0, 180)");
}

TEST(DspConfig, ValidationMessagesFirstFailureWins) {
    struct Case {
        const char* what;
        // Captureless lambdas convert to this plain function pointer, which keeps the case table a
        // constant array.
        void (*change)(DspConfig&);
        const char* message;  // empty: valid
    };
    // 5e8 and 1e10 are the inclusive edges of the bandwidth range. A NaN bandwidth must still
    // fail, so the range check cannot be one that NaN comparisons slip through.
    const Case cases[] = {
        {"bandwidth low", [](DspConfig& c) { c.bandwidth_hz = 1e8f; },
         "Invalid bandwidth 100000000 Hz. Must be in range [0.5 GHz, 10 GHz]"},
        {"bandwidth NaN", [](DspConfig& c) { c.bandwidth_hz = kNaN; },
         "Invalid bandwidth NaN Hz. Must be in range [0.5 GHz, 10 GHz]"},
        {"bandwidth edges", [](DspConfig& c) { c.bandwidth_hz = 5e8f; }, ""},
        {"bandwidth top", [](DspConfig& c) { c.bandwidth_hz = 1e10f; }, ""},
        {"bandwidth before elevation",
         [](DspConfig& c) {
             // Both fields are invalid, yet only the bandwidth message is expected: bandwidth is
             // checked before elevation and validation stops at the first failure.
             c.bandwidth_hz = 2e10f;
             c.elevation_fov_deg = -1.0f;
         },
         "Invalid bandwidth 20000000000 Hz. Must be in range [0.5 GHz, 10 GHz]"},
        {"elevation 180", [](DspConfig& c) { c.elevation_fov_deg = 180.0f; },
         "Invalid elevation_fov_deg 180. Must be in range (0, 180)"},
        {"elevation NaN", [](DspConfig& c) { c.elevation_fov_deg = kNaN; },
         "Invalid elevation_fov_deg NaN. Must be in range (0, 180)"},
        {"beat threshold 0", [](DspConfig& c) { c.peak_combine.beat_thresh_hz = 0.0f; },
         "peak_combine.beat_thresh_hz must be finite and > 0, got 0"},
        {"beat threshold inf", [](DspConfig& c) { c.peak_combine.beat_thresh_hz = kInf; },
         "peak_combine.beat_thresh_hz must be finite and > 0, got inf"},
        {"snr not finite",
         [](DspConfig& c) { c.peak_combine.snr_pre_threshold_slope_db_per_hz = kNaN; },
         "peak_combine.snr_pre_threshold_* fields must all be finite (got max=13, min=10, "
         "slope=NaN)"},
        {"snr max below min", [](DspConfig& c) { c.peak_combine.snr_pre_threshold_min_db = 13.5f; },
         "peak_combine.snr_pre_threshold_max_db (13) must be >= snr_pre_threshold_min_db (13.5)"},
        {"snr slope negative",
         [](DspConfig& c) { c.peak_combine.snr_pre_threshold_slope_db_per_hz = -1e-7f; },
         "peak_combine.snr_pre_threshold_slope_db_per_hz must be >= 0, got -0.0000001"},
        {"snr equal max and min",
         [](DspConfig& c) { c.peak_combine.snr_pre_threshold_min_db = 13.0f; }, ""},
    };
    // Each case gets a fresh config so its change never leaks into the next case. The
    // max-below-min case fails at 13.5 while equal values pass, so the ordering check is >=.
    for (const auto& c : cases) {
        DspConfig config;
        c.change(config);
        EXPECT_EQ(error_of(config.validate()), c.message) << c.what;
    }
}

// A cluster size of 14 is the largest count the warning calls reachable. At 15 validate() still
// succeeds but logs exactly one warning. Nothing warns at 14.
TEST(DspConfig, LargeClusterSizeOnlyWarns) {
    std::vector<std::string> warnings;
    // The capture stays active for the rest of the test and keeps only Warn-level messages, so
    // messages at other levels cannot disturb the count.
    log::CaptureForTesting capture(
        [&](log::Level level, std::string_view, std::string_view message) {
            if (level == log::Level::Warn) warnings.emplace_back(message);
        });
    PeakCombineConfig config;
    config.cluster_min_size = 14;
    EXPECT_TRUE(config.validate().ok());
    EXPECT_TRUE(warnings.empty());
    config.cluster_min_size = 15;
    EXPECT_TRUE(config.validate().ok());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "peak_combine.cluster_min_size=15 exceeds max reachable neighbor count (14); all "
              "channels will fail the "
              "inlier threshold with beat_outlier_removal=true");
}

// Every threshold must be finite and positive, and each max must be at least its min. The defaults
// show range min 0.1 and doppler min 0.08, so the order cases pick maxima just below those.
TEST(RdOutlierConfig, EveryFieldFiniteAndPositiveThenOrdered) {
    struct Case {
        const char* what;
        void (*change)(RdOutlierConfig&);
        const char* message;
    };
    const Case cases[] = {
        {"defaults", [](RdOutlierConfig&) {}, ""},
        {"range min", [](RdOutlierConfig& c) { c.range_thresh_min_m = 0.0f; },
         "rd_outlier.range_thresh_min_m must be finite and > 0, got 0"},
        {"range max", [](RdOutlierConfig& c) { c.range_thresh_max_m = kNaN; },
         "rd_outlier.range_thresh_max_m must be finite and > 0, got NaN"},
        {"doppler min", [](RdOutlierConfig& c) { c.doppler_thresh_min_mps = -0.5f; },
         "rd_outlier.doppler_thresh_min_mps must be finite and > 0, got -0.5"},
        {"doppler max", [](RdOutlierConfig& c) { c.doppler_thresh_max_mps = kInf; },
         "rd_outlier.doppler_thresh_max_mps must be finite and > 0, got inf"},
        {"reference range before ordering",
         [](RdOutlierConfig& c) {
             // This case breaks both the reference range and the range ordering (0.01 < 0.1). The
             // reference-range error wins, so all finiteness and positivity checks run before any
             // ordering check.
             c.ref_range_m = 0.0f;
             c.range_thresh_max_m = 0.01f;
         },
         "rd_outlier.ref_range_m must be finite and > 0, got 0"},
        {"range order", [](RdOutlierConfig& c) { c.range_thresh_max_m = 0.05f; },
         "rd_outlier.range_thresh_max_m (0.05) must be >= range_thresh_min_m (0.1)"},
        {"doppler order", [](RdOutlierConfig& c) { c.doppler_thresh_max_mps = 0.07f; },
         "rd_outlier.doppler_thresh_max_mps (0.07) must be >= doppler_thresh_min_mps (0.08)"},
    };
    for (const auto& c : cases) {
        RdOutlierConfig config;
        c.change(config);
        EXPECT_EQ(error_of(config.validate()), c.message) << c.what;
    }
}

// Fields absent from the document keep their defaults, for example vel_corr_factor 1 and
// beat_outlier_removal true.
TEST(DspConfig, ReadsItsJsonSections) {
    auto dsp = config::read_document<DspConfig>(
        R"({"bandwidth_hz": 6e9, "peak_combine": {"twin_only": true, "beat_thresh_hz": 20000, "cluster_min_size": 3}})");
    ASSERT_TRUE(dsp.ok()) << dsp.error().chained();
    EXPECT_EQ(dsp->bandwidth_hz, 6e9f);
    EXPECT_EQ(dsp->vel_corr_factor, 1.0f);
    EXPECT_EQ(dsp->elevation_fov_deg, 30.0f);
    EXPECT_TRUE(dsp->peak_combine.twin_only);
    EXPECT_EQ(dsp->peak_combine.beat_thresh_hz, 20000.0f);
    EXPECT_EQ(dsp->peak_combine.cluster_min_size, 3u);
    EXPECT_TRUE(dsp->peak_combine.beat_outlier_removal);
    EXPECT_EQ(dsp->peak_combine.snr_pre_threshold_slope_db_per_hz, 6e-7f);

    // Field names must match exactly. The error names the section, lists every accepted field and
    // gives the line and column.
    EXPECT_EQ(
        config::read_document<DspConfig>(R"({"peak_combine": {"twin": true}})").error().chained(),
        "peak_combine: unknown field `twin`, expected one of `twin_only`, `cluster_min_size`, "
        "`beat_thresh_hz`, "
        "`beat_outlier_removal`, `snr_pre_threshold_enabled`, `snr_pre_threshold_max_db`, "
        "`snr_pre_threshold_min_db`, `snr_pre_threshold_slope_db_per_hz` at line 1, column 30");

    auto rd = config::read_document<RdOutlierConfig>(
        R"({"ref_range_m": 100, "doppler_thresh_max_mps": 0.3})");
    ASSERT_TRUE(rd.ok());
    EXPECT_EQ(rd->ref_range_m, 100.0f);
    EXPECT_EQ(rd->doppler_thresh_max_mps, 0.3f);
    EXPECT_EQ(rd->range_thresh_min_m, 0.1f);

    // An explicit null and an absent key both leave an optional bound unset.
    auto bounds =
        config::read_document<BoundsConfig>(R"({"range_min": 0.5, "azimuth_deg_max": null})");
    ASSERT_TRUE(bounds.ok());
    EXPECT_EQ(bounds->range_min, 0.5f);
    EXPECT_FALSE(bounds->azimuth_deg_max.has_value());
    EXPECT_FALSE(bounds->range_max.has_value());
}

}  // namespace
}  // namespace pelion::pipeline
