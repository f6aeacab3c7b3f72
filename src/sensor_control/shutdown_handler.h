// Turns the operating system's termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) into a
// running flag that long-running work polls: true from creation until one of them arrives,
// false afterwards, never true again. Copies share the flag. Each handler has a listening task
// on the caller's runtime; it takes one signal, logs it, drops the flag and ends. The task also
// ends when every copy of the handler is gone or the runtime shuts down.
//
// How signals are taken, process-wide:
// - The first handler installs one sigaction handler per signal; it stays installed for the
//   life of the process. It is async-signal-safe: it only writes the signal number into a pipe
//   per listening handler, then chains to the disposition it replaced. No thread needs the
//   signals blocked.
// - A handler function installed before (a C program's own, or Python's SIGINT handler that
//   raises KeyboardInterrupt) is still called after the flag is dropped: Ctrl+C in a Python
//   program both stops the client's data path and raises KeyboardInterrupt.
// - A signal that was ignored (SIG_IGN, as nohup leaves SIGHUP) stays ignored.
// - While no handler listens (before the first client start, after a handler took its one
//   signal or was released), a signal whose disposition was the default gets the default
//   action: a second Ctrl+C ends a program whose client is already shutting down.
// - A child forked from the process starts with no listener: its signals never reach the
//   parent's handlers, and a handler it creates listens in the child only.
// - A handler installed after ours (e.g. a later Python `signal.signal`) replaces ours for that
//   signal; the flag then no longer sees it.
#pragma once

#include <chrono>
#include <memory>

#include "runtime/task_runtime.h"

namespace pelion::sensor_control {

class ShutdownHandler {
  public:
    // Creates the flag (true), starts the listening task on `runtime` and returns at once. When
    // the signals cannot be taken (no task, no pipe, too many handlers) a warning is logged and
    // the handler simply stays running.
    static ShutdownHandler create(runtime::TaskRuntime& runtime);

    bool running() const;
    // Blocks up to `timeout` until the flag drops; true when it has.
    bool wait_for_shutdown(std::chrono::nanoseconds timeout) const;

  private:
    struct Owner;
    explicit ShutdownHandler(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}

    std::shared_ptr<Owner> owner_;
};

}  // namespace pelion::sensor_control
