// Noise captures through the pipeline's peak-dump tee, and the refinement step that uses them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "calibration/background_noise.h"
#include "support/log_lines.h"

namespace pelion::calibration {
namespace {

using namespace std::chrono_literals;
using log::Level;
using pelion::testing::LogLines;

constexpr const char* kTarget = "basalt_client::background_noise";

// A DSP record whose peaks derive from `n`: channel c at bin (n + c) % 5000, power 10n + c,
// noise estimate 1000 + n + c.
wire::PeaksMessage record(std::uint32_t n) {
    wire::PeaksMessage message{};
    message.ramp_count = static_cast<std::uint16_t>(n);
    for (std::uint32_t c = 0; c < wire::kChannels; ++c)
        message.peaks[c] = {static_cast<std::uint16_t>(1000 + n + c),
                            static_cast<std::uint16_t>((n + c) % 5000), 1, 10 * n + c, 1};
    return message;
}

// The pipeline's side: a tee that takes up installed sinks and, while it has one, forwards batches
// of `per_batch` records (a heartbeat in front of each) until `records` were offered.
class Pipeline {
  public:
    Pipeline(std::shared_ptr<pipeline::PeakDumpControl> control, std::uint32_t records,
             std::uint32_t per_batch)
        : thread_([this, control, records, per_batch] {
              pipeline::PeakDumpTee tee(control);
              std::uint32_t n = 0;
              while (!stop_) {
                  std::this_thread::sleep_for(1ms);
                  tee.poll_control();
                  // Records start once a capture listens, so none is lost before.
                  const bool listening = tee.has_sink();
                  receiver::ReceiverBatch batch;
                  batch.emplace_back(sensor::SensorStateRawV1{});
                  for (std::uint32_t i = 0; listening && i < per_batch && n < records; ++i)
                      batch.emplace_back(record(n++));
                  tee.forward(batch);
                  has_sink_ = tee.has_sink();
              }
          }) {}
    ~Pipeline() { end(); }
    // Ends the pipeline, releasing its tee (and with it the sink it holds).
    void end() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool has_sink() const { return has_sink_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> has_sink_{false};
    std::thread thread_;
};

TEST(NoiseCapture, TakesEveryChannelOfEveryRecordUntilTheDeadline) {
    auto control = std::make_shared<pipeline::PeakDumpControl>();
    Pipeline feed(control, 300, 7);
    auto capture = capture_background_noise(*control, 1s);
    ASSERT_TRUE(capture);
    ASSERT_EQ(capture->total, 300u * 8);
    for (std::uint32_t c = 0; c < wire::kChannels; ++c) {
        const ChannelPeaks& peaks = capture->channels[c];
        ASSERT_EQ(peaks.bins.size(), 300u);
        ASSERT_EQ(peaks.powers.size(), 300u);
        for (std::uint32_t n = 0; n < 300; ++n) {
            ASSERT_EQ(peaks.bins[n], (n + c) % 5000);
            ASSERT_EQ(peaks.powers[n], 10 * n + c);
        }
        EXPECT_EQ(peaks.max_noise, 1000 + 299 + c);
    }
    // The tee lets go of the sink at its next batch.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (feed.has_sink() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(feed.has_sink());
}

TEST(NoiseCapture, EndsOnceItHoldsAHundredThousandPeaks) {
    auto control = std::make_shared<pipeline::PeakDumpControl>();
    Pipeline feed(control, 20'000, 500);
    auto capture = capture_background_noise(*control, 60s);
    ASSERT_TRUE(capture);
    // Whole batches are taken: at most one batch beyond the target.
    EXPECT_GE(capture->total, kCapturePeakTarget);
    EXPECT_LT(capture->total, kCapturePeakTarget + 500 * 8);
    EXPECT_EQ(capture->channels[5].bins.size(), capture->total / 8);
}

TEST(NoiseCapture, EndsWhenThePipelineGoes) {
    auto control = std::make_shared<pipeline::PeakDumpControl>();
    Pipeline feed(control, 100, 10);
    std::thread ender([&] {
        std::this_thread::sleep_for(200ms);
        feed.end();
    });
    auto capture = capture_background_noise(*control, 60s);
    ender.join();
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->total, 100u * 8);
}

TEST(NoiseCapture, WithdrawsAnUntakenSinkAndStopsWhenCancelled) {
    auto control = std::make_shared<pipeline::PeakDumpControl>();
    auto capture = capture_background_noise(*control, 30ms);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->total, 0u);
    pipeline::PeakDumpTee tee(control);
    tee.poll_control();
    EXPECT_FALSE(tee.has_sink());

    runtime::StopSignal stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto cancelled = capture_background_noise(*control, 60s, &stop);
    stopper.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().chained(), "background-noise calibration cancelled");
}

// `records` DSP records over bins 0, 1, 2, ...: even bins with power 512 (floor 32), odd bins
// with 1024 (floor 64). With a noise estimate of 32768 the empty bins have floor 32 too.
NoiseCapture capture_of(std::uint32_t records, std::uint16_t noise = 32'768) {
    NoiseCapture capture;
    for (std::uint32_t n = 0; n < records; ++n) {
        for (std::uint32_t c = 0; c < wire::kChannels; ++c) {
            capture.channels[c].add({noise, static_cast<std::uint16_t>(n % kMaskBins), 1,
                                     n % 2 == 0 ? 512u : 1024u, 1});
        }
        capture.total += 8;
    }
    return capture;
}

RefineProgress start_from(std::uint8_t weight) {
    RefineProgress progress;
    for (std::size_t c = 0; c < kMaskChannels; ++c)
        std::fill(progress.masks.channel(c).begin(), progress.masks.channel(c).end(), weight);
    return progress;
}

TEST(RefineFromCapture, NeedsEightHundredPeaks) {
    LogLines logs;
    RefineProgress progress = start_from(200);
    const WhitenMask before = progress.masks;
    Status refused = refine_from_capture(progress, capture_of(99), 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chained(),
              "background-noise capture collected only 792 peak(s) (need at least 800); is the "
              "sensor streaming and the calibration window covered?");
    EXPECT_EQ(progress.masks, before);

    ASSERT_TRUE(refine_from_capture(progress, capture_of(100), 1));
    EXPECT_NE(progress.masks, before);
    // Bins with the stronger peaks are halved, the others barely change.
    EXPECT_EQ(progress.masks.channel(2)[1], 127 * 200 / 256);
    EXPECT_EQ(progress.masks.channel(2)[0], 255 * 200 / 256);
    EXPECT_EQ(progress.converged_count(), 0u);
}

TEST(RefineFromCapture, SkipsChannelsWithoutANoiseFloorAndLeavesConvergedOnes) {
    LogLines logs;
    RefineProgress progress = start_from(200);
    NoiseCapture capture = capture_of(100);
    capture.channels[3] = capture_of(100, 1023).channels[3];
    capture.channels[4] = capture_of(100, 1024).channels[4];
    capture.channels[6] = ChannelPeaks{};
    progress.converged[7] = true;
    ASSERT_TRUE(refine_from_capture(progress, capture, 4));

    const auto unchanged = [&](std::size_t c) {
        const auto ch = progress.masks.channel(c);
        return std::all_of(ch.begin(), ch.end(), [](std::uint8_t w) { return w == 200; });
    };
    EXPECT_TRUE(unchanged(3));
    EXPECT_TRUE(unchanged(6));
    EXPECT_TRUE(unchanged(7));
    EXPECT_TRUE(progress.converged[7]);
    EXPECT_FALSE(unchanged(4));  // 1024 gives a noise floor of 1
    EXPECT_FALSE(unchanged(0));
    ASSERT_EQ(logs.messages(kTarget),
              (std::vector<std::string>{
                  "background-noise refine iter 4: channel 3 has no usable noise floor (peaks=100, "
                  "max_noise=1023); skipping — is the window covered?",
                  "background-noise refine iter 4: channel 6 has no usable noise floor (peaks=0, "
                  "max_noise=0); skipping — is the window covered?"}));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.level, Level::Warn);
}

TEST(RefineFromCapture, AChannelConvergesOnceItsFloorsAreLevel) {
    RefineProgress progress = start_from(200);
    NoiseCapture capture = capture_of(100);
    for (auto& p : capture.channels[1].powers) p = 512;
    ASSERT_TRUE(refine_from_capture(progress, capture, 1));
    EXPECT_TRUE(progress.converged[1]);
    EXPECT_FALSE(progress.converged[0]);
    EXPECT_EQ(progress.converged_count(), 1u);
}

}  // namespace
}  // namespace pelion::calibration
