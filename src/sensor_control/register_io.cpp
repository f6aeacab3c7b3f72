#include "sensor_control/register_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "common/logging.h"
#include "runtime/descriptor_set.h"
#include "runtime/event_fd.h"
#include "runtime/timer.h"
#include "transport/socket_address.h"
#include "transport/udp_socket.h"

namespace pelion::sensor_control {
namespace {

const log::Logger logger{"basalt_register_io::register_io"};

using Clock = std::chrono::steady_clock;

// The receive buffer every transaction reuses; RAM reads with larger replies grow it once.
constexpr std::size_t kReceiveBufferBytes = 4096;
// Wakes every caller waiting for room once the actor has ended.
constexpr std::uint64_t kWakeAllWaiters = 1ull << 40;
// How soon a datagram the socket's full send buffer refused is offered again.
constexpr std::chrono::milliseconds kSendRetry{1};

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::uint64_t wall_clock_ns() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

int stop_fd(const runtime::StopSignal* stop) {
    return stop ? stop->fd() : -1;  // poll() skips negative descriptors
}

// Waits until one of `fds` is ready or `deadline` passes; false on the deadline (and on a failing
// poll, which only a kernel out of memory produces).
bool wait_ready(std::span<pollfd> fds, Clock::time_point deadline) {
    for (;;) {
        timespec wait{};
        timespec* timeout = nullptr;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  deadline - Clock::now())
                                  .count();
            if (left <= 0) return false;
            wait = {static_cast<time_t>(left / 1'000'000'000),
                    static_cast<long>(left % 1'000'000'000)};
            timeout = &wait;
        }
        const int ready = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace

// The answer to one request: handed to a callback, or kept for a caller blocked in `wait`. Giving
// a request up wakes the actor, which then drops it at once.
class detail::ReplySlot {
  public:
    ReplySlot(std::weak_ptr<runtime::EventFd> actor_wake, RegisterAnswer callback)
        : actor_wake_(std::move(actor_wake)), callback_(std::move(callback)) {
        if (!callback_) done_.emplace();
    }

    void answer(Result<TimedRead> result) {
        if (callback_) {
            if (!abandoned()) callback_(std::move(result));
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (answer_) return;
            answer_.emplace(std::move(result));
        }
        done_->add();
    }

    bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

    void abandon() {
        abandoned_.store(true, std::memory_order_release);
        if (auto wake = actor_wake_.lock()) wake->add();
    }

    // The blocked requester's side: waits for the answer within `limit`, else gives up.
    Result<TimedRead> wait(const WaitLimit& limit) {
        for (;;) {
            if (auto answer = take()) return std::move(*answer);
            if (limit.stop && limit.stop->stop_requested()) return give_up(kStopRequested);
            pollfd fds[] = {{done_->fd(), POLLIN, 0}, {stop_fd(limit.stop), POLLIN, 0}};
            if (!wait_ready(fds, limit.deadline)) return give_up(kDeadlinePassed);
        }
    }

  private:
    std::optional<Result<TimedRead>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(answer_, std::nullopt);
    }

    Result<TimedRead> give_up(const char* why) {
        abandon();
        // An answer that came in meanwhile is still good.
        if (auto answer = take()) return std::move(*answer);
        return Error(why);
    }

    const std::weak_ptr<runtime::EventFd> actor_wake_;
    const RegisterAnswer callback_;
    std::mutex mutex_;
    std::optional<Result<TimedRead>> answer_;
    std::atomic<bool> abandoned_{false};
    std::optional<runtime::EventFd> done_;  // for a blocked requester only
};

namespace {

using detail::ReplySlot;

// The actor's end of a reply: a request dropped unanswered (the actor ended, or stopped in the
// middle of it) tells its requester that the actor is not running.
class Replier {
  public:
    Replier() = default;
    explicit Replier(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    Replier(Replier&&) noexcept = default;
    Replier& operator=(Replier&& other) noexcept {
        drop();
        slot_ = std::move(other.slot_);
        return *this;
    }
    ~Replier() { drop(); }

    void answer(Result<TimedRead> result) {
        if (auto slot = std::exchange(slot_, nullptr)) slot->answer(std::move(result));
    }
    bool abandoned() const { return slot_ && slot_->abandoned(); }

  private:
    // A requester that gave up takes its own error, not this one.
    void drop() {
        if (!abandoned()) answer(Error(kActorNotRunning));
    }
    std::shared_ptr<ReplySlot> slot_;
};

struct RegisterRead {
    wire::RegisterDef reg;
    unsigned attempts;
};
struct RamRead {
    wire::RamDef ram;
    std::uint16_t word_offset;
    std::uint16_t word_count;
    unsigned attempts;
};
struct RegisterWrite {
    wire::RegisterDef reg;
    wire::Bytes value;
};
struct RamWrite {
    wire::RamDef ram;
    std::uint16_t word_offset;
    wire::Bytes words;
};
struct RawSend {
    wire::Bytes datagram;
};
using Operation = std::variant<RegisterRead, RamRead, RegisterWrite, RamWrite, RawSend>;

struct Request {
    Operation operation;
    Replier reply;  // empty for RawSend
    // Once passed, the request is answered with kDeadlinePassed.
    Clock::time_point deadline = Clock::time_point::max();
};

// The bounded request queue. Free places are counted by a semaphore the requesters take from
// and the actor gives back to, so that a blocked requester waits on a descriptor.
struct Channel {
    std::mutex mutex;
    std::deque<Request> queue;
    bool senders_gone = false;
    bool actor_ended = false;
    // The actor's: a request came, one was given up, or the last handle went.
    std::shared_ptr<runtime::EventFd> wake = std::make_shared<runtime::EventFd>();
    runtime::EventFd room{static_cast<unsigned>(kRequestQueueCapacity),
                          runtime::EventFd::Mode::Semaphore};

    bool ended() {
        std::lock_guard lock(mutex);
        return actor_ended;
    }

    // The request is taken only on success.
    Status enqueue(Request& request) {
        {
            std::lock_guard lock(mutex);
            if (actor_ended) return Error(kActorNotRunning);
            queue.push_back(std::move(request));
        }
        wake->add();
        return {};
    }

    // Waits within `limit` for a free place.
    Status push(Request& request, const WaitLimit& limit) {
        for (;;) {
            if (ended()) return Error(kActorNotRunning);
            if (room.take()) return enqueue(request);
            if (limit.stop && limit.stop->stop_requested()) return Error(kStopRequested);
            pollfd fds[] = {{room.fd(), POLLIN, 0}, {stop_fd(limit.stop), POLLIN, 0}};
            if (!wait_ready(fds, limit.deadline)) return Error(kDeadlinePassed);
        }
    }

    Status try_push(Request& request) {
        if (ended()) return Error(kActorNotRunning);
        if (!room.take()) return Error(kQueueFull);
        return enqueue(request);
    }

    // The actor's side, without waiting.
    std::optional<Request> pop() {
        std::unique_lock lock(mutex);
        if (queue.empty()) return std::nullopt;
        Request request = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        room.add();
        return request;
    }

    // Every handle is gone and nothing is queued: the actor is done.
    bool drained() {
        std::lock_guard lock(mutex);
        return senders_gone && queue.empty();
    }

    void last_sender_gone() {
        {
            std::lock_guard lock(mutex);
            senders_gone = true;
        }
        wake->add();
    }

    // The actor has ended: what is still queued fails, and waiters for room wake up to see it.
    void close() {
        std::deque<Request> unserved;
        {
            std::lock_guard lock(mutex);
            actor_ended = true;
            unserved.swap(queue);
        }
        unserved.clear();
        room.add(kWakeAllWaiters);
    }
};

}  // namespace

// Shared by every clone of one handle; the last clone going closes the sending side.
struct detail::RegisterIoSenders {
    std::shared_ptr<Channel> channel;
    explicit RegisterIoSenders(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
    ~RegisterIoSenders() { channel->last_sender_gone(); }
};

namespace {

// The actor: the connected socket, the request in service and its retry timer. Each `turn` looks
// at everything without waiting: new requests, replies, a requester that gave up and the timer.
class Actor {
  public:
    static Result<std::shared_ptr<Actor>> create(std::shared_ptr<Channel> channel,
                                                 transport::UdpSocket socket,
                                                 std::function<void()> on_end) {
        auto actor = std::shared_ptr<Actor>(
            new Actor(std::move(channel), std::move(socket), std::move(on_end)));
        PELION_TRY(actor->events_,
                   runtime::DescriptorSet::create(
                       {actor->channel_->wake->fd(), actor->socket_.fd(), actor->timer_.fd()}));
        return actor;
    }

    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;
    // What is in service or queued fails with kActorNotRunning.
    ~Actor() {
        current_.reset();
        channel_->close();
        if (on_end_) on_end_();
    }

    int fd() const { return events_->fd(); }

    // False once the actor is done: every handle gone and the queue served.
    bool turn() {
        channel_->wake->take();
        timer_.consume();
        receive();
        if (current_) check_current();
        while (!current_) {
            std::optional<Request> request = channel_->pop();
            if (!request) break;
            begin(std::move(*request));
        }
        if (current_) {
            timer_.arm_at(std::min(current_->retry_at, current_->request.deadline));
            return true;
        }
        if (!channel_->drained()) return true;
        logger.debug("register-io actor stopped: all handles dropped");
        return false;
    }

  private:
    // The request in service: its datagram, and for a read the attempts made so far.
    struct Transaction {
        Request request;
        wire::Bytes datagram;
        std::uint16_t sequence = 0;
        unsigned attempts = 0;  // of a read; 0 for what is only sent
        unsigned attempt = 0;
        bool sent = false;  // this attempt's datagram has left
        std::uint64_t t_send = 0;
        Clock::time_point retry_at;  // the attempt times out, or the refused send is offered again
    };

    Actor(std::shared_ptr<Channel> channel, transport::UdpSocket socket,
          std::function<void()> on_end)
        : channel_(std::move(channel)),
          socket_(std::move(socket)),
          on_end_(std::move(on_end)),
          buffer_(kReceiveBufferBytes) {}

    std::uint16_t next_sequence() { return sequence_++; }

    void begin(Request request) {
        if (request.reply.abandoned()) return;
        if (Clock::now() >= request.deadline) return request.reply.answer(Error(kDeadlinePassed));
        Transaction t{.request = std::move(request)};
        Result<wire::Bytes> datagram = std::visit(
            Overloaded{
                [&](const RegisterRead& read) -> Result<wire::Bytes> {
                    t.sequence = next_sequence();
                    t.attempts = std::max(1u, read.attempts);
                    return wire::build_register_read(read.reg, t.sequence);
                },
                [&](const RamRead& read) -> Result<wire::Bytes> {
                    t.sequence = next_sequence();
                    t.attempts = std::max(1u, read.attempts);
                    reserve_reply(read.ram, read.word_count);
                    return wire::build_ram_read(read.ram, read.word_offset, read.word_count,
                                                t.sequence);
                },
                [&](const RegisterWrite& write) {
                    return wire::build_register_write(write.reg, write.value, next_sequence());
                },
                [&](const RamWrite& write) {
                    return wire::build_ram_write(write.ram, write.word_offset, write.words,
                                                 next_sequence());
                },
                [&](RawSend& raw) { return Result<wire::Bytes>(std::move(raw.datagram)); },
            },
            t.request.operation);
        if (!datagram) return t.request.reply.answer(std::move(datagram).error());
        t.datagram = std::move(*datagram);
        t.attempt = 1;
        transmit(std::move(t));
    }

    // Sends the transaction's datagram; what still waits for its reply or for the socket stays
    // in service.
    void transmit(Transaction t) {
        t.t_send = wall_clock_ns();
        const int error = send(t.datagram);
        const Clock::time_point now = Clock::now();
        t.sent = error == 0;
        if (error == EAGAIN) {
            t.retry_at = now + kSendRetry;
        } else if (t.sent && t.attempts > 0) {
            t.retry_at = now + kAttemptTimeout;
        } else {
            return finish_send(t.request, error);
        }
        current_.emplace(std::move(t));
    }

    // The outcome of what is only sent: a write is answered, a raw send's failure logged.
    static void finish_send(Request& request, int error) {
        const bool raw = std::holds_alternative<RawSend>(request.operation);
        if (error == 0) {
            if (!raw) request.reply.answer(TimedRead{});
            return;
        }
        Error failure(transport::os_error_text(error));
        if (raw) logger.warn("register-io: raw send failed: {}", failure.chained());
        request.reply.answer(std::move(failure));
    }

    // 0 when the datagram left; EAGAIN when the socket's send buffer is full; else the error.
    int send(std::span<const std::uint8_t> datagram) const {
        for (;;) {
            if (::send(socket_.fd(), datagram.data(), datagram.size(), 0) >= 0) return 0;
            // ECONNREFUSED reports an earlier datagram that found no listener; this one was not
            // sent, and the report is consumed.
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            return errno == EWOULDBLOCK ? EAGAIN : errno;
        }
    }

    // The request in service: given up, past its deadline, or due for its next attempt.
    void check_current() {
        Transaction& t = *current_;
        if (t.request.reply.abandoned()) return current_.reset();
        const Clock::time_point now = Clock::now();
        if (now >= t.request.deadline) {
            t.request.reply.answer(Error(kDeadlinePassed));
            return current_.reset();
        }
        if (now < t.retry_at) return;
        if (t.sent) {
            if (t.attempt == t.attempts) {
                t.request.reply.answer(Error::format(
                    "no ResponseMessage for seq {} after {} {}", t.sequence, t.attempts,
                    t.attempts == 1 ? "attempt" : "attempts"));
                return current_.reset();
            }
            ++t.attempt;
        }
        Transaction again = std::move(t);
        current_.reset();
        transmit(std::move(again));
    }

    // Takes every datagram waiting; the one answering the read in service settles it. Unparsable
    // and unrelated datagrams are skipped.
    void receive() {
        for (;;) {
            const ssize_t n =
                ::recv(socket_.fd(), buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0) {
                if (errno == EINTR || errno == ECONNREFUSED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                const Error error(transport::os_error_text(errno));
                if (current_ && current_->attempts > 0) {
                    current_->request.reply.answer(error);
                    current_.reset();
                } else {
                    logger.debug("register-io: receive failed: {}", error.chained());
                }
                return;
            }
            if (!current_ || current_->attempts == 0 || !current_->sent) continue;
            if (auto value = match(static_cast<std::size_t>(n), current_->sequence)) {
                current_->request.reply.answer(
                    TimedRead{current_->t_send, wall_clock_ns(), std::move(*value)});
                current_.reset();
            }
        }
    }

    // A RAM reply larger than the buffer would arrive cut short; make room for it once.
    void reserve_reply(const wire::RamDef& ram, std::uint16_t word_count) {
        const std::size_t needed = wire::kMinDatagramSize + word_count * ram.word_bytes();
        if (buffer_.size() < needed) buffer_.resize(needed);
    }

    // The payload of a received datagram of `length` bytes when it answers `sequence`.
    std::optional<wire::Bytes> match(std::size_t length, std::uint16_t sequence) {
        if (length > buffer_.size()) {
            logger.debug("transact: skipping truncated packet of {} bytes (buffer {})", length,
                         buffer_.size());
            return std::nullopt;
        }
        auto packet = wire::parse({buffer_.data(), length});
        if (!packet) {
            logger.debug("transact: skipping unparsable packet: {}", packet.error().chained());
            return std::nullopt;
        }
        auto* response = std::get_if<wire::ResponseMessage>(&packet->message);
        if (!response || packet->sequence != sequence) return std::nullopt;
        return std::move(response->bytes);
    }

    std::shared_ptr<Channel> channel_;
    transport::UdpSocket socket_;
    std::function<void()> on_end_;
    runtime::Timer timer_;  // the request in service's retry or deadline
    std::optional<runtime::DescriptorSet> events_;  // the three above, watched as one
    std::vector<std::uint8_t> buffer_;
    std::optional<Transaction> current_;
    std::uint16_t sequence_ = 1;
};

// Binds `bind_addr` and connects to the first address of `target_addr` that connects.
Result<transport::UdpSocket> open_socket(const std::string& bind_addr,
                                         const std::string& target_addr) {
    PELION_TRY(auto socket, transport::UdpSocket::bind_resolved(bind_addr));
    PELION_TRY(auto targets, transport::resolve_socket_address(target_addr));
    Error last("could not resolve to any address");
    for (const auto& target : targets) {
        if (::connect(socket.fd(), target.raw(), target.length) == 0) {
            PELION_TRY_STATUS(socket.convert_to_async());
            return socket;
        }
        last = Error(transport::os_error_text(errno));
    }
    return last;
}

// Queues one request and waits within `limit` for its answer.
Result<TimedRead> submit(Channel& channel, Operation operation, const WaitLimit& limit) {
    auto slot = std::make_shared<ReplySlot>(channel.wake, RegisterAnswer{});
    Request request{std::move(operation), Replier(slot), limit.deadline};
    PELION_TRY_STATUS(channel.push(request, limit));
    return slot->wait(limit);
}

}  // namespace

void PendingRequest::cancel() const {
    slot_->abandon();
}

Result<wire::Bytes> RegisterIoHandle::read_once(const wire::RegisterDef& reg,
                                                const WaitLimit& limit) const {
    PELION_TRY(auto read, submit(*senders_->channel, RegisterRead{reg, 1}, limit));
    return std::move(read.value);
}

Result<TimedRead> RegisterIoHandle::read_timed(const wire::RegisterDef& reg,
                                               const WaitLimit& limit) const {
    return submit(*senders_->channel, RegisterRead{reg, kReadAttempts}, limit);
}

Status RegisterIoHandle::write(const wire::RegisterDef& reg, std::span<const std::uint8_t> value,
                               const WaitLimit& limit) const {
    PELION_TRY_STATUS(
        submit(*senders_->channel, RegisterWrite{reg, {value.begin(), value.end()}}, limit));
    return {};
}

Result<wire::Bytes> RegisterIoHandle::ram_read(const wire::RamDef& ram, std::uint16_t word_offset,
                                               std::uint16_t word_count,
                                               const WaitLimit& limit) const {
    PELION_TRY(auto read, submit(*senders_->channel,
                                 RamRead{ram, word_offset, word_count, kReadAttempts}, limit));
    return std::move(read.value);
}

Status RegisterIoHandle::ram_write(const wire::RamDef& ram, std::uint16_t word_offset,
                                   std::span<const std::uint8_t> words,
                                   const WaitLimit& limit) const {
    PELION_TRY_STATUS(submit(*senders_->channel,
                             RamWrite{ram, word_offset, {words.begin(), words.end()}}, limit));
    return {};
}

Status RegisterIoHandle::ram_write_bulk(const wire::RamDef& ram,
                                        std::span<const std::uint8_t> words, bool verify,
                                        const WaitLimit& limit) const {
    const std::size_t word_bytes = ram.word_bytes();
    if (word_bytes == 0)
        return Error::format("ram_write_bulk: RAM {} has zero-width words", ram.name);
    if (words.size() % word_bytes != 0)
        return Error::format(
            "ram_write_bulk: words length {} is not a multiple of RAM {} word size {}",
            words.size(), ram.name, word_bytes);
    if (verify && !ram.host_readable) {
        logger.debug(
            "ram_write_bulk: read-back verify requested but RAM {} is not host-readable; skipping "
            "verification",
            ram.name);
        verify = false;
    }
    const std::size_t chunk_bytes =
        std::max<std::size_t>(1, kMaxChunkPayloadBytes / word_bytes) * word_bytes;
    std::size_t word_offset = 0;
    for (std::size_t at = 0; at < words.size(); at += chunk_bytes) {
        const auto chunk = words.subspan(at, std::min(chunk_bytes, words.size() - at));
        // A chunk holds at most 1459 words, so only the offset can outgrow 16 bits.
        const auto word_count = static_cast<std::uint16_t>(chunk.size() / word_bytes);
        if (word_offset > 0xFFFF)
            return Error::format("ram_write_bulk: word offset {} overflows u16 (RAM {})",
                                 word_offset, ram.name);
        const auto offset = static_cast<std::uint16_t>(word_offset);
        PELION_TRY_STATUS(ram_write(ram, offset, chunk, limit));
        if (verify) {
            PELION_TRY(auto back, ram_read(ram, offset, word_count, limit));
            if (!read_back_matches(chunk, back, ram.word_bits, word_bytes))
                return Error::format(
                    "ram_write_bulk: read-back mismatch on RAM {} at word offset {} ({} words): "
                    "the write did not land as sent",
                    ram.name, offset, word_count);
        }
        word_offset += word_count;
    }
    return {};
}

Status RegisterIoHandle::send_raw(wire::Bytes datagram) const {
    Request request{RawSend{std::move(datagram)}, Replier()};
    Status queued = senders_->channel->try_push(request);
    if (!queued && queued.error().chained() == kQueueFull)
        logger.warn("register-io: request queue full, dropping raw send (SDL will retry)");
    return queued;
}

namespace {

// Queues one request whose answer goes to `answer`; one that cannot be queued is answered at once.
std::shared_ptr<ReplySlot> submit_async(Channel& channel, Operation operation,
                                        Clock::time_point deadline, RegisterAnswer answer) {
    auto slot = std::make_shared<ReplySlot>(channel.wake, std::move(answer));
    Request request{std::move(operation), Replier(slot), deadline};
    if (Status queued = channel.try_push(request); !queued)
        request.reply.answer(std::move(queued).error());
    return slot;
}

}  // namespace

PendingRequest RegisterIoHandle::read_async(const wire::RegisterDef& reg, unsigned attempts,
                                            std::chrono::steady_clock::time_point deadline,
                                            RegisterAnswer answer) const {
    return PendingRequest(
        submit_async(*senders_->channel, RegisterRead{reg, attempts}, deadline, std::move(answer)));
}

PendingRequest RegisterIoHandle::write_async(const wire::RegisterDef& reg,
                                             std::span<const std::uint8_t> value,
                                             RegisterAnswer answer) const {
    return PendingRequest(submit_async(*senders_->channel,
                                       RegisterWrite{reg, {value.begin(), value.end()}},
                                       Clock::time_point::max(), std::move(answer)));
}

namespace {

// Opens the socket and puts the actor on `loop`; `on_end` is called once the actor has ended.
Result<std::optional<runtime::ReadinessLoop::WatchHandle>> start_actor(
    runtime::ReadinessLoop& loop, const std::shared_ptr<Channel>& channel,
    const std::string& bind_addr, const std::string& target_addr,
    runtime::FailureHandler on_failure, std::function<void()> on_end) {
    auto socket = open_socket(bind_addr, target_addr);
    if (!socket) {
        logger.error("register-IO actor disabled: cannot open socket {} -> {}: {}", bind_addr,
                     target_addr, socket.error().chained());
        channel->close();
        return std::optional<runtime::ReadinessLoop::WatchHandle>();
    }
    auto actor = Actor::create(channel, std::move(*socket), std::move(on_end));
    if (!actor) {
        channel->close();
        return std::move(actor).error();
    }
    const int fd = (*actor)->fd();
    PELION_TRY(runtime::ReadinessLoop::WatchHandle watch,
               loop.watch(fd, [actor = std::move(*actor)] { return actor->turn(); },
                          std::move(on_failure)));
    return std::optional(std::move(watch));
}

}  // namespace

Result<RegisterIoActor> RegisterIoActor::start(runtime::ReadinessLoop& loop,
                                               const std::string& bind_addr,
                                               const std::string& target_addr,
                                               runtime::FailureHandler on_failure) {
    auto channel = std::make_shared<Channel>();
    PELION_TRY(auto watch,
               start_actor(loop, channel, bind_addr, target_addr, std::move(on_failure), {}));
    return RegisterIoActor(
        RegisterIoHandle(std::make_shared<detail::RegisterIoSenders>(std::move(channel))),
        std::move(watch), std::nullopt);
}

Result<RegisterIoActor> RegisterIoActor::spawn_on(runtime::TaskRuntime& runtime,
                                                  const std::string& bind_addr,
                                                  const std::string& target_addr) {
    PELION_TRY(std::shared_ptr<runtime::ReadinessLoop> loop, runtime::ReadinessLoop::create());
    PELION_TRY(runtime::TaskRuntime::TaskHandle task,
               runtime.spawn([loop](const runtime::StopSignal& stop) { loop->run(stop); }));
    auto channel = std::make_shared<Channel>();
    // The loop's task ends with the actor; the task's end releases the loop and with it the actor.
    auto watch = start_actor(*loop, channel, bind_addr, target_addr, {}, [task]() mutable { task.abort(); });
    if (!watch || !*watch) task.abort();
    if (!watch) return std::move(watch).error();
    return RegisterIoActor(
        RegisterIoHandle(std::make_shared<detail::RegisterIoSenders>(std::move(channel))),
        std::move(*watch), std::move(task));
}

Result<RegisterIoActor> RegisterIoActor::spawn(runtime::TaskRuntime& runtime,
                                               const std::string& target_addr) {
    return spawn_on(runtime, "0.0.0.0:0", target_addr);
}

void RegisterIoActor::end() const {
    if (watch_) watch_->cancel();
    if (!own_loop_) return;
    runtime::TaskRuntime::TaskHandle(*own_loop_).abort();
    own_loop_->wait();
}

bool RegisterIoActor::ended() const {
    return (!watch_ || !watch_->active()) && (!own_loop_ || own_loop_->finished());
}

bool read_back_matches(std::span<const std::uint8_t> written, std::span<const std::uint8_t> read,
                       std::uint16_t word_bits, std::size_t word_bytes) {
    assert(word_bytes != 0 && "chunk size must be non-zero");
    if (word_bytes == 0 || written.size() != read.size()) return false;
    const unsigned partial_bits = word_bits % 8;
    const std::uint8_t last_mask =
        partial_bits == 0 ? 0xFF : static_cast<std::uint8_t>((1u << partial_bits) - 1);
    for (std::size_t at = 0; at < written.size(); at += word_bytes) {
        const std::size_t last = std::min(at + word_bytes, written.size()) - 1;
        if (!std::equal(written.begin() + at, written.begin() + last, read.begin() + at))
            return false;
        if ((written[last] & last_mask) != (read[last] & last_mask)) return false;
    }
    return true;
}

}  // namespace pelion::sensor_control
