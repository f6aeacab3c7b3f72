// The calibration jobs against the simulated sensor over loopback: the stream goes through the
// receiver and a pipeline loop (peak-dump tee, sensor state) as in the client, register traffic
// and state commands through the register actor.
#include <gtest/gtest.h>

#include <regex>

#include "calibration/background_noise.h"
#include "receiver/basalt_receiver.h"
#include "simulator/sensor_simulator.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/port_of.h"

namespace pelion::calibration {
namespace {

using namespace std::chrono_literals;
using log::Level;
using pelion::testing::eventually;
using pelion::testing::LogLines;
using pelion::testing::port_of;
using sensor::SdlState;

// Target name the job logs under. logs_ keeps its lines down to trace level through the
// basalt_client=trace filter, so the info and warn lines below can be compared word for word.
constexpr const char* kTarget = "basalt_client::background_noise";
// default_channel looks up this identity's embedded table, and the job writes that table first, so
// the simulator's RAM can be compared with it.
constexpr const char* kUnit = "BSL-30-005";  // the simulator's default identity

// Waits on the simulated sensor: longer than the usual five seconds.
constexpr auto kSettle = 10s;

// The whitened noise level of every bin: the simulated spectrum scaled by the RAM's weights.
std::vector<double> whitened(const simulator::CoveredWindowConfig& cover, std::size_t channel,
                             std::span<const std::uint8_t> weights) {
    // Built from the same cover as the simulator, so the levels computed here match the spectrum
    // the sensor produces.
    const simulator::CoveredWindowNoise noise(cover, 0);
    // weights is indexed up to kMaskBins without a check, so it must hold a full channel. For
    // example, a bin at 6000 with weight 64 comes out at 6000 × 64 / 255 ≈ 1506.
    std::vector<double> levels(kMaskBins);
    for (std::size_t k = 0; k < kMaskBins; ++k)
        levels[k] = noise.spectrum(channel)[k] * weights[k] / 255.0;
    return levels;
}

// Each test calls start once, giving it simulator faults or a covered window, and then drives a
// job through context_. queue_, state_ and the peak-dump control are shared_ptrs copied into the
// spawned tasks.
class SimulatedCalibration : public ::testing::Test {
  protected:
    // Starts the sensor (in Idle) and the host side, and waits for the first heartbeat.
    void start(simulator::SimulatorConfig config = {}) {
        receiver::ReceiverConfig receiver_config;
        // Port 0 lets the system pick a free port. The port is read back below and becomes the
        // simulator's push port, so the stream lands on this receiver.
        receiver_config.multicast = transport::MulticastReceiverConfig::with_interface(
            "127.0.0.1:0", "239.255.48.86", "127.0.0.1");
        auto receiver = receiver::BasaltReceiver::create(receiver_config);
        ASSERT_TRUE(receiver);
        receiver_.emplace(std::move(*receiver));
        // The receiver task fills queue_ with batches, and the pipeline task drains it.
        ASSERT_TRUE(receiver_->start_receiver_task(runtime_, queue_));

        config.bind_addr = "127.0.0.1:0";
        config.push_port = port_of(*receiver_->local_address());
        config.default_push_host = "127.0.0.1";
        // Starting in Idle means the job must request PointCloud itself, and the tests can check
        // that it asks for Idle again afterwards.
        config.initial.req_state = simulator::sdl::kIdle;
        // A short liveness interval makes heartbeats arrive often, so the wait at the end of start
        // and the Idle checks finish quickly.
        config.liveness_interval = 50ms;
        sim_ = std::make_unique<simulator::SensorSimulator>(config);
        ASSERT_TRUE(sim_->start());

        // The client's pipeline task, reduced to what calibration meets: the tee before anything
        // else, then heartbeats into the sensor state.
        auto pipeline =
            runtime_.spawn([queue = queue_, state = state_,
                            control = context_.peak_dump_control](const runtime::StopSignal& stop) {
                // The tee is built on the control the job holds in context_, so the job can switch
                // peak dumping while this loop runs.
                pipeline::PeakDumpTee tee(control);
                while (!stop.stop_requested()) {
                    // The 20 ms timeout means the stop signal is checked even when no batch
                    // arrives.
                    auto batch = queue->pop_for(20ms);
                    if (!batch) continue;
                    // Control is polled before each batch is forwarded, so a change the job makes
                    // applies from the next batch on.
                    tee.poll_control();
                    tee.forward(*batch);
                    // Only SensorStateRawV1 messages update the shared state; everything else only
                    // passes through the tee.
                    for (const auto& message : *batch)
                        if (const auto* raw = std::get_if<sensor::SensorStateRawV1>(&message))
                            state->store(*raw);
                }
            });
        ASSERT_TRUE(pipeline);
        // The register actor gets its own loopback socket and targets the simulator's control
        // address.
        auto actor = sensor_control::RegisterIoActor::spawn_on(runtime_, "127.0.0.1:0",
                                                               sim_->address().to_string());
        ASSERT_TRUE(actor);
        context_.register_io = actor->handle;
        context_.sensor_state = state_;
        context_.pipeline_running = true;
        // A heartbeat frame above 0 means the state holds at least one heartbeat, so the job
        // starts from a known SDL state.
        ASSERT_TRUE(
            eventually([&] { return state_->snapshot().last_heartbeat_frame > 0; }, kSettle));
    }

    // The lookup result is dereferenced unchecked, so kUnit must be one of the embedded
    // identities.
    std::vector<std::uint8_t> default_channel(std::size_t c) const {
        const auto mask = *whiten_mask(kUnit);
        return {mask.channel(c).begin(), mask.channel(c).end()};
    }
    // Both the simulator's requested state and the host's snapshot must read Idle. The snapshot
    // only changes with the next heartbeat, so callers wrap this check in eventually.
    bool sensor_idle() const {
        return sim_->stats().running.req_state == simulator::sdl::kIdle &&
               state_->snapshot().sdl.state == simulator::sdl::kIdle;
    }
    // Every test checks that the flag is cleared once the job returns, whether it succeeded or
    // failed.
    bool in_progress() const { return context_.calibration_in_progress->load(); }

    LogLines logs_{"warn,basalt_client=trace"};
    std::unique_ptr<simulator::SensorSimulator> sim_;
    std::optional<receiver::BasaltReceiver> receiver_;
    // Room for 64 batches between the receiver and the pipeline loop.
    std::shared_ptr<receiver::BatchQueue> queue_ = std::make_shared<receiver::BatchQueue>(64);
    std::shared_ptr<sensor::SharedSensorState> state_ =
        std::make_shared<sensor::SharedSensorState>();
    // Only the shared control and the in-progress flag are set here. start fills in the register
    // actor, the sensor state and the pipeline flag, and tests adjust timing before calling a job.
    CalibrationContext context_{
        .peak_dump_control = std::make_shared<pipeline::PeakDumpControl>(),
        .calibration_in_progress = std::make_shared<std::atomic<bool>>(false)};
    runtime::TaskRuntime runtime_;
};

TEST_F(SimulatedCalibration, DefaultMaskLandsWithoutTouchingTheSensorState) {
    start();
    // No iterations: the default mask only.
    auto summary = refine_background_noise(context_, 0);
    ASSERT_TRUE(summary) << summary.error().chained();
    // The 8 is kMaskChannels. With zero iterations no channel can converge.
    EXPECT_EQ(*summary, "refinement finished 0 iteration(s) with 0/8 channels converged");
    for (std::size_t c = 0; c < kMaskChannels; ++c)
        EXPECT_EQ(sim_->whitening_ram(c), default_channel(c)) << "channel " << c;
    // The exact sequence shows that the default mask is written before refinement and that nothing
    // else is logged on this target.
    EXPECT_EQ(logs_.messages(kTarget),
              (std::vector<std::string>{
                  "Writing default background-noise mask for box BSL-30-005 (8 channels)",
                  "Wrote default background-noise mask for box BSL-30-005; starting refinement "
                  "(up to 0 iteration(s))"}));
    // Cleared so that the next comparison sees only the second job's lines.
    logs_.clear();

    summary = apply_default_background_noise(context_);
    ASSERT_TRUE(summary) << summary.error().chained();
    EXPECT_EQ(*summary, "default mask written (8 channels)");
    EXPECT_EQ(logs_.messages(kTarget),
              (std::vector<std::string>{
                  "Writing default background-noise mask for box BSL-30-005 (8 channels)",
                  "Default background-noise mask written for box BSL-30-005"}));
    // No state command reached the simulator from either job, so writing masks alone never leaves
    // Idle.
    EXPECT_EQ(sim_->stats().commands_received, 0u);
    EXPECT_FALSE(in_progress());
}

TEST_F(SimulatedCalibration, RefinementFlattensACoveredWindowsNoise) {
    // One default cover drives both the simulator and whitened, so expected and simulated noise
    // match.
    const simulator::CoveredWindowConfig cover;
    start({.covered_window = cover});
    // Before: the default mask leaves the noise far from flat.
    for (std::size_t c = 0; c < kMaskChannels; ++c) {
        const auto levels = whitened(cover, c, default_channel(c));
        ASSERT_GT(*std::max_element(levels.begin(), levels.end()), 3000) << "channel " << c;
    }

    context_.timing.settle = 100ms;
    // Up to 8 iterations; the summary reports how many were needed.
    auto summary = refine_background_noise(context_, 8);
    ASSERT_TRUE(summary) << summary.error().chained();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        *summary, match,
        std::regex(R"(refinement converged: all 8 channels after (\d+) iteration\(s\))")))
        << *summary;
    const int iterations = std::stoi(match[1]);
    // At least two iterations, because the first one logs 0/8 converged.
    EXPECT_GE(iterations, 2);
    EXPECT_TRUE(logs_.has(
        {Level::Info, kTarget, "background-noise refine iter 1/8: 0/8 channels converged"}));
    // The iteration that converged logs 8/8, with the same number the summary reports.
    EXPECT_TRUE(logs_.has(
        {Level::Info, kTarget,
         fmt::format("background-noise refine iter {}/8: 8/8 channels converged", iterations)}));

    // After: no bin's whitened noise stands above twice the floor the noise estimate gives
    // (49152 / 1024 = 48, × 16 per peak, × 2), where the default mask left some at 3000 or more.
    for (std::size_t c = 0; c < kMaskChannels; ++c) {
        const auto levels = whitened(cover, c, sim_->whitening_ram(c));
        EXPECT_LE(*std::max_element(levels.begin(), levels.end()), 1536) << "channel " << c;
    }
    // After success the sensor is sent back to Idle; eventually absorbs the heartbeat lag.
    EXPECT_TRUE(eventually([&] { return sensor_idle(); }, kSettle));
    EXPECT_FALSE(in_progress());
}

TEST_F(SimulatedCalibration, TooFewPeaksFailsAndReturnsTheSensorToIdle) {
    // Only the records embedded in heartbeats (8 peaks a frame) reach the host.
    simulator::SimulatorConfig config;
    // Every DSP record is dropped, so only the 8 peaks embedded in each heartbeat reach the host.
    config.faults.dsp_drop_rate = 1.0;
    start(config);
    context_.timing.settle = 50ms;
    // With heartbeats every 50 ms, a 500 ms capture sees about 10 heartbeats, around 80 peaks, far
    // short of 800.
    context_.timing.capture_limit = 500ms;
    auto failed = refine_background_noise(context_, 3);
    ASSERT_FALSE(failed);
    std::smatch match;
    const std::string message = failed.error().chained();
    ASSERT_TRUE(std::regex_match(
        message, match,
        std::regex(
            R"(background-noise capture collected only (\d+) peak\(s\) \(need at least 800\); )"
            R"(is the sensor streaming and the calibration window covered\?)")))
        << message;
    const int peaks = std::stoi(match[1]);
    EXPECT_LT(peaks, 800);
    // Peaks come only in heartbeat-sized groups of 8.
    EXPECT_EQ(peaks % 8, 0);
    EXPECT_TRUE(eventually([&] { return sensor_idle(); }, kSettle));
    EXPECT_FALSE(in_progress());
    // The failure is reported through the returned error; nothing on this target is logged at
    // Error level.
    for (const auto& line : logs_.lines()) {
        if (line.target != kTarget) continue;
        EXPECT_NE(line.level, Level::Error) << line.message;
    }
}

TEST_F(SimulatedCalibration, RejectedTransitionsAreRetriedThenReported) {
    simulator::SimulatorConfig config;
    // Every command the simulator receives is rejected with InvalidStateTransition.
    config.faults.reject_commands_with = simulator::sdl::kInvalidStateTransition;
    start(config);
    auto failed = refine_background_noise(context_, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chained(), "SDL transition to PointCloud failed after 3 attempts");
    // Each of the three attempts logs a warning, both for the PointCloud request and for the Idle
    // request made while recovering.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_TRUE(logs_.has({Level::Warn, kTarget,
                               fmt::format("SDL transition to PointCloud failed (attempt {}/3): "
                                           "InvalidStateTransition",
                                           attempt)}));
        EXPECT_TRUE(logs_.has(
            {Level::Warn, kTarget,
             fmt::format("SDL transition to Idle failed (attempt {}/3): InvalidStateTransition",
                         attempt)}));
    }
    // When Idle cannot be restored either, that is the one Error line, and it carries the Idle
    // failure, while the returned error keeps the PointCloud one.
    EXPECT_TRUE(logs_.has({Level::Error, kTarget,
                           "background-noise refine failed and could not restore Idle: SDL "
                           "transition to Idle failed after 3 attempts"}));
    // The default mask went out before the first transition.
    EXPECT_EQ(sim_->whitening_ram(0), default_channel(0));
    // The in-progress flag is cleared even though the sensor never left its rejected state.
    EXPECT_FALSE(in_progress());
}

}  // namespace
}  // namespace pelion::calibration
