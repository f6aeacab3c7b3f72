// One task that waits on many descriptors at once (epoll, level-triggered) and calls each
// descriptor's handler when it is readable. Many sockets then cost one waiting thread instead of
// one each. A handler runs on the loop's task only, never two at once; it should take what is
// there up to a bound and return, so that a flooded descriptor does not starve the others: one
// still readable is reported again at once.
//
// No exception leaves a handler: one that escapes is caught, logged at Error level and handed to
// the watch's failure handler, and the watch ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "runtime/failure_report.h"
#include "runtime/stop_signal.h"

namespace pelion::runtime {

class ReadinessLoop {
    struct Watch;

  public:
    // Called when the descriptor is readable; returns false to end the watch.
    using Handler = std::function<bool()>;

    class WatchHandle {
      public:
        // Ends the watch: a handler call under way is finished first, none starts after, and
        // the handler (with whatever it owns) is released before this returns. Must not be
        // called from a handler of the same loop.
        void cancel() const;
        // False once the handler ended the watch, failed, or was cancelled, or the loop ended.
        bool active() const;

      private:
        friend class ReadinessLoop;
        explicit WatchHandle(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
        std::shared_ptr<Watch> watch_;
    };

    // Creates the epoll instance; nothing runs until `run` is called.
    static Result<std::shared_ptr<ReadinessLoop>> create();
    ReadinessLoop(const ReadinessLoop&) = delete;
    ReadinessLoop& operator=(const ReadinessLoop&) = delete;
    // Ends every watch left (as cancel).
    ~ReadinessLoop();

    // The loop's task body: calls handlers as their descriptors become readable until `stop` is
    // raised. Run it once, on one thread (a TaskRuntime task).
    void run(const StopSignal& stop);

    // Calls `handler` whenever `fd` is readable, until the watch ends. The descriptor stays the
    // caller's: it must stay open while the watch is active (typically the handler owns it).
    Result<WatchHandle> watch(int fd, Handler handler, FailureHandler on_failure = {});

  private:
    struct Shared;
    explicit ReadinessLoop(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
};

}  // namespace pelion::runtime
