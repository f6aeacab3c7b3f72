// The register actor: the one owner of the UDP socket connected to the
// sensor's FPGA. It serves register and RAM reads (request/response with
// retries), writes (sent once, never acknowledged) and prepared datagrams
// (state commands) strictly one after another, taken from a bounded queue fed
// by any number of `RegisterIoHandle` clones.
//
// The actor is driven by a readiness loop: it holds no thread of its own, so
// the actors of many sensors share the loop's one thread. It waits for
// requests, replies and its retry timer at once and never blocks the loop.
//
// Handle operations come in two forms. The blocking form holds its caller
// until the actor answers; a caller that must not wait that long bounds the
// wait with a `WaitLimit`: when it gives up the actor notices at once,
// abandons the transaction and takes the next request. The asynchronous form
// (`read_async`, `write_async`) returns at once and hands the answer to a
// callback; it is what tasks running on a loop use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "runtime/failure_report.h"
#include "runtime/readiness_loop.h"
#include "runtime/stop_signal.h"
#include "runtime/task_runtime.h"
#include "wire/packet.h"
#include "wire/registers.h"

namespace pelion::sensor_control {

// Requests the queue holds; `send_raw` fails when that many wait.
inline constexpr std::size_t kRequestQueueCapacity = 256;
// How long one attempt of a read waits for its ResponseMessage.
inline constexpr std::chrono::milliseconds kAttemptTimeout{50};
// Attempts of `read_timed`, `ram_read` and the read-back of a verified bulk write.
inline constexpr unsigned kReadAttempts = 10;
// Payload bytes of one bulk-write chunk at most: 11 + 1459 + 2 = 1472, one Ethernet frame.
inline constexpr std::size_t kMaxChunkPayloadBytes = 1459;

// A register read stamped with the host's wall clock (nanoseconds since the Unix epoch, 0 for a
// clock before the epoch; 64 bits last until the year 2554).
struct TimedRead {
    std::uint64_t t_send_ns = 0;  // just before the datagram of the successful attempt left
    std::uint64_t t_recv_ns = 0;  // just after its ResponseMessage arrived
    wire::Bytes value;            // the reply payload, least significant byte first
};

// How long a caller waits for the queue to take its request and for the answer. The default
// waits for as long as the actor takes (at most attempts × 50 ms once the request is served).
struct WaitLimit {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Raised: give up at once.
    const runtime::StopSignal* stop = nullptr;

    static WaitLimit within(std::chrono::nanoseconds timeout,
                            const runtime::StopSignal* stop = nullptr) {
        return {std::chrono::steady_clock::now() + timeout, stop};
    }
    static WaitLimit until_stopped(const runtime::StopSignal& stop) { return {.stop = &stop}; }
};

// Error texts callers may compare against.
inline constexpr const char* kActorNotRunning = "register-io actor is not running";
inline constexpr const char* kQueueFull = "register-io request queue full";
inline constexpr const char* kDeadlinePassed = "register-io request abandoned: deadline passed";
inline constexpr const char* kStopRequested = "register-io request abandoned: stop requested";

namespace detail {
struct RegisterIoSenders;
class ReplySlot;
}  // namespace detail

// What a request made with a callback is handed: the answer the blocking form would return (an
// empty TimedRead for a write that left).
using RegisterAnswer = std::function<void(Result<TimedRead>)>;

// A request made with a callback. The callback is called once: on the loop's thread when the
// actor answers, at once on the caller's thread when the request cannot be queued (queue full,
// actor ended), or on the thread that ends the actor. It must not block.
class PendingRequest {
  public:
    // Gives the request up: the actor drops it at once, and the callback is not called unless it
    // is already running.
    void cancel() const;

  private:
    friend class RegisterIoHandle;
    explicit PendingRequest(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<detail::ReplySlot> slot_;
};

class RegisterIoHandle {
  public:
    // Clones share the queue; the actor ends once every clone is gone and the queue is empty.
    RegisterIoHandle(const RegisterIoHandle&) = default;
    RegisterIoHandle(RegisterIoHandle&&) noexcept = default;
    RegisterIoHandle& operator=(const RegisterIoHandle&) = default;
    RegisterIoHandle& operator=(RegisterIoHandle&&) noexcept = default;
    ~RegisterIoHandle() = default;

    // One attempt; the register's value, least significant byte first.
    Result<wire::Bytes> read_once(const wire::RegisterDef& reg, const WaitLimit& limit = {}) const;
    // Up to 10 attempts, stamped with the host clock around the successful one.
    Result<TimedRead> read_timed(const wire::RegisterDef& reg, const WaitLimit& limit = {}) const;
    // Sent once, not acknowledged by the sensor: success means the datagram left.
    Status write(const wire::RegisterDef& reg, std::span<const std::uint8_t> value,
                 const WaitLimit& limit = {}) const;

    // Up to 10 attempts; the words' bytes.
    Result<wire::Bytes> ram_read(const wire::RamDef& ram, std::uint16_t word_offset,
                                 std::uint16_t word_count, const WaitLimit& limit = {}) const;
    Status ram_write(const wire::RamDef& ram, std::uint16_t word_offset,
                     std::span<const std::uint8_t> words, const WaitLimit& limit = {}) const;
    // Writes the whole RAM image from word 0 in chunks of at most 1459 bytes; with `verify` (and
    // a host-readable RAM) each chunk is read back and compared. `limit` bounds the whole call.
    Status ram_write_bulk(const wire::RamDef& ram, std::span<const std::uint8_t> words,
                          bool verify, const WaitLimit& limit = {}) const;

    // Queues a prepared datagram without waiting; fails when the queue is full or the actor has
    // ended. Sent as given, with no reply expected.
    Status send_raw(wire::Bytes datagram) const;

    // The asynchronous forms. A read makes up to `attempts` attempts (at least 1) and is answered
    // with "register-io request abandoned: deadline passed" once `deadline` has passed.
    PendingRequest read_async(const wire::RegisterDef& reg, unsigned attempts,
                              std::chrono::steady_clock::time_point deadline,
                              RegisterAnswer answer) const;
    PendingRequest write_async(const wire::RegisterDef& reg, std::span<const std::uint8_t> value,
                               RegisterAnswer answer) const;

  private:
    friend class RegisterIoActor;
    explicit RegisterIoHandle(std::shared_ptr<detail::RegisterIoSenders> senders)
        : senders_(std::move(senders)) {}

    std::shared_ptr<detail::RegisterIoSenders> senders_;
};

// A running actor: the first handle, and the means to end it.
class RegisterIoActor {
  public:
    RegisterIoHandle handle;

    // Starts the actor on `loop`; it binds `bind_addr`, connects to `target_addr` (both
    // "host:port") and serves requests. A socket that cannot be opened is logged and leaves an
    // actor that has ended. Fails only when the loop cannot take the actor. A failure escaping the
    // actor goes to `on_failure` and ends it.
    static Result<RegisterIoActor> start(runtime::ReadinessLoop& loop, const std::string& bind_addr,
                                         const std::string& target_addr,
                                         runtime::FailureHandler on_failure = {});
    // As `start`, on a loop of the actor's own, carried by a task on `runtime` that ends with it.
    static Result<RegisterIoActor> spawn_on(runtime::TaskRuntime& runtime,
                                            const std::string& bind_addr,
                                            const std::string& target_addr);
    // spawn_on with "0.0.0.0:0": any local interface, a port of the system's choice.
    static Result<RegisterIoActor> spawn(runtime::TaskRuntime& runtime,
                                         const std::string& target_addr);

    // Ends the actor at once, even in the middle of a transaction; requests it did not answer
    // fail with "register-io actor is not running". Returns once it has ended. Must not be called
    // from a handler of the actor's loop.
    void end() const;
    // True once the actor has ended (and the task of its own loop with it): by `end`, once every
    // handle is gone and the queue is served, after a failure, or because its socket could not be
    // opened.
    bool ended() const;

  private:
    RegisterIoActor(RegisterIoHandle h, std::optional<runtime::ReadinessLoop::WatchHandle> watch,
                    std::optional<runtime::TaskRuntime::TaskHandle> own_loop)
        : handle(std::move(h)), watch_(std::move(watch)), own_loop_(std::move(own_loop)) {}

    std::optional<runtime::ReadinessLoop::WatchHandle> watch_;  // none: the socket did not open
    std::optional<runtime::TaskRuntime::TaskHandle> own_loop_;
};

// True when both have the same length and every word is equal, the last byte of a word compared
// only in its low `word_bits` mod 8 bits (all 8 when that is 0). `word_bytes` must not be 0.
bool read_back_matches(std::span<const std::uint8_t> written, std::span<const std::uint8_t> read,
                       std::uint16_t word_bits, std::size_t word_bytes);

}  // namespace pelion::sensor_control
