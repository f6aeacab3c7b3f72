// A child process for tests that signal or watch a program from outside: started with
// posix_spawn, its standard output and error collected, killed if the test leaves it running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pelion::testing {

class ChildProcess {
  public:
    // Runs `path` with `args` (without the program name) and exactly the environment `env`.
    ChildProcess(std::string path, std::vector<std::string> args, std::vector<std::string> env) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> argv{path.data()};
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : env) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const int spawned =
            ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0) pid_ = -1;
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits until the child's standard output holds `line` followed by a newline.
    bool wait_for_line(const std::string& line,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const std::string wanted = line + "\n";
        return started() && drain(std::chrono::steady_clock::now() + timeout, [&] {
                   return out_text_.rfind(wanted, 0) == 0 ||
                          out_text_.find("\n" + wanted) != std::string::npos;
               });
    }
    bool signal(int number) { return started() && ::kill(pid_, number) == 0; }
    // Reads both outputs to their end and reaps the child; the wait status, or nothing when it
    // did not end within the timeout.
    std::optional<int> exit_status(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (!started()) return std::nullopt;
        if (!drain(std::chrono::steady_clock::now() + timeout,
                   [&] { return out_ < 0 && err_ < 0; }))
            return std::nullopt;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        pid_ = -1;
        return status;
    }
    const std::string& stdout_text() const { return out_text_; }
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

}  // namespace pelion::testing
