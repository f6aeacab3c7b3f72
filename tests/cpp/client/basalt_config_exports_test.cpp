// The basalt_config_* exports, called as a C program calls them; the record behind the handle is
// compared with the one the JSON reader builds.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "capi/config_handles.h"
#include "client/config_documents.h"
#include "pelion_api.h"
#include "support/log_lines.h"

namespace pelion::capi {
namespace {

using client::testing::kEveryKeySet;
using client::testing::write_document;
using pelion::testing::LogLines;

// A record owned the way a C caller owns it.
struct OwnedConfig {
    // Takes ownership of whatever the export returned, including null when loading failed, so each
    // test releases its handle on every exit path, ASSERT failures included.
    explicit OwnedConfig(BasaltConfig* config) : handle(config) {}
    // Runs even when handle is null; the last test shows basalt_config_free(nullptr) returns
    // without logging, so a failed load still tears down quietly.
    ~OwnedConfig() { basalt_config_free(handle); }
    // Copies are deleted because two copies would each free the same handle in their destructors.
    OwnedConfig(const OwnedConfig&) = delete;
    OwnedConfig& operator=(const OwnedConfig&) = delete;

    // Dereferences handle without a check, so callers assert the handle is non-null first. The
    // reference points into the handle's record, so later reads see what setters wrote after the
    // reference was taken.
    const client::BasaltConfig& record() const { return handle->config; }
    // Records are compared through their printed text, so two configs count as equal exactly when
    // to_string renders them alike, every field included.
    std::string printed() const { return handle->config.to_string(); }

    // Raw pointer handed unchanged to the C exports; null when basalt_config_new or
    // basalt_config_from_json returned null.
    BasaltConfig* handle;
};

// Log target of the exports; every expected error line is this target, a colon, then the message.
constexpr const char* kTarget = "basalt_client::cbind::config_cpp";

// Every line logged at Error level, as "target: message".
std::vector<std::string> error_lines(const LogLines& log) {
    // Lines below Error are dropped, so lower-level output from the exports cannot change the
    // counts the tests assert.
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.level == log::Level::Error)
            out.push_back(fmt::format("{}: {}", line.target, line.message));
    return out;
}

class ConfigExports : public ::testing::Test {
  protected:
    // Fresh directory per test, where write_document places the JSON files the loader reads.
    pelion::testing::TempDir dir;
};

// Three routes to a default record must agree: basalt_config_new, the record's default constructor
// and a document with no keys.
TEST_F(ConfigExports, DefaultsMatchTheRecordAndAnEmptyDocument) {
    OwnedConfig fresh(basalt_config_new());
    ASSERT_NE(fresh.handle, nullptr);
    // The path string returned by write_document lives until the end of the full expression, which
    // covers the call that reads it.
    OwnedConfig empty(basalt_config_from_json(write_document(dir, "empty.json", "{}").c_str()));
    ASSERT_NE(empty.handle, nullptr);
    // Pins basalt_config_new to the C++ default, so a default set only in the export would show up
    // here.
    EXPECT_EQ(fresh.printed(), client::BasaltConfig{}.to_string());
    // An empty document must leave every field at its default; a loader that filled in its own
    // values for absent keys would fail here.
    EXPECT_EQ(empty.printed(), fresh.printed());
}

// Each setter given the value the document gives its key: the two records print alike, so every
// setter reaches its own field with the document's effect.
TEST_F(ConfigExports, EverySetterReachesItsField) {
    // The reference record: kEveryKeySet loaded through the same export a C caller uses.
    OwnedConfig loaded(
        basalt_config_from_json(write_document(dir, "all.json", kEveryKeySet).c_str()));
    ASSERT_NE(loaded.handle, nullptr);

    // Built with setters only; each call below mirrors one key of the document, so a setter
    // writing the wrong field or scaling its value makes the printed texts differ.
    OwnedConfig set(basalt_config_new());
    BasaltConfig* c = set.handle;
    basalt_config_set_bind_addr(c, "127.0.0.1:5679");
    basalt_config_set_group_addr(c, "239.1.2.3");
    basalt_config_set_interface_addr(c, "127.0.0.1");
    basalt_config_set_batch_size(c, 64);
    basalt_config_set_recv_buffer_size(c, 9000);
    basalt_config_set_receiver_channel_capacity(c, 20);
    basalt_config_set_use_msg_timestamp(c, false);
    basalt_config_set_vel_corr_factor(c, 0.5f);
    basalt_config_set_bandwidth_hz(c, 6e9f);
    basalt_config_set_elevation_fov_deg(c, 25.5f);
    basalt_config_set_peak_combine_twin_only(c, true);
    basalt_config_set_peak_combine_cluster_min_size(c, 3);
    basalt_config_set_peak_combine_beat_thresh_hz(c, 25000.0f);
    basalt_config_set_peak_combine_beat_outlier_removal(c, false);
    basalt_config_set_peak_combine_snr_pre_threshold_enabled(c, false);
    basalt_config_set_peak_combine_snr_pre_threshold_max_db(c, 14.5f);
    basalt_config_set_peak_combine_snr_pre_threshold_min_db(c, 9.5f);
    basalt_config_set_peak_combine_snr_pre_threshold_slope_db_per_hz(c, 1e-6f);
    basalt_config_set_rd_outlier_range_thresh_min_m(c, 0.2f);
    basalt_config_set_rd_outlier_range_thresh_max_m(c, 0.5f);
    basalt_config_set_rd_outlier_doppler_thresh_min_mps(c, 0.1f);
    basalt_config_set_rd_outlier_doppler_thresh_max_mps(c, 0.3f);
    basalt_config_set_rd_outlier_ref_range_m(c, 120.0f);
    basalt_config_set_range_min(c, 0.5f);
    basalt_config_set_range_max(c, 200.0f);
    basalt_config_set_doppler_min(c, -30.0f);
    basalt_config_set_doppler_max(c, 30.0f);
    basalt_config_set_azimuth_deg_min(c, -50.0f);
    basalt_config_set_azimuth_deg_max(c, 50.0f);
    basalt_config_set_elevation_deg_min(c, -12.5f);
    basalt_config_set_elevation_deg_max(c, 12.5f);
    basalt_config_set_spatial_filter_enabled(c, false);
    basalt_config_set_spatial_min_valid_neighbors(c, 2);
    basalt_config_set_spatial_point_cluster_size(c, 3);
    basalt_config_set_spatial_support_threshold(c, 0.75f);
    basalt_config_set_interp_range_threshold(c, 4.0f);
    basalt_config_set_interp_doppler_threshold(c, 0.5f);
    // Two rows passed with an explicit count, as a C caller passes an array and its length.
    const uint8_t rows[] = {2, 34};
    basalt_config_set_missing_elevations(c, rows, 2);
    basalt_config_set_keep_invalid_points(c, true);
    basalt_config_set_eval_mode(c, true);
    basalt_config_set_report_dir(c, "/tmp/reports");
    basalt_config_set_fpga_target_addr(c, "127.0.0.1:12340");
    basalt_config_set_sdl_timeout_sec(c, 2.5f);
    basalt_config_set_sdl_max_retries(c, 7);
    basalt_config_set_observer_only(c, true);
    // The transport is passed as its C code, not the C++ enum.
    basalt_config_set_stream_transport(c, BASALT_STREAM_TRANSPORT_MULTICAST);

    // Equal text means each setter landed on the same field, with the same value, as the matching
    // document key.
    EXPECT_EQ(set.printed(), loaded.printed());
    // Makes sure the document moves the record away from the defaults, so the equality above is
    // not between two default records.
    EXPECT_NE(set.printed(), client::BasaltConfig{}.to_string());
}

TEST_F(ConfigExports, SettersWithRules) {
    OwnedConfig config(basalt_config_new());
    BasaltConfig* c = config.handle;
    // Bound once; the checks below read the live record right after each setter.
    const auto& record = config.record();

    basalt_config_set_peak_combine_beat_thresh_hz(c, 20000.0f);
    EXPECT_EQ(record.dsp.peak_combine.beat_thresh_hz, 20000.0f);
    // Negative zero does not store a value: the optional field is emptied rather than set to 0.
    basalt_config_set_peak_combine_beat_thresh_hz(c, -0.0f);
    EXPECT_FALSE(record.dsp.peak_combine.beat_thresh_hz.has_value());
    basalt_config_set_bandwidth_hz(c, 0.0f);
    // Zero bandwidth is stored as given; the setter does not check the range.
    EXPECT_EQ(record.dsp.bandwidth_hz, 0.0f);  // present, so refused by validation

    // 200 bytes holding 0 through 199, more than the field keeps.
    std::vector<uint8_t> many(200);
    std::iota(many.begin(), many.end(), 0);
    basalt_config_set_missing_elevations(c, many.data(), many.size());
    // Only the first 128 values survive (0 through 127); the rest are dropped without a refusal.
    EXPECT_EQ(record.elevation_interp.missing_elevations,
              std::vector<uint8_t>(many.begin(), many.begin() + 128));
    // A valid pointer with count 0 clears the list; contrast the null pointer refused in the next
    // test.
    basalt_config_set_missing_elevations(c, many.data(), 0);
    EXPECT_TRUE(record.elevation_interp.missing_elevations.empty());

    basalt_config_set_keep_invalid_points(c, true);
    // The setter's flag is the inverse of the record's field: keeping invalid points means not
    // filtering them.
    EXPECT_FALSE(record.frame_assembler.filter_invalid_points);
    basalt_config_set_stream_transport(c, BASALT_STREAM_TRANSPORT_MULTICAST);
    // Code 1 maps to multicast and code 0 to unicast; switching back confirms the setter
    // overwrites and does not only set once.
    EXPECT_EQ(record.stream_transport, client::StreamTransport::Multicast);
    basalt_config_set_stream_transport(c, BASALT_STREAM_TRANSPORT_UNICAST);
    EXPECT_EQ(record.stream_transport, client::StreamTransport::Unicast);

    // Setters do not validate: a NaN time-out is kept and refused only by validation.
    basalt_config_set_sdl_timeout_sec(c, std::numeric_limits<float>::quiet_NaN());
    // With both bandwidth 0 and a NaN time-out present, validation reports the bandwidth, so it is
    // checked before the SDL time-out and stops at the first failure.
    EXPECT_EQ(record.validate().error().chained(),
              "Invalid bandwidth 0 Hz. Must be in range [0.5 GHz, 10 GHz]");
    // Once the bandwidth is back in range, the NaN time-out stored earlier is the next error
    // reported.
    basalt_config_set_bandwidth_hz(c, 6e9f);
    EXPECT_EQ(record.validate().error().chained(),
              "invalid sdl.timeout_sec: NaN (must be finite, > 0, and <= 30)");
}

TEST_F(ConfigExports, RefusedArgumentsChangeNothingAndLogOnce) {
    OwnedConfig config(basalt_config_new());
    BasaltConfig* c = config.handle;
    // A non-default list is set first: the null-pointer case below passes count 0, which would
    // clear the list if it were accepted, so a change would be visible in the final comparison.
    basalt_config_set_missing_elevations(c, std::vector<uint8_t>{2}.data(), 1);
    // Snapshot taken after setup; no refused call below may change it.
    const std::string before = config.printed();
    LogLines log;
    // Each case pairs a refused call with the exact message it must log, without the target
    // prefix.
    struct Case {
        std::function<void()> call;
        const char* line;
    };
    // The string cases cover a null pointer and three different malformed byte sequences; the
    // transport case uses 2, outside the codes the message lists.
    const Case cases[] = {
        {[&] { basalt_config_set_bind_addr(c, nullptr); },
         "basalt_config_set_bind_addr: bind_addr is null or not valid UTF-8"},
        {[&] { basalt_config_set_group_addr(c, "239.\xc0\xaf.0.1"); },
         "basalt_config_set_group_addr: group_addr is null or not valid UTF-8"},
        {[&] { basalt_config_set_interface_addr(c, "\xff"); },
         "basalt_config_set_interface_addr: interface_addr is null or not valid UTF-8"},
        {[&] { basalt_config_set_report_dir(c, nullptr); },
         "basalt_config_set_report_dir: report_dir is null or not valid UTF-8"},
        {[&] { basalt_config_set_fpga_target_addr(c, "\xed\xa0\x80:1"); },
         "basalt_config_set_fpga_target_addr: target_addr is null or not valid UTF-8"},
        {[&] { basalt_config_set_missing_elevations(c, nullptr, 0); },
         "basalt_config_set_missing_elevations: values is null"},
        {[&] { basalt_config_set_stream_transport(c, 2); },
         "basalt_config_set_stream_transport: invalid stream transport code 2 (0: unicast, 1: "
         "multicast)"},
    };
    for (const auto& call : cases) {
        // Cleared per case so the count below covers only this call's lines.
        log.clear();
        call.call();
        // ASSERT rather than EXPECT, so the index on the next line is never out of range;
        // streaming the message names the failing case.
        ASSERT_EQ(error_lines(log).size(), 1u) << call.line;
        EXPECT_EQ(error_lines(log)[0], fmt::format("{}: {}", kTarget, call.line));
    }
    // All refusals together left the record as it was.
    EXPECT_EQ(config.printed(), before);
}

// No fixture: with a null record nothing is created or freed.
TEST(ConfigExportsNull, EverySetterIgnoresANullRecordAndSaysSo) {
    LogLines log;
    // Declared outside the lambdas; the missing-elevations entry captures it by reference so the
    // array is still alive when the call runs.
    const uint8_t rows[] = {2};
    // The interface_addr entry passes null for both record and string, and still expects only the
    // null-config line, so the record is checked before the string argument.
    const std::vector<std::pair<const char*, std::function<void()>>> setters = {
        {"basalt_config_set_bind_addr", [] { basalt_config_set_bind_addr(nullptr, "a"); }},
        {"basalt_config_set_group_addr", [] { basalt_config_set_group_addr(nullptr, "a"); }},
        {"basalt_config_set_interface_addr",
         [] { basalt_config_set_interface_addr(nullptr, nullptr); }},
        {"basalt_config_set_batch_size", [] { basalt_config_set_batch_size(nullptr, 2); }},
        {"basalt_config_set_recv_buffer_size",
         [] { basalt_config_set_recv_buffer_size(nullptr, 2); }},
        {"basalt_config_set_receiver_channel_capacity",
         [] { basalt_config_set_receiver_channel_capacity(nullptr, 2); }},
        {"basalt_config_set_use_msg_timestamp",
         [] { basalt_config_set_use_msg_timestamp(nullptr, true); }},
        {"basalt_config_set_vel_corr_factor",
         [] { basalt_config_set_vel_corr_factor(nullptr, 1); }},
        {"basalt_config_set_bandwidth_hz", [] { basalt_config_set_bandwidth_hz(nullptr, 1); }},
        {"basalt_config_set_elevation_fov_deg",
         [] { basalt_config_set_elevation_fov_deg(nullptr, 1); }},
        {"basalt_config_set_peak_combine_twin_only",
         [] { basalt_config_set_peak_combine_twin_only(nullptr, true); }},
        {"basalt_config_set_peak_combine_cluster_min_size",
         [] { basalt_config_set_peak_combine_cluster_min_size(nullptr, 1); }},
        {"basalt_config_set_peak_combine_beat_thresh_hz",
         [] { basalt_config_set_peak_combine_beat_thresh_hz(nullptr, 1); }},
        {"basalt_config_set_peak_combine_beat_outlier_removal",
         [] { basalt_config_set_peak_combine_beat_outlier_removal(nullptr, true); }},
        {"basalt_config_set_peak_combine_snr_pre_threshold_enabled",
         [] { basalt_config_set_peak_combine_snr_pre_threshold_enabled(nullptr, true); }},
        {"basalt_config_set_peak_combine_snr_pre_threshold_max_db",
         [] { basalt_config_set_peak_combine_snr_pre_threshold_max_db(nullptr, 1); }},
        {"basalt_config_set_peak_combine_snr_pre_threshold_min_db",
         [] { basalt_config_set_peak_combine_snr_pre_threshold_min_db(nullptr, 1); }},
        {"basalt_config_set_peak_combine_snr_pre_threshold_slope_db_per_hz",
         [] { basalt_config_set_peak_combine_snr_pre_threshold_slope_db_per_hz(nullptr, 1); }},
        {"basalt_config_set_rd_outlier_range_thresh_min_m",
         [] { basalt_config_set_rd_outlier_range_thresh_min_m(nullptr, 1); }},
        {"basalt_config_set_rd_outlier_range_thresh_max_m",
         [] { basalt_config_set_rd_outlier_range_thresh_max_m(nullptr, 1); }},
        {"basalt_config_set_rd_outlier_doppler_thresh_min_mps",
         [] { basalt_config_set_rd_outlier_doppler_thresh_min_mps(nullptr, 1); }},
        {"basalt_config_set_rd_outlier_doppler_thresh_max_mps",
         [] { basalt_config_set_rd_outlier_doppler_thresh_max_mps(nullptr, 1); }},
        {"basalt_config_set_rd_outlier_ref_range_m",
         [] { basalt_config_set_rd_outlier_ref_range_m(nullptr, 1); }},
        {"basalt_config_set_range_min", [] { basalt_config_set_range_min(nullptr, 1); }},
        {"basalt_config_set_range_max", [] { basalt_config_set_range_max(nullptr, 1); }},
        {"basalt_config_set_doppler_min", [] { basalt_config_set_doppler_min(nullptr, 1); }},
        {"basalt_config_set_doppler_max", [] { basalt_config_set_doppler_max(nullptr, 1); }},
        {"basalt_config_set_azimuth_deg_min",
         [] { basalt_config_set_azimuth_deg_min(nullptr, 1); }},
        {"basalt_config_set_azimuth_deg_max",
         [] { basalt_config_set_azimuth_deg_max(nullptr, 1); }},
        {"basalt_config_set_elevation_deg_min",
         [] { basalt_config_set_elevation_deg_min(nullptr, 1); }},
        {"basalt_config_set_elevation_deg_max",
         [] { basalt_config_set_elevation_deg_max(nullptr, 1); }},
        {"basalt_config_set_spatial_filter_enabled",
         [] { basalt_config_set_spatial_filter_enabled(nullptr, true); }},
        {"basalt_config_set_spatial_min_valid_neighbors",
         [] { basalt_config_set_spatial_min_valid_neighbors(nullptr, 1); }},
        {"basalt_config_set_spatial_point_cluster_size",
         [] { basalt_config_set_spatial_point_cluster_size(nullptr, 1); }},
        {"basalt_config_set_spatial_support_threshold",
         [] { basalt_config_set_spatial_support_threshold(nullptr, 1); }},
        {"basalt_config_set_interp_range_threshold",
         [] { basalt_config_set_interp_range_threshold(nullptr, 1); }},
        {"basalt_config_set_interp_doppler_threshold",
         [] { basalt_config_set_interp_doppler_threshold(nullptr, 1); }},
        {"basalt_config_set_missing_elevations",
         [&] { basalt_config_set_missing_elevations(nullptr, rows, 1); }},
        {"basalt_config_set_keep_invalid_points",
         [] { basalt_config_set_keep_invalid_points(nullptr, true); }},
        {"basalt_config_set_eval_mode", [] { basalt_config_set_eval_mode(nullptr, true); }},
        {"basalt_config_set_report_dir", [] { basalt_config_set_report_dir(nullptr, "r"); }},
        {"basalt_config_set_fpga_target_addr",
         [] { basalt_config_set_fpga_target_addr(nullptr, "1.2.3.4:5"); }},
        {"basalt_config_set_sdl_timeout_sec",
         [] { basalt_config_set_sdl_timeout_sec(nullptr, 1); }},
        {"basalt_config_set_sdl_max_retries",
         [] { basalt_config_set_sdl_max_retries(nullptr, 1); }},
        {"basalt_config_set_observer_only", [] { basalt_config_set_observer_only(nullptr, true); }},
        {"basalt_config_set_stream_transport",
         [] { basalt_config_set_stream_transport(nullptr, 1); }},
    };
    // Pins the list length; adding or removing an entry means updating this count on purpose.
    ASSERT_EQ(setters.size(), 46u);
    // Each call must log exactly one line naming its own export, so a setter that reports under
    // another name fails.
    for (const auto& [name, call] : setters) {
        log.clear();
        call();
        ASSERT_EQ(error_lines(log).size(), 1u) << name;
        EXPECT_EQ(error_lines(log)[0], fmt::format("{}: {}: config is null", kTarget, name));
    }
    log.clear();
    basalt_config_free(nullptr);
    // Freeing null is accepted silently, unlike the setters, which log when given a null record.
    EXPECT_TRUE(error_lines(log).empty());
}

TEST_F(ConfigExports, FromJsonFailures) {
    // Captures from the start; the first check relies on no earlier lines being present.
    LogLines log;
    // A null path returns null and logs one line, before any file access.
    EXPECT_EQ(basalt_config_from_json(nullptr), nullptr);
    EXPECT_EQ(error_lines(log), std::vector<std::string>{fmt::format(
                                    "{}: basalt_config_from_json: null path pointer", kTarget)});

    log.clear();
    // A byte that cannot start UTF-8 makes the path refused as text, before the file system is
    // tried.
    EXPECT_EQ(basalt_config_from_json("config\xff.json"), nullptr);
    EXPECT_EQ(error_lines(log),
              std::vector<std::string>{fmt::format(
                  "{}: basalt_config_from_json: path contains invalid UTF-8", kTarget)});

    // The loader logs the whole chain, the export the outermost message.
    log.clear();
    // A path inside the test directory that is never written.
    const std::string missing = (dir / "missing.json").string();
    EXPECT_EQ(basalt_config_from_json(missing.c_str()), nullptr);
    // Two lines in order: the loader's line with the operating-system error text, then the
    // export's shorter line without it.
    EXPECT_EQ(error_lines(log),
              (std::vector<std::string>{
                  fmt::format("basalt_client::basalt_config: Failed to read config file: {}: No "
                              "such file or directory (os error 2)",
                              missing),
                  fmt::format("{}: basalt_config_from_json failed: Failed to read config file: {}",
                              kTarget, missing)}));

    log.clear();
    // A document that parses but fails validation, because a zero time-out is outside the allowed
    // range.
    const std::string bad = write_document(dir, "bad.json", R"({"sdl": {"timeout_sec": 0}})");
    // Loading validates, unlike the setters, so the invalid record is never returned.
    EXPECT_EQ(basalt_config_from_json(bad.c_str()), nullptr);
    // Two lines, as for the missing file; only the export's second line is compared word for word.
    ASSERT_EQ(error_lines(log).size(), 2u);
    EXPECT_EQ(error_lines(log)[1],
              fmt::format("{}: basalt_config_from_json failed: invalid sdl.timeout_sec: 0 (must be "
                          "finite, > 0, and <= 30)",
                          kTarget));
}

}  // namespace
}  // namespace pelion::capi
