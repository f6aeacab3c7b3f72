// The points client: receives 32-point groups that another host streams over UDP, runs them
// through a point-group handler (the single-point noise filter or a pass-through), reassembles
// frames by frame index and keeps the newest complete frame for the caller, who polls for it.
// Frames are published when the next frame starts, so the newest frame in the stream is held
// back until then, and the frame under way when the client starts is never published.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "frame/frame.h"
#include "points_client/frame_reassembler.h"
#include "points_client/latest_frame_slot.h"
#include "points_client/point_group_handler.h"
#include "points_client/single_point_noise_filter.h"
#include "points_client/timing_tracker.h"
#include "runtime/task_runtime.h"
#include "transport/socket_address.h"
#include "transport/udp_receiver.h"

namespace pelion::points_client {

struct PointsDropsReport {
    std::uint64_t total_frames = 0;          // frames handed to the caller
    std::uint64_t dropped_frames = 0;        // replaced before the caller took them
    std::uint64_t total_point_groups = 0;    // decoded point groups
    std::uint64_t dropped_point_groups = 0;  // missing from the sequence numbers
    float frame_drop_ratio = 0;              // dropped / (read + dropped); 0 when both are 0
    float group_drop_ratio = 0;              // dropped / (processed + dropped); 0 when both are 0

    void log() const;
};

class PointsClient {
  public:
    // Opens the receiver and starts the receiver task on `runtime`. Receiver errors are returned.
    static Result<std::unique_ptr<PointsClient>> create(runtime::TaskRuntime& runtime,
                                                        const transport::UdpReceiverConfig& config,
                                                        PointsClientOptions options,
                                                        std::unique_ptr<PointGroupHandler> handler);

    PointsClient(const PointsClient&) = delete;
    PointsClient& operator=(const PointsClient&) = delete;
    // Logs "PointsClient shutting down" and the drops report, then aborts the receiver task (the
    // runtime's shutdown waits for it).
    ~PointsClient();

    // Copies the newest frame not yet taken into `frame`; false when there is none.
    bool try_update_latest(frame::PelionFrameWrapper& frame);
    // Encodes the newest frame not yet taken into `buffer` and returns its length; nothing when
    // there is none or it does not fit (the frame is then offered again on the next call).
    std::optional<std::size_t> move_latest_into(std::span<std::uint8_t> buffer);

    // Each counter read on its own.
    PointsDropsReport drops_report() const;
    const TimingTracker& timing() const;
    // The address the receiver is bound to (the port chosen for ":0").
    const std::optional<transport::SocketAddress>& local_address() const { return local_address_; }
    bool filter_points() const { return filter_points_; }

  private:
    struct Shared;
    struct ReceiverTaskState;
    PointsClient(std::shared_ptr<Shared> shared, runtime::TaskRuntime::TaskHandle task,
                 std::optional<transport::SocketAddress> local_address, bool filter_points);

    std::shared_ptr<Shared> shared_;  // also held by the receiver task
    runtime::TaskRuntime::TaskHandle task_;
    std::optional<transport::SocketAddress> local_address_;
    bool filter_points_;
};

// The handler the C and Python constructors give a client: the single-point noise filter with its
// fixed parameters, or the pass-through when `disable_spn` is set.
std::unique_ptr<PointGroupHandler> make_point_group_handler(bool disable_spn);

// Datagrams the receiver task takes per system call. Each gets a buffer of the largest datagram
// size, as a single receive would, so none is cut; only the pages datagrams fill are touched.
inline constexpr std::size_t kDatagramsPerReceive = 16;

// One turn of the receiver task: waits for datagrams, takes those queued (up to the batch's size)
// with one system call and hands them to the reassembler in order. They share one receipt, taken
// when the call returns: they reached the process together, and a clock read per datagram would
// cost a good part of the receive. A datagram is handed over only while `stop` is not requested,
// as with one receive per datagram. A receive error is logged and the turn ends. False once
// `stop` was requested.
bool receive_batch(transport::UdpReceiver& receiver, transport::DatagramBatch& batch,
                   FrameReassembler& reassembler, const runtime::StopSignal& stop);

}  // namespace pelion::points_client
