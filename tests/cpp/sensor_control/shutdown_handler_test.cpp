// The shutdown handler in this process (raise) and in a child process signalled from outside.
#include "sensor_control/shutdown_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/log_lines.h"

namespace pelion::sensor_control {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSigterm = "Received SIGTERM (kill/systemctl stop)";
constexpr std::string_view kSighup = "Received SIGHUP (terminal hangup)";

// How many times the handler logged `message` at `level`.
std::size_t count(const testing::LogLines& lines, log::Level level, std::string_view message) {
    std::size_t n = 0;
    for (const auto& line : lines.lines())
        n += line.level == level && line.target == "shutdown_handler" && line.message == message;
    return n;
}

TEST(ShutdownHandler, RunsUntilASignalArrives) {
    runtime::TaskRuntime runtime;
    const ShutdownHandler handler = ShutdownHandler::create(runtime);
    const ShutdownHandler copy = handler;
    EXPECT_TRUE(handler.running());
    EXPECT_FALSE(handler.wait_for_shutdown(20ms));
    EXPECT_TRUE(copy.running());
}

TEST(ShutdownHandler, OneSignalDropsEveryListeningFlagOnce) {
    testing::LogLines lines;
    runtime::TaskRuntime runtime;
    const ShutdownHandler first = ShutdownHandler::create(runtime);
    const ShutdownHandler second = ShutdownHandler::create(runtime);
    const ShutdownHandler copy = first;

    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(first.wait_for_shutdown(5s));
    ASSERT_TRUE(second.wait_for_shutdown(5s));
    EXPECT_FALSE(copy.running());
    EXPECT_EQ(count(lines, log::Level::Info, kSigterm), 2u);  // one line per handler

    // Handlers that took their signal are done: a later one is seen only by a new handler.
    const ShutdownHandler third = ShutdownHandler::create(runtime);
    EXPECT_TRUE(third.running());
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_TRUE(third.wait_for_shutdown(5s));
    EXPECT_EQ(count(lines, log::Level::Info, kSighup), 1u);
    EXPECT_EQ(count(lines, log::Level::Info, kSigterm), 2u);
    EXPECT_FALSE(first.running());
}

TEST(ShutdownHandler, ReleasedHandlersFreeTheirListeners) {
    testing::LogLines lines;
    runtime::TaskRuntime runtime;
    // More handlers than can listen at once, each released before the next: a client that
    // is started and stopped again and again.
    for (std::size_t i = 1; i <= 150; ++i) {
        ShutdownHandler::create(runtime);
        ASSERT_TRUE(testing::eventually([&] {
            return count(lines, log::Level::Debug, "Shutdown listener ended without a signal") == i;
        }));
    }
    const ShutdownHandler handler = ShutdownHandler::create(runtime);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(handler.wait_for_shutdown(5s));
}

TEST(ShutdownHandler, WithoutItsTaskItStaysRunningAndHoldsNoListener) {
    testing::LogLines lines;
    runtime::TaskRuntime stopped;
    stopped.shutdown();
    for (std::size_t i = 0; i < 100; ++i) {
        const ShutdownHandler handler = ShutdownHandler::create(stopped);
        EXPECT_TRUE(handler.running());
    }
    EXPECT_EQ(
        count(lines, log::Level::Warn, "Shutdown signals will not be seen: Runtime is shut down"),
        100u);

    runtime::TaskRuntime runtime;
    const ShutdownHandler handler = ShutdownHandler::create(runtime);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(handler.wait_for_shutdown(5s));
}

// A child running shutdown_probe in one of its modes, with its standard output and error.
class Probe : public testing::ChildProcess {
  public:
    explicit Probe(const char* mode)
        : ChildProcess(SHUTDOWN_PROBE_PATH, {mode}, {"PELION_LOG=info"}) {}
    // Waits for the child's "ready" line.
    bool ready() { return wait_for_line("ready"); }
};

struct ProcessCase {
    const char* mode;
    std::vector<int> signals;
    int exit_code;         // -1: ended by the last signal instead
    const char* logged;    // in standard error, or nullptr
    const char* unlogged;  // never in standard error, or nullptr
};

class ShutdownProcess : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(ShutdownProcess, StopsAsExpected) {
    const ProcessCase& c = GetParam();
    Probe probe(c.mode);
    ASSERT_TRUE(probe.ready()) << probe.stderr_text();
    for (int number : c.signals) ASSERT_TRUE(probe.signal(number));
    const auto status = probe.exit_status();
    ASSERT_TRUE(status.has_value()) << "the probe did not end";
    if (c.exit_code >= 0) {
        ASSERT_TRUE(WIFEXITED(*status)) << probe.stderr_text();
        EXPECT_EQ(WEXITSTATUS(*status), c.exit_code) << probe.stderr_text();
    } else {
        ASSERT_TRUE(WIFSIGNALED(*status)) << probe.stderr_text();
        EXPECT_EQ(WTERMSIG(*status), c.signals.back());
    }
    if (c.logged) {  // on the record's own line
        EXPECT_NE(probe.stderr_text().find(std::string("shutdown_handler: ") + c.logged),
                  std::string::npos)
            << probe.stderr_text();
    }
    if (c.unlogged) {
        EXPECT_EQ(probe.stderr_text().find(c.unlogged), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ShutdownProcess,
    ::testing::Values(
        ProcessCase{"listen", {SIGTERM}, 0, "Received SIGTERM (kill/systemctl stop)", nullptr},
        ProcessCase{"listen", {SIGQUIT}, 0, "Received SIGQUIT (Ctrl+\\)", nullptr},
        // The earlier SIGINT handler (Python's, in a Python process) still runs.
        ProcessCase{"chained", {SIGINT}, 0, "Received SIGINT (Ctrl+C)", nullptr},
        // With nobody listening a signal does what it did before the library came.
        ProcessCase{"released", {SIGTERM}, -1, nullptr, "Received"},
        ProcessCase{"ignored", {SIGHUP, SIGTERM}, 0, "Received SIGTERM", "SIGHUP"},
        // A forked child's signals are its own.
        ProcessCase{"forked", {SIGTERM}, 0, "Received SIGTERM", nullptr}),
    [](const auto& test) {
        return std::string(test.param.mode) + "_" + std::to_string(test.param.signals.back());
    });

}  // namespace
}  // namespace pelion::sensor_control
