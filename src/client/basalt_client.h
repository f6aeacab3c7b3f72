// The sensor client: owns a validated configuration, the records its background tasks write and
// callers read, and the tasks themselves. `start` builds the point-cloud pipeline and opens the
// sensor stream; a primary client also opens the register link, writes the stream destination,
// and runs the state-command manager, the clock synchronisation and the link-health watch. `stop`
// ends all of it and sends nothing to the sensor.
//
// BasaltClientHandle bundles a client with the client group that carries its tasks (see
// ClientGroup: one loop thread for every client's sockets and control tasks, and a worker pool
// for their pipelines), a task runtime for the calibration jobs, and the frame subscription of
// the frame calls; the C and Python interfaces are thin layers over it.
//
//   auto handle = BasaltClientHandle::create(config);  // validates, opens nothing
//   if (!handle) return std::move(handle).error();
//   if (Status started = handle->start(); !started) return started;
//   handle->send_sdl_blocking(command);
//   while (handle->is_running())
//       if (pipeline::SharedFrame frame = handle->try_receive_frame()) use(*frame);
//   handle->stop();
//
// Several sensors in one process share a group:
//
//   auto group = ClientGroup::create();  // one receive thread, one pipeline worker per core
//   auto front = BasaltClientHandle::create(front_config, *group);
//   auto rear = BasaltClientHandle::create(rear_config, *group);
//
// Threads: a handle's mutating operations (start, stop, try_receive_frame, the command sends and
// polls, the calibrations, the peak-dump controls) must not run concurrently; the readers
// (sensor_state_raw, time_sync_state, comms_health, is_running, failure, frames_missed,
// is_peak_dumping, peak_dump_error) may run from any thread meanwhile. stream_drops and
// receiver_address look at what start and stop replace: call them where the mutating operations
// are called. Blocking operations block their caller only; the tasks keep running on the
// group's threads.
//
// An exception that escapes one of the client's tasks does not end the process: the group
// catches it, logs it at Error level and records it; the client then ends its data path,
// is_running() turns false and failure() says why. Stop (or release) the client as after a
// termination signal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/basalt_config.h"
#include "client/client_group.h"
#include "client/frame_publishing.h"
#include "common/error.h"
#include "dds/frame_publisher.h"
#include "peak_dump/peak_dump_session.h"
#include "pipeline/frame_subscription.h"
#include "pipeline/peak_dump_tee.h"
#include "receiver/basalt_receiver.h"
#include "runtime/notify.h"
#include "runtime/task_runtime.h"
#include "sensor/enums.h"
#include "sensor/sensor_state.h"
#include "sensor/shared_sensor_state.h"
#include "sensor_control/comms_monitor.h"
#include "sensor_control/register_io.h"
#include "sensor_control/sdl_manager.h"
#include "sensor_control/shutdown_handler.h"
#include "sensor_control/time_sync.h"
#include "transport/socket_address.h"
#include "wire/messages.h"

namespace pelion::calibration {
struct CalibrationContext;
}  // namespace pelion::calibration

namespace pelion::client {

// Frames a handle's own subscription holds for a caller that polls.
inline constexpr std::size_t kHandleSubscriptionCapacity = 4;
// How long wait_for_heartbeat waits by default.
inline constexpr std::chrono::milliseconds kHeartbeatWait{10'000};
// Between two polls of the blocking command send.
inline constexpr std::chrono::milliseconds kSdlPollInterval{10};

// The pipeline of one start, run in turns on the group's workers. Each turn first looks at the
// stop request, the termination-signal flag and the run's failure, and ends the pipeline when one
// is raised.
class PipelineTask {
  public:
    explicit PipelineTask(runtime::WorkerPool::JobHandle job) : job_(std::move(job)) {}

    // Ends the pipeline: a turn under way is finished first, and the pipeline is released
    // (stage summaries logged) before this returns.
    void cancel() { job_.cancel(); }
    // Waits until the pipeline has ended and been released.
    void wait() const { job_.wait(); }
    // The pipeline has ended (input closed, stop, shutdown request, failure).
    bool finished() const { return job_.finished(); }

  private:
    runtime::WorkerPool::JobHandle job_;
};

// Why a client's run ended through an internal failure (an exception that escaped one of its
// tasks): written by the failure handler of what carried the task (the group's loop or workers,
// or the runtime of a calibration job) on the failing task's thread, read by callers and by the
// pipeline's turns, which end the data path. The first failure of a run is kept; start clears it.
class RunFailure {
  public:
    void record(const std::string& reason);
    void clear();
    std::optional<std::string> reason() const;
    bool failed() const { return failed_.load(std::memory_order_acquire); }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> reason_;
    std::atomic<bool> failed_{false};
};

// What stop hands back from a started client.
struct StoppedPipeline {
    PipelineTask pipeline_task;
    receiver::BasaltReceiverDropsReport receiver_drops;
};

class BasaltClient {
  public:
    // Logs the configuration, validates it and creates the shared records; opens nothing.
    // `failure` is where the runtime's failure handler records an escaped exception (see
    // RunFailure).
    static Result<std::unique_ptr<BasaltClient>> create(
        BasaltConfig config, std::shared_ptr<RunFailure> failure = std::make_shared<RunFailure>());

    BasaltClient(const BasaltClient&) = delete;
    BasaltClient& operator=(const BasaltClient&) = delete;
    // Stops; a pipeline task still running ends by itself.
    ~BasaltClient();

    // Builds the pipeline and adds it to the group's workers, then watches the stream socket on
    // the group's receive loop; a primary goes on, on the same loop, with the register link, the
    // stream-destination write, the command manager, the clock synchronisation and the health
    // watch. Fails with "Client is already running" when started. Any other failure (the stream
    // port taken, an allocation, the register link) ends and waits for whatever had started: the
    // client is then as before, not running and not started. `group` must outlive the client's
    // tasks.
    Status start(ClientGroup& group);

    // Nothing when not started. Otherwise ends every task except the pipeline's, releases the
    // receiver (its socket is closed on return) and hands back the pipeline task, which ends at
    // its next turn. Sends nothing to the sensor; the records keep their last values except
    // the clock and health records, which are reset.
    std::optional<StoppedPipeline> stop();

    // A subscription to published frames, adopted by the pipeline at its next batch; works
    // whether or not the client runs. Fails only for capacity 0.
    Result<pipeline::FrameSubscription> subscribe_buffered(std::size_t capacity);

    sensor::SensorStateRawV1 sensor_state_raw() const;
    sensor::TimeSyncState time_sync_state() const;
    sensor_control::CommsHealth comms_health() const;

    // Started, stop not requested, no shutdown signal received, no task failed, and the pipeline
    // task still running.
    bool is_running() const;
    // Why the current or last run ended through an internal failure; nothing when it did not.
    std::optional<std::string> failure() const { return failure_->reason(); }
    // Started (until stop, even after the pipeline ended or a shutdown signal came).
    bool is_started() const;

    // Refused (with a warning) during a calibration (PreviousCommandPending), on an observer
    // (ObserverOnly) and before start (SendFailed); otherwise the command manager's orchestrated
    // send: Pending when it went out.
    sensor::SdlStatus send_sdl_orchestrated(const wire::SdlCommand& command);
    // Pending during a calibration, Idle without a command manager, else the manager's verdict.
    // A time-out is logged with the sensor's address.
    sensor::SdlStatus poll_sdl();
    // Sends, then polls every 10 ms until the status is no longer Pending; the command manager's
    // time-out bounds the wait. Pending when the client stops running meanwhile (a shutdown
    // signal): poll_sdl gives the outcome later.
    sensor::SdlStatus send_sdl_blocking(const wire::SdlCommand& command);

    // Starts dumping raw peaks to a CSV file; absent limits are unbounded. The client must be
    // running, with no dump in progress and no calibration.
    Status start_peak_dump(const std::filesystem::path& path,
                           std::optional<std::uint64_t> max_frames,
                           std::optional<std::uint64_t> max_peaks, bool add_timestamp);
    // Asks the current dump to stop at its next frame boundary; returns at once.
    void stop_peak_dump();
    bool is_peak_dumping() const;
    // The file of the current or last dump.
    std::optional<std::filesystem::path> peak_dump_path() const;
    // Why the current or last dump failed (a write error, a full disk: the full error chain);
    // nothing while it runs, when it ended as asked, or without a dump.
    std::optional<std::string> peak_dump_error() const;

    // Background-noise calibration: drives the sensor to Idle with the calibration settings.
    Status ensure_idle_for_calibration();
    // Runs a mask job as a task on `runtime` and waits for it; the job's summary on success.
    Result<std::string> apply_default_background_noise(runtime::TaskRuntime& runtime);
    Result<std::string> refine_background_noise(runtime::TaskRuntime& runtime,
                                                std::optional<std::uint32_t> iterations);
    bool calibration_in_progress() const;

    // The stream receiver's counters so far, while started (each counter read on its own, not one
    // consistent snapshot); the same figures stop hands back at the end.
    std::optional<receiver::BasaltReceiverDropsReport> stream_drops() const;

    // The address the stream socket is bound to while started (a port of 0 in the
    // configuration is resolved here).
    std::optional<transport::SocketAddress> receiver_address() const;

    // Whole frames lost since the last start: frames the sensor made, by the frame counter of its
    // heartbeats, less the frames the pipeline published (pipeline::MissedFrames); kept after
    // stop. Nothing before the first start.
    std::optional<std::uint64_t> frames_missed() const;

    // Where the stream is expected from, for messages: "127.0.0.1:5678 (unicast) for the stream
    // of the sensor at 192.168.1.128:1234", or the multicast group and interface.
    std::string stream_source_text() const;

    const BasaltConfig& config() const { return config_; }

  private:
    BasaltClient(BasaltConfig config, std::shared_ptr<RunFailure> failure);
    Status start_tasks(ClientGroup& group);
    // Ends every task except the pipeline's and hands that back; nothing when not started.
    std::optional<StoppedPipeline> end_tasks();
    Status start_primary(ClientGroup& group, const std::shared_ptr<runtime::Notify>& sync_trigger,
                         const runtime::FailureHandler& record_failure);
    void write_stream_destination();
    // Under lifecycle_mutex_.
    bool running_locked() const;
    bool peak_dump_unfinished() const;
    calibration::CalibrationContext calibration_context() const;

    BasaltConfig config_;
    std::optional<receiver::BasaltReceiver> receiver_;
    std::shared_ptr<receiver::BatchQueue> receiver_queue_;  // the receiver's end of its queue
    // Guards what the readers look at while start, stop and the dump controls change it:
    // pipeline_task_, shutdown_flag_ and peak_dump_session_.
    mutable std::mutex lifecycle_mutex_;
    std::optional<peak_dump::PeakDumpSession> peak_dump_session_;
    std::optional<sensor_control::SdlManager> sdl_manager_;

    std::shared_ptr<std::atomic<bool>> stop_requested_;
    std::shared_ptr<sensor::SharedSensorState> sensor_state_;
    std::shared_ptr<pipeline::SubscriberInbox> subscriber_inbox_;
    std::shared_ptr<sensor_control::SharedTimeSyncState> time_sync_state_;
    std::shared_ptr<pipeline::PeakDumpControl> peak_dump_control_;
    std::shared_ptr<std::atomic<bool>> calibration_in_progress_;
    std::shared_ptr<sensor_control::SharedCommsHealth> comms_health_;
    std::shared_ptr<RunFailure> failure_;
    // Written by the pipeline of the current or last run; null before the first start.
    std::shared_ptr<std::atomic<std::uint64_t>> frames_missed_;
    std::optional<sensor_control::ShutdownHandler> shutdown_flag_;

    std::optional<PipelineTask> pipeline_task_;
    // A primary's control tasks, on the group's loop.
    std::optional<runtime::ReadinessLoop::WatchHandle> time_sync_task_;
    std::optional<runtime::ReadinessLoop::WatchHandle> comms_task_;
    std::optional<sensor_control::RegisterIoActor> register_io_;
};

class BasaltClientHandle {
  public:
    // Builds the client's task runtime (for calibration jobs) and the client in `group`; without
    // one, each start makes a group of the client's own with one pipeline worker, which its stop
    // ends. Nothing is opened or started.
    static Result<BasaltClientHandle> create(BasaltConfig config,
                                             std::shared_ptr<ClientGroup> group = nullptr);

    BasaltClientHandle(BasaltClientHandle&&) noexcept = default;
    BasaltClientHandle& operator=(BasaltClientHandle&&) noexcept = delete;
    // Logs the frame subscription's counts, stops, and shuts the runtime down: when it returns
    // no thread of the client runs.
    ~BasaltClientHandle();

    // Starts the client; a restarted client gets a fresh frame subscription. With `publish`
    // configured it first creates the DDS publisher (once; it stays, and its subscribers stay
    // matched, until the handle goes) and then publishes every frame from a thread of its own.
    Status start();
    // Stops the client and waits for its tasks: on return every socket is closed and every task
    // of the client has ended. Safe to repeat.
    void stop();

    // The next published frame, or null when none is waiting. The first call subscribes (4
    // frames; older frames a slow caller leaves are dropped and counted).
    pipeline::SharedFrame try_receive_frame();

    // Waits until a heartbeat has been seen, checking every 50 ms. Fails after `limit` with a
    // message that starts "no heartbeat from sensor within 10s" and names the address listened
    // on, the sensor expected and the likely causes; fails at once when the client is not
    // running (not started, stopped, a termination signal came) or when `interrupted` (called at
    // each check) returns true, so that a caller's Ctrl+C is not kept waiting.
    Status wait_for_heartbeat(std::chrono::milliseconds limit = kHeartbeatWait,
                              const std::function<bool()>& interrupted = {}) const;
    // Returns once the client is not running (not started, stopped, or a shutdown signal came),
    // checking every 100 ms.
    void wait_for_shutdown() const;

    sensor::SdlStatus send_sdl(const wire::SdlCommand& command) {
        return client_->send_sdl_orchestrated(command);
    }
    sensor::SdlStatus poll_sdl() { return client_->poll_sdl(); }
    sensor::SdlStatus send_sdl_blocking(const wire::SdlCommand& command) {
        return client_->send_sdl_blocking(command);
    }

    // Background-noise calibration; the mask jobs log their summary at Info on success.
    Status ensure_idle_for_calibration() { return client_->ensure_idle_for_calibration(); }
    Status apply_default_background_noise();
    Status refine_background_noise(std::optional<std::uint32_t> iterations);

    Status start_peak_dump(const std::filesystem::path& path,
                           std::optional<std::uint64_t> max_frames,
                           std::optional<std::uint64_t> max_peaks, bool add_timestamp) {
        return client_->start_peak_dump(path, max_frames, max_peaks, add_timestamp);
    }
    void stop_peak_dump() { client_->stop_peak_dump(); }
    bool is_peak_dumping() const { return client_->is_peak_dumping(); }
    std::optional<std::string> peak_dump_error() const { return client_->peak_dump_error(); }

    sensor::SensorStateRawV1 sensor_state_raw() const { return client_->sensor_state_raw(); }
    sensor::SensorState sensor_state() const { return sensor::from_raw(sensor_state_raw()); }
    sensor::TimeSyncState time_sync_state() const { return client_->time_sync_state(); }
    sensor_control::CommsHealth comms_health() const { return client_->comms_health(); }
    std::optional<receiver::BasaltReceiverDropsReport> stream_drops() const {
        return client_->stream_drops();
    }
    bool is_running() const { return client_->is_running(); }
    std::optional<std::string> failure() const { return client_->failure(); }
    std::optional<std::uint64_t> frames_missed() const { return client_->frames_missed(); }
    // Frames published and dropped since the publisher was created, and readers matched now;
    // nothing without `publish`, zeros before the first start.
    std::optional<dds::PublisherStatus> publish_status() const;

    BasaltClient& client() { return *client_; }
    const BasaltClient& client() const { return *client_; }

  private:
    BasaltClientHandle(std::shared_ptr<ClientGroup> group,
                       std::unique_ptr<runtime::TaskRuntime> runtime,
                       std::unique_ptr<BasaltClient> client)
        : group_(std::move(group)), runtime_(std::move(runtime)), client_(std::move(client)) {}

    // Declared in reverse release order: the client goes first, then the subscription, then the
    // runtime with its threads, then (with the last client) the group. The runtime's failure
    // handler records into the client's RunFailure.
    std::shared_ptr<ClientGroup> group_;  // given at creation; null: a group of its own
    std::shared_ptr<ClientGroup> started_group_;  // the group the client runs on, while started
    std::unique_ptr<runtime::TaskRuntime> runtime_;
    std::optional<pipeline::FrameSubscription> subscription_;
    std::unique_ptr<BasaltClient> client_;
    std::unique_ptr<dds::FramePublisher> publisher_;
    std::unique_ptr<FramePublishing> publishing_;  // while started
};

}  // namespace pelion::client
