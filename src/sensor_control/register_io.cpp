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
#include "runtime/event_fd.h"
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

// The answer to one request and the two wake-ups between requester and actor: `done` when the
// answer is in, `abandon` when the requester has given up.
class ReplySlot {
  public:
    void answer(Result<TimedRead> result) {
        {
            std::lock_guard lock(mutex_);
            if (answer_) return;
            answer_.emplace(std::move(result));
        }
        done_.add();
    }

    bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }
    int abandon_fd() const { return abandon_.fd(); }

    // The requester's side: waits for the answer within `limit`, else abandons the request.
    Result<TimedRead> wait(const WaitLimit& limit) {
        for (;;) {
            if (auto answer = take()) return std::move(*answer);
            if (limit.stop && limit.stop->stop_requested()) return give_up(kStopRequested);
            pollfd fds[] = {{done_.fd(), POLLIN, 0}, {stop_fd(limit.stop), POLLIN, 0}};
            if (!wait_ready(fds, limit.deadline)) return give_up(kDeadlinePassed);
        }
    }

  private:
    std::optional<Result<TimedRead>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(answer_, std::nullopt);
    }

    Result<TimedRead> give_up(const char* why) {
        abandoned_.store(true, std::memory_order_release);
        abandon_.add();
        // An answer that came in meanwhile is still good.
        if (auto answer = take()) return std::move(*answer);
        return Error(why);
    }

    std::mutex mutex_;
    std::optional<Result<TimedRead>> answer_;
    std::atomic<bool> abandoned_{false};
    runtime::EventFd done_;
    runtime::EventFd abandon_;
};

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
    int abandon_fd() const { return slot_ ? slot_->abandon_fd() : -1; }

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
};

// The bounded request queue. Free places are counted by a semaphore the requesters take from
// and the actor gives back to, so both sides wait on descriptors.
struct Channel {
    std::mutex mutex;
    std::deque<Request> queue;
    bool senders_gone = false;
    bool actor_ended = false;
    runtime::EventFd wake;  // the actor's: a request came, or the last handle went
    runtime::EventFd room{static_cast<unsigned>(kRequestQueueCapacity),
                          runtime::EventFd::Mode::Semaphore};

    bool ended() {
        std::lock_guard lock(mutex);
        return actor_ended;
    }

    Status enqueue(Request&& request) {
        {
            std::lock_guard lock(mutex);
            if (actor_ended) return Error(kActorNotRunning);
            queue.push_back(std::move(request));
        }
        wake.add();
        return {};
    }

    // Waits within `limit` for a free place.
    Status push(Request&& request, const WaitLimit& limit) {
        for (;;) {
            if (ended()) return Error(kActorNotRunning);
            if (room.take()) return enqueue(std::move(request));
            if (limit.stop && limit.stop->stop_requested()) return Error(kStopRequested);
            pollfd fds[] = {{room.fd(), POLLIN, 0}, {stop_fd(limit.stop), POLLIN, 0}};
            if (!wait_ready(fds, limit.deadline)) return Error(kDeadlinePassed);
        }
    }

    Status try_push(Request&& request) {
        if (ended()) return Error(kActorNotRunning);
        if (!room.take()) {
            logger.warn("register-io: request queue full, dropping raw send (SDL will retry)");
            return Error(kQueueFull);
        }
        return enqueue(std::move(request));
    }

    // The actor's side: the next request, or nothing when the actor is to end.
    std::optional<Request> next(const runtime::StopSignal& stop) {
        for (;;) {
            if (stop.stop_requested()) return std::nullopt;
            {
                std::unique_lock lock(mutex);
                if (!queue.empty()) {
                    Request request = std::move(queue.front());
                    queue.pop_front();
                    lock.unlock();
                    room.add();
                    return request;
                }
                if (senders_gone) {
                    logger.debug("register-io actor stopped: all handles dropped");
                    return std::nullopt;
                }
            }
            pollfd fds[] = {{wake.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
            wait_ready(fds, Clock::time_point::max());
            wake.take();
        }
    }

    void last_sender_gone() {
        {
            std::lock_guard lock(mutex);
            senders_gone = true;
        }
        wake.add();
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

// The actor's state: the connected socket, the receive buffer and the sequence counter.
class Actor {
  public:
    Actor(transport::UdpSocket socket, const runtime::StopSignal& stop)
        : socket_(std::move(socket)), stop_(stop), buffer_(kReceiveBufferBytes) {}

    void serve(Request& request) {
        std::visit(Overloaded{
                       [&](const RegisterRead& read) {
                           if (request.reply.abandoned()) return;
                           const std::uint16_t sequence = next_sequence();
                           finish(request, transact(wire::build_register_read(read.reg, sequence),
                                                    sequence, read.attempts, request.reply));
                       },
                       [&](const RamRead& read) {
                           if (request.reply.abandoned()) return;
                           const std::uint16_t sequence = next_sequence();
                           reserve_reply(read.ram, read.word_count);
                           finish(request, transact(wire::build_ram_read(read.ram, read.word_offset,
                                                                         read.word_count, sequence),
                                                    sequence, read.attempts, request.reply));
                       },
                       [&](const RegisterWrite& write) {
                           send_write(request,
                                      wire::build_register_write(write.reg, write.value,
                                                                 next_sequence()));
                       },
                       [&](const RamWrite& write) {
                           send_write(request, wire::build_ram_write(write.ram, write.word_offset,
                                                                     write.words, next_sequence()));
                       },
                       [&](const RawSend& raw) {
                           auto sent = send(raw.datagram, request.reply);
                           if (sent && !*sent)
                               logger.warn("register-io: raw send failed: {}",
                                           sent->error().chained());
                       },
                   },
                   request.operation);
    }

  private:
    // Nothing: the requester gave up or the actor is stopping; the request goes unanswered.
    using Outcome = std::optional<Result<TimedRead>>;

    std::uint16_t next_sequence() { return sequence_++; }

    bool interrupted(const Replier& reply) const {
        return reply.abandoned() || stop_.stop_requested();
    }

    static void finish(Request& request, Outcome outcome) {
        if (outcome) request.reply.answer(std::move(*outcome));
    }

    // A RAM reply larger than the buffer would arrive cut short; make room for it once.
    void reserve_reply(const wire::RamDef& ram, std::uint16_t word_count) {
        const std::size_t needed = wire::kMinDatagramSize + word_count * ram.word_bytes();
        if (buffer_.size() < needed) buffer_.resize(needed);
    }

    void send_write(Request& request, Result<wire::Bytes> datagram) {
        if (!datagram) return request.reply.answer(std::move(datagram).error());
        auto sent = send(*datagram, request.reply);
        if (!sent) return;
        if (*sent) return request.reply.answer(TimedRead{});
        request.reply.answer(std::move(*sent).error());
    }

    // Sends one datagram, waiting for the socket to take it.
    std::optional<Status> send(std::span<const std::uint8_t> datagram, const Replier& reply) {
        for (;;) {
            if (::send(socket_.fd(), datagram.data(), datagram.size(), 0) >= 0) return Status{};
            // ECONNREFUSED reports an earlier datagram that found no listener; this one was not
            // sent, and the report is consumed.
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return Status(Error(transport::os_error_text(errno)));
            pollfd fds[] = {{socket_.fd(), POLLOUT, 0},
                            {reply.abandon_fd(), POLLIN, 0},
                            {stop_.fd(), POLLIN, 0}};
            wait_ready(fds, Clock::time_point::max());
            if (interrupted(reply)) return std::nullopt;
        }
    }

    // Sends the datagram up to `attempts` times, each time waiting 50 ms for the
    // ResponseMessage carrying `sequence`. Unparsable and unrelated datagrams are skipped.
    Outcome transact(const wire::Bytes& datagram, std::uint16_t sequence, unsigned attempts,
                     const Replier& reply) {
        for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
            if (interrupted(reply)) return std::nullopt;
            const std::uint64_t t_send = wall_clock_ns();
            auto sent = send(datagram, reply);
            if (!sent) return std::nullopt;
            if (!*sent) return Result<TimedRead>(std::move(*sent).error());
            const auto deadline = Clock::now() + kAttemptTimeout;
            for (;;) {
                const ssize_t n =
                    ::recv(socket_.fd(), buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
                if (n >= 0) {
                    const std::uint64_t t_recv = wall_clock_ns();
                    if (auto value = match(static_cast<std::size_t>(n), sequence))
                        return Result<TimedRead>(TimedRead{t_send, t_recv, std::move(*value)});
                    if (Clock::now() >= deadline) break;
                    continue;
                }
                if (errno == EINTR || errno == ECONNREFUSED) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return Result<TimedRead>(Error(transport::os_error_text(errno)));
                pollfd fds[] = {{socket_.fd(), POLLIN, 0},
                                {reply.abandon_fd(), POLLIN, 0},
                                {stop_.fd(), POLLIN, 0}};
                const bool ready = wait_ready(fds, deadline);
                if (interrupted(reply)) return std::nullopt;
                if (!ready) break;
            }
        }
        return Result<TimedRead>(Error::format("no ResponseMessage for seq {} after {} {}",
                                               sequence, attempts,
                                               attempts == 1 ? "attempt" : "attempts"));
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

    transport::UdpSocket socket_;
    const runtime::StopSignal& stop_;
    std::vector<std::uint8_t> buffer_;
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

// The actor's task: serves requests until it is stopped or every handle is gone and the queue
// is empty; then fails whatever is left.
void run_actor(Channel& channel, const std::string& bind_addr, const std::string& target_addr,
               const runtime::StopSignal& stop) {
    if (auto socket = open_socket(bind_addr, target_addr)) {
        Actor actor(std::move(*socket), stop);
        while (auto request = channel.next(stop)) actor.serve(*request);
    } else {
        logger.error("register-IO actor disabled: cannot open socket {} -> {}: {}", bind_addr,
                     target_addr, socket.error().chained());
    }
    channel.close();
}

// Queues one request and waits within `limit` for its answer.
Result<TimedRead> submit(Channel& channel, Operation operation, const WaitLimit& limit) {
    auto slot = std::make_shared<ReplySlot>();
    PELION_TRY_STATUS(channel.push(Request{std::move(operation), Replier(slot)}, limit));
    return slot->wait(limit);
}

}  // namespace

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
    return senders_->channel->try_push(Request{RawSend{std::move(datagram)}, Replier()});
}

Result<RegisterIoActor> RegisterIoActor::spawn_on(runtime::TaskRuntime& runtime,
                                                  std::string bind_addr, std::string target_addr) {
    auto channel = std::make_shared<Channel>();
    PELION_TRY(auto task, runtime.spawn([channel, bind_addr = std::move(bind_addr),
                                         target_addr = std::move(target_addr)](
                                            const runtime::StopSignal& stop) {
        run_actor(*channel, bind_addr, target_addr, stop);
    }));
    return RegisterIoActor{
        RegisterIoHandle(std::make_shared<detail::RegisterIoSenders>(std::move(channel))),
        std::move(task)};
}

Result<RegisterIoActor> RegisterIoActor::spawn(runtime::TaskRuntime& runtime,
                                               std::string target_addr) {
    return spawn_on(runtime, "0.0.0.0:0", std::move(target_addr));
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
