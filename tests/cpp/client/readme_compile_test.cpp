// The README's compile line for C programs, run exactly as written from a tree laid out like the
// repository after a build, on every C example: each must build and then start and run (against
// the simulator in this process where it needs a sensor), without any library path set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/client_rig.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace pelion::client {
namespace {

namespace fs = std::filesystem;

// The README shows the line for this example; the others are built with it renamed.
constexpr std::string_view kShownExample = "udp_loopback";

// The README's first line that compiles a C example: "cc examples/...".
std::string readme_compile_line() {
    std::ifstream readme(fs::path(PELION_SOURCE_DIR) / "README.md");
    std::string line;
    while (std::getline(readme, line))
        if (line.rfind("cc examples/", 0) == 0) return line;
    return {};
}

// `line` for the example `name`: its source and program name in place of the shown example's;
// empty when the line names either differently.
std::string line_for(std::string line, const std::string& name) {
    const std::string shown(kShownExample);
    const std::pair<std::string, std::string> renames[] = {
        {"examples/" + shown + ".c", "examples/" + name + ".c"}, {"-o " + shown, "-o " + name}};
    for (const auto& [from, to] : renames) {
        const std::size_t at = line.find(from);
        if (at == std::string::npos) return {};
        line.replace(at, from.size(), to);
    }
    return line;
}

// Runs `command` with /bin/sh in `directory`; the child's outcome.
struct Outcome {
    int status = -1;
    std::string out;
};
Outcome shell(const fs::path& directory, const std::string& command,
              std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const char* path = std::getenv("PATH");
    testing::ChildProcess child("/bin/sh", {"-c", "cd '" + directory.string() + "' && " + command},
                                {std::string("PATH=") + (path ? path : "/usr/bin:/bin")});
    const auto status = child.exit_status(timeout);
    return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1,
            child.stdout_text() + child.stderr_text()};
}

TEST(ReadmeCompileLine, BuildsEveryCExampleIntoAProgramThatRuns) {
    const std::string line = readme_compile_line();
    ASSERT_FALSE(line.empty()) << "README.md shows no line \"cc examples/...\"";
    ASSERT_EQ(line_for(line, std::string(kShownExample)), line) << line;

    // The repository's layout: headers, examples and build/lib, here from this build.
    testing::TempDir tree;
    fs::create_directory_symlink(fs::path(PELION_SOURCE_DIR) / "include", tree / "include");
    fs::create_directory_symlink(fs::path(PELION_SOURCE_DIR) / "examples", tree / "examples");
    fs::create_directory(tree / "build");
    fs::create_directory_symlink(PELION_LIBRARY_DIR, tree / "build" / "lib");

    simulator::SimulatorConfig sensor = testing::loopback_sensor_config();
    simulator::SensorSimulator sim(sensor);
    ASSERT_TRUE(sim.start());
    // How each example is run, and what it prints when it ran through.
    const std::map<std::string, std::pair<std::string, std::string>> runs = {
        {"udp_loopback", {"./udp_loopback", "received 5 bytes: \"third\""}},
        {"client",
         {"PELION_LOG=warn ./client examples/config/simulator.json --sensor " +
              sim.address().to_string() + " --bind 127.0.0.1:" + std::to_string(sensor.push_port) +
              " --frames 2",
          "frame 2: "}},
    };
    std::size_t examples = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(PELION_SOURCE_DIR) / "examples")) {
        if (entry.path().extension() != ".c") continue;
        ++examples;
        const std::string name = entry.path().stem().string();
        SCOPED_TRACE(name);
        const auto run = runs.find(name);
        ASSERT_NE(run, runs.end()) << "no way to run examples/" << name << ".c here";
        const Outcome built = shell(tree.path(), line_for(line, name));
        ASSERT_EQ(built.status, 0) << line_for(line, name) << "\n" << built.out;
        const Outcome ran = shell(tree.path(), run->second.first, std::chrono::seconds(60));
        EXPECT_EQ(ran.status, 0) << ran.out;
        EXPECT_NE(ran.out.find(run->second.second), std::string::npos) << ran.out;
    }
    EXPECT_EQ(examples, runs.size());
}

}  // namespace
}  // namespace pelion::client
