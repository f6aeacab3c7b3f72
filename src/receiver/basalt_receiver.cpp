/*
 * Runs the sensor stream receiver. start opens the UDP socket and bundles it with the receive
 * buffers and a StreamDecoder in a ReceiveState. It then watches the socket's descriptor on a
 * readiness loop, whose callback, receive_available, drains the socket in batched receives and
 * feeds each datagram to the decoder. The decoder is built on the shared counters and the
 * pipeline's queue, whose batches claim_batches, next_batch and flush_batch keep recycling without
 * ever waiting. The receiver object and its task share only the ReceiverCounters, which
 * generate_drops_report reads and the destructor logs. stop cancels the watch before ending any
 * loop of the receiver's own.
 */
#include "receiver/basalt_receiver.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "common/logging.h"
#include "receiver/stream_decoder.h"
#include "transport/udp_receiver.h"

namespace pelion::receiver {
namespace {

const log::Logger logger{"basalt_receiver::basalt_receiver"};

// Datagrams taken per system call; their buffers are allocated once per start.
constexpr std::size_t kDatagramsPerCall = 64;
// Receive calls per readiness report: a socket that stays full yields to the others' turns.
constexpr std::size_t kCallsPerTurn = 8;

// Loss as a share of everything the stream sent: received 990 and dropped 10 give 10 / 1000 =
// 0.01. While nothing has been received the ratio stays 0, even if drops were counted.
float drop_ratio(std::uint64_t received, std::uint64_t dropped) {
    if (received == 0) return 0.0f;
    return static_cast<float>(dropped) / static_cast<float>(received + dropped);
}

}  // namespace

// What a started receiver holds; task_ is set only after the watch exists, so every live Task has
// a watch.
struct BasaltReceiver::Task {
    std::optional<transport::SocketAddress> local_address;
    std::optional<runtime::ReadinessLoop::WatchHandle> watch;
    // A loop of the receiver's own (start_receiver_task) and the task it runs on.
    std::shared_ptr<runtime::ReadinessLoop> own_loop;
    std::optional<runtime::TaskRuntime::TaskHandle> own_loop_task;
};

namespace {

// What the receive task owns, allocated before it starts.
struct ReceiveState {
    // The decoder is initialised last and takes references to the counters and queue members, so
    // these members must stay declared before it.
    transport::UdpReceiver socket;
    std::shared_ptr<ReceiverCounters> counters;
    std::shared_ptr<BatchQueue> queue;
    // One receive buffer per datagram of a call: with the default recv_buffer_size of 4096 this is
    // 64 * 4096 = 262,144 bytes, allocated when the state is made.
    transport::DatagramBatch datagrams;
    StreamDecoder decoder;

    ReceiveState(transport::UdpReceiver socket_, const ReceiverConfig& config,
                 std::shared_ptr<ReceiverCounters> counters_, std::shared_ptr<BatchQueue> queue_)
        : socket(std::move(socket_)),
          counters(std::move(counters_)),
          queue(std::move(queue_)),
          datagrams(kDatagramsPerCall, config.recv_buffer_size),
          decoder(config, *counters, *queue) {}
};

// Takes what the socket holds, up to kCallsPerTurn calls; false when receiving has to end.
bool receive_available(ReceiveState& state) {
    // A full batch of datagrams means more may be waiting, so the loop calls again, but at most
    // kCallsPerTurn times.
    for (std::size_t call = 0; call < kCallsPerTurn; ++call) {
        auto received = state.socket.receive_available(state.datagrams);
        if (!received.ok()) {
            logger.error("Error receiving UDP packet: {}", received.error().chained());
            return false;
        }
        for (std::size_t i = 0; i < *received; ++i) {
            // A true result from the decoder ends receiving: the decoder gets to finish, and the
            // remaining datagrams of this call are not decoded.
            if (state.decoder.on_datagram(state.datagrams[i])) {
                state.decoder.finish_after_disconnect();
                return false;
            }
        }
        // Fewer datagrams than buffers means the socket had nothing more. After kCallsPerTurn full
        // calls it returns true anyway, with data possibly still queued.
        if (*received < state.datagrams.max_datagrams()) return true;  // drained
    }
    return true;
}

}  // namespace

// Totals always get an info line; late arrivals, skipped datagrams and checksum mismatches are
// logged only when non-zero. Percentages are the stored ratios times 100.
void BasaltReceiverDropsReport::log_summary() const {
    logger.info("Total received DSP messages: {}", dsp_received);
    logger.info("Total received Heartbeat messages: {}", heartbeat_received);
    if (backpressure_dropped > 0)
        logger.warn("Dropped (backpressure): {}", backpressure_dropped);
    else
        logger.info("No backpressure drops");
    if (dsp_dropped > 0)
        logger.warn("DSP dropped (UDP): {} / {} [{:.9f}%]", dsp_dropped, dsp_received + dsp_dropped,
                    dsp_drop_ratio * 100.0f);
    else
        logger.info("No DSP UDP drops");
    if (dsp_duplicates > 0)
        logger.warn("DSP duplicates: {}", dsp_duplicates);
    else
        logger.info("No DSP duplicates");
    if (heartbeat_dropped > 0)
        logger.warn("Heartbeat dropped (UDP): {} / {} [{:.9f}%]", heartbeat_dropped,
                    heartbeat_received + heartbeat_dropped, heartbeat_drop_ratio * 100.0f);
    else
        logger.info("No Heartbeat UDP drops");
    if (heartbeat_duplicates > 0)
        logger.warn("Heartbeat duplicates: {}", heartbeat_duplicates);
    else
        logger.info("No Heartbeat duplicates");
    if (dsp_reordered + heartbeat_reordered > 0)
        logger.warn("Arrived late: {} DSP, {} Heartbeat", dsp_reordered, heartbeat_reordered);
    if (undecodable + foreign > 0)
        logger.warn("Skipped datagrams: {} undecodable, {} of other kinds", undecodable, foreign);
    if (checksum_mismatches > 0)
        logger.warn("Checksum mismatches (accepted): {}", checksum_mismatches);
}

void claim_batches(BatchQueue& queue, std::size_t batch_size) {
    // How many batches of batch_size items fit in kClaimedQueueBytes, at least 1 so that a huge
    // batch_size still gets one batch.
    const std::size_t affordable =
        std::max<std::size_t>(1, kClaimedQueueBytes / (batch_size * sizeof(ReceiverMessage)));
    // Capacity + 2 covers a full queue plus the batch being filled and the one being processed:
    // capacity 10 wants 12, unless the byte budget allows fewer.
    const std::size_t wanted = std::min(queue.capacity() + 2, affordable);
    // Counting from the spares already held makes a repeated call add only what is missing, and
    // nothing once wanted is reached.
    for (std::size_t kept = queue.spares(); kept < wanted; ++kept) {
        // Constructed items write every page: the memory is resident now, not at the first stall.
        ReceiverBatch batch(batch_size);
        // clear keeps the vector's capacity, so the spare stays sized for batch_size items.
        batch.clear();
        queue.recycle(std::move(batch));
    }
}

ReceiverBatch next_batch(BatchQueue& queue, std::size_t batch_size) {
    // Falls back to a fresh batch when the queue has no spare, for example when the pipeline still
    // holds every claimed batch.
    ReceiverBatch batch = queue.take_spare().value_or(ReceiverBatch());
    batch.clear();
    // For a claimed spare this allocates nothing; only a fresh batch is allocated here.
    batch.reserve(batch_size);
    return batch;
}

bool flush_batch(ReceiverBatch& batch, std::size_t batch_size, BatchQueue& queue,
                 std::atomic<std::uint64_t>& backpressure_dropped, bool& dropping) {
    // The replacement is taken before the outgoing batch is offered, so `batch` is usable again
    // whatever the push does.
    ReceiverBatch outgoing = std::exchange(batch, next_batch(queue, batch_size));
    const std::size_t items = outgoing.size();
    if (queue.try_push(outgoing)) {
        // A consumer that frees one place at a time is still overloaded; one that left the queue
        // empty has caught up.
        if (dropping && queue.size() <= 1) {
            dropping = false;
            logger.info("Pipeline queue takes batches again ({} items dropped due to backpressure)",
                        backpressure_dropped.load(std::memory_order_relaxed));
        }
        return false;
    }
    if (queue.closed()) {
        logger.info("Downstream channel closed while sending {} - shutting down receiver", "batch");
        return true;
    }
    // The refused batch goes back to the spares, so a dropped batch costs no allocation later.
    queue.recycle(std::move(outgoing));
    const std::uint64_t before = backpressure_dropped.fetch_add(items, std::memory_order_relaxed);
    const std::uint64_t total = before + items;
    // Warns on the first refusal of an overload and when the running total lands on a multiple of
    // 1000: with 968 dropped before and 32 items now, total 1000 warns.
    if (!std::exchange(dropping, true) || total % 1000 == 0)
        logger.warn("Dropped {} {} due to backpressure (total: {})", items, "batch", total);
    return false;
}

BasaltReceiver::BasaltReceiver(ReceiverConfig config, StreamTransport transport)
    : config_(std::move(config)),
      transport_(transport),
      counters_(std::make_shared<ReceiverCounters>()) {}

BasaltReceiver::BasaltReceiver(BasaltReceiver&&) noexcept = default;

// The running task of this receiver is stopped before it takes over the other's task, so the
// replaced task never outlives its owner.
BasaltReceiver& BasaltReceiver::operator=(BasaltReceiver&& other) noexcept {
    if (this != &other) {
        stop();
        config_ = std::move(other.config_);
        transport_ = other.transport_;
        counters_ = std::move(other.counters_);
        task_ = std::move(other.task_);
    }
    return *this;
}

BasaltReceiver::~BasaltReceiver() {
    // A moved-from receiver has no counters, and its destructor neither logs nor stops anything.
    if (!counters_) return;  // moved from
    logger.info("BasaltReceiver shutting down");
    generate_drops_report().log_summary();
    stop();
}

Result<BasaltReceiver> BasaltReceiver::create(ReceiverConfig config, StreamTransport transport) {
    PELION_TRY_STATUS(config.validate());
    return BasaltReceiver(std::move(config), transport);
}

Result<transport::UdpReceiver> BasaltReceiver::open_socket() const {
    if (transport_ == StreamTransport::Multicast)
        return transport::UdpReceiver::create(config_.multicast);
    const std::string& bind_addr = config_.multicast.bind_addr;
    auto created =
        transport::UdpReceiver::create(transport::UnicastReceiverConfig{.bind_addr = bind_addr});
    // Only an address-in-use failure gets the explanation; any other error is returned as it came.
    if (!created && transport::address_in_use(created.error()))
        return std::move(created).error().context(fmt::format(
            "the stream port {} is in use by another program: a unicast stream has a single "
            "receiver; a second program should be an observer (observer_only) on a multicast "
            "stream (stream_transport \"multicast\")",
            bind_addr));
    return created;
}

Status BasaltReceiver::start(runtime::ReadinessLoop& loop, std::shared_ptr<BatchQueue> queue,
                             runtime::FailureHandler on_failure) {
    // Stopping first means a restart never leaves two watches on the same stream, even when the
    // new start fails.
    stop();
    PELION_TRY(transport::UdpReceiver created, open_socket());
    PELION_TRY_STATUS(created.convert_to_async());
    auto task = std::make_unique<Task>();
    // The bound address is recorded only when the socket can report it; otherwise local_address
    // stays empty while started.
    if (auto address = created.local_address(); address.ok()) task->local_address = *address;
    // Everything the receive step needs is allocated here, so that a failure is start's error.
    // The watch owns the socket: it is closed when the watch ends, not before.
    std::shared_ptr<ReceiveState> state;
    try {
        state = std::make_shared<ReceiveState>(std::move(created), config_, counters_,
                                               std::move(queue));
    } catch (const std::bad_alloc& e) {
        return Error::format(
            "cannot allocate the stream receiver's buffers ({} datagrams of {} bytes, batches "
            "of {} items): {}",
            kDatagramsPerCall, config_.recv_buffer_size, config_.batch_size, e.what());
    }
    // The descriptor is read before the lambda moves the state away.
    const int fd = state->socket.native_handle();
    // The lambda shares the ReceiveState, so socket, buffers and decoder live as long as the watch
    // keeps the callback.
    PELION_TRY(task->watch,
               loop.watch(
                   fd, [state = std::move(state)] { return receive_available(*state); },
                   std::move(on_failure)));
    // task_ is set only after every step succeeded; on failure it stays empty, as stop left it.
    task_ = std::move(task);
    return {};
}

Status BasaltReceiver::start_receiver_task(runtime::TaskRuntime& runtime,
                                           std::shared_ptr<BatchQueue> queue) {
    PELION_TRY(std::shared_ptr<runtime::ReadinessLoop> loop, runtime::ReadinessLoop::create());
    PELION_TRY(runtime::TaskRuntime::TaskHandle loop_task,
               runtime.spawn([loop](const runtime::StopSignal& stop) { loop->run(stop); }));
    // A failed start must not leave the new loop running: its task is aborted and waited for
    // before the error is returned.
    if (Status started = start(*loop, std::move(queue)); !started) {
        loop_task.abort();
        loop_task.wait();
        return started;
    }
    // task_ was set by the successful start just above, so it is not empty here.
    task_->own_loop = std::move(loop);
    task_->own_loop_task = std::move(loop_task);
    return {};
}

void BasaltReceiver::stop() {
    if (!task_) return;
    // The watch is cancelled before the receiver's own loop is aborted; resetting task_ afterwards
    // releases the own loop last.
    task_->watch->cancel();
    if (task_->own_loop_task) {
        task_->own_loop_task->abort();
        task_->own_loop_task->wait();
    }
    task_.reset();
}

bool BasaltReceiver::task_running() const {
    // Running needs an active watch and, for a receiver with its own loop, a loop task that has
    // not finished.
    return task_ && task_->watch->active() &&
           !(task_->own_loop_task && task_->own_loop_task->finished());
}

std::optional<transport::SocketAddress> BasaltReceiver::local_address() const {
    if (!task_) return std::nullopt;
    return task_->local_address;
}

BasaltReceiverDropsReport BasaltReceiver::generate_drops_report() const {
    BasaltReceiverDropsReport report;
    // A moved-from receiver reports all zeros.
    if (!counters_) return report;
    const ReceiverCounters& c = *counters_;
    report.dsp_received = c.dsp_received.load(std::memory_order_relaxed);
    report.dsp_dropped = c.dsp_dropped.load(std::memory_order_relaxed);
    report.dsp_duplicates = c.dsp_duplicates.load(std::memory_order_relaxed);
    report.backpressure_dropped = c.backpressure_dropped.load(std::memory_order_relaxed);
    report.heartbeat_received = c.heartbeat_received.load(std::memory_order_relaxed);
    report.heartbeat_dropped = c.heartbeat_dropped.load(std::memory_order_relaxed);
    report.heartbeat_duplicates = c.heartbeat_duplicates.load(std::memory_order_relaxed);
    report.dsp_reordered = c.dsp_reordered.load(std::memory_order_relaxed);
    report.heartbeat_reordered = c.heartbeat_reordered.load(std::memory_order_relaxed);
    report.undecodable = c.undecodable.load(std::memory_order_relaxed);
    report.foreign = c.foreign.load(std::memory_order_relaxed);
    report.checksum_mismatches = c.checksum_mismatches.load(std::memory_order_relaxed);
    // Ratios are computed from the loaded values, so each matches the counts in the same report.
    report.dsp_drop_ratio = drop_ratio(report.dsp_received, report.dsp_dropped);
    report.heartbeat_drop_ratio = drop_ratio(report.heartbeat_received, report.heartbeat_dropped);
    return report;
}

}  // namespace pelion::receiver
