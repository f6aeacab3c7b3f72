// RecorderConfig validation (every problem, in order) and its display form.
#include "recording/recorder_config.h"

#include <gtest/gtest.h>

#include "common/logging.h"

namespace pelion::recording {
namespace {

// Baseline every case starts from: a '.bin' path and a 4 MiB buffer, both inside the accepted
// ranges, with every other field at its default. The "valid bin" case expects this to yield no
// problems.
RecorderConfig valid() {
    return RecorderConfig{.output_path = "out/rec.bin", .buffer_size = 4 * kMiB};
}

// problems() returns the messages rather than a Status, so an empty vector means the config is
// accepted.
std::vector<std::string> problems_of(const RecorderConfig& config) {
    return config.problems();
}

// Each case pairs a config with the exact ordered list of messages. Comparison is by vector
// equality, so both the wording and the order in which problems() reports them are checked.
TEST(RecorderConfig, ValidationCases) {
    struct Case {
        const char* name;
        RecorderConfig config;
        std::vector<std::string> expected;
    };
    // Copies valid() and applies one lambda to it, so each case differs from the baseline only in
    // the fields the lambda sets.
    auto with = [](auto change) {
        RecorderConfig config = valid();
        change(config);
        return config;
    };
    // The buffer cases probe both edges: kMiB and 64 * kMiB pass, while kMiB - 1 and 64 * kMiB + 1
    // each give one message, so the range is inclusive at both ends. An empty path reports two
    // messages, emptiness and the missing extension. "dir.bin/rec" shows the extension is taken
    // from the last path component only, and "rec.BIN" shows the extension match is
    // case-sensitive.
    const Case cases[] = {
        {"valid bin", valid(), {}},
        {"valid pleo", with([](auto& c) { c.output_path = "rec.pleo"; }), {}},
        {"capital extension",
         with([](auto& c) { c.output_path = "rec.BIN"; }),
         {"Invalid file extension '.BIN'. Only '.bin' and '.pleo' are supported"}},
        {"no extension",
         with([](auto& c) { c.output_path = "dir.bin/rec"; }),
         {"Output path must have a file extension (.bin or .pleo)"}},
        {"empty path",
         with([](auto& c) { c.output_path = ""; }),
         {"Output path cannot be empty", "Output path must have a file extension (.bin or .pleo)"}},
        {"buffer 1 MiB", with([](auto& c) { c.buffer_size = kMiB; }), {}},
        {"buffer 64 MiB", with([](auto& c) { c.buffer_size = 64 * kMiB; }), {}},
        {"buffer below",
         with([](auto& c) { c.buffer_size = kMiB - 1; }),
         {"buffer_size should be at least 1MB for reasonable performance"}},
        {"buffer above",
         with([](auto& c) { c.buffer_size = 64 * kMiB + 1; }),
         {"buffer_size should not exceed 64MB to avoid excessive memory usage"}},
        {"frames per file over total",
         with([](auto& c) {
             // frames_per_file above max_total_frames is reported with both values written into
             // the message, 10 and 5 here.
             c.frames_per_file = 10;
             c.max_total_frames = 5;
         }),
         {"frames_per_file (10) cannot be greater than max_total_frames (5)"}},
        {"per file equal to total",
         with([](auto& c) {
             // Equal per-file and total sizes produce no message, so the per-file versus total
             // check is strict greater-than.
             c.size_per_file = 2 * kMiB;
             c.max_total_size = 2 * kMiB;
         }),
         {}},
        {"zero limits and small sizes",
         with([](auto& c) {
             // Zero is rejected for each count and duration limit, each with its own message,
             // rather than read as no limit. Frames 0 against 0 gives no cross-check message.
             // size_per_file kMiB - 1 = 1048575 is below 1 MB and also greater than max_total_size
             // 10, so it adds a below-minimum message and the comparison message, beside
             // max_total_size's own below-minimum message. Within the zero checks, per-file fields
             // come before totals.
             c.max_total_duration = 0;
             c.frames_per_file = 0;
             c.max_total_frames = 0;
             c.duration_per_file = 0;
             c.max_total_size = 10;
             c.size_per_file = kMiB - 1;
         }),
         {"frames_per_file must be greater than 0", "duration_per_file must be greater than 0",
          "max_total_frames must be greater than 0", "max_total_duration must be greater than 0",
          "size_per_file must not be less than 1 MB", "max_total_size must not be less than 1 MB",
          "size_per_file (1048575) cannot be greater than max_total_size (10)"}},
        {"every kind at once",
         with([](auto& c) {
             // One problem of each kind fixes the order across groups: extension, then zero
             // checks, then buffer size, then the per-file versus total comparisons for duration
             // and then size. Sizes appear in bytes: 3 * kMiB = 3145728, 2 * kMiB = 2097152.
             c.output_path = "x.txt";
             c.duration_per_file = 61;
             c.max_total_duration = 60;
             c.size_per_file = 3 * kMiB;
             c.max_total_size = 2 * kMiB;
             c.buffer_size = 0;
             c.frames_per_file = 0;
         }),
         {"Invalid file extension '.txt'. Only '.bin' and '.pleo' are supported",
          "frames_per_file must be greater than 0",
          "buffer_size should be at least 1MB for reasonable performance",
          "duration_per_file (61) cannot be greater than max_total_duration (60)",
          "size_per_file (3145728) cannot be greater than max_total_size (2097152)"}},
    };
    // The case name is streamed into the failure output so a mismatch names its case.
    for (const Case& c : cases) EXPECT_EQ(problems_of(c.config), c.expected) << c.name;
}

TEST(RecorderConfig, FailureLogsEveryProblemAndJoinsThemInTheError) {
    RecorderConfig config = valid();
    config.output_path = "";
    config.max_total_frames = 0;
    std::vector<std::string> lines;
    // The callback runs for each log record while capture is alive. It requires every line to be
    // Error level under the recorder's target and collects the message text.
    log::CaptureForTesting capture(
        [&](log::Level level, std::string_view target, std::string_view message) {
            EXPECT_EQ(level, log::Level::Error);
            EXPECT_EQ(target, "pelion_recorder::pelion_recorder");
            lines.emplace_back(message);
        });
    // validate() turns the same problems into a Status whose text is a heading, then each problem
    // on its own " - " line, joined by newlines with no trailing newline.
    Status status = config.validate();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chained(),
              "RecorderConfig validation failed:\n"
              " - Output path cannot be empty\n"
              " - Output path must have a file extension (.bin or .pleo)\n"
              " - max_total_frames must be greater than 0");
    // Five lines: the heading, the config's to_string() form, then one line per problem (three
    // here), so the last problem sits at index 4.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "RecorderConfig validation failed");
    EXPECT_EQ(lines[1], config.to_string());
    EXPECT_EQ(lines[4], " - max_total_frames must be greater than 0");

    // The capture is still active here, so any log line from a valid config would also have to be
    // at Error level to pass.
    EXPECT_TRUE(valid().validate().ok());
}

TEST(RecorderConfig, DisplayForm) {
    // 3725 s is 1h 2m 5s, and 3 * kMiB / 2 = 1572864 bytes prints as 1.5 MB. Limits not set here
    // print "unlimited".
    RecorderConfig config{.duration_per_file = 3725,
                          .max_total_size = 3 * kMiB / 2,
                          .output_path = "rec.bin",
                          .frames_per_file = 100,
                          .buffer_size = 4 * kMiB,
                          .timestamp_filename = true};
    EXPECT_EQ(config.to_string(),
              "RecorderConfig {\n"
              "  Output: rec.bin (with timestamp)\n"
              "  Per-file limits:\n"
              "    Frames: 100\n"
              "    Duration: 1h 2m 5s\n"
              "    Size: unlimited\n"
              "  Total limits:\n"
              "    Frames: unlimited\n"
              "    Duration: unlimited\n"
              "    Size: 1.5 MB\n"
              "  Buffer size: 4.0 MB\n"
              "}");
    // Without the timestamp the Output line keeps a trailing space before its newline, so the
    // search includes that space.
    config.timestamp_filename = false;
    EXPECT_NE(config.to_string().find("  Output: rec.bin \n"), std::string::npos);
}

TEST(RecorderConfig, HumanUnits) {
    // Leading zero units are dropped but inner ones are kept: 60 is "1m 0s" and 3600 is "1h 0m
    // 0s".
    EXPECT_EQ(format_duration(0), "0s");
    EXPECT_EQ(format_duration(59), "59s");
    EXPECT_EQ(format_duration(60), "1m 0s");
    EXPECT_EQ(format_duration(3599), "59m 59s");
    EXPECT_EQ(format_duration(3600), "1h 0m 0s");
    // Units switch at 1024: 1023 stays in bytes with no decimal, 1024 is "1.0 KB", and 1536 is 1.5
    // KB. TB is not promoted further, so 2048 TB stays in TB.
    EXPECT_EQ(format_bytes(1023), "1023 B");
    EXPECT_EQ(format_bytes(1024), "1.0 KB");
    EXPECT_EQ(format_bytes(1536), "1.5 KB");
    EXPECT_EQ(format_bytes(kMiB), "1.0 MB");
    EXPECT_EQ(format_bytes(5ull << 40), "5.0 TB");
    EXPECT_EQ(format_bytes(2048ull << 40), "2048.0 TB");
    // UINT64_MAX / 1000 times 1048576 exceeds 64 bits, and the result is clamped to UINT64_MAX.
    EXPECT_EQ(mib_to_bytes(3), 3 * kMiB);
    EXPECT_EQ(mib_to_bytes(UINT64_MAX / 1000), UINT64_MAX);  // saturates, never wraps
}

TEST(StopReason, Texts) {
    // These texts reappear in the recorder's split and limit log lines.
    EXPECT_EQ(to_string(StopReason::FrameLimit), "frame limit reached");
    EXPECT_EQ(to_string(StopReason::DurationLimit), "duration limit reached");
    EXPECT_EQ(to_string(StopReason::FileSizeLimit), "file size limit reached");
    EXPECT_EQ(to_string(StopReason::TerminationSignal), "termination signal received");
}

}  // namespace
}  // namespace pelion::recording
