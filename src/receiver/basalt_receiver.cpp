#include "receiver/basalt_receiver.h"

#include <chrono>
#include <limits>
#include <string_view>
#include <utility>

#include "common/logging.h"
#include "runtime/stop_signal.h"
#include "transport/udp_receiver.h"
#include "wire/packet.h"

namespace pelion::receiver {
namespace {

const log::Logger logger{"basalt_receiver::basalt_receiver"};

// Datagrams taken per system call; their buffers are allocated once per task.
constexpr std::size_t kDatagramsPerCall = 64;

float drop_ratio(std::uint64_t received, std::uint64_t dropped) {
    if (received == 0) return 0.0f;
    return static_cast<float>(dropped) / static_cast<float>(received + dropped);
}

// What the sequence number makes of a datagram.
enum class Arrival {
    InOrder,  // the next number, or a later one after a gap
    Repeat,   // the newest number again
    Stale,    // late, or a repeat of an older number: its place in the stream has passed
};

// Per-stream sequence accounting. The first datagram only sets the reference. A number up to
// kLateWindow − 1 behind the newest is a duplicate when it was seen and a late arrival when it
// was counted missing (the drop is taken back); one further behind means the numbering started
// over, and it becomes the reference like a first datagram.
class SequenceTracker {
  public:
    static constexpr std::uint16_t kLateWindow = 64;

    SequenceTracker(std::string_view stream, std::atomic<std::uint64_t>& received,
                    std::atomic<std::uint64_t>& dropped, std::atomic<std::uint64_t>& duplicates,
                    std::atomic<std::uint64_t>& reordered)
        : stream_(stream),
          received_(received),
          dropped_(dropped),
          duplicates_(duplicates),
          reordered_(reordered) {}

    Arrival observe(std::uint16_t sequence) {
        if (!last_) return restart(sequence);
        const std::uint16_t previous = *last_;
        const auto ahead = static_cast<std::uint16_t>(sequence - previous);
        if (ahead == 0) {
            duplicate(sequence);
            return Arrival::Repeat;
        }
        if (ahead < 0x8000) {
            const auto gap = static_cast<std::uint16_t>(ahead - 1);
            if (gap != 0) {
                dropped_.fetch_add(gap, std::memory_order_relaxed);
                logger.warn("{} sequence drop detected: {} -> {} ({} dropped)", stream_, previous,
                            sequence, gap);
            }
            received_.fetch_add(1, std::memory_order_relaxed);
            seen_ = ahead >= kLateWindow ? 1 : (seen_ << ahead) | 1;
            last_ = sequence;
            return Arrival::InOrder;
        }
        const auto behind = static_cast<std::uint16_t>(previous - sequence);
        if (behind >= kLateWindow) {
            logger.info("{} sequence restarted: {} -> {}", stream_, previous, sequence);
            return restart(sequence);
        }
        const std::uint64_t bit = std::uint64_t{1} << behind;
        if (seen_ & bit) {
            duplicate(sequence);
        } else {
            seen_ |= bit;
            dropped_.fetch_sub(1, std::memory_order_relaxed);
            received_.fetch_add(1, std::memory_order_relaxed);
            reordered_.fetch_add(1, std::memory_order_relaxed);
            logger.warn("{} sequence ID {} arrived late (after {})", stream_, sequence, previous);
        }
        return Arrival::Stale;
    }

    // Forgets the numbering: the next datagram only sets the reference.
    void forget() { last_.reset(); }

  private:
    Arrival restart(std::uint16_t sequence) {
        last_ = sequence;
        seen_ = ~std::uint64_t{0};  // nothing before the reference was counted missing
        return Arrival::InOrder;
    }
    void duplicate(std::uint16_t sequence) {
        duplicates_.fetch_add(1, std::memory_order_relaxed);
        logger.warn("{} duplicate sequence ID: {}", stream_, sequence);
    }

    std::string_view stream_;
    std::atomic<std::uint64_t>& received_;
    std::atomic<std::uint64_t>& dropped_;
    std::atomic<std::uint64_t>& duplicates_;
    std::atomic<std::uint64_t>& reordered_;
    std::optional<std::uint16_t> last_;
    // Bit k: the number k behind the newest arrived (or lies before the reference).
    std::uint64_t seen_ = 0;
};

// Warns on the first of a kind of event and then on every 1000th.
void count_throttled(std::atomic<std::uint64_t>& counter, const char* what) {
    const std::uint64_t total = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (total == 1 || total % 1000 == 0) logger.warn("{} (total: {})", what, total);
}

// Everything the receive thread does with one datagram, apart from receiving it.
class StreamDecoder {
  public:
    StreamDecoder(const ReceiverConfig& config, ReceiverCounters& counters, BatchQueue& queue)
        : batch_size_(config.batch_size),
          use_msg_timestamp_(config.use_msg_timestamp),
          counters_(counters),
          queue_(queue),
          dsp_("DSP", counters.dsp_received, counters.dsp_dropped, counters.dsp_duplicates,
               counters.dsp_reordered),
          heartbeats_("Heartbeat", counters.heartbeat_received, counters.heartbeat_dropped,
                      counters.heartbeat_duplicates, counters.heartbeat_reordered) {
        batch_.reserve(batch_size_);
    }

    // Returns true when the queue has closed and the loop has to stop.
    bool on_datagram(std::span<const std::uint8_t> datagram) {
        auto packet = wire::parse(datagram);
        if (!packet.ok()) {
            counters_.undecodable.fetch_add(1, std::memory_order_relaxed);
            logger.warn("Dropping packet with opcode {:#04x}: {}",
                        datagram.empty() ? 0 : datagram[0], packet.error().chained());
            return false;
        }
        auto* peaks = std::get_if<wire::PeaksMessage>(&packet->message);
        auto* heartbeat = std::get_if<wire::HeartbeatMessage>(&packet->message);
        if (!peaks && !heartbeat) {
            // Other kinds do not belong to the push stream.
            counters_.foreign.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        // Counted only: a damaged trailer on an intact record costs nothing, so it is kept.
        if (wire::crc16_xmodem(datagram.first(datagram.size() - 2)) != packet->crc)
            count_throttled(counters_.checksum_mismatches, "Checksum mismatch in a stream datagram");
        return peaks ? on_peaks(*peaks, packet->sequence)
                     : on_heartbeat(*heartbeat, packet->sequence);
    }

    // After a closed queue: hand over what is left and say goodbye.
    void finish_after_disconnect() {
        if (!batch_.empty()) flush();
        logger.info("Receiver loop exiting cleanly due to downstream disconnect");
    }

  private:
    bool on_peaks(wire::PeaksMessage& peaks, std::uint16_t sequence) {
        if (!use_msg_timestamp_)
            peaks.timestamp.set_from_systemtime(std::chrono::system_clock::now());
        // A stale record would take the pipeline back to a ramp it has passed, which it reads
        // as the start of a new frame: it is counted and left out.
        if (dsp_.observe(sequence) == Arrival::Stale) return false;
        // The last ramp of a frame leaves at once instead of waiting in a half-filled batch.
        const bool ends_frame = last_ramp_target_ && *last_ramp_target_ != 0 &&
                                peaks.ramp_count == *last_ramp_target_ - 1;
        batch_.emplace_back(peaks);
        if (batch_.size() >= batch_size_ || ends_frame) return flush();
        return false;
    }

    bool on_heartbeat(wire::HeartbeatMessage& heartbeat, std::uint16_t sequence) {
        if (!use_msg_timestamp_)
            heartbeat.dsp_peaks.timestamp.set_from_systemtime(std::chrono::system_clock::now());
        // A frame counter that goes back is a restarted sensor: both streams number from 0 again.
        const std::uint64_t frame_count = heartbeat.total_frame_count;
        if (last_frame_count_ && frame_count < *last_frame_count_) {
            logger.info("Sensor frame counter went back ({} -> {}): sequence tracking restarts",
                        *last_frame_count_, frame_count);
            dsp_.forget();
            heartbeats_.forget();
        }
        last_frame_count_ = frame_count;
        // Heartbeats always go on: each carries the sensor's whole state.
        (void)heartbeats_.observe(sequence);
        // Records received before the heartbeat travel ahead of it.
        if (!batch_.empty() && flush()) return true;

        sensor::SensorStateRawV1 raw;
        sensor::update_from_heartbeat(raw, heartbeat, heartbeat.total_frame_count);
        const std::uint32_t peaks_per_frame = sensor::peaks_per_frame_for_rate(raw.sdl.frame_rate);
        if (peaks_per_frame > std::numeric_limits<std::uint16_t>::max()) {
            logger.warn("compute_peaks_per_frame={} exceeds u16::MAX, disabling flush-on-last-ramp",
                        peaks_per_frame);
            last_ramp_target_.reset();
        } else {
            last_ramp_target_ = static_cast<std::uint16_t>(peaks_per_frame);
        }

        batch_.emplace_back(raw);
        batch_.emplace_back(heartbeat.dsp_peaks);
        return flush();
    }

    bool flush() {
        return flush_batch(batch_, batch_size_, queue_, counters_.backpressure_dropped,
                           dropping_);
    }

    const std::size_t batch_size_;
    const bool use_msg_timestamp_;
    ReceiverCounters& counters_;
    BatchQueue& queue_;
    SequenceTracker dsp_;
    SequenceTracker heartbeats_;
    std::optional<std::uint16_t> last_ramp_target_;
    std::optional<std::uint64_t> last_frame_count_;
    bool dropping_ = false;  // the last batch offered was refused
    ReceiverBatch batch_;
};

}  // namespace

struct BasaltReceiver::Task {
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::optional<transport::SocketAddress> local_address;
    std::optional<runtime::TaskRuntime::TaskHandle> handle;
};

namespace {

void receive_loop(transport::UdpReceiver socket, ReceiverConfig config,
                  std::shared_ptr<ReceiverCounters> counters, std::shared_ptr<BatchQueue> queue,
                  const runtime::StopSignal& stop, std::atomic<bool>& running) {
    transport::DatagramBatch datagrams(kDatagramsPerCall, config.recv_buffer_size);
    StreamDecoder decoder(config, *counters, *queue);
    for (;;) {
        auto received = socket.receive_many_async(datagrams, stop);
        if (!received.ok()) {
            logger.error("Error receiving UDP packet: {}", received.error().chained());
            break;
        }
        if (*received == 0) break;  // stop requested
        bool disconnected = false;
        for (std::size_t i = 0; i < *received && !disconnected; ++i)
            disconnected = decoder.on_datagram(datagrams[i]);
        if (disconnected) {
            decoder.finish_after_disconnect();
            break;
        }
    }
    running.store(false, std::memory_order_release);
}

}  // namespace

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

bool flush_batch(ReceiverBatch& batch, std::size_t batch_size, BatchQueue& queue,
                 std::atomic<std::uint64_t>& backpressure_dropped, bool& dropping) {
    ReceiverBatch outgoing = std::move(batch);
    batch = ReceiverBatch();
    batch.reserve(batch_size);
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
    const std::uint64_t before = backpressure_dropped.fetch_add(items, std::memory_order_relaxed);
    const std::uint64_t total = before + items;
    if (!std::exchange(dropping, true) || total % 1000 == 0)
        logger.warn("Dropped {} {} due to backpressure (total: {})", items, "batch", total);
    return false;
}

BasaltReceiver::BasaltReceiver(ReceiverConfig config)
    : config_(std::move(config)), counters_(std::make_shared<ReceiverCounters>()) {}

BasaltReceiver::BasaltReceiver(BasaltReceiver&&) noexcept = default;

BasaltReceiver& BasaltReceiver::operator=(BasaltReceiver&& other) noexcept {
    if (this != &other) {
        stop();
        config_ = std::move(other.config_);
        counters_ = std::move(other.counters_);
        task_ = std::move(other.task_);
    }
    return *this;
}

BasaltReceiver::~BasaltReceiver() {
    if (!counters_) return;  // moved from
    logger.info("BasaltReceiver shutting down");
    generate_drops_report().log_summary();
    stop();
}

Result<BasaltReceiver> BasaltReceiver::create(ReceiverConfig config) {
    PELION_TRY_STATUS(config.validate());
    return BasaltReceiver(std::move(config));
}

Status BasaltReceiver::start_receiver_task(runtime::TaskRuntime& runtime,
                                           std::shared_ptr<BatchQueue> queue) {
    stop();
    PELION_TRY(transport::UdpReceiver created, transport::UdpReceiver::create(config_.multicast));
    PELION_TRY_STATUS(created.convert_to_async());
    auto task = std::make_unique<Task>();
    if (auto address = created.local_address(); address.ok()) task->local_address = *address;
    // The task owns the socket: it is closed when the task ends, not before.
    auto socket = std::make_shared<transport::UdpReceiver>(std::move(created));
    PELION_TRY(task->handle,
               runtime.spawn([socket = std::move(socket), config = config_, counters = counters_,
                              queue = std::move(queue),
                              running = task->running](const runtime::StopSignal& stop) mutable {
                   receive_loop(std::move(*socket), std::move(config), std::move(counters),
                                std::move(queue), stop, *running);
               }));
    task_ = std::move(task);
    return {};
}

void BasaltReceiver::stop() {
    if (!task_) return;
    task_->handle->abort();
    task_->handle->wait();
    task_.reset();
}

bool BasaltReceiver::task_running() const {
    return task_ && task_->running->load(std::memory_order_acquire);
}

std::optional<transport::SocketAddress> BasaltReceiver::local_address() const {
    if (!task_) return std::nullopt;
    return task_->local_address;
}

BasaltReceiverDropsReport BasaltReceiver::generate_drops_report() const {
    BasaltReceiverDropsReport report;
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
    report.dsp_drop_ratio = drop_ratio(report.dsp_received, report.dsp_dropped);
    report.heartbeat_drop_ratio = drop_ratio(report.heartbeat_received, report.heartbeat_dropped);
    return report;
}

}  // namespace pelion::receiver
