// The shutdown handler in this process (raise) and in a child process signalled from outside.
#include "sensor_control/shutdown_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.h"
#include "support/eventually.h"
#include "support/log_lines.h"

namespace pelion::sensor_control {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSigterm = "\nReceived SIGTERM (kill/systemctl stop)";
constexpr std::string_view kSighup = "\nReceived SIGHUP (terminal hangup)";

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
class Probe {
  public:
    explicit Probe(const char* mode) {
        int out[2];
        int err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        char path[] = SHUTDOWN_PROBE_PATH;
        std::string mode_arg = mode;
        char* argv[] = {path, mode_arg.data(), nullptr};
        char log_level[] = "PELION_LOG=info";
        char* envp[] = {log_level, nullptr};
        const int spawned = ::posix_spawn(&pid_, path, &actions, nullptr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        EXPECT_EQ(spawned, 0) << path;
        if (spawned != 0) pid_ = -1;
    }
    ~Probe() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // Waits for the child's "ready" line.
    bool ready() {
        return pid_ > 0 && drain(std::chrono::steady_clock::now() + 10s,
                                 [&] { return out_text_.find("ready\n") != std::string::npos; });
    }
    void signal(int number) { ASSERT_EQ(::kill(pid_, number), 0); }
    // Reads both outputs to their end and reaps the child; the wait status, or nothing when it
    // did not end within the timeout.
    std::optional<int> exit_status() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        if (!drain(deadline, [&] { return out_ < 0 && err_ < 0; })) return std::nullopt;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        pid_ = -1;
        return status;
    }
    const std::string& stderr_text() const { return err_text_; }

  private:
    // Reads what arrives until `done` holds; false at the deadline.
    template <class Done>
    bool drain(std::chrono::steady_clock::time_point deadline, Done done) {
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
            read_into(fds[0], out_, out_text_);
            read_into(fds[1], err_, err_text_);
        }
        return true;
    }
    static void read_into(const pollfd& p, int& fd, std::string& text) {
        if (fd < 0 || p.revents == 0) return;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            ::close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_text_;
    std::string err_text_;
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
    for (int number : c.signals) probe.signal(number);
    const auto status = probe.exit_status();
    ASSERT_TRUE(status.has_value()) << "the probe did not end";
    if (c.exit_code >= 0) {
        ASSERT_TRUE(WIFEXITED(*status)) << probe.stderr_text();
        EXPECT_EQ(WEXITSTATUS(*status), c.exit_code) << probe.stderr_text();
    } else {
        ASSERT_TRUE(WIFSIGNALED(*status)) << probe.stderr_text();
        EXPECT_EQ(WTERMSIG(*status), c.signals.back());
    }
    if (c.logged) {
        EXPECT_NE(probe.stderr_text().find(c.logged), std::string::npos);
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
