#include "pipeline/peak_sequencer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"

namespace pelion::pipeline {
namespace {

using sensor::SdlState;

constexpr std::uint32_t kPeaks10Fps = 5792;  // m = 5791
constexpr std::uint32_t kPeaks20Fps = 2720;  // m = 2719

// Ramp `count` of a scan: up ramps at even counts, down ramps at odd ones.
wire::PeaksMessage ramp(std::uint16_t count) {
    wire::PeaksMessage m{};
    m.ramp_count = count;
    m.laser_waveform_segment = static_cast<std::uint8_t>(count % 2);
    m.switch_setting = static_cast<std::uint8_t>(count / 2 % 16);
    m.mirror_encoder_count_latched = static_cast<std::int16_t>(count / 2);
    return m;
}

// "B4/5" for a pair, "B10/-" for an up ramp alone, "B-/15@14" for a down ramp alone (with the
// block's ramp count), "D2" for two lost pairs, "E7" for the end of frame 7.
std::string describe(const PointsStreamMessage& message) {
    if (const auto* b = std::get_if<PeakPairBlock>(&message)) {
        if (!b->up) return fmt::format("B-/{}@{}", b->down->ramp_count, b->ramp_count);
        return fmt::format("B{}/{}", b->up->ramp_count,
                           b->down ? std::to_string(b->down->ramp_count) : "-");
    }
    if (const auto* d = std::get_if<DroppedBlocks>(&message)) return fmt::format("D{}", d->count);
    if (const auto* e = std::get_if<EndOfFrame>(&message))
        return fmt::format("E{}", e->frame_index);
    return "P";
}

// Drives a sequencer the way the pipeline does: heartbeats with the state already updated.
class Feed {
  public:
    explicit Feed(std::uint32_t peaks_per_frame, std::uint64_t frame = 1,
                  SdlState sdl = SdlState::PointCloud) {
        state.sdl.frame_rate_fps = 10.0f;
        state.sdl.hfov_deg = 45.0f;
        heartbeat(frame, peaks_per_frame, sdl);
    }

    std::string heartbeat(std::uint64_t frame, std::uint32_t peaks_per_frame,
                          SdlState sdl = SdlState::PointCloud) {
        state.counters.total_frame_count = frame;
        state.peaks_per_frame = peaks_per_frame;
        state.sdl.device_state = static_cast<std::uint8_t>(sdl);
        return take(sequencer.process(sensor::SensorStateRawV1{}, state, params));
    }

    std::string ramps(std::initializer_list<std::uint16_t> counts) {
        std::string text;
        for (std::uint16_t count : counts) append(text, one(count));
        return text;
    }
    // Ramps first..last, in steps of one.
    std::string run(std::uint16_t first, std::uint16_t last) {
        std::string text;
        for (std::uint32_t count = first; count <= last; ++count)
            append(text, one(static_cast<std::uint16_t>(count)));
        return text;
    }
    std::string one(std::uint16_t count) {
        return take(sequencer.process(ramp(count), state, params));
    }

    PeakSequencer sequencer;
    sensor::SensorState state = sensor::from_raw(sensor::SensorStateRawV1{});
    DspParams params;
    std::vector<PointsStreamMessage> outputs;  // everything produced, in order

  private:
    static void append(std::string& text, const std::string& more) {
        if (more.empty()) return;
        if (!text.empty()) text += ' ';
        text += more;
    }
    std::string take(StageOutput out) {
        std::string text;
        for (auto& message : out) {
            append(text, describe(message));
            outputs.push_back(std::move(message));
        }
        return text;
    }
};

// Every log line at or above `level`, as "LEVEL message".
class LogLines {
  public:
    explicit LogLines(log::Level level = log::Level::Info)
        : capture_([this, level](log::Level l, std::string_view, std::string_view message) {
              if (l <= level) lines.push_back(fmt::format("{} {}", log::level_name(l), message));
          }) {}
    bool has(std::string_view line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::size_t count(std::string_view prefix) const {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.starts_with(prefix); });
    }
    std::vector<std::string> lines;

  private:
    log::CaptureForTesting capture_;
};

TEST(PeakSequencer, FrameEndsAtTheMaximumRampCountWithoutARolloverEnd) {
    Feed feed(kPeaks10Fps);
    feed.run(0, 5791);
    ASSERT_EQ(feed.outputs.size(), 2897u);  // 2896 blocks, then the end of frame 1
    for (std::size_t i = 0; i < 2896; ++i) {
        const auto& block = std::get<PeakPairBlock>(feed.outputs[i]);
        ASSERT_TRUE(block.up && block.down) << i;
        EXPECT_EQ(block.ramp_count, 2 * i);
    }
    EXPECT_EQ(describe(feed.outputs.back()), "E1");

    // Ramp 0 of the next frame, and its heartbeat, end nothing more.
    EXPECT_EQ(feed.heartbeat(2, kPeaks10Fps), "");
    EXPECT_EQ(feed.one(0), "");
    EXPECT_EQ(feed.run(1, 5791).substr(0, 4), "B0/1");
    EXPECT_EQ(describe(feed.outputs.back()), "E2");

    const auto report = feed.sequencer.drops_report();
    EXPECT_EQ(report.ramps_received, 5791u + 5792u);
    EXPECT_EQ(report.ramps_dropped + report.duplicate_ramps, 0u);
}

TEST(PeakSequencer, LostAndRepeatedRamps) {
    struct Case {
        const char* what;
        std::uint32_t peaks_per_frame;
        std::uint16_t lead_last;  // ramps 0..lead_last go first
        std::initializer_list<std::uint16_t> tail;
        const char* expected;  // what the tail produces
        std::uint64_t dropped;
        std::uint64_t duplicates;
    };
    const Case cases[] = {
        {"ramps 10 to 13 lost after a down ramp", kPeaks10Fps, 9, {14, 15}, "D2 B14/15", 4, 0},
        {"up ramp 10 pending, 11 to 14 lost",
         kPeaks10Fps,
         10,
         {15, 16, 17},
         "B10/- D1 B-/15@14 B16/17",
         4,
         0},
        {"one down ramp lost", kPeaks10Fps, 10, {12, 13}, "B10/- B12/13", 1, 0},
        {"one up ramp lost", kPeaks10Fps, 9, {11, 12, 13}, "B-/11@10 B12/13", 1, 0},
        {"three ramps lost after a down ramp", kPeaks10Fps, 9, {13}, "D1 B-/13@12", 3, 0},
        {"the last up ramp lost: the down ramp still ends the frame once",
         kPeaks10Fps,
         5789,
         {5791, 0, 1},
         "B-/5791@5790 E1 B0/1",
         1,
         0},
        {"the last two ramps lost: ramp 0 ends the frame",
         kPeaks10Fps,
         5789,
         {0, 1},
         "E1 D1 B0/1",
         2,
         0},
        {"a repeated down ramp", kPeaks10Fps, 5, {5, 6, 7}, "B6/7", 0, 1},
        {"a repeated up ramp", kPeaks10Fps, 6, {6, 7}, "B6/7", 0, 1},
        {"the last ramp repeated: ramp 0 does not end the frame again",
         kPeaks10Fps,
         5791,
         {5791, 0, 1},
         "B0/1",
         0,
         1},
        {"P = 0: pairing without accounting, frames end by rollover",
         0,
         9,
         {14, 15, 0, 1},
         "B14/15 E1 B0/1",
         0,
         0},
        {"P = 1: the same", 1, 9, {14, 15, 0, 1}, "B14/15 E1 B0/1", 0, 0},
    };
    for (const Case& c : cases) {
        Feed feed(c.peaks_per_frame);
        feed.run(0, c.lead_last);
        EXPECT_EQ(feed.ramps(c.tail), c.expected) << c.what;
        const auto report = feed.sequencer.drops_report();
        EXPECT_EQ(report.ramps_dropped, c.dropped) << c.what;
        EXPECT_EQ(report.duplicate_ramps, c.duplicates) << c.what;
    }
}

TEST(PeakSequencer, DropAndDuplicateLogLines) {
    LogLines log(log::Level::Warn);
    Feed feed(kPeaks10Fps);
    feed.run(0, 9);
    feed.ramps({14, 14, 65535});
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "WARN Ramp drop detected: 9 -> 14 (4 dropped)",
                             "WARN Duplicate ramp count: 14 -> 14",
                             "WARN Ramp count hit u16::MAX - discarding message",
                         }));
}

// Under sustained loss every ramp can bring a drop: a few are warned, the rest go to debug.
TEST(PeakSequencer, DropWarningsUnderSustainedLossAreThrottled) {
    LogLines log(log::Level::Debug);
    Feed feed(kPeaks10Fps);
    feed.run(0, 1);
    for (std::uint16_t r = 3; r < 83; r += 2) feed.ramps({r});  // 40 ramps, each after a lost one
    EXPECT_EQ(feed.sequencer.drops_report().ramps_dropped, 40u);
    EXPECT_EQ(log.count("WARN Ramp drop detected"), 5u);
    EXPECT_EQ(log.count("DEBUG Ramp drop detected"), 35u);
    EXPECT_TRUE(log.has("WARN Ramp drop detected: 1 -> 3 (1 dropped)"));
    EXPECT_TRUE(log.has("DEBUG Ramp drop detected: 79 -> 81 (1 dropped)"));
}

TEST(PeakSequencer, RepeatedHeartbeatTurnsARepeatedRampIntoALivenessRepeat) {
    LogLines log(log::Level::Debug);
    // An idle sensor re-sends its last heartbeat, with the same embedded record, as a sign of
    // life.
    Feed feed(kPeaks10Fps, 5, SdlState::Idle);
    EXPECT_EQ(feed.one(0), "");
    EXPECT_EQ(feed.heartbeat(5, kPeaks10Fps, SdlState::Idle), "");
    EXPECT_EQ(feed.one(0), "");
    auto report = feed.sequencer.drops_report();
    EXPECT_EQ(report.liveness_repeats, 1u);
    EXPECT_EQ(report.duplicate_ramps, 0u);
    EXPECT_TRUE(log.has("DEBUG Duplicate ramp count: 0 -> 0 (liveness heartbeat re-emission)"));
    EXPECT_EQ(log.count("WARN"), 0u);

    // The same ramp again without a heartbeat between is a duplicate.
    EXPECT_EQ(feed.one(0), "");
    report = feed.sequencer.drops_report();
    EXPECT_EQ(report.liveness_repeats, 1u);
    EXPECT_EQ(report.duplicate_ramps, 1u);
    EXPECT_TRUE(log.has("WARN Duplicate ramp count: 0 -> 0"));

    // Outside the states in which the frame counter runs, a duplicate is expected.
    Feed booting(kPeaks10Fps, 1, SdlState::Boot);
    booting.ramps({0, 0});
    EXPECT_EQ(log.count("WARN"), 1u);
    EXPECT_TRUE(log.has(
        "DEBUG Duplicate ramp count: 0 -> 0 in Boot (frame counter not running - expected)"));
}

TEST(PeakSequencer, OutOfWindowRampWaitsUntilTheStreamEndsAFrameAtTheMaximum) {
    LogLines log;
    Feed feed(kPeaks10Fps);
    feed.run(0, 9);
    // The stream runs past the window (its new geometry arrived before the heartbeat): the
    // frame ends and ramps are discarded until one wraps after ramp 5791.
    EXPECT_EQ(feed.ramps({6000, 6001, 6002}), "E1");
    EXPECT_EQ(feed.ramps({4, 5, 5791}), "");
    EXPECT_EQ(feed.ramps({0, 1, 2, 3}), "B0/1 B2/3");
    EXPECT_EQ(feed.sequencer.drops_report().reconfig_skipped, 6u);
    EXPECT_EQ(feed.sequencer.drops_report().ramps_dropped, 0u);
    EXPECT_TRUE(log.has(
        "INFO Out-of-window ramp count (9 -> 6000, max=5791): current value 6000 exceeds max "
        "5791 - likely an SDL reconfig ahead of its heartbeat; discarding ramps until the stream "
        "conforms"));
    EXPECT_TRUE(
        log.has("INFO SDL reconfig complete: discarded 6 ramps waiting for max ramp count 5791"));
    // Accounting and frame ends at the maximum are back.
    EXPECT_EQ(feed.ramps({6, 7}), "D1 B6/7");
    feed.run(8, 5791);
    EXPECT_EQ(describe(feed.outputs.back()), "E2");
}

TEST(PeakSequencer, GivesUpWaitingAndDelimitsFramesByRolloverUntilTheWindowFits) {
    LogLines log;
    // The heartbeats report 64 ramps a frame (m = 63), the stream runs 128.
    Feed feed(64);
    feed.run(0, 63);
    EXPECT_EQ(describe(feed.outputs.back()), "E1");
    // Ramp 64 is out of the window. Limit 8·max(63, 64) + 8 = 520 skipped ramps: four times
    // 128, then 64..71.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(feed.run(64, 127), "") << i;
        EXPECT_EQ(feed.run(0, 63), "") << i;
    }
    const std::size_t before = feed.outputs.size();
    feed.run(64, 127);
    EXPECT_TRUE(log.has(
        "WARN SDL reconfig gave up after 520 ramps: no frame ended at the reported max ramp "
        "count 63 (highest ramp seen: 127) - the reported window disagrees with the stream; "
        "pairing resumes without ramp accounting until the window changes"));
    EXPECT_EQ(feed.sequencer.drops_report().reconfig_skipped, 520u);

    // Without accounting the blocks flow from ramp 72 on and only the wrap ends a frame; the
    // end of the reported window means nothing, and lost ramps are not counted.
    feed.ramps({0, 1, 2, 3, 8, 9});
    std::vector<std::string> ends;
    for (std::size_t i = before; i < feed.outputs.size(); ++i)
        if (std::holds_alternative<EndOfFrame>(feed.outputs[i]))
            ends.push_back(describe(feed.outputs[i]));
    EXPECT_EQ(ends, std::vector<std::string>{"E2"});
    EXPECT_EQ(feed.sequencer.drops_report().ramps_dropped, 0u);

    // A frame that ends at ramp 63 brings accounting back.
    feed.run(10, 63);
    EXPECT_EQ(feed.ramps({0, 1}), "E3 B0/1");
    EXPECT_TRUE(
        log.has("INFO Stream now ends frames at the reported max ramp count 63 - restoring ramp "
                "accounting"));
    EXPECT_EQ(feed.ramps({4, 5}), "D1 B4/5");
    EXPECT_EQ(feed.sequencer.drops_report().ramps_dropped, 2u);
}

TEST(PeakSequencer, HeartbeatWithANewGeometryDiscardsRampsUntilTheStreamConforms) {
    LogLines log;
    Feed feed(kPeaks10Fps);
    feed.run(0, 5791);  // frame 1 ends at its maximum
    // The new geometry starts with the heartbeat: its first frame is waited out.
    EXPECT_EQ(feed.heartbeat(2, kPeaks20Fps), "");
    EXPECT_EQ(feed.run(0, 2719), "");
    EXPECT_EQ(feed.heartbeat(3, kPeaks20Fps), "");
    const std::size_t before = feed.outputs.size();
    feed.run(0, 2719);
    EXPECT_EQ(feed.outputs.size() - before, 1361u);  // 1360 blocks and the end of frame 3
    EXPECT_EQ(describe(feed.outputs.back()), "E3");
    EXPECT_EQ(feed.sequencer.drops_report().reconfig_skipped, 2720u);
    EXPECT_TRUE(log.has(
        "INFO SDL reconfig: max ramp count Some(5791) -> 2719; discarding ramps until the stream "
        "conforms"));
    EXPECT_TRUE(log.has(
        "INFO SDL reconfig complete: discarded 2720 ramps waiting for max ramp count 2719"));

    // Announced in the middle of a frame, the change ends that frame at once.
    feed.heartbeat(4, kPeaks20Fps);
    feed.run(0, 99);
    EXPECT_EQ(feed.heartbeat(5, kPeaks10Fps), "E4");

    // A heartbeat without a usable window ends the frame too and leaves pairing on rollover.
    Feed unusable(kPeaks10Fps);
    unusable.run(0, 99);
    EXPECT_EQ(unusable.heartbeat(2, 0), "E1");
    EXPECT_EQ(unusable.ramps({0, 1, 2, 3, 10, 11, 0}), "B0/1 B2/3 B10/11 E2");
}

TEST(PeakSequencer, FrameNumbersFollowTheHeartbeats) {
    LogLines log;
    Feed feed(kPeaks10Fps, 10);
    feed.run(0, 5791);
    EXPECT_EQ(describe(feed.outputs.back()), "E10");

    // A missed heartbeat: the ramps keep numbering the frames.
    EXPECT_EQ(feed.heartbeat(12, kPeaks10Fps), "");
    EXPECT_TRUE(log.has("WARN Missed 1 heartbeat(s): expected frame 11, got 12"));
    EXPECT_TRUE(
        log.has("WARN Frame count mismatch in latest heartbeat: frame_index=11, hb_frame=12"));

    // A restarted sensor: the frame under way ends with its own number, and the next one takes
    // the heartbeat's.
    feed.run(0, 99);
    EXPECT_EQ(feed.heartbeat(1, kPeaks10Fps), "E11");
    EXPECT_TRUE(log.has("WARN Heartbeat went backwards. Resyncing frame_index 11 -> 1"));
    EXPECT_EQ(feed.one(0), "");  // not a rollover: the old frame's last ramp is forgotten
    feed.run(1, 5791);
    EXPECT_EQ(describe(feed.outputs.back()), "E1");

    // Streaming stops and starts again: the frame counter advanced meanwhile.
    EXPECT_EQ(feed.heartbeat(2, kPeaks10Fps, SdlState::Idle), "");
    EXPECT_EQ(feed.one(0), "");
    EXPECT_EQ(feed.heartbeat(2, kPeaks10Fps, SdlState::Idle), "");
    EXPECT_EQ(feed.one(0), "");
    EXPECT_EQ(feed.heartbeat(7, kPeaks10Fps), "");
    feed.run(0, 5791);
    EXPECT_EQ(describe(feed.outputs.back()), "E7");
}

TEST(PeakSequencer, AFrameCountMismatchWarnsWhenItAppearsOrChangesNotAtEveryHeartbeat) {
    LogLines log(log::Level::Debug);
    Feed feed(64, 10);
    feed.run(0, 63);
    std::uint64_t frame = 11;
    // Heartbeats with a frame of ramps after each.
    const auto stream = [&](int frames) {
        for (int i = 0; i < frames; ++i) {
            feed.heartbeat(frame++, 64);
            feed.run(0, 63);
        }
    };
    const auto mismatches = [&](std::string_view level) {
        return log.count(fmt::format("{} Frame count mismatch in latest heartbeat", level));
    };

    // Frame 11 lost whole, heartbeat and ramps: the ramps count one short from then on.
    ++frame;
    stream(50);
    EXPECT_EQ(mismatches("WARN"), 1u);
    EXPECT_TRUE(
        log.has("WARN Frame count mismatch in latest heartbeat: frame_index=11, hb_frame=12"));
    EXPECT_EQ(mismatches("DEBUG"), 49u);
    EXPECT_TRUE(
        log.has("DEBUG Frame count mismatch in latest heartbeat: frame_index=60, hb_frame=61"));

    // Another frame lost: the difference changes, which is news again.
    ++frame;
    stream(20);
    EXPECT_EQ(mismatches("WARN"), 2u);
    EXPECT_TRUE(
        log.has("WARN Frame count mismatch in latest heartbeat: frame_index=61, hb_frame=63"));
    EXPECT_EQ(mismatches("DEBUG"), 68u);

    // Streaming stops and starts again: the count takes the heartbeat's, agrees, and says so
    // once.
    feed.heartbeat(frame++, 64, SdlState::Idle);
    stream(20);
    EXPECT_EQ(log.count("INFO Frame count agrees with the heartbeats again"), 1u);
    EXPECT_EQ(mismatches("WARN"), 2u);
    EXPECT_EQ(mismatches("DEBUG"), 68u);

    // The same difference as before, after agreeing in between, warns again.
    ++frame;
    stream(5);
    EXPECT_EQ(mismatches("WARN"), 3u);
    EXPECT_EQ(log.count("WARN Missed 1 heartbeat(s)"), 3u);
}

TEST(PeakSequencer, StaticLineModeDiscardsTheFirst32Ramps) {
    Feed feed(64);
    feed.state.sdl.hfov_deg = 0.0f;
    feed.state.sdl.frame_rate_fps = 900.0f;
    feed.run(0, 63);
    ASSERT_EQ(feed.outputs.size(), 33u);
    for (std::size_t i = 0; i < 32; ++i) {
        const auto& block = std::get<PeakPairBlock>(feed.outputs[i]);
        const bool settling = block.ramp_count <= 31;
        for (std::size_t c = 0; c < wire::kChannels; ++c) {
            EXPECT_EQ(block.up_results[c].drop_code == drop::kStaticLineSettling, settling) << i;
            EXPECT_EQ(block.down_results[c].drop_code == drop::kStaticLineSettling, settling) << i;
        }
    }
    EXPECT_EQ(describe(feed.outputs.back()), "E1");
}

TEST(PeakSequencer, ShutdownLogsTheDropsSummary) {
    LogLines log;
    {
        Feed feed(kPeaks10Fps);
        feed.run(0, 9);
        feed.ramps({14, 15, 15});
        log.lines.clear();
    }
    ASSERT_EQ(log.lines.size(), 4u);
    EXPECT_EQ(log.lines[0], "INFO PeakSequencer shutting down");
    EXPECT_EQ(log.lines[1], "INFO Total received ramps: 11");
    EXPECT_EQ(log.lines[2].rfind("WARN Dropped ramps detected: 4 / 15 [26.6666", 0), 0u)
        << log.lines[2];
    EXPECT_EQ(log.lines[3], "WARN Duplicate ramps: 1");
}

}  // namespace
}  // namespace pelion::pipeline
