// The calibration jobs' preconditions and flag, the command they send, and ensure-idle; the jobs
// against a sensor are in simulated_calibration_test.cpp.
#include "calibration/background_noise.h"

#include <gtest/gtest.h>

#include "sensor/sdl_command.h"
#include "support/fake_sensor.h"

namespace pelion::calibration {
namespace {

using sensor::SdlState;
using sensor::SdlStatus;

TEST(CalibrationCommand, FixedScanSettings) {
    // Both host-requestable states give the same scan settings; only req_state differs.
    for (SdlState state : {SdlState::Idle, SdlState::PointCloud}) {
        auto command = calibration_command(state);
        ASSERT_TRUE(command);
        EXPECT_EQ(command->req_state, static_cast<std::uint8_t>(state));
        EXPECT_EQ(command->req_frame_rate, 20);  // 10 fps
        EXPECT_EQ(command->req_hfov, 450);
        EXPECT_EQ(command->req_hfov_center, 0);
        EXPECT_EQ(command->req_ramp_bandwidth, 60);
        EXPECT_EQ(command->req_ramp_length, 2);
        EXPECT_EQ(command->msg_status, 1);
    }
    // Boot is refused, so a caller can't request it through this command.
    EXPECT_EQ(calibration_command(SdlState::Boot).error().chained(),
              "req_state Boot is not a valid host-requestable state");
}

TEST(EnsureIdleForCalibration, SucceedsOnlyWhenTheIdleCommandIsApplied) {
    std::vector<wire::SdlCommand> sent;
    SdlStatus answer = SdlStatus::Applied;
    // Records each command and replies with whatever `answer` holds, so the test chooses the
    // status the sensor reports.
    const auto blocking_send = [&](const wire::SdlCommand& command) {
        sent.push_back(command);
        return answer;
    };
    EXPECT_TRUE(ensure_idle_for_calibration(blocking_send));
    ASSERT_EQ(sent.size(), 1u);
    // Byte-for-byte equality with the Idle calibration command, not just field checks.
    const auto expected = wire::as_bytes(*calibration_command(SdlState::Idle));
    const auto got = wire::as_bytes(sent[0]);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end()));

    // Every status other than Applied fails, even Idle, and the error names that status.
    for (auto [status, text] :
         {std::pair{SdlStatus::Timeout, "Timeout"}, std::pair{SdlStatus::Idle, "Idle"},
          std::pair{SdlStatus::InvalidStateTransition, "InvalidStateTransition"}}) {
        answer = status;
        Status failed = ensure_idle_for_calibration(blocking_send);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().chained(),
                  std::string("failed to reach Idle (SDL status: ") + text + ")");
    }
}

// A context that passes every precondition: a Basalt 30 with an embedded mask, in Idle, a
// register link (to a peer that answers reads), the pipeline running and no dump.
class Preconditions : public ::testing::Test {
  protected:
    // Each field below meets one precondition; the tests break one at a time to reach each check.
    Preconditions() {
        raw_.product_id = 4;
        raw_.serial_number = 5;
        raw_.sdl.state = static_cast<std::uint8_t>(SdlState::Idle);
        raw_.last_heartbeat_frame = 3;
        state_->store(raw_);
        // The actor talks to the fake sensor, which answers reads, so a job can get as far as its
        // RAM writes.
        auto actor = sensor_control::RegisterIoActor::spawn(runtime_, sensor_.address());
        EXPECT_TRUE(actor);
        context_.sensor_state = state_;
        context_.register_io = actor->handle;
        context_.peak_dump_control = std::make_shared<pipeline::PeakDumpControl>();
        context_.calibration_in_progress = std::make_shared<std::atomic<bool>>(false);
        context_.pipeline_running = true;
    }

    // The error of both jobs (the same text from each).
    std::string refused() {
        auto by_default = apply_default_background_noise(context_);
        auto by_refine = refine_background_noise(context_, 1);
        EXPECT_FALSE(by_default);
        EXPECT_FALSE(by_refine);
        if (by_default || by_refine) return "(accepted)";
        EXPECT_EQ(by_default.error().chained(), by_refine.error().chained());
        return by_default.error().chained();
    }

    testing::FakeSensor sensor_;
    runtime::TaskRuntime runtime_;
    sensor::SensorStateRawV1 raw_;
    std::shared_ptr<sensor::SharedSensorState> state_ =
        std::make_shared<sensor::SharedSensorState>();
    CalibrationContext context_;
};

// Each step clears the earliest failing condition to expose the next, so the expected messages fix
// the check order: observer-only, product, embedded calibration, SDL state, register link.
TEST_F(Preconditions, CheckedInOrder) {
    context_.observer_only = true;
    // Dropping the handle keeps the final check failing once all earlier ones pass.
    context_.register_io.reset();
    // An empty state has no heartbeat, which fails the product check.
    state_->store({});
    EXPECT_EQ(refused(),
              "background-noise calibration is unavailable in observer-only mode (no FPGA "
              "register IO)");
    context_.observer_only = false;
    EXPECT_EQ(refused(),
              "background-noise calibration requires a Basalt 30 sensor (no heartbeat yet, or the "
              "device isn't a Basalt 30)");
    raw_.product_id = -2;  // a simulation environment, not a Basalt 30
    state_->store(raw_);
    EXPECT_EQ(refused(),
              "background-noise calibration requires a Basalt 30 sensor (no heartbeat yet, or the "
              "device isn't a Basalt 30)");
    raw_.product_id = 4;
    raw_.serial_number = 99;
    raw_.sdl.state = static_cast<std::uint8_t>(SdlState::PointCloud);
    state_->store(raw_);
    // Serial 99 has no embedded mask, while serial 5 does.
    EXPECT_EQ(refused(), "no embedded calibration for box 'BSL-30-099'");
    raw_.serial_number = 5;
    state_->store(raw_);
    EXPECT_EQ(refused(),
              "background-noise calibration must start from Idle (sensor is PointCloud); a bulk "
              "RAM write must not race the data stream");
    raw_.sdl.state = static_cast<std::uint8_t>(SdlState::Idle);
    state_->store(raw_);
    EXPECT_EQ(refused(), "register-IO actor not running; call start() first");
    // A refused job never takes the flag.
    EXPECT_FALSE(context_.calibration_in_progress->load());
}

TEST_F(Preconditions, RefineNeedsThePipelineAndNoDump) {
    // Both conditions fail at once, and the pipeline check is reported first.
    context_.pipeline_running = false;
    context_.peak_dump_active = true;
    auto refused = refine_background_noise(context_, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chained(),
              "background-noise refine requires the data pipeline to be running; call start() "
              "first");
    context_.pipeline_running = true;
    refused = refine_background_noise(context_, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chained(),
              "background-noise refine cannot run while a peak dump is active; stop the dump "
              "first");
}

// The flag is shared, so a second job must refuse without clearing it.
TEST_F(Preconditions, OneJobAtATime) {
    // Another job holds the flag: both fail, and the flag stays the other job's.
    context_.calibration_in_progress->store(true);
    EXPECT_EQ(refused(), "a background-noise calibration is already in progress");
    EXPECT_TRUE(context_.calibration_in_progress->load());
}

TEST_F(Preconditions, FlagClearedAfterAFailedJob) {
    // The peer answers reads with zeros, so the first verified chunk does not match.
    auto failed = apply_default_background_noise(context_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chained(),
              "writing mask channel 0: ram_write_bulk: read-back mismatch on RAM "
              "whitening_filter_weights_0 at word offset 0 (1459 words): the write did not land "
              "as sent");
    // The flag is released even when the job fails after taking it.
    EXPECT_FALSE(context_.calibration_in_progress->load());
}

}  // namespace
}  // namespace pelion::calibration
