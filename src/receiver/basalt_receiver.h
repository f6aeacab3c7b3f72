// The sensor stream receiver: owns the socket the sensor's push stream
// arrives on, decodes every datagram on a readiness loop (shared by many receivers, or its own),
// counts sequence gaps,
// duplicates and late arrivals per stream, and hands decoded items to the
// pipeline in batches through a bounded queue (peak records that arrive after
// their place in the stream has passed are counted and left out). It never
// waits on the pipeline: a batch that does not fit is dropped and counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/error.h"
#include "receiver/receiver_config.h"
#include "runtime/bounded_queue.h"
#include "runtime/readiness_loop.h"
#include "runtime/task_runtime.h"
#include "sensor/sensor_state.h"
#include "transport/socket_address.h"
#include "wire/messages.h"

namespace pelion::receiver {

// One decoded item: a DSP record (one ramp's peaks) or the raw state of a heartbeat.
using ReceiverMessage = std::variant<wire::PeaksMessage, sensor::SensorStateRawV1>;
// Items in arrival order; ownership passes with the batch to the consumer.
using ReceiverBatch = std::vector<ReceiverMessage>;
using BatchQueue = runtime::BoundedQueue<ReceiverBatch>;

// The receiver's counters, shared by the receiver object and its task.
struct ReceiverCounters {
    std::atomic<std::uint64_t> dsp_received{0};
    std::atomic<std::uint64_t> dsp_dropped{0};
    std::atomic<std::uint64_t> dsp_duplicates{0};
    std::atomic<std::uint64_t> dsp_reordered{0};
    std::atomic<std::uint64_t> heartbeat_received{0};
    std::atomic<std::uint64_t> heartbeat_dropped{0};
    std::atomic<std::uint64_t> heartbeat_duplicates{0};
    std::atomic<std::uint64_t> heartbeat_reordered{0};
    std::atomic<std::uint64_t> backpressure_dropped{0};
    std::atomic<std::uint64_t> undecodable{0};
    std::atomic<std::uint64_t> foreign{0};
    std::atomic<std::uint64_t> checksum_mismatches{0};
};

struct BasaltReceiverDropsReport {
    std::uint64_t dsp_received = 0;
    std::uint64_t dsp_dropped = 0;           // missing from the sequence
    std::uint64_t dsp_duplicates = 0;        // repeated a sequence number seen shortly before
    std::uint64_t backpressure_dropped = 0;  // items lost to a full queue
    std::uint64_t heartbeat_received = 0;
    std::uint64_t heartbeat_dropped = 0;
    std::uint64_t heartbeat_duplicates = 0;
    float dsp_drop_ratio = 0;  // dropped / (received + dropped); 0 before anything was received
    float heartbeat_drop_ratio = 0;
    // Arrived after a later number of their stream; each also counts as received, and no longer
    // as dropped.
    std::uint64_t dsp_reordered = 0;
    std::uint64_t heartbeat_reordered = 0;
    std::uint64_t undecodable = 0;          // datagrams the decoder refused
    std::uint64_t foreign = 0;              // decoded, but neither peaks nor heartbeat
    std::uint64_t checksum_mismatches = 0;  // accepted all the same: the host does not verify

    // Info lines for the totals, a warning for every non-zero loss count.
    void log_summary() const;
};

// The most of a queue's batches claimed at the receiver's start (claim_batches).
inline constexpr std::size_t kClaimedQueueBytes = 4 << 20;

// Makes the batches the receiver and the pipeline pass round through `queue`: as many as can be
// in use at once (a full queue, the batch being filled and the one being processed), up to
// kClaimedQueueBytes, each written through for `batch_size` items and kept as the queue's spares.
// The pipeline hands every batch back, so the receiver's memory is the same from its start however
// deep the queue gets; batches allocated as the queue deepens would leave the process larger
// after every stall, as the allocator keeps what is freed for the next time. A queue configured
// deeper than the claim takes the rest as stalls need it, and keeps it.
void claim_batches(BatchQueue& queue, std::size_t batch_size);

// A spare batch of `queue`, emptied, or a new one; reserved for `batch_size` items.
ReceiverBatch next_batch(BatchQueue& queue, std::size_t batch_size);

// Offers `batch` to the queue without waiting and leaves the next empty batch (next_batch) in
// its place. A full queue drops the batch (it goes back to the spares), adds its size to
// `backpressure_dropped` and warns on the first loss of an overload and whenever the total
// reaches a multiple of 1000. `dropping` tells whether an overload is on: it starts with a refused
// batch and ends, announced, with a batch that finds the queue empty. Returns true when the queue
// is closed and the receiver has to stop.
bool flush_batch(ReceiverBatch& batch, std::size_t batch_size, BatchQueue& queue,
                 std::atomic<std::uint64_t>& backpressure_dropped, bool& dropping);

class BasaltReceiver {
  public:
    // Validates the configuration; opens nothing. With `transport` Unicast the receiver owns its
    // port (start fails when another socket holds it); with Multicast it joins the group and
    // shares the port with the group's other receivers.
    static Result<BasaltReceiver> create(ReceiverConfig config,
                                         StreamTransport transport = StreamTransport::Multicast);

    BasaltReceiver(BasaltReceiver&&) noexcept;
    BasaltReceiver& operator=(BasaltReceiver&&) noexcept;
    // Logs "BasaltReceiver shutting down" and the drops summary, then stops the task.
    ~BasaltReceiver();

    // Opens the socket (the bind address of the configuration; for a multicast stream also the
    // group and interface), allocates the receive buffers and the first batch, and watches the
    // socket on `loop`, whose task then drains it with batched receives and hands batches to
    // `queue`. A receiver started before is stopped first, so two never read the same stream.
    // Socket, allocation and watch errors are returned and nothing runs then; a unicast port
    // held by another socket fails with a message that says so. An exception in the receive
    // step ends the receiver and goes to `on_failure`. `loop` must outlive the receiver's start.
    Status start(runtime::ReadinessLoop& loop, std::shared_ptr<BatchQueue> queue,
                 runtime::FailureHandler on_failure = {});
    // As start, on a readiness loop of the receiver's own that runs as a task on `runtime`.
    // `runtime` must not shut down before the receiver is stopped or released.
    Status start_receiver_task(runtime::TaskRuntime& runtime, std::shared_ptr<BatchQueue> queue);

    // Stops receiving, if started, and waits until the socket is closed (promptly; a batch
    // being filled is lost).
    void stop();

    // True from a successful start until receiving ends (stop, closed queue or receive error).
    bool task_running() const;

    // The address the socket is bound to, while started.
    std::optional<transport::SocketAddress> local_address() const;

    // Reads each counter on its own: not a consistent snapshot while the task runs.
    BasaltReceiverDropsReport generate_drops_report() const;

    const ReceiverConfig& config() const { return config_; }

  private:
    struct Task;
    BasaltReceiver(ReceiverConfig config, StreamTransport transport);
    Result<transport::UdpReceiver> open_socket() const;

    ReceiverConfig config_;
    StreamTransport transport_;
    std::shared_ptr<ReceiverCounters> counters_;
    std::unique_ptr<Task> task_;
};

}  // namespace pelion::receiver
