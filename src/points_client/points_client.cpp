/*
 * Runs a receiver task that repeatedly calls receive_batch, which hands each datagram to a
 * FrameReassembler; the reassembler writes frames, counters and timing into a Shared block that
 * both the task state and the client hold by shared_ptr, so the block lives until the last of them
 * is gone. The client's own methods only read that block: they take the latest frame out of the
 * slot, build a drops report from the counters or expose the timing tracker. On destruction the
 * client logs the report and the timing summary first, then aborts the task.
 */
#include "points_client/points_client.h"

#include <chrono>

#include "common/logging.h"

namespace pelion::points_client {
namespace {

const log::Logger logger{"points_client::points_client"};

// After a receive error the task pauses this long before the next receive, so that an error
// that repeats at once cannot turn the loop into a spin; the kernel buffer holds what arrives.
constexpr auto kReceiveErrorPause = std::chrono::milliseconds(1);

// A batch's datagrams are all copied in before the first is decoded, so by then they have left
// the nearest cache; fetching the next one's bytes while the current one is decoded hides most
// of that wait.
void prefetch(std::span<const std::uint8_t> bytes) {
    // Each step prefetches one 64-byte line, so a 100-byte datagram issues prefetches at offsets 0
    // and 64.
    constexpr std::size_t kCacheLine = 64;
    for (std::size_t at = 0; at < bytes.size(); at += kCacheLine)
        __builtin_prefetch(bytes.data() + at);
}

// Share of dropped items among all seen; for example, 1 dropped and 99 done gives 0.01, and a
// total of zero gives 0 rather than a division by zero.
float drop_ratio(std::uint64_t dropped, std::uint64_t done) {
    const std::uint64_t all = dropped + done;
    return all == 0 ? 0.0f : static_cast<float>(dropped) / static_cast<float>(all);
}

}  // namespace

struct PointsClient::Shared {
    // When timing is off, the tracker gets coarse bins and logs no summary.
    explicit Shared(bool track_timing) : timing(TimingTracker::for_point_groups(track_timing)) {}
    LatestFrameSlot slot;
    PointGroupCounters counters;
    TimingTracker timing;
};

void PointsDropsReport::log() const {
    logger.info("Total processed frames: {}", total_frames);
    logger.info("Total processed point groups: {}", total_point_groups);
    // The ratio is printed as a percentage: 0.01 prints as 1.000000000%.
    if (dropped_frames > 0)
        logger.warn("Dropped frames: {} [{:.9f}%]", dropped_frames, frame_drop_ratio * 100.0f);
    else
        logger.info("No dropped frames");
    if (dropped_point_groups > 0)
        logger.warn("Dropped point groups: {} [{:.9f}%]", dropped_point_groups,
                    group_drop_ratio * 100.0f);
    else
        logger.info("No dropped point groups");
}

std::unique_ptr<PointGroupHandler> make_point_group_handler(bool disable_spn) {
    if (disable_spn) return std::make_unique<PassThroughProcessor>();
    return std::make_unique<SinglePointNoiseFilter>(SpnParams{});
}

bool receive_batch(transport::UdpReceiver& receiver, transport::DatagramBatch& batch,
                   FrameReassembler& reassembler, const runtime::StopSignal& stop) {
    auto received = receiver.receive_many_async(batch, stop);
    if (!received.ok()) {
        logger.warn("Error receiving message: {}", received.error().chained());
        // A stop that cuts the pause short ends the task loop; otherwise the next turn retries the
        // receive.
        return !stop.wait_for(kReceiveErrorPause);
    }
    if (*received == 0) return false;  // stop requested
    const Receipt receipt = Receipt::now();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // The first datagram of a received batch is always handed over; a stop is honoured only
        // between datagrams, and the rest of the batch is then left undelivered.
        if (i > 0 && stop.stop_requested()) return false;
        // The last datagram has no successor to prefetch.
        if (i + 1 < batch.size()) prefetch(batch[i + 1]);
        reassembler.on_datagram(batch[i], receipt);
    }
    return true;
}

// What the receiver task owns. `shared` comes first so that it outlives the reassembler, which
// refers into it.
struct PointsClient::ReceiverTaskState {
    std::shared_ptr<Shared> shared;
    transport::UdpReceiver receiver;
    FrameReassembler reassembler;
    // Holds kDatagramsPerReceive buffers, each of kMaxDatagramBytes, and is reused by every turn.
    transport::DatagramBatch batch{kDatagramsPerReceive, transport::kMaxDatagramBytes};
};

Result<std::unique_ptr<PointsClient>> PointsClient::create(
    runtime::TaskRuntime& runtime, const transport::UdpReceiverConfig& config,
    PointsClientOptions options, std::unique_ptr<PointGroupHandler> handler) {
    PELION_TRY(transport::UdpReceiver receiver, transport::UdpReceiver::create(config));
    PELION_TRY_STATUS(receiver.convert_to_async());
    std::optional<transport::SocketAddress> local_address;
    // Failing to read the bound address is not an error; local_address() then stays empty.
    if (auto address = receiver.local_address(); address.ok()) local_address = *address;

    auto shared = std::make_shared<Shared>(options.track_timing);
    // The reassembler gets references into `shared`, so the state keeps its own copy of the
    // pointer to keep those references valid for as long as the task runs.
    auto state = std::make_shared<ReceiverTaskState>(
        ReceiverTaskState{shared, std::move(receiver),
                          FrameReassembler(std::move(handler), options, shared->slot,
                                           shared->counters, shared->timing)});
    // The lambda copies `state`, so the task owns its receiver, reassembler and batch; it loops
    // until receive_batch returns false.
    PELION_TRY(auto task, runtime.spawn([state](const runtime::StopSignal& stop) {
        while (receive_batch(state->receiver, state->batch, state->reassembler, stop)) {
        }
    }));
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<PointsClient>(
        new PointsClient(std::move(shared), std::move(task), local_address, options.filter_points));
}

PointsClient::PointsClient(std::shared_ptr<Shared> shared, runtime::TaskRuntime::TaskHandle task,
                           std::optional<transport::SocketAddress> local_address,
                           bool filter_points)
    : shared_(std::move(shared)),
      task_(std::move(task)),
      local_address_(local_address),
      filter_points_(filter_points) {}

PointsClient::~PointsClient() {
    logger.info("PointsClient shutting down");
    drops_report().log();
    shared_->timing.log_summary();
    // The report and summary are read before the abort, so they may include counts the
    // still-running task adds while they are logged.
    task_.abort();
}

bool PointsClient::try_update_latest(frame::PelionFrameWrapper& frame) {
    return shared_->slot.try_update_latest(frame);
}

std::optional<std::size_t> PointsClient::move_latest_into(std::span<std::uint8_t> buffer) {
    return shared_->slot.move_latest_into(buffer);
}

PointsDropsReport PointsClient::drops_report() const {
    PointsDropsReport report;
    report.total_frames = shared_->slot.frames_read();
    report.dropped_frames = shared_->slot.frames_dropped();
    // Relaxed loads: each value is current on its own, but together they are not one consistent
    // moment.
    report.total_point_groups = shared_->counters.processed.load(std::memory_order_relaxed);
    report.dropped_point_groups = shared_->counters.dropped.load(std::memory_order_relaxed);
    report.frame_drop_ratio = drop_ratio(report.dropped_frames, report.total_frames);
    report.group_drop_ratio = drop_ratio(report.dropped_point_groups, report.total_point_groups);
    return report;
}

const TimingTracker& PointsClient::timing() const {
    return shared_->timing;
}

}  // namespace pelion::points_client
