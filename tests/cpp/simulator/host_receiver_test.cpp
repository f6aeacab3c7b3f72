// The simulator's stream through the host's own stream receiver: batches end
// where the receiver's frame rules say, and nothing counts as lost or repeated.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "receiver/basalt_receiver.h"
#include "simulator/sensor_simulator.h"
#include "support/port_of.h"

namespace pelion::simulator {
namespace {

using namespace std::chrono_literals;
using pelion::testing::port_of;

TEST(HostReceiver, FramesArriveWholeAndInSequence) {
    receiver::ReceiverConfig receiver_config;
    receiver_config.multicast = transport::MulticastReceiverConfig::with_interface(
        "0.0.0.0:0", "239.255.48.92", "127.0.0.1");
    // The largest queue allowed: it never fills while the test takes batches.
    receiver_config.channel_capacity = receiver::kMaxQueuedItems / receiver_config.batch_size;
    auto host = receiver::BasaltReceiver::create(receiver_config);
    ASSERT_TRUE(host);
    auto queue = std::make_shared<receiver::BatchQueue>(receiver_config.channel_capacity);
    runtime::TaskRuntime runtime;
    ASSERT_TRUE(host->start_receiver_task(runtime, queue));

    SimulatorConfig config;
    config.bind_addr = "127.0.0.1:0";
    config.push_port = port_of(*host->local_address());
    config.default_push_host = "127.0.0.1";
    config.initial = {sdl::kPointCloud, 40, 450, 0, 60, sdl::kRampLength16us, 0};  // 20 fps
    SensorSimulator sim(config);
    ASSERT_TRUE(sim.start());

    constexpr std::uint16_t kLastRamp = 2719;
    std::vector<receiver::ReceiverBatch> batches;
    std::size_t heartbeats = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (heartbeats < 5 && std::chrono::steady_clock::now() < deadline) {
        auto batch = queue->pop_for(100ms);
        if (!batch) continue;
        for (const auto& item : *batch)
            heartbeats += std::holds_alternative<sensor::SensorStateRawV1>(item);
        batches.push_back(std::move(*batch));
    }
    sim.stop();
    ASSERT_GE(heartbeats, 5u);

    // Every heartbeat comes as a batch of its own with its embedded ramp 0, and the ramps of a
    // frame run 1 .. 2719 with the last one closing a batch.
    std::optional<std::uint16_t> previous;
    for (const auto& batch : batches) {
        ASSERT_FALSE(batch.empty());
        if (std::holds_alternative<sensor::SensorStateRawV1>(batch.front())) {
            ASSERT_EQ(batch.size(), 2u);
            const auto& ramp0 = std::get<wire::PeaksMessage>(batch[1]);
            EXPECT_EQ(+ramp0.ramp_count, 0);
            if (previous) {
                EXPECT_EQ(*previous, kLastRamp);
            }
            previous = 0;
            continue;
        }
        for (const auto& item : batch) {
            const auto ramp = std::get<wire::PeaksMessage>(item).ramp_count;
            ASSERT_TRUE(previous);
            ASSERT_EQ(ramp, *previous + 1);
            previous = ramp;
        }
        const auto last = std::get<wire::PeaksMessage>(batch.back()).ramp_count;
        EXPECT_TRUE(batch.size() == receiver_config.batch_size || last == kLastRamp)
            << "a batch of " << batch.size() << " ending at ramp " << last;
    }
    host->stop();
    const auto report = host->generate_drops_report();
    EXPECT_EQ(report.dsp_dropped, 0u);
    EXPECT_EQ(report.dsp_duplicates, 0u);
    EXPECT_EQ(report.heartbeat_dropped, 0u);
    EXPECT_EQ(report.heartbeat_duplicates, 0u);
    EXPECT_EQ(report.backpressure_dropped, 0u);
    EXPECT_GT(report.dsp_received, 4u * (kLastRamp - 1));
}

}  // namespace
}  // namespace pelion::simulator
