// Clients that share a group: one receive thread and one pipeline worker carry several sensors.
// One sensor's trouble (silence, a restart, a flood of garbage, a subscriber that never reads)
// costs the others nothing: they deliver every frame of the room. Threads do not grow with the
// number of clients, and a termination signal ends the data path of the whole group.
#include "client/client_group.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/basalt_client.h"
#include "client/client_rig.h"
#include "demo_scene_check.h"
#include "sensor/sdl_command.h"
#include "support/eventually.h"
#include "transport/udp_sender.h"

namespace pelion::client {
namespace {

using namespace std::chrono_literals;
using pelion::testing::eventually;
using pelion::testing::next_frame;

// The sensors stream at a tenth of the real rate: several of them fit a loaded two-core machine
// (and a sanitizer build, whose pipeline is many times slower) with room to spare, so that a lost
// frame means the group lost it.
constexpr double kRateScale = 0.1;

simulator::SimulatorConfig streaming_sensor(std::uint16_t push_port = 0) {
    simulator::SimulatorConfig config = testing::loopback_sensor_config();
    if (push_port != 0) config.push_port = push_port;
    config.rate_scale = kRateScale;
    config.initial.req_state = simulator::sdl::kPointCloud;
    config.default_push_host = "127.0.0.1";  // streams before any host talks to it
    return config;
}

BasaltConfig observer_of(std::uint16_t push_port) {
    BasaltConfig config = testing::loopback_client_config("127.0.0.1:9", push_port);
    config.observer_only = true;
    return config;
}

BasaltClientHandle make_client(BasaltConfig config, std::shared_ptr<ClientGroup> group) {
    auto handle = BasaltClientHandle::create(std::move(config), std::move(group));
    EXPECT_TRUE(handle.ok()) << handle.error().chained();
    return std::move(handle).value();
}

std::unique_ptr<simulator::SensorSimulator> start_sensor(const simulator::SimulatorConfig& config) {
    auto sensor = std::make_unique<simulator::SensorSimulator>(config);
    EXPECT_TRUE(sensor->start());
    return sensor;
}

// Sends datagrams of random bytes and lengths to 127.0.0.1:`port` until stopped, a burst of 64
// at a time with a short pause: several times the scaled sensors' rate, without taking a whole
// core.
class GarbageFlood {
  public:
    explicit GarbageFlood(std::uint16_t port)
        : thread_([this, port] {
              auto sender = transport::UdpSender::create(transport::UnicastSenderConfig{
                  "127.0.0.1:0", "127.0.0.1:" + std::to_string(port)});
              if (!sender) return;
              std::mt19937 random(7);
              std::vector<std::uint8_t> datagram(1400);
              while (!stop_.load()) {
                  for (int i = 0; i < 64; ++i) {
                      for (auto& byte : datagram) byte = static_cast<std::uint8_t>(random());
                      const std::size_t length = 1 + random() % datagram.size();
                      if (sender->send({datagram.data(), length})) ++sent_;
                  }
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~GarbageFlood() {
        stop_.store(true);
        thread_.join();
    }
    std::uint64_t sent() const { return sent_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

TEST(ClientGroup, OneSensorsTroubleCostsTheOthersNoFrame) {
    auto created = ClientGroup::create(1);
    ASSERT_TRUE(created.ok()) << created.error().chained();
    std::shared_ptr<ClientGroup> group = *created;

    // Healthy: a primary that drives its sensor, as a user would.
    simulator::SimulatorConfig healthy_config = testing::loopback_sensor_config();
    healthy_config.rate_scale = kRateScale;
    auto healthy_sensor = start_sensor(healthy_config);
    BasaltClientHandle healthy = make_client(
        testing::loopback_client_config(healthy_sensor->address().to_string(),
                                        healthy_config.push_port),
        group);
    // Silent: nothing ever arrives.
    BasaltClientHandle silent = make_client(observer_of(testing::free_udp_port()), group);
    // Flooded: random datagrams at its port, and no sensor.
    const std::uint16_t flooded_port = testing::free_udp_port();
    BasaltClientHandle flooded = make_client(observer_of(flooded_port), group);
    // Restarted: its sensor goes away and comes back on the same stream port.
    const simulator::SimulatorConfig restarted_config = streaming_sensor();
    auto restarted_sensor = start_sensor(restarted_config);
    BasaltClientHandle restarted = make_client(observer_of(restarted_config.push_port), group);
    // Stalled: a subscriber to its frames that never reads.
    const simulator::SimulatorConfig stalled_config = streaming_sensor();
    auto stalled_sensor = start_sensor(stalled_config);
    BasaltClientHandle stalled = make_client(observer_of(stalled_config.push_port), group);
    auto never_read = stalled.client().subscribe_buffered(1);
    ASSERT_TRUE(never_read.ok());

    for (BasaltClientHandle* handle : {&healthy, &silent, &flooded, &restarted, &stalled})
        ASSERT_TRUE(handle->start());
    ASSERT_TRUE(healthy.wait_for_heartbeat(5000ms));
    wire::SdlCommand point_cloud = sensor::default_sdl_command();
    ASSERT_TRUE(sensor::configure(point_cloud, sensor::SdlState::PointCloud,
                                  sensor::SdlRampLength::V16_384us, 10.0f, 45.0f, 0.0f, 6.0f));
    ASSERT_EQ(healthy.send_sdl_blocking(point_cloud), sensor::SdlStatus::Applied);
    ASSERT_NE(next_frame(healthy, 20s), nullptr);
    ASSERT_NE(next_frame(restarted, 20s), nullptr);
    ASSERT_TRUE(eventually([&] { return never_read->frames_dropped() > 0; }, 20s));

    std::optional<GarbageFlood> flood(std::in_place, flooded_port);
    demo::SceneCheck check(healthy_config.scene);
    std::optional<std::uint64_t> last_index;
    const receiver::BasaltReceiverDropsReport drops_before = *healthy.stream_drops();
    constexpr int kFrames = 9;
    for (int i = 0; i < kFrames; ++i) {
        if (i == kFrames / 3) restarted_sensor.reset();  // the sensor goes away
        if (i == 2 * kFrames / 3) restarted_sensor = start_sensor(restarted_config);
        pipeline::SharedFrame frame = next_frame(healthy, 20s);
        ASSERT_NE(frame, nullptr) << "frame " << i;
        if (last_index) {
            EXPECT_EQ(frame->header.frame_index, *last_index + 1);
        }
        last_index = frame->header.frame_index;
        check.add(*frame);
    }
    EXPECT_GT(flood->sent(), 0u);
    flood.reset();

    // Every frame of the room, and nothing lost on the way.
    const demo::SceneCheckSummary scene = check.summary();
    EXPECT_GT(scene.valid_points, kFrames * 10'000u);
    // Over many frames the walking box may lend a floor point its speed, which the combiner then
    // places a little too far: rare, as the fault-injection tests allow.
    EXPECT_LT(scene.fraction(scene.behind), 1e-3);
    EXPECT_GT(scene.fraction(scene.on_surface), 0.75);
    const receiver::BasaltReceiverDropsReport drops = *healthy.stream_drops();
    EXPECT_EQ(drops.dsp_dropped, drops_before.dsp_dropped);
    EXPECT_EQ(drops.backpressure_dropped, 0u);
    EXPECT_EQ(healthy.frames_missed(), 0u);

    // Each trouble stayed with its own client.
    EXPECT_GT(flooded.stream_drops()->undecodable, 0u);
    EXPECT_EQ(silent.stream_drops()->dsp_received, 0u);
    EXPECT_EQ(healthy.stream_drops()->undecodable, 0u);
    ASSERT_NE(next_frame(restarted, 20s), nullptr);  // back after the restart
    EXPECT_GT(never_read->frames_dropped(), 0u);
    for (BasaltClientHandle* handle : {&healthy, &silent, &flooded, &restarted, &stalled}) {
        EXPECT_TRUE(handle->is_running());
        EXPECT_EQ(handle->failure(), std::nullopt);
    }
}

TEST(ClientGroup, ThreadsDoNotGrowWithTheNumberOfClients) {
    auto group = ClientGroup::create(2);
    ASSERT_TRUE(group.ok());
    EXPECT_EQ((*group)->workers(), 2u);
    std::vector<BasaltClientHandle> clients;
    // Observers and primaries alike: a primary's command link, clock sync and link watch run on
    // the group's loop (its sensor, at a port nobody answers on, keeps them all busy retrying).
    const auto add_clients = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            BasaltConfig config = observer_of(testing::free_udp_port());
            if (i % 2 == 1) {
                config = testing::loopback_client_config(
                    fmt::format("127.0.0.1:{}", testing::free_udp_port()),
                    testing::free_udp_port());
                config.observer_only = false;
            }
            clients.push_back(make_client(std::move(config), *group));
            ASSERT_TRUE(clients.back().start());
        }
    };
    add_clients(2);
    const std::size_t with_two = testing::thread_count();
    add_clients(6);
    EXPECT_EQ(testing::thread_count(), with_two);
    for (BasaltClientHandle& client : clients) EXPECT_TRUE(client.is_running());
    // The primaries' link watches run: each has probed and found no answer.
    for (std::size_t i = 1; i < clients.size(); i += 2) {
        EXPECT_TRUE(eventually([&] {
            return clients[i].comms_health().status == sensor_control::CommsStatus::NoResponse;
        }));
    }
}

// A termination signal, taken by the group's one listener, ends every client's data path; clients
// started afterwards run again.
TEST(ClientGroup, ATerminationSignalEndsEveryClientOfTheGroup) {
    auto group = ClientGroup::create(1);
    ASSERT_TRUE(group.ok());
    BasaltClientHandle first = make_client(observer_of(testing::free_udp_port()), *group);
    BasaltClientHandle second = make_client(observer_of(testing::free_udp_port()), *group);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !first.is_running() && !second.is_running(); }));
    first.stop();
    ASSERT_TRUE(first.start());
    EXPECT_TRUE(first.is_running());
    EXPECT_FALSE(second.is_running());
}

}  // namespace
}  // namespace pelion::client
