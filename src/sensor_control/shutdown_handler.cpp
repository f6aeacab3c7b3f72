#include "sensor_control/shutdown_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/logging.h"
#include "transport/udp_socket.h"

namespace pelion::sensor_control {
namespace {

const log::Logger logger{"shutdown_handler"};

struct WatchedSignal {
    int number;
    std::string_view received;  // the info line logged when it arrives
};
constexpr std::array<WatchedSignal, 4> kSignals{{
    {SIGINT, "Received SIGINT (Ctrl+C)"},
    {SIGTERM, "Received SIGTERM (kill/systemctl stop)"},
    {SIGHUP, "Received SIGHUP (terminal hangup)"},
    {SIGQUIT, "Received SIGQUIT (Ctrl+\\)"},
}};

// The signal handler reads these, so they must be lock-free.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<pid_t>::is_always_lock_free);

// One pipe per listening handler. A slot's pipe is created on its first use and never closed,
// so the signal handler can never write into a descriptor that was closed or reused meanwhile.
struct Slot {
    std::atomic<bool> taken{false};      // owned by a handler (taken under g_mutex)
    std::atomic<bool> listening{false};  // the signal handler writes to it
    std::atomic<int> write_fd{-1};
    int read_fd = -1;
};
constexpr std::size_t kMaxListeners = 64;
std::array<Slot, kMaxListeners> g_slots;

// The process the slots belong to. A child forked from it inherits the slots and pipes but
// not the listening threads: its signals must not reach its parent's listeners.
std::atomic<pid_t> g_owner_pid{0};

// The dispositions ours replaced: written before ours is installed, then only read by it.
std::array<struct sigaction, kSignals.size()> g_previous{};
std::mutex g_mutex;
bool g_installed = false;  // under g_mutex

bool is_ignored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// Async-signal-safe: atomics, write, sigaction and raise only.
void on_signal(int number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    bool delivered = false;
    const auto byte = static_cast<unsigned char>(number);
    const bool owner = ::getpid() == g_owner_pid.load();
    for (Slot& slot : g_slots) {
        if (!owner) break;
        if (!slot.listening.load()) continue;
        const int fd = slot.write_fd.load();
        // A full pipe already holds a signal for its listener.
        if (fd >= 0 && (::write(fd, &byte, 1) == 1 || errno == EAGAIN)) delivered = true;
    }
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        if (kSignals[i].number != number) continue;
        const struct sigaction& previous = g_previous[i];
        if ((previous.sa_flags & SA_SIGINFO) != 0) {
            if (previous.sa_sigaction != nullptr) previous.sa_sigaction(number, info, context);
        } else if (previous.sa_handler == SIG_DFL) {
            if (!delivered) {
                // Nobody listens: the default action, delivered once this handler returns.
                struct sigaction fallback {};
                fallback.sa_handler = SIG_DFL;
                sigemptyset(&fallback.sa_mask);
                ::sigaction(number, &fallback, nullptr);
                ::raise(number);
            }
        } else if (previous.sa_handler != SIG_IGN) {
            previous.sa_handler(number);
        }
    }
    errno = saved_errno;
}

// Under g_mutex. In a forked child the inherited slots are the parent's: their listeners do
// not run here and their pipes lead to the parent, so the child starts with fresh ones.
void take_over_after_fork() {
    const pid_t pid = ::getpid();
    if (g_owner_pid.load() == pid) return;
    for (Slot& slot : g_slots) {
        slot.listening.store(false);
        slot.taken.store(false);
        const int write_fd = slot.write_fd.exchange(-1);
        if (write_fd >= 0) {
            ::close(write_fd);
            ::close(slot.read_fd);
            slot.read_fd = -1;
        }
    }
    g_owner_pid.store(pid);
}

// Under g_mutex. Once per process; signals the process ignores stay ignored.
void install_once() {
    if (g_installed) return;
    g_installed = true;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        const int number = kSignals[i].number;
        struct sigaction previous {};
        if (::sigaction(number, nullptr, &previous) != 0) {
            logger.warn("Cannot read the disposition of signal {}: {}", number,
                        transport::os_error_text(errno));
            continue;
        }
        if (is_ignored(previous)) {
            logger.debug("Signal {} is ignored by this process and stays ignored", number);
            continue;
        }
        g_previous[i] = previous;
        struct sigaction ours {};
        ours.sa_sigaction = on_signal;
        ours.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&ours.sa_mask);
        if (::sigaction(number, &ours, nullptr) != 0)
            logger.warn("Cannot install a handler for signal {}: {}", number,
                        transport::os_error_text(errno));
    }
}

// Under g_mutex.
Result<Slot*> acquire_slot() {
    for (Slot& slot : g_slots) {
        if (slot.taken.load()) continue;
        if (slot.write_fd.load() < 0) {
            int fds[2];
            if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
                return Error(transport::os_error_text(errno)).context("creating a signal pipe");
            slot.read_fd = fds[0];
            slot.write_fd.store(fds[1]);
        }
        // Signals that reached the slot while it was free are not this handler's.
        unsigned char stale[64];
        while (::read(slot.read_fd, stale, sizeof stale) > 0) {
        }
        slot.taken.store(true);
        slot.listening.store(true);
        return &slot;
    }
    return Error::format("more than {} shutdown handlers are listening", kMaxListeners);
}

void release(Slot& slot) {
    slot.listening.store(false);
    slot.taken.store(false);
}

// The running flag, with a condition for callers that wait for it to drop.
struct Flag {
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::condition_variable dropped;

    void drop() {
        {
            std::lock_guard lock(mutex);
            running.store(false, std::memory_order_release);
        }
        dropped.notify_all();
    }
};

std::string_view received_line(int number) {
    for (const auto& watched : kSignals)
        if (watched.number == number) return watched.received;
    return {};
}

}  // namespace

struct ShutdownHandler::Owner {
    std::shared_ptr<Flag> flag = std::make_shared<Flag>();
    std::optional<runtime::TaskRuntime::TaskHandle> listener;

    // Nobody can see the flag any more: free the slot for the next handler. The listener's
    // thread has ended on return, so that whoever releases the last copy (a client's stop) leaves
    // no thread behind.
    ~Owner() {
        if (!listener) return;
        listener->abort();
        listener->wait();
    }
};

namespace {

// Takes one signal (or the stop), frees the slot, and drops the flag for a signal.
void listen(Slot& slot, Flag& flag, const runtime::StopSignal& stop) {
    unsigned char number = 0;
    pollfd fds[2] = {{slot.read_fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    while (!stop.stop_requested()) {
        if (::read(slot.read_fd, &number, 1) == 1) break;
        // Both descriptors are events, so no timeout is needed to see the stop.
        ::poll(fds, 2, -1);
    }
    release(slot);
    if (number == 0) {
        logger.debug("Shutdown listener ended without a signal");
        return;
    }
    logger.info("{}", received_line(number));
    flag.drop();
}

}  // namespace

ShutdownHandler ShutdownHandler::create(runtime::TaskRuntime& runtime) {
    auto owner = std::make_shared<Owner>();
    Result<Slot*> slot = [] {
        std::lock_guard lock(g_mutex);
        take_over_after_fork();
        install_once();
        return acquire_slot();
    }();
    if (!slot) {
        logger.warn("Shutdown signals will not be seen: {}", slot.error().chained());
        return ShutdownHandler(std::move(owner));
    }
    auto task =
        runtime.spawn([flag = owner->flag, listening = *slot](const runtime::StopSignal& stop) {
            listen(*listening, *flag, stop);
        });
    if (!task) {
        release(**slot);
        logger.warn("Shutdown signals will not be seen: {}", task.error().chained());
        return ShutdownHandler(std::move(owner));
    }
    owner->listener = std::move(*task);
    return ShutdownHandler(std::move(owner));
}

bool ShutdownHandler::running() const {
    return owner_->flag->running.load();
}

bool ShutdownHandler::wait_for_shutdown(std::chrono::nanoseconds timeout) const {
    Flag& flag = *owner_->flag;
    std::unique_lock lock(flag.mutex);
    return flag.dropped.wait_for(lock, timeout, [&] { return !flag.running.load(); });
}

}  // namespace pelion::sensor_control
