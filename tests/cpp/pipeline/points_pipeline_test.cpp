// The pipeline driver with hand-built messages: what happens before and at heartbeats, frame
// publication, subscription adoption, the peak-dump tee, the clock-sync wake-up, and the task's
// ending. The points themselves are checked against the simulator elsewhere.
#include "pipeline/points_pipeline.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "frame/capnp_message.h"
#include "support/log_lines.h"

namespace pelion::pipeline {
namespace {

using namespace std::chrono_literals;

// The fastest frame rate byte: 127.5 frames per second, 160 ramps a frame.
constexpr std::uint8_t kFastRate = 255;
constexpr std::uint16_t kLastRamp = 159;

sensor::SensorStateRawV1 heartbeat(std::uint64_t frame, std::uint8_t rate = kFastRate) {
    sensor::SensorStateRawV1 raw;
    raw.sdl.state = static_cast<std::uint8_t>(sensor::SdlState::PointCloud);
    raw.sdl.frame_rate = rate;
    raw.sdl.hfov = 450;
    raw.total_frame_count = frame;
    raw.last_heartbeat_frame = frame;
    return raw;
}

wire::PeaksMessage ramp(std::uint16_t count) {
    wire::PeaksMessage m{};
    m.ramp_count = count;
    m.laser_waveform_segment = static_cast<std::uint8_t>(count % 2);
    m.switch_setting = static_cast<std::uint8_t>(count / 2 % 16);
    return m;
}

receiver::ReceiverBatch ramps(std::uint16_t first, std::uint16_t last) {
    receiver::ReceiverBatch batch;
    for (std::uint32_t r = first; r <= last; ++r)
        batch.emplace_back(ramp(static_cast<std::uint16_t>(r)));
    return batch;
}

// A heartbeat batch as the receiver sends it: the state, then the embedded ramp 0.
receiver::ReceiverBatch heartbeat_batch(std::uint64_t frame, std::uint8_t rate = kFastRate) {
    return {heartbeat(frame, rate), ramp(0)};
}

class PipelineFixture : public ::testing::Test {
  protected:
    PipelineFixture() {
        links.input = std::make_shared<receiver::BatchQueue>(10);
        links.sensor_state = std::make_shared<sensor::SharedSensorState>();
        links.subscriber_inbox = std::make_shared<SubscriberInbox>();
        links.peak_dump_control = std::make_shared<PeakDumpControl>();
        links.sync_trigger = std::make_shared<runtime::Notify>();
    }

    PointsPipeline make_pipeline(const StageSettings& settings = {}) {
        auto stages = PipelineStages::create(settings);
        EXPECT_TRUE(stages.ok());
        return PointsPipeline(std::move(stages).value(), DspParams{}, links);
    }

    bool signalled() { return links.sync_trigger->wait_for(0ms); }

    PipelineLinks links;
};

TEST_F(PipelineFixture, StartsAtTheFirstHeartbeatAndPublishesEveryFrameEnd) {
    auto subscription = links.subscriber_inbox->subscribe(4);
    ASSERT_TRUE(subscription.ok());
    PointsPipeline pipeline = make_pipeline();
    auto [sink, source] = make_peak_dump_channel(16);
    links.peak_dump_control->install(std::move(sink));

    // Before the first heartbeat ramps reach only the peak dump.
    pipeline.process_batch(ramps(5, 6));
    EXPECT_EQ(source.receive_for(0ms)->size(), 2u);
    EXPECT_FALSE(pipeline.current_state());
    EXPECT_EQ(pipeline.stages().sequencer.drops_report().ramps_received, 0u);
    EXPECT_EQ(links.sensor_state->snapshot().total_frame_count, 0u);
    EXPECT_FALSE(signalled());

    // The heartbeat is stored for everyone and wakes the clock synchronisation.
    pipeline.process_batch(heartbeat_batch(1));
    EXPECT_EQ(links.sensor_state->snapshot().total_frame_count, 1u);
    ASSERT_TRUE(pipeline.current_state());
    EXPECT_EQ(pipeline.current_state()->peaks_per_frame, kLastRamp + 1u);
    EXPECT_TRUE(signalled());

    for (std::uint16_t first = 1; first <= kLastRamp; first += 32)
        pipeline.process_batch(ramps(first, std::min<std::uint16_t>(first + 31, kLastRamp)));
    const SharedFrame frame = subscription->try_recv();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->header.frame_index, 1u);
    EXPECT_TRUE(signalled());  // the end of the frame
    EXPECT_EQ(pipeline.stages().assembler.frames_assembled(), 1u);

    // A heartbeat after a frame end does not wake it again; one after a lost frame does.
    pipeline.process_batch(heartbeat_batch(2));
    EXPECT_FALSE(signalled());
    pipeline.process_batch(heartbeat_batch(3));
    EXPECT_TRUE(signalled());

    // Every batch went to the dump: the heartbeat, five of ramps, two more heartbeats.
    std::size_t dumped = 0;
    while (source.receive_for(0ms)) ++dumped;
    EXPECT_EQ(dumped, 8u);
}

TEST_F(PipelineFixture, AdoptsSubscriptionsAtTheNextBatch) {
    PointsPipeline pipeline = make_pipeline();
    pipeline.process_batch(heartbeat_batch(1));
    pipeline.process_batch(ramps(1, 99));
    // Made in the middle of a frame: it gets that frame, since it is adopted before the end.
    auto late = links.subscriber_inbox->subscribe(4);
    pipeline.process_batch(ramps(100, kLastRamp));
    const SharedFrame frame = late->try_recv();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->header.frame_index, 1u);
}

TEST_F(PipelineFixture, WarnsAboutUnusableFrameSizes) {
    std::vector<std::string> warnings;
    log::CaptureForTesting capture([&](log::Level level, std::string_view, std::string_view m) {
        if (level == log::Level::Warn && m.starts_with("peaks_per_frame")) warnings.emplace_back(m);
    });
    PointsPipeline pipeline = make_pipeline();
    pipeline.process_batch(heartbeat_batch(1, 0));
    pipeline.process_batch(heartbeat_batch(2, 0));
    EXPECT_EQ(warnings, std::vector<std::string>(2,
                                                 "peaks_per_frame=0 is too small to determine a "
                                                 "valid max ramp count, disabling drop "
                                                 "detection and EOF optimisation"));
}

TEST_F(PipelineFixture, RunEndsWhenTheInputClosesOrStopIsRaised) {
    auto subscription = links.subscriber_inbox->subscribe(4);
    {
        PointsPipeline pipeline = make_pipeline();
        runtime::StopSignal stop;
        std::thread task([&] { pipeline.run(stop); });
        ASSERT_TRUE(links.input->try_push(heartbeat_batch(1)));
        ASSERT_TRUE(links.input->try_push(ramps(1, kLastRamp)));
        links.input->close();
        task.join();  // returns once the queued batches are processed
        ASSERT_NE(subscription->try_recv(), nullptr);
    }

    links.input = std::make_shared<receiver::BatchQueue>(10);
    PointsPipeline pipeline = make_pipeline();
    runtime::StopSignal stop;
    std::thread task([&] { pipeline.run(stop); });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    task.join();  // the input is still open: only the stop signal ends the task
}

// Three frames lost with their heartbeats: the frame index cannot show it, the heartbeats' frame
// counter does.
TEST_F(PipelineFixture, FramesLostWholeAreCountedFromTheHeartbeatsFrameCounter) {
    links.frames_missed = std::make_shared<std::atomic<std::uint64_t>>(99);
    auto subscription = links.subscriber_inbox->subscribe(8);
    PointsPipeline pipeline = make_pipeline();
    const auto stream_frame = [&](std::uint64_t frame) {
        pipeline.process_batch(heartbeat_batch(frame));
        pipeline.process_batch(ramps(1, kLastRamp));
    };
    stream_frame(1);
    stream_frame(2);
    EXPECT_EQ(links.frames_missed->load(), 0u);
    stream_frame(6);  // frames 3, 4 and 5 never arrived
    stream_frame(7);
    pipeline.process_batch(heartbeat_batch(8));
    EXPECT_EQ(links.frames_missed->load(), 3u);
    EXPECT_EQ(pipeline.frames_missed(), 3u);
    std::vector<std::uint32_t> indices;
    while (SharedFrame frame = subscription->try_recv()) indices.push_back(frame->header.frame_index);
    EXPECT_EQ(indices, (std::vector<std::uint32_t>{1, 2, 3, 4}));  // numbered as they came
}

// Frames name the sensor by the serial its heartbeats report; a serial beyond the header's 16 bits
// leaves them at 0, with one warning for as long as the sensor reports it.
TEST_F(PipelineFixture, FramesCarryTheSensorsSerialWhenItFitsTheirHeader) {
    auto subscription = links.subscriber_inbox->subscribe(8);
    pelion::testing::LogLines log("error,basalt_pipeline::frame_assembler=warn");
    PointsPipeline pipeline = make_pipeline();
    struct Case {
        std::uint32_t serial;
        std::uint16_t carried;
        const char* device_id;
    };
    const Case cases[] = {
        {5, 5, "BSL-005"},       {65535, 65535, "BSL-65535"}, {65536, 0, "BSL-000"},
        {4294967295u, 0, "BSL-000"}, {12345, 12345, "BSL-12345"},
    };
    std::uint64_t frame = 0;
    for (const Case& c : cases) {
        for (int repeat = 0; repeat < 2; ++repeat) {  // a heartbeat for every frame
            sensor::SensorStateRawV1 raw = heartbeat(++frame);
            raw.serial_number = c.serial;
            pipeline.process_batch({raw, ramp(0)});
            pipeline.process_batch(ramps(1, kLastRamp));
            const SharedFrame published = subscription->try_recv();
            ASSERT_NE(published, nullptr);
            EXPECT_EQ(published->header.device_serial, c.carried) << c.serial;
            EXPECT_EQ(published->header.device_id(), c.device_id);
        }
    }
    const auto warning = [](std::uint32_t serial) {
        return fmt::format(
            "Sensor serial {} does not fit the frame header's 16-bit device serial; its frames "
            "carry device serial 0",
            serial);
    };
    EXPECT_EQ(log.messages("basalt_pipeline::frame_assembler"),
              (std::vector<std::string>{warning(65536), warning(4294967295u)}));
    EXPECT_EQ(log.messages(log::Level::Warn), log.messages("basalt_pipeline::frame_assembler"));
}

// A sensor whose ramp counter sticks never ends a frame; with invalid points kept the frame would
// grow without bound. It is dropped at the bound (counted and warned about) and, since the
// sensor's counter runs on, its frames count as missed.
TEST_F(PipelineFixture, AStuckRampCounterCannotGrowAFrameWithoutBound) {
    links.frames_missed = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto subscription = links.subscriber_inbox->subscribe(4);
    std::vector<std::string> warnings;
    log::CaptureForTesting capture(
        [&](log::Level level, std::string_view, std::string_view m) {
            if (level == log::Level::Warn) warnings.emplace_back(m);
        },
        "error,basalt_pipeline::frame_assembler=warn");
    PointsPipeline pipeline =
        make_pipeline(StageSettings{.frame_assembler = {.filter_invalid_points = false}});
    constexpr std::uint16_t kStuck = 7;
    // Up and down ramps alternate as ever, all numbered kStuck.
    receiver::ReceiverBatch stuck;
    for (std::uint8_t segment = 0; stuck.size() < 4096; segment ^= 1) {
        wire::PeaksMessage m = ramp(kStuck);
        m.laser_waveform_segment = segment;
        stuck.emplace_back(m);
    }
    // Enough pairs of eight points to pass the bound, with a heartbeat every 16 batches.
    const std::size_t batches = frame::kMaxFramePoints / (stuck.size() / 2 * 8) + 2;
    std::uint64_t heartbeats = 0;
    for (std::size_t i = 0; i < batches; ++i) {
        if (i % 16 == 0) pipeline.process_batch({heartbeat(++heartbeats), ramp(kStuck)});
        pipeline.process_batch(stuck);
    }
    pipeline.process_batch({heartbeat(++heartbeats), ramp(kStuck)});

    EXPECT_EQ(pipeline.stages().assembler.frames_oversized(), 1u);
    EXPECT_EQ(pipeline.stages().assembler.frames_assembled(), 0u);
    EXPECT_EQ(subscription->try_recv(), nullptr);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(
        fmt::format("Frame reached {} points without an end", frame::kMaxFramePoints)));
    EXPECT_EQ(links.frames_missed->load(), heartbeats - 1);
}

TEST_F(PipelineFixture, ReleasingThePipelineClosesItsInput) {
    { PointsPipeline pipeline = make_pipeline(); }
    EXPECT_TRUE(links.input->closed());
    EXPECT_FALSE(links.input->try_push(ramps(0, 1)));
}

}  // namespace
}  // namespace pelion::pipeline
