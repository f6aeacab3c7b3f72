// The C example program, a client linked against the C library alone, run as a process of its
// own against the simulator in this process: it drives the sensor, copies frames out and prints
// their points, which must lie in the simulated room, and a termination signal ends the data
// path of a client that runs until asked to stop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "client/client_rig.h"
#include "demo_scene_check.h"
#include "support/child_process.h"

namespace pelion::client {
namespace {

// What the example prints of one frame.
struct PrintedFrame {
    unsigned number = 0;
    unsigned index = 0;
    std::string device;
    unsigned valid = 0;
    unsigned total = 0;
    float nearest = 0;
    float farthest = 0;
    std::vector<frame::PointDataWrapper> samples;  // valid points
    std::vector<float> sample_ranges;
};

// The "frame N: ..." lines of the example's output, each with its sample point lines.
std::vector<PrintedFrame> printed_frames(const std::string& out) {
    std::vector<PrintedFrame> frames;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        PrintedFrame f;
        char device[16] = {};
        int bytes = 0;
        if (std::sscanf(line.c_str(),
                        "frame %u: index %u from %15[^,], %u of %u points valid, range %f to %f m "
                        "(%d bytes)",
                        &f.number, &f.index, device, &f.valid, &f.total, &f.nearest, &f.farthest,
                        &bytes) == 8) {
            f.device = device;
            frames.push_back(f);
            continue;
        }
        frame::PointDataWrapper p;
        unsigned azimuth = 0;
        unsigned elevation = 0;
        float range = 0;
        if (!frames.empty() &&
            std::sscanf(line.c_str(),
                        "  azimuth %u elevation %u: x %f y %f z %f m, range %f m, %f m/s, SNR %f",
                        &azimuth, &elevation, &p.x, &p.y, &p.z, &range, &p.radial_vel,
                        &p.snr_linear) == 8) {
            p.drop_reason = frame::DropReason::Success;
            p.point_index = frame::compose_point_index(static_cast<std::uint16_t>(azimuth),
                                                       static_cast<std::uint16_t>(elevation));
            frames.back().samples.push_back(p);
            frames.back().sample_ranges.push_back(range);
        }
    }
    return frames;
}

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
    EXPECT_NE(out.find("clock sync: "), std::string::npos);
    EXPECT_EQ(sim_->stats().running.req_state, simulator::sdl::kPointCloud);

    // The frames in order, their points where the simulated room has surfaces. Nothing in the
    // room is nearer than the floor, 1.2 m below the sensor; nothing in the field of view
    // (15 degrees above and below the horizon) is farther than the far corner of the walls.
    const std::vector<PrintedFrame> frames = printed_frames(out);
    ASSERT_EQ(frames.size(), 3u) << out;
    const simulator::Scene room = simulator::Scene::room();
    const double farthest_in_view = std::hypot(12.0, 7.0) / std::cos(15.5 * M_PI / 180.0);
    demo::SceneCheck check(room);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const PrintedFrame& f = frames[i];
        SCOPED_TRACE(f.number);
        EXPECT_EQ(f.number, i + 1);
        if (i > 0) {
            EXPECT_GT(f.index, frames[i - 1].index);
        }
        EXPECT_EQ(f.device, "BSL-005");  // the simulator's serial, from its heartbeats
        EXPECT_GT(f.valid, 10'000u);
        EXPECT_LE(f.valid, f.total);
        EXPECT_GE(f.nearest, 1.2f - 0.1f);
        EXPECT_LE(f.farthest, farthest_in_view);
        ASSERT_EQ(f.samples.size(), 4u);
        frame::PelionFrameWrapper samples;
        samples.points = f.samples;
        check.add(samples);
        for (std::size_t k = 0; k < f.samples.size(); ++k) {
            EXPECT_NEAR(f.sample_ranges[k], f.samples[k].range(), 0.002);
            EXPECT_GE(f.sample_ranges[k], f.nearest);
            EXPECT_LE(f.sample_ranges[k], f.farthest);
        }
    }
    const demo::SceneCheckSummary scene = check.summary();
    EXPECT_EQ(scene.valid_points, 12u);
    EXPECT_EQ(scene.on_surface + scene.in_front, scene.valid_points);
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
