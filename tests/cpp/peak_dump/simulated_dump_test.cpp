// A peak dump of the simulator's stream: batches cut as the stream receiver cuts them go through
// the pipeline's tee into a session; the CSV read back must hold exactly the records of the
// frames after the first boundary.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "peak_dump/peak_dump_session.h"
#include "peak_dump_fixture.h"
#include "recording/recording_fixture.h"
#include "sensor/sdl_command.h"
#include "simulator/scan_model.h"
#include "simulator/sensor_profile.h"
#include "simulator/stream_generator.h"
#include "support/log_lines.h"

namespace pelion::peak_dump {
namespace {

using namespace std::chrono_literals;
using pelion::testing::LogLines;
using recording::testing::TempDir;
using testing::read_lines;

constexpr std::size_t kBatchSize = 32;

// The simulated sensor's stream, batched as the receiver batches it: a heartbeat's raw state with
// its embedded record (ramp 0) on their own, then the frame's other ramps in batches of 32, the
// last ramp closing its batch.
class SimulatedStream {
  public:
    SimulatedStream() : generator_(simulator::Scene::room(), profile_.calibration, {}, 30.0, 11) {
        EXPECT_TRUE(sensor::configure(running_, sensor::SdlState::PointCloud,
                                      sensor::SdlRampLength::V16_384us, 20.0f, 45.0f, 0.0f, 6.0f)
                        .ok());
    }

    std::uint32_t peaks_per_frame() const {
        return simulator::frame_timing(running_).peaks_per_frame;
    }

    // Frame `frame` from ramp `first_ramp` on; its heartbeat only when `first_ramp` is 0. Every
    // record sent is appended to `sent`.
    std::vector<receiver::ReceiverBatch> frame(std::uint64_t frame, std::uint32_t first_ramp,
                                               std::vector<wire::PeaksMessage>& sent) {
        const std::int64_t start = static_cast<std::int64_t>(frame) * 50'000'000;
        generator_.begin_frame(running_, frame % 2 == 1, start);
        std::vector<receiver::ReceiverBatch> batches;
        if (first_ramp == 0) {
            const wire::HeartbeatMessage heartbeat = simulator::make_heartbeat(
                profile_, running_, {.total_frame_count = frame}, record(0, start));
            sensor::SensorStateRawV1 state;
            sensor::update_from_heartbeat(state, heartbeat, heartbeat.total_frame_count);
            batches.push_back({state, heartbeat.dsp_peaks});
            sent.push_back(heartbeat.dsp_peaks);
            first_ramp = 1;
        }
        receiver::ReceiverBatch batch;
        for (std::uint32_t ramp = first_ramp; ramp < peaks_per_frame(); ++ramp) {
            const wire::PeaksMessage message = record(ramp, start);
            batch.emplace_back(message);
            sent.push_back(message);
            if (batch.size() == kBatchSize || ramp + 1 == peaks_per_frame())
                batches.push_back(std::exchange(batch, {}));
        }
        return batches;
    }

  private:
    wire::PeaksMessage record(std::uint32_t ramp, std::int64_t frame_start) {
        const std::int64_t t =
            frame_start + static_cast<std::int64_t>(ramp) * simulator::kRampPeriodNs;
        const wire::Timestamp stamp{static_cast<std::uint32_t>(t % 1'000'000'000),
                                    static_cast<std::uint64_t>(1'700'000'000 + t / 1'000'000'000)};
        return generator_.ramp(static_cast<std::uint16_t>(ramp), stamp);
    }

    simulator::SensorProfile profile_;
    wire::SdlCommand running_ = sensor::default_sdl_command();
    simulator::StreamGenerator generator_;
};

std::vector<long long> fields_of(const std::string& line) {
    std::vector<long long> fields;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = line.find(',', begin);
        fields.push_back(std::stoll(line.substr(begin, comma - begin)));
        if (comma == std::string::npos) return fields;
        begin = comma + 1;
    }
}

TEST(SimulatedPeakDump, FileHoldsEveryRecordOfTheDumpedFrames) {
    TempDir dir;
    LogLines logs("info");
    SimulatedStream stream;
    ASSERT_GT(stream.peaks_per_frame(), 1000u);

    auto control = std::make_shared<pipeline::PeakDumpControl>();
    pipeline::PeakDumpTee tee(control);
    auto started = PeakDumpSession::start(dir / "peaks.csv", false, 2, std::nullopt);
    ASSERT_TRUE(started.ok()) << started.error().chained();
    auto [session, sink] = std::move(*started);
    control->install(std::move(sink));

    // The dump starts in the middle of frame 7 and must keep frames 8 and 9 only; frame 10's
    // heartbeat ends it.
    std::vector<wire::PeaksMessage> before, dumped, after;
    std::vector<receiver::ReceiverBatch> batches = stream.frame(7, 1000, before);
    for (std::uint64_t frame : {8, 9}) {
        auto more = stream.frame(frame, 0, dumped);
        batches.insert(batches.end(), more.begin(), more.end());
    }
    const std::vector<receiver::ReceiverBatch> frame10 = stream.frame(10, 0, after);
    batches.push_back(frame10[0]);

    std::size_t messages = 0;
    for (const auto& batch : batches) {
        tee.poll_control();
        tee.forward(batch);
        messages += batch.size();
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!session.is_finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(session.is_finished());

    const std::vector<std::string> lines = read_lines(session.output_path());
    ASSERT_EQ(lines.size(), 1 + 8 * dumped.size());
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t peak = i - 1;
        const wire::PeaksMessage& m = dumped[peak / 8];
        const std::size_t channel = peak % 8;
        const wire::PeakRecord p = m.peaks[channel];
        const std::vector<long long> expected = {static_cast<long long>(peak),
                                                 m.timestamp.seconds(),
                                                 m.timestamp.nanoseconds(),
                                                 m.frame_start_toggle,
                                                 m.laser_waveform_segment,
                                                 m.switch_setting,
                                                 m.ramp_count,
                                                 m.mirror_encoder_count_latched,
                                                 static_cast<long long>(channel),
                                                 p.noise_mean_estimate,
                                                 p.frequency_bin,
                                                 p.left_bin_power,
                                                 p.center_bin_power,
                                                 p.right_bin_power};
        ASSERT_EQ(fields_of(lines[i]), expected) << "line " << i << ": " << lines[i];
    }

    EXPECT_TRUE(logs.has("Reached max frames target 2"));
    EXPECT_TRUE(logs.has("Peak dump completeness: no ramp discontinuities detected"));
    // The writer has let go of its end: the tee reports the session at the next batch.
    tee.poll_control();
    tee.forward(frame10[1]);
    EXPECT_FALSE(tee.has_sink());
    EXPECT_TRUE(logs.has(
        fmt::format("peak dump session ended: {} messages forwarded, none dropped", messages)));
}

}  // namespace
}  // namespace pelion::peak_dump
