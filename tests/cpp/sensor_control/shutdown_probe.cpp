// A process for the shutdown-handler tests to signal. It prints "ready" once its handler (if
// any) listens and exits with 0 when it stopped the way its mode expects:
//   listen    a handler listens; exits once the flag drops.
//   chained   as listen, with a SIGINT handler installed before: it must have run as well.
//   released  a handler was created and released: a signal now gets the default action.
//   ignored   SIGHUP ignored before the handler is created: only a later SIGTERM stops it.
//   forked    as listen, after a forked child was ended by SIGTERM without touching the flag.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "common/logging.h"
#include "runtime/task_runtime.h"
#include "sensor_control/shutdown_handler.h"

namespace {

using pelion::sensor_control::ShutdownHandler;
using namespace std::chrono_literals;

volatile std::sig_atomic_t g_previous_ran = 0;

void previous_handler(int) {
    g_previous_ran = 1;
}

void ready() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

// Exit codes: 0 stopped as expected, 2 no signal arrived, 3 the earlier handler did not run,
// 4 the process outlived a signal meant to end it, 5 a child's signal dropped this process's
// flag, 6 the child did not end by its signal, 64 bad arguments.
int run(std::string_view mode) {
    if (mode == "chained") {
        struct sigaction action {};
        action.sa_handler = previous_handler;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
    } else if (mode == "ignored") {
        ::signal(SIGHUP, SIG_IGN);
    } else if (mode == "released") {
        {
            pelion::runtime::TaskRuntime runtime;
            ShutdownHandler::create(runtime);
        }
        ready();
        ::sleep(30);
        return 4;
    } else if (mode != "listen" && mode != "forked") {
        return 64;
    }
    pelion::runtime::TaskRuntime runtime;
    const ShutdownHandler handler = ShutdownHandler::create(runtime);
    if (mode == "forked") {
        const pid_t child = ::fork();
        if (child == 0) {
            ::pause();
            ::_exit(4);
        }
        int status = 0;
        if (child < 0 || ::kill(child, SIGTERM) != 0 || ::waitpid(child, &status, 0) != child)
            return 6;
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) return 6;
        if (handler.wait_for_shutdown(200ms)) return 5;
    }
    ready();
    if (!handler.wait_for_shutdown(30s)) return 2;
    runtime.shutdown();
    if (mode == "chained" && g_previous_ran == 0) return 3;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    if (!pelion::log::init_pelion_logging()) return 64;
    return run(argv[1]);
}
