// The C example program, a client linked against the C library alone, run as a process of its
// own against the simulator in this process: it drives the sensor and copies frames out, and a
// termination signal ends the data path of a client that runs until asked to stop.
#include <gtest/gtest.h>

#include <string>

#include "client/client_rig.h"
#include "support/child_process.h"

namespace pelion::client {
namespace {

class ClientExample : public ::testing::Test {
  protected:
    void SetUp() override {
        const simulator::SimulatorConfig config = testing::loopback_sensor_config();
        push_port_ = config.push_port;
        sim_.emplace(config);
        ASSERT_TRUE(sim_->start());
    }
    // The example with the repository's configuration file, aimed at the simulator.
    std::vector<std::string> arguments(const std::string& frames) const {
        return {CLIENT_EXAMPLE_CONFIG,
                "--sensor",
                sim_->address().to_string(),
                "--bind",
                "127.0.0.1:" + std::to_string(push_port_),
                "--frames",
                frames};
    }

    std::optional<simulator::SensorSimulator> sim_;
    std::uint16_t push_port_ = 0;
};

TEST_F(ClientExample, DrivesTheSensorAndCopiesFramesOut) {
    testing::ChildProcess example(CLIENT_EXAMPLE_PATH, arguments("3"), {"PELION_LOG=warn"});
    const auto status = example.exit_status(std::chrono::seconds(30));
    ASSERT_TRUE(status) << example.stdout_text() << example.stderr_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << example.stdout_text() << example.stderr_text();
    const std::string& out = example.stdout_text();
    EXPECT_NE(out.find("PointCloud command: Applied\n"), std::string::npos) << out;
    EXPECT_NE(out.find("streaming at 10.0 fps, 45.0 deg wide, 6.0 GHz\n"), std::string::npos);
    EXPECT_NE(out.find("frame 3: "), std::string::npos);
    EXPECT_NE(out.find("clock sync: "), std::string::npos);
    EXPECT_EQ(sim_->stats().running.req_state, simulator::sdl::kPointCloud);
}

TEST_F(ClientExample, ATerminationSignalEndsTheClientsDataPath) {
    testing::ChildProcess example(CLIENT_EXAMPLE_PATH, arguments("0"), {"PELION_LOG=info"});
    ASSERT_TRUE(example.wait_for_line("ready", std::chrono::seconds(30)))
        << example.stdout_text() << example.stderr_text();
    ASSERT_TRUE(example.signal(SIGTERM));
    const auto status = example.exit_status();
    ASSERT_TRUE(status) << "the client did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << example.stderr_text();
    EXPECT_NE(example.stdout_text().find("stopped by a termination signal\n"), std::string::npos);
    // The signal ended the client's run before the program stopped it.
    const std::string& log = example.stderr_text();
    const auto received = log.find("Received SIGTERM");
    const auto stopping = log.find("BasaltClient stopping...");
    ASSERT_NE(received, std::string::npos) << log;
    ASSERT_NE(stopping, std::string::npos) << log;
    EXPECT_LT(received, stopping);
}

}  // namespace
}  // namespace pelion::client
