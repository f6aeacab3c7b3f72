// The clock synchronisation and the command-link watch against the simulated sensor over
// loopback, through the register actor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "runtime/notify.h"
#include "runtime/readiness_loop.h"
#include "runtime/task_runtime.h"
#include "sensor_control/comms_monitor.h"
#include "sensor_control/register_io.h"
#include "sensor_control/time_sync.h"
#include "simulator/sensor_simulator.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "wire/registers.h"

namespace pelion::sensor_control {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;

// How many messages logged under `target` begin with `prefix`.
std::size_t count_starting(const testing::LogLines& log, std::string_view target,
                           std::string_view prefix) {
    const auto messages = log.messages(target);
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return m.starts_with(prefix); });
}

// How long a task takes to end.
Clock::duration time_to_stop(const runtime::ReadinessLoop::WatchHandle& task) {
    const auto asked = Clock::now();
    task.cancel();
    return Clock::now() - asked;
}

// One update, waited for.
Status sync_now(TimeSyncManager& manager) {
    std::promise<Status> outcome;
    manager.update([&](Status updated) { outcome.set_value(std::move(updated)); });
    return outcome.get_future().get();
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

class ControlLoopsTest : public ::testing::Test {
  protected:
    void start(std::int64_t initial_clock_offset_ns = 0) {
        simulator::SimulatorConfig config;
        config.bind_addr = "127.0.0.1:0";
        config.initial_clock_offset_ns = initial_clock_offset_ns;
        sim_.emplace(config);
        ASSERT_TRUE(sim_->start());
        // The actor and the tasks share one loop, as a client's do.
        ASSERT_TRUE(runtime_.spawn([loop = loop_](const runtime::StopSignal& stop) {
            loop->run(stop);
        }));
        auto actor =
            RegisterIoActor::start(*loop_, "127.0.0.1:0", sim_->address().to_string());
        ASSERT_TRUE(actor);
        actor_.emplace(std::move(*actor));
    }

    // Host minus FPGA clock right now, as the simulator's own clock says; the bracket's width
    // bounds how far that is from the truth.
    struct TrueOffset {
        std::int64_t offset_ns;
        std::int64_t uncertainty_ns;
    };
    TrueOffset true_offset() const {
        const auto before = static_cast<std::int64_t>(host_now_ns());
        const std::int64_t fpga = sim_->fpga_clock_ns();
        const auto after = static_cast<std::int64_t>(host_now_ns());
        return {before + (after - before) / 2 - fpga, after - before};
    }

    // How many read requests of `reg` reached the sensor (a read sends one per attempt).
    std::size_t attempts_of(const wire::RegisterDef& reg) const {
        std::size_t count = 0;
        for (const simulator::ReceivedDatagram& d : sim_->received()) {
            count += d.packet && std::holds_alternative<wire::ReadRequest>(d.packet->message) &&
                     d.packet->target_id == reg.target_id && d.packet->address == reg.address;
        }
        return count;
    }

    void TearDown() override {
        runtime_.shutdown();
        if (sim_) sim_->stop();
    }

    std::optional<simulator::SensorSimulator> sim_;
    std::shared_ptr<runtime::ReadinessLoop> loop_ = *runtime::ReadinessLoop::create();
    runtime::TaskRuntime runtime_;
    std::optional<RegisterIoActor> actor_;
};

TEST_F(ControlLoopsTest, MeasuresAKnownClockOffsetWithinTheRoundTripAndCorrectsIt) {
    constexpr std::int64_t kBehind = 3'000'000'000;  // the FPGA clock starts 3 s behind
    start(-kBehind);
    TimeSyncManager manager(actor_->handle);

    // Before any seeding the measurement sees the simulator's offset.
    std::vector<double> error_per_round_trip;
    for (int i = 0; i < 20; ++i) {
        const auto measured = manager.bracketed_offset();
        ASSERT_TRUE(measured) << measured.error().chained();
        const TrueOffset truth = true_offset();
        const auto error = static_cast<std::int64_t>(measured->offset_ns) - truth.offset_ns;
        const auto round_trip = static_cast<std::int64_t>(measured->round_trip_ns);
        EXPECT_NEAR(static_cast<double>(truth.offset_ns), kBehind, 0.5e9);
        EXPECT_LE(std::abs(error), round_trip + truth.uncertainty_ns)
            << "round trip " << round_trip << " ns";
        error_per_round_trip.push_back(static_cast<double>(std::abs(error)) /
                                       static_cast<double>(std::max<std::int64_t>(1, round_trip)));
    }
    std::sort(error_per_round_trip.begin(), error_per_round_trip.end());
    std::printf("offset error / round trip over 20 reads: median %.3f, max %.3f\n",
                error_per_round_trip[10], error_per_round_trip.back());

    // One update seeds the clock, measures what the seeding left and writes it as correction:
    // afterwards the corrected FPGA clock follows the host.
    const auto sync_began = static_cast<std::int64_t>(host_now_ns());
    ASSERT_TRUE(sync_now(manager));
    const TimeSyncState state = manager.state();
    // Writes are not acknowledged: wait until the sensor took all three (clear, seed, offset).
    ASSERT_TRUE(eventually([&] { return sim_->stats().writes == 3; }));
    const auto seeded_by = static_cast<std::int64_t>(host_now_ns());
    const TrueOffset residual = true_offset();
    std::printf("after sync: published offset %lld ns, round trip %lld ns, residual %lld ns\n",
                static_cast<long long>(state.offset_ns),
                static_cast<long long>(state.round_trip_ns),
                static_cast<long long>(residual.offset_ns));
    EXPECT_TRUE(state.valid);
    EXPECT_EQ(state.sample_count, 1u);
    EXPECT_GT(state.round_trip_ns, 0);
    // The seed is the host's time when it was written, loaded when the sensor took it: what the
    // seeding left is that delay, which lies within the update (plus the measurement's error).
    EXPECT_LE(std::abs(state.offset_ns), seeded_by - sync_began + state.round_trip_ns)
        << "the seeding replaced the 3 s offset";
    EXPECT_EQ(state.quality, static_cast<std::uint8_t>(sync_quality_for(state.offset_ns)));
    EXPECT_LE(std::abs(residual.offset_ns), state.round_trip_ns + residual.uncertainty_ns);
}

TEST_F(ControlLoopsTest, SyncLoopPublishesTurnsStaleWhenTheSensorFallsSilentAndRecovers) {
    start();
    testing::LogLines log;
    auto trigger = std::make_shared<runtime::Notify>();
    auto shared = std::make_shared<SharedTimeSyncState>(never_synced_state());
    auto task = start_sync_task(*loop_, TimeSyncManager(actor_->handle, {.stale_after = 300ms}),
                                trigger, shared);
    ASSERT_TRUE(task);

    trigger->notify();
    ASSERT_TRUE(eventually([&] { return shared->load().valid; }));
    EXPECT_GE(shared->load().quality, static_cast<std::uint8_t>(SyncQuality::Poor));
    EXPECT_EQ(count_starting(log, "basalt_time_sync", "Time-sync task started"), 1u);

    // The sensor stops answering: updates fail, one warning says so, and once the last good
    // measurement is older than the stale window the published state says Unsynced.
    sim_->set_faults({.stop_answering_reads = true});
    trigger->notify();
    ASSERT_TRUE(eventually([&] {
        const TimeSyncState s = shared->load();
        return !s.valid && s.quality == static_cast<std::uint8_t>(SyncQuality::Unsynced);
    }));
    const TimeSyncState stale = shared->load();
    EXPECT_GT(stale.age_ms, 300u);
    EXPECT_EQ(stale.sample_count, 1u);
    trigger->notify();
    ASSERT_TRUE(eventually([&] { return sim_->stats().reads_ignored >= 20; }));  // 2 updates
    EXPECT_EQ(count_starting(log, "basalt_time_sync",
                             "time-sync update failed (silencing until recovery): "),
              1u);
    ASSERT_TRUE(eventually([&] { return shared->load().age_ms > stale.age_ms; }));

    sim_->set_faults({});
    trigger->notify();
    ASSERT_TRUE(eventually([&] { return shared->load().valid; }));
    EXPECT_EQ(shared->load().sample_count, 2u);
    EXPECT_EQ(count_starting(log, "basalt_time_sync", "time-sync recovered"), 1u);
}

TEST_F(ControlLoopsTest, CommsLoopHealthyWhileIdleClearedWhileStreaming) {
    start();
    testing::LogLines log;
    auto sensor_state = std::make_shared<sensor::SharedSensorState>();
    auto health = std::make_shared<SharedCommsHealth>();
    auto task = start_comms_monitor(*loop_, actor_->handle, sensor_state, health);
    ASSERT_TRUE(task);

    ASSERT_TRUE(eventually([&] { return health->load().probes_sent > 0; }));
    EXPECT_EQ(count_starting(log, "basalt_client::comms_monitor", "Comms-health monitor started"),
              1u);
    ASSERT_TRUE(eventually([&] { return health->load().status == CommsStatus::Healthy; }))
        << health->load().probes_answered << " of " << health->load().probes_sent;
    ASSERT_TRUE(eventually([&] { return health->load().probes_sent == 100; }));
    EXPECT_EQ(health->load().probes_sent, 100u);  // the window stops at 100

    // PointCloud in the heartbeat: nothing is probed and the record reads all zeros.
    sensor::SensorStateRawV1 streaming;
    streaming.sdl.state = 7;
    sensor_state->store(streaming);
    ASSERT_TRUE(eventually([&] { return health->load() == CommsHealth{}; }));
    const std::uint64_t reads = sim_->stats().reads_answered;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim_->stats().reads_answered, reads);
    EXPECT_EQ(health->load(), CommsHealth{});

    // Idle again: probing starts from an empty window.
    sensor_state->store(sensor::SensorStateRawV1{});
    ASSERT_TRUE(eventually([&] { return health->load().probes_sent > 0; }));
    EXPECT_LT(health->load().probes_sent, 100u);
}

TEST_F(ControlLoopsTest, CommsLoopVerdictsOnLostReplies) {
    start();
    auto sensor_state = std::make_shared<sensor::SharedSensorState>();
    auto health = std::make_shared<SharedCommsHealth>();

    // None answered.
    sim_->set_faults({.stop_answering_reads = true});
    auto task = start_comms_monitor(*loop_, actor_->handle, sensor_state, health);
    ASSERT_TRUE(task);
    ASSERT_TRUE(eventually([&] { return health->load().probes_sent >= 5; }));
    EXPECT_EQ(health->load().status, CommsStatus::NoResponse);
    EXPECT_EQ(health->load().probes_answered, 0u);

    // About a third lost: degraded over the full window.
    sim_->set_faults({.read_drop_rate = 0.3});
    const std::uint64_t ignored = sim_->stats().reads_ignored;
    ASSERT_TRUE(eventually([&] {
        return sim_->stats().reads_ignored + sim_->stats().reads_answered >= ignored + 100 + 5;
    }));
    const CommsHealth degraded = health->load();
    EXPECT_EQ(degraded.status, CommsStatus::Degraded);
    EXPECT_EQ(degraded.probes_sent, 100u);
    EXPECT_GE(degraded.probes_answered, 40u);
    EXPECT_LE(degraded.probes_answered, 95u);
}

// A loop stopped with a read in flight ends without waiting for the read's time limit: the
// sensor sees the read's attempts end with the loop, well short of the read's last attempt.
TEST_F(ControlLoopsTest, LoopsStopPromptlyEvenWithAReadInFlight) {
    start();
    sim_->set_faults({.stop_answering_reads = true});  // every read runs to its time limit
    auto trigger = std::make_shared<runtime::Notify>();
    auto sync_task = start_sync_task(*loop_, TimeSyncManager(actor_->handle), trigger,
                                     std::make_shared<SharedTimeSyncState>());
    ASSERT_TRUE(sync_task);
    trigger->notify();
    ASSERT_TRUE(eventually([&] { return attempts_of(wire::registers::kInternalSysTime) >= 1; }));
    // The timed read has up to 10 attempts of 50 ms.
    const Clock::duration sync_stop = time_to_stop(*sync_task);
    const std::size_t sync_attempts = attempts_of(wire::registers::kInternalSysTime);

    auto comms_task =
        start_comms_monitor(*loop_, actor_->handle, std::make_shared<sensor::SharedSensorState>(),
                            std::make_shared<SharedCommsHealth>());
    ASSERT_TRUE(comms_task);
    ASSERT_TRUE(eventually([&] { return attempts_of(wire::registers::kMajorFpga) >= 15; }));
    const std::size_t probes_before = attempts_of(wire::registers::kMajorFpga);
    const Clock::duration comms_stop = time_to_stop(*comms_task);
    // Each probe is one attempt of 8 ms: the loop ends within the probe under way.
    EXPECT_LE(attempts_of(wire::registers::kMajorFpga), probes_before + 1);

    std::printf("stop took %.2f ms (sync loop mid-read, %zu attempts), %.2f ms (comms loop)\n",
                ms(sync_stop), sync_attempts, ms(comms_stop));
    // The read was given up with the loop: while the probes went on, nothing followed but the
    // attempt that may have been on its way, and the read never ran to its tenth attempt.
    const std::size_t read_attempts = attempts_of(wire::registers::kInternalSysTime);
    EXPECT_LE(read_attempts, sync_attempts + 1);
    EXPECT_LT(read_attempts, 10u);
}

}  // namespace
}  // namespace pelion::sensor_control
