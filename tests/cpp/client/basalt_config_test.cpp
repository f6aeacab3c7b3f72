/*
 * Tests loading BasaltConfig from JSON files. Each case writes a document into a temporary
 * directory, loads it through BasaltConfig::from_json, and compares either the printed form or the
 * chained error text with an exact expected string. The fixture keeps the path of the last written
 * file, so expected parse messages can carry a "{path}" placeholder that is filled in before
 * comparing. Log capture tests rely on CaptureForTesting receiving the level, target and message
 * of each line logged while it lives. The BasaltConfig tests without a fixture call validate,
 * to_string and the setters directly, with no file involved.
 */
#include "client/basalt_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "client/config_documents.h"
#include "common/logging.h"

namespace pelion::client {
namespace {

using testing::kEveryKeySet;
using testing::write_document;

// The key table of the document, as the printed form shows it.
constexpr const char* kDefaultText =
    "BasaltConfig { receiver: ReceiverConfig { multicast: MulticastReceiverConfig { bind_addr: "
    "\"0.0.0.0:5678\", group_addr: \"239.255.48.84\", interface_addr: \"192.168.1.100\" }, "
    "batch_size: 32, recv_buffer_size: 4096, channel_capacity: 10, use_msg_timestamp: true }, "
    "dsp: DspConfig { vel_corr_factor: 1.0, bandwidth_hz: None, elevation_fov_deg: 30.0, "
    "peak_combine: PeakCombineConfig { twin_only: false, cluster_min_size: 1, beat_thresh_hz: "
    "None, beat_outlier_removal: true, snr_pre_threshold_enabled: true, "
    "snr_pre_threshold_max_db: 13.0, snr_pre_threshold_min_db: 10.0, "
    "snr_pre_threshold_slope_db_per_hz: 0.0000006 } }, rd_outlier: RdOutlierConfig { "
    "range_thresh_min_m: 0.1, range_thresh_max_m: 0.4, doppler_thresh_min_mps: 0.08, "
    "doppler_thresh_max_mps: 0.2, ref_range_m: 150.0 }, bounds: BoundsConfig { range_min: None, "
    "range_max: None, doppler_min: None, doppler_max: None, azimuth_deg_min: None, "
    "azimuth_deg_max: None, elevation_deg_min: None, elevation_deg_max: None }, spatial_filter: "
    "SpatialOutlierConfig { enabled: true, min_valid_neighbors: 1, point_cluster_size: 1, "
    "support_threshold: 1.0 }, elevation_interp: ElevationInterpConfig { range_threshold: 5.0, "
    "doppler_threshold: 0.25, missing_elevations: [] }, frame_assembler: FrameAssemblerConfig { "
    "filter_invalid_points: true }, eval: EvalConfig { enabled: false, report_dir: "
    "\"./reports\" }, sdl: SdlConfig { target_addr: \"192.168.1.128:1234\", timeout_sec: 5.0, "
    "max_retries: 5 }, observer_only: false, stream_transport: Unicast, publish: None }";

// Printed form expected after loading kEveryKeySet. Every value except publish differs from
// kDefaultText, so a key that lands in the wrong field, or in none, changes the string.
constexpr const char* kEveryKeySetText =
    "BasaltConfig { receiver: ReceiverConfig { multicast: MulticastReceiverConfig { bind_addr: "
    "\"127.0.0.1:5679\", group_addr: \"239.1.2.3\", interface_addr: \"127.0.0.1\" }, "
    "batch_size: 64, recv_buffer_size: 9000, channel_capacity: 20, use_msg_timestamp: false }, "
    "dsp: DspConfig { vel_corr_factor: 0.5, bandwidth_hz: Some(6000000000.0), "
    "elevation_fov_deg: 25.5, peak_combine: PeakCombineConfig { twin_only: true, "
    "cluster_min_size: 3, beat_thresh_hz: Some(25000.0), beat_outlier_removal: false, "
    "snr_pre_threshold_enabled: false, snr_pre_threshold_max_db: 14.5, "
    "snr_pre_threshold_min_db: 9.5, snr_pre_threshold_slope_db_per_hz: 0.000001 } }, "
    "rd_outlier: RdOutlierConfig { range_thresh_min_m: 0.2, range_thresh_max_m: 0.5, "
    "doppler_thresh_min_mps: 0.1, doppler_thresh_max_mps: 0.3, ref_range_m: 120.0 }, bounds: "
    "BoundsConfig { range_min: Some(0.5), range_max: Some(200.0), doppler_min: Some(-30.0), "
    "doppler_max: Some(30.0), azimuth_deg_min: Some(-50.0), azimuth_deg_max: Some(50.0), "
    "elevation_deg_min: Some(-12.5), elevation_deg_max: Some(12.5) }, spatial_filter: "
    "SpatialOutlierConfig { enabled: false, min_valid_neighbors: 2, point_cluster_size: 3, "
    "support_threshold: 0.75 }, elevation_interp: ElevationInterpConfig { range_threshold: 4.0, "
    "doppler_threshold: 0.5, missing_elevations: [2, 34] }, frame_assembler: "
    "FrameAssemblerConfig { filter_invalid_points: false }, eval: EvalConfig { enabled: true, "
    "report_dir: \"/tmp/reports\" }, sdl: SdlConfig { target_addr: \"127.0.0.1:12340\", "
    "timeout_sec: 2.5, max_retries: 7 }, observer_only: true, stream_transport: Multicast, "
    "publish: None }";

// Substitutes the file path for each "{path}" in an expected message; 6 is the length of "{path}".
// For example, "x {path}: y" with path "/t/config.json" becomes "x /t/config.json: y".
std::string replace_path(std::string text, const std::string& path) {
    // The search starts again from the beginning after each replacement, so a message with several
    // placeholders has all of them filled.
    for (std::size_t at; (at = text.find("{path}")) != std::string::npos;)
        text.replace(at, 6, path);
    return text;
}

// Each test writes its documents under one temporary directory and loads them through the real
// file path, so read errors and file-naming messages are exercised too.
class BasaltConfigFiles : public ::testing::Test {
  protected:
    // Overwrites config.json with text and reassigns `path` on every call, so `path` always names
    // the file of the latest load.
    Result<BasaltConfig> load(const std::string& text) {
        path = write_document(dir, "config.json", text);
        return BasaltConfig::from_json(path);
    }
    // Returns "(no error)" when the document loads, so a comparison against an expected message
    // fails readably instead of reading an error that is not there.
    std::string error_loading(const std::string& text) {
        auto config = load(text);
        return config.ok() ? "(no error)" : config.error().chained();
    }

    pelion::testing::TempDir dir;
    // Empty until load first runs; the error tests build their expected messages from it.
    std::string path;
};

// Objects and arrays are both accepted for the whole record and for each section. An empty array
// fills no field, just as an empty object sets no key, so every form here must print exactly the
// defaults.
TEST_F(BasaltConfigFiles, DefaultsFromEveryEmptyForm) {
    // Checks the in-code defaults against the same text the loaded documents are compared with
    // below.
    EXPECT_EQ(BasaltConfig{}.to_string(), kDefaultText);
    for (const char* text :
         {"{}", "[]", " \n{ }\n",
          R"({"receiver": {"multicast": {}}, "dsp": {"peak_combine": {}}, "rd_outlier": {},
              "bounds": {}, "spatial_filter": {}, "elevation_interp": {}, "frame_assembler": {},
              "eval": {}, "sdl": {}})",
          R"([{"multicast": []}, [], [], [], [], [], [], [], []])"}) {
        auto config = load(text);
        // ASSERT stops at the first form that fails to load and names it along with its error
        // chain.
        ASSERT_TRUE(config.ok()) << text << ": " << config.error().chained();
        EXPECT_EQ(config->to_string(), kDefaultText) << text;
    }
}

TEST_F(BasaltConfigFiles, EveryKeyReachesItsField) {
    // kEveryKeySet is the shared document that sets every key.
    auto config = load(kEveryKeySet);
    ASSERT_TRUE(config.ok()) << config.error().chained();
    // Comparing the whole printed record catches a key read into a neighbouring field, which a
    // spot check of single fields could miss.
    EXPECT_EQ(config->to_string(), kEveryKeySetText);
}

TEST_F(BasaltConfigFiles, GoodDocuments) {
    struct Case {
        const char* text;
        // Each document has its own check, because each case sets a different handful of fields.
        std::function<void(const BasaltConfig&)> check;
    };
    const Case cases[] = {
        {R"({"stream_transport": "multicast"})",
         [](const BasaltConfig& c) { EXPECT_EQ(c.stream_transport, StreamTransport::Multicast); }},
        {R"({"stream_transport": {"multicast": null}})",
         [](const BasaltConfig& c) { EXPECT_EQ(c.stream_transport, StreamTransport::Multicast); }},
        {R"({"stream_transport": {"unicast": null}})",
         [](const BasaltConfig& c) { EXPECT_EQ(c.stream_transport, StreamTransport::Unicast); }},
        {R"({"bounds": {"range_min": null, "range_max": 100}, "dsp": {"bandwidth_hz": null,
             "peak_combine": {"beat_thresh_hz": null}}})",
         [](const BasaltConfig& c) {
             // An explicit null for an optional field leaves it empty.
             EXPECT_FALSE(c.bounds.range_min.has_value());
             // The integer 100 in the document is accepted for a float field.
             EXPECT_EQ(c.bounds.range_max, 100.0f);
             EXPECT_FALSE(c.dsp.bandwidth_hz.has_value());
             EXPECT_FALSE(c.dsp.peak_combine.beat_thresh_hz.has_value());
         }},
        // Sections written as arrays, shorter than their records.
        {R"({"sdl": ["10.1.2.3:4000", 30], "rd_outlier": [0.05, 0.3],
             "dsp": [2.0, null, 20.0, [true, 5]], "bounds": [null, 80.5]})",
         [](const BasaltConfig& c) {
             EXPECT_EQ(c.sdl.target_addr, "10.1.2.3:4000");
             EXPECT_EQ(c.sdl.timeout_sec, 30.0f);  // the upper limit is allowed
             EXPECT_EQ(c.sdl.max_retries, 5);
             EXPECT_EQ(c.rd_outlier.range_thresh_min_m, 0.05f);
             EXPECT_EQ(c.rd_outlier.range_thresh_max_m, 0.3f);
             // rd_outlier [0.05, 0.3] covers only the first two fields, so ref_range_m keeps 150.
             EXPECT_EQ(c.rd_outlier.ref_range_m, 150.0f);
             // The dsp array is read as vel_corr_factor 2.0, bandwidth_hz null, elevation_fov_deg
             // 20.0, then peak_combine [true, 5]. That fills twin_only and cluster_min_size and
             // leaves beat_outlier_removal at its default of true.
             EXPECT_EQ(c.dsp.vel_corr_factor, 2.0f);
             EXPECT_EQ(c.dsp.elevation_fov_deg, 20.0f);
             EXPECT_TRUE(c.dsp.peak_combine.twin_only);
             EXPECT_EQ(c.dsp.peak_combine.cluster_min_size, 5u);
             EXPECT_TRUE(c.dsp.peak_combine.beat_outlier_removal);
             EXPECT_EQ(c.bounds.range_max, 80.5f);
         }},
        // The whole document as an array: element 9 is observer_only, 10 the transport.
        {R"([{}, {}, {}, {}, {}, {}, {}, {}, {"target_addr": "[::1]:7"}, false, "multicast"])",
         [](const BasaltConfig& c) {
             // A bracketed IPv6 address with a port passes validation, unlike the unbracketed
             // "::1:1234" refused in the validation cases.
             EXPECT_EQ(c.sdl.target_addr, "[::1]:7");
             EXPECT_EQ(c.stream_transport, StreamTransport::Multicast);
         }},
        {R"({"sdl": {"max_retries": 255, "timeout_sec": 0.001}, "eval": {"report_dir": ""}})",
         [](const BasaltConfig& c) {
             // 255 is the top of the range max_retries accepts; a tiny positive timeout and an
             // empty report_dir pass validation as well.
             EXPECT_EQ(c.sdl.max_retries, 255);
             EXPECT_EQ(c.sdl.timeout_sec, 0.001f);
             EXPECT_EQ(c.eval.report_dir, "");
         }},
    };
    for (const auto& c : cases) {
        auto config = load(c.text);
        ASSERT_TRUE(config.ok()) << c.text << ": " << config.error().chained();
        // The check runs only after the load is known to have succeeded, so dereferencing the
        // result is valid.
        c.check(*config);
    }
}

// A parse failure chains the file, the dotted field path inside the document, and the line and
// column where reading stopped.
TEST_F(BasaltConfigFiles, DocumentErrorsNameTheFileAndThePlace) {
    struct Case {
        const char* text;
        const char* message;  // "{path}" stands for the file's path
    };
    // The cases cover misspelled and wrongly cased keys, duplicate keys at two depths, wrong
    // types, an out-of-range integer, unknown transport variants, an over-long array, a non-object
    // top level, a trailing comma and an empty file.
    const Case cases[] = {
        {R"({"recevier": {}})",
         "Failed to parse config file: {path}: unknown field `recevier`, expected one of "
         "`receiver`, `dsp`, `rd_outlier`, `bounds`, `spatial_filter`, `elevation_interp`, "
         "`frame_assembler`, `eval`, `sdl`, `observer_only`, `stream_transport`, `publish` at "
         "line 1, column 14"},
        {R"({"sdl": {"timeout": 1}})",
         "Failed to parse config file: {path}: sdl: unknown field `timeout`, expected one of "
         "`target_addr`, `timeout_sec`, `max_retries` at line 1, column 21"},
        {R"({"eval": {"Enabled": true}})",
         "Failed to parse config file: {path}: eval: unknown field `Enabled`, expected one of "
         "`enabled`, `report_dir` at line 1, column 25"},
        {"{\"observer_only\": true,\n \"observer_only\": false}",
         "Failed to parse config file: {path}: duplicate field `observer_only` at line 2, column "
         "16"},
        {R"({"sdl": {"max_retries": 1, "target_addr": "1.2.3.4:5", "max_retries": 2}})",
         "Failed to parse config file: {path}: sdl: duplicate field `max_retries` at line 1, "
         "column 68"},
        {"{\n  \"sdl\": {\n    \"timeout_sec\": \"5\"\n  }\n}",
         "Failed to parse config file: {path}: sdl.timeout_sec: invalid type: string \"5\", "
         "expected a number at line 3, column 22"},
        {R"({"sdl": {"max_retries": 256}})",
         "Failed to parse config file: {path}: sdl.max_retries: invalid value: integer `256`, "
         "expected an integer from 0 to 255 at line 1, column 27"},
        {R"({"sdl": {"max_retries": -1}})",
         "Failed to parse config file: {path}: sdl.max_retries: invalid type: integer `-1`, "
         "expected an integer from 0 to 255 at line 1, column 26"},
        {R"({"receiver": {"batch_size": 2.5}})",
         "Failed to parse config file: {path}: receiver.batch_size: invalid type: floating point "
         "`2.5`, expected a non-negative integer at line 1, column 31"},
        {R"({"observer_only": "true"})",
         "Failed to parse config file: {path}: observer_only: invalid type: string \"true\", "
         "expected a boolean at line 1, column 24"},
        {R"({"bounds": {"range_min": "1"}})",
         "Failed to parse config file: {path}: bounds.range_min: invalid type: string \"1\", "
         "expected a number or null at line 1, column 28"},
        {R"({"stream_transport": "Multicast"})",
         "Failed to parse config file: {path}: stream_transport: unknown variant `Multicast`, "
         "expected one of `unicast`, `multicast` at line 1, column 32"},
        {R"({"stream_transport": {"broadcast": null}})",
         "Failed to parse config file: {path}: stream_transport: unknown variant `broadcast`, "
         "expected one of `unicast`, `multicast` at line 1, column 22"},
        {R"({"stream_transport": 1})",
         "Failed to parse config file: {path}: stream_transport: invalid type: integer `1`, "
         "expected a variant name at line 1, column 22"},
        {R"({"eval": ["dir"]})",
         "Failed to parse config file: {path}: eval.enabled: invalid type: string \"dir\", "
         "expected a boolean at line 1, column 15"},
        {R"([{}, {}, {}, {}, {}, {}, {}, {}, {}, false, "unicast", null, 0])",
         "Failed to parse config file: {path}: invalid length 13, expected struct BasaltConfig "
         "with at most 12 elements at line 1, column 1"},
        {R"("config")",
         "Failed to parse config file: {path}: invalid type: string \"config\", expected struct "
         "BasaltConfig at line 1, column 8"},
        {R"({"sdl": {},})",
         "Failed to parse config file: {path}: parse error at line 1, column 12: syntax error "
         "while parsing object key - unexpected '}'; expected string literal"},
        {"",
         "Failed to parse config file: {path}: parse error at line 1, column 1: syntax error "
         "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
    };
    for (const auto& c : cases) {
        auto config = load(c.text);
        ASSERT_FALSE(config.ok()) << c.text;
        // replace_path inserts the fixture's current path, the file this case was just written to.
        EXPECT_EQ(config.error().chained(), replace_path(c.message, path)) << c.text;
        // The outermost link is only "Failed to parse config file: <path>", so a caller that shows
        // just that link still names the file.
        EXPECT_EQ(config.error().outermost(), "Failed to parse config file: " + path);
    }
}

// Validation failures come back as the bare message, with no file prefix. When several sections
// are invalid, one fixed order decides which is reported: receiver, dsp, rd_outlier,
// spatial_filter, elevation_interp, sdl. The later cases show this by removing the reported
// section one at a time.
TEST_F(BasaltConfigFiles, ValidationFailuresComeBackUnchangedInOrder) {
    struct Case {
        const char* text;
        const char* message;
    };
    // [4, 3] reports 3: the odd index is named, not the first entry. 1e39 overflows a float, so
    // the timeout is printed as "inf".
    const Case cases[] = {
        {R"({"receiver": {"batch_size": 1}})",
         "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1"},
        {R"({"receiver": {"recv_buffer_size": 100}})",
         "recv_buffer_size must be at least 293 bytes, got 100"},
        {R"({"dsp": {"bandwidth_hz": 1e8}})",
         "Invalid bandwidth 100000000 Hz. Must be in range [0.5 GHz, 10 GHz]"},
        {R"({"dsp": {"peak_combine": {"beat_thresh_hz": 0}}})",
         "peak_combine.beat_thresh_hz must be finite and > 0, got 0"},
        {R"({"rd_outlier": {"ref_range_m": 0}})",
         "rd_outlier.ref_range_m must be finite and > 0, got 0"},
        {R"({"spatial_filter": {"support_threshold": -1}})",
         "spatial_filter.support_threshold must be finite and >= 0, got -1"},
        {R"({"elevation_interp": {"missing_elevations": [4, 3]}})",
         "Elevation index 3 must be even"},
        {R"({"sdl": {"target_addr": "sensor.local:1234"}})",
         "invalid fpga.target_addr: 'sensor.local:1234' (expected ip:port format)"},
        {R"({"sdl": {"target_addr": "192.168.1.128"}})",
         "invalid fpga.target_addr: '192.168.1.128' (expected ip:port format)"},
        {R"({"sdl": {"target_addr": "::1:1234"}})",
         "invalid fpga.target_addr: '::1:1234' (expected ip:port format)"},
        {R"({"sdl": {"target_addr": "192.168.1.128:65536"}})",
         "invalid fpga.target_addr: '192.168.1.128:65536' (expected ip:port format)"},
        {R"({"sdl": {"timeout_sec": 30.0001}})",
         "invalid sdl.timeout_sec: 30.0001 (must be finite, > 0, and <= 30)"},
        {R"({"sdl": {"timeout_sec": 0}})",
         "invalid sdl.timeout_sec: 0 (must be finite, > 0, and <= 30)"},
        {R"({"sdl": {"timeout_sec": -1}})",
         "invalid sdl.timeout_sec: -1 (must be finite, > 0, and <= 30)"},
        {R"({"sdl": {"timeout_sec": 1e39}})",
         "invalid sdl.timeout_sec: inf (must be finite, > 0, and <= 30)"},
        // The first section in order wins, wherever it stands in the document.
        {R"({"sdl": {"timeout_sec": 0}, "elevation_interp": {"missing_elevations": [1]},
             "spatial_filter": {"support_threshold": -2}, "rd_outlier": {"ref_range_m": -3},
             "dsp": {"elevation_fov_deg": 0}, "receiver": {"channel_capacity": 0}})",
         "channel_capacity must be at least 1 (to avoid mpsc::channel(0) panics), got 0"},
        {R"({"sdl": {"timeout_sec": 0}, "elevation_interp": {"missing_elevations": [1]},
             "spatial_filter": {"support_threshold": -2}, "rd_outlier": {"ref_range_m": -3},
             "dsp": {"elevation_fov_deg": 0}})",
         "Invalid elevation_fov_deg 0. Must be in range (0, 180)"},
        {R"({"sdl": {"timeout_sec": 0}, "elevation_interp": {"missing_elevations": [1]},
             "spatial_filter": {"support_threshold": -2}, "rd_outlier": {"ref_range_m": -3}})",
         "rd_outlier.ref_range_m must be finite and > 0, got -3"},
        {R"({"sdl": {"timeout_sec": 0}, "elevation_interp": {"missing_elevations": [1]},
             "spatial_filter": {"support_threshold": -2}})",
         "spatial_filter.support_threshold must be finite and >= 0, got -2"},
        {R"({"sdl": {"timeout_sec": 0}, "elevation_interp": {"missing_elevations": [1]}})",
         "Elevation index 1 must be even"},
    };
    for (const auto& c : cases) {
        auto config = load(c.text);
        ASSERT_FALSE(config.ok()) << c.text;
        // The comparison is with the message alone, which shows that validation errors gain no
        // file context on the way out.
        EXPECT_EQ(config.error().chained(), c.message) << c.text;
    }
}

// Read failures append the OS error text and number to the file path.
TEST_F(BasaltConfigFiles, UnreadableFiles) {
    auto missing = BasaltConfig::from_json(dir / "missing.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chained(),
              "Failed to read config file: " + (dir / "missing.json").string() +
                  ": No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().outermost(),
              "Failed to read config file: " + (dir / "missing.json").string());

    // Passing the directory itself opens but cannot be read as a file.
    auto directory = BasaltConfig::from_json(dir.path());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().chained(), "Failed to read config file: " + dir.path().string() +
                                               ": Is a directory (os error 21)");

    // A lone 0xff byte inside a string is not valid UTF-8. It is reported as a read failure, not a
    // parse failure, and still names the file.
    const std::string not_utf8 = error_loading("{\"eval\": {\"report_dir\": \"\xff\"}}");
    EXPECT_EQ(not_utf8,
              "Failed to read config file: " + path + ": stream did not contain valid UTF-8");
}

// A successful load logs nothing. Each failure, whether from parsing or from validation, logs
// exactly one line at error level under the basalt_client::basalt_config target, carrying the full
// chain.
TEST_F(BasaltConfigFiles, FailuresAreLoggedOnceWithTheFullChain) {
    std::vector<std::string> lines;
    log::CaptureForTesting capture(
        [&](log::Level level, std::string_view target, std::string_view message) {
            lines.push_back(fmt::format("{} {} {}", log::level_name(level), target, message));
        });
    ASSERT_TRUE(load("{}").ok());
    EXPECT_TRUE(lines.empty());

    // A boolean where a number is expected is a parse failure, so the chain must include the parse
    // prefix.
    const std::string chained = error_loading(R"({"sdl": {"timeout_sec": false}})");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], fmt::format("{} basalt_client::basalt_config {}",
                                    log::level_name(log::Level::Error), chained));
    EXPECT_NE(chained.find("Failed to parse config file: "), std::string::npos);

    lines.clear();
    // A validation failure is logged with the same bare text that is returned, since it has no
    // prefix.
    EXPECT_EQ(error_loading(R"({"sdl": {"timeout_sec": 31}})"),
              "invalid sdl.timeout_sec: 31 (must be finite, > 0, and <= 30)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].ends_with(" basalt_client::basalt_config invalid sdl.timeout_sec: 31 "
                           "(must be finite, > 0, and <= 30)"));
}

// The warning is emitted only by validate, and only when observer_only and use_msg_timestamp are
// both on and the record is otherwise valid.
TEST(BasaltConfig, ObserverKeepingSensorTimestampsIsWarnedAbout) {
    std::vector<std::string> warnings;
    log::CaptureForTesting capture(
        [&](log::Level level, std::string_view target, std::string_view message) {
            if (level == log::Level::Warn && target == "basalt_client::basalt_config")
                warnings.emplace_back(message);
        });
    BasaltConfig config;
    // The defaults validate without warning, since observer_only is off.
    EXPECT_TRUE(config.validate().ok());
    config.observer_only = true;
    // Turning observer_only on with the default use_msg_timestamp of true gives one warning.
    EXPECT_TRUE(config.validate().ok());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "observer_only with receiver.use_msg_timestamp on — frame timestamps come from the "
              "FPGA clock, which is only host-aligned while a primary (non-observer) client runs "
              "time-sync. Run a primary client alongside, or turn off use_msg_timestamp to stamp "
              "on the host.");
    config.receiver.use_msg_timestamp = false;
    // Stamping on the host removes the reason for the warning, so the count stays at one.
    EXPECT_TRUE(config.validate().ok());
    EXPECT_EQ(warnings.size(), 1u);
    // An invalid record is refused before the warning.
    config.receiver.use_msg_timestamp = true;
    config.sdl.timeout_sec = 0.0f;
    // A timeout of 0 fails validation, and the count still staying at one shows the refusal comes
    // before the warning check.
    EXPECT_FALSE(config.validate().ok());
    EXPECT_EQ(warnings.size(), 1u);
}

// The bandwidth is checked before the sdl timeout, so a non-finite bandwidth is reported first.
// Non-finite values print as "-inf" and "NaN" both in errors and in to_string.
TEST(BasaltConfig, NonFiniteValuesAreRefusedAndPrinted) {
    BasaltConfig config;
    config.sdl.timeout_sec = std::numeric_limits<float>::quiet_NaN();
    config.dsp.bandwidth_hz = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(config.validate().error().chained(),
              "Invalid bandwidth -inf Hz. Must be in range [0.5 GHz, 10 GHz]");
    // Once the bandwidth is empty its check passes, so the NaN timeout becomes the first failure.
    config.dsp.bandwidth_hz.reset();
    EXPECT_EQ(config.validate().error().chained(),
              "invalid sdl.timeout_sec: NaN (must be finite, > 0, and <= 30)");
    const std::string printed = config.to_string();
    // to_string prints a NaN field rather than refusing the record, so a logged config still shows
    // the bad value.
    EXPECT_NE(printed.find("timeout_sec: NaN, "), std::string::npos) << printed;
}

TEST(BasaltConfig, SettersWithAnEffectBeyondAssignment) {
    BasaltConfig config;
    // Negative thresholds are stored as given; only zero is treated specially.
    config.set_peak_combine_beat_thresh_hz(-3.5f);
    EXPECT_EQ(config.dsp.peak_combine.beat_thresh_hz, -3.5f);
    config.set_peak_combine_beat_thresh_hz(-0.0f);
    // Negative zero compares equal to zero, so it also clears the threshold.
    EXPECT_FALSE(config.dsp.peak_combine.beat_thresh_hz.has_value());
    config.set_peak_combine_beat_thresh_hz(20000.0f);
    // Zero clears a threshold that was set before, not only one that was already empty.
    config.set_peak_combine_beat_thresh_hz(0.0f);
    EXPECT_FALSE(config.dsp.peak_combine.beat_thresh_hz.has_value());

    // Keeping invalid points is stored as the inverse flag, filter_invalid_points.
    config.set_keep_invalid_points(true);
    EXPECT_FALSE(config.frame_assembler.filter_invalid_points);
    config.set_keep_invalid_points(false);
    EXPECT_TRUE(config.frame_assembler.filter_invalid_points);

    EXPECT_EQ(stream_transport_from_code(0), StreamTransport::Unicast);
    EXPECT_EQ(stream_transport_from_code(1), StreamTransport::Multicast);
    // Codes other than 0 and 1 map to no transport rather than to a default.
    EXPECT_EQ(stream_transport_from_code(2), std::nullopt);
}

}  // namespace
}  // namespace pelion::client
