/*
 * Runs one sensor stream. start checks the configuration and builds the pipeline stages and the
 * stream receiver, then registers a job on a ClientGroup's worker pool that drains the receiver's
 * batch queue. Unless the client is observer-only, start also adds register IO, state commands,
 * time sync and comms-health tasks. Shared state lives in shared_ptrs so tasks can outlive calls,
 * while lifecycle_mutex_ guards the pipeline task, shutdown flag, peak dump session and
 * missed-frame counter. Every task reports into one RunFailure, and the pipeline job ends at its
 * next turn once a failure is recorded. BasaltClientHandle adds its own task runtime, and a
 * one-thread group when none is given.
 */
#include "client/basalt_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <new>
#include <thread>
#include <utility>

#include "calibration/background_noise.h"
#include "common/logging.h"
#include "pipeline/points_pipeline.h"
#include "transport/socket_address.h"
#include "wire/registers.h"

namespace pelion::client {
namespace {

const log::Logger logger{"basalt_client::basalt_client"};
const log::Logger handle_logger{"basalt_client::basalt_client_handle"};

using namespace std::chrono_literals;

// How often wait_for_shutdown looks at the client.
constexpr std::chrono::milliseconds kShutdownPoll{100};
// Batches a pipeline takes per turn on the group's workers before the other clients' turns.
constexpr std::size_t kBatchesPerTurn = 4;
// How often wait_for_heartbeat checks whether a heartbeat frame has been recorded.
constexpr std::chrono::milliseconds kHeartbeatPoll{50};
// The clock synchronisation's window, samples per update and staleness limit.
constexpr sensor_control::TimeSyncSettings kTimeSyncSettings{32, 5, std::chrono::seconds(5)};

// "10s", "250ms": whole seconds without a unit fraction.
std::string duration_text(std::chrono::milliseconds duration) {
    // For example, 10000 ms gives "10s", while 250 ms and 1500 ms give "250ms" and "1500ms".
    if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
    return fmt::format("{}ms", duration.count());
}

std::string limit_text(std::optional<std::uint64_t> limit) {
    // For example, 5 gives "Some(5)" and an empty limit gives "None".
    return limit ? fmt::format("Some({})", *limit) : "None";
}

// Ends a control task and waits until it has released what it held.
void end_task(std::optional<runtime::ReadinessLoop::WatchHandle>& task) {
    // The optional is emptied after cancel, so a later end_tasks finds nothing to cancel.
    if (!task) return;
    task->cancel();
    task.reset();
}

// Runs `job` as a task on `runtime` and blocks until it has finished.
Result<std::string> run_job(runtime::TaskRuntime& runtime,
                            std::function<Result<std::string>(const runtime::StopSignal&)> job) {
    // Shared between this frame and the task's closure. It stays empty when the task finishes
    // without running job to completion, which is reported as a cancelled calibration.
    auto outcome = std::make_shared<std::optional<Result<std::string>>>();
    PELION_TRY(runtime::TaskRuntime::TaskHandle task,
               runtime.spawn([outcome, job = std::move(job)](const runtime::StopSignal& stop) {
                   outcome->emplace(job(stop));
               }));
    // Blocks the calling thread until the task ends, so the result can be read without further
    // synchronisation.
    task.wait();
    if (!*outcome) return Error("background-noise calibration cancelled");
    return std::move(**outcome);
}

}  // namespace

// Only the first reason is kept, and later reports are ignored. failed_ is set after reason_, so
// the lock-free failed() check sees true only once a reason is stored.
void RunFailure::record(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (reason_) return;
    reason_ = reason;
    failed_.store(true, std::memory_order_release);
}

// start_tasks calls this so that a failure from the previous run does not end the new pipeline at
// its first turn.
void RunFailure::clear() {
    std::lock_guard lock(mutex_);
    reason_.reset();
    failed_.store(false, std::memory_order_release);
}

// Returns at once without locking when nothing has failed.
std::optional<std::string> RunFailure::reason() const {
    if (!failed()) return std::nullopt;
    std::lock_guard lock(mutex_);
    return reason_;
}

// Each shared state is created once per client and kept across stop and start. Time-sync state and
// comms health are reset by end_tasks; the sensor state and subscriber inbox are not.
BasaltClient::BasaltClient(BasaltConfig config, std::shared_ptr<RunFailure> failure)
    : config_(std::move(config)),
      stop_requested_(std::make_shared<std::atomic<bool>>(false)),
      sensor_state_(std::make_shared<sensor::SharedSensorState>()),
      subscriber_inbox_(std::make_shared<pipeline::SubscriberInbox>()),
      time_sync_state_(std::make_shared<sensor_control::SharedTimeSyncState>(
          sensor_control::never_synced_state())),
      peak_dump_control_(std::make_shared<pipeline::PeakDumpControl>()),
      calibration_in_progress_(std::make_shared<std::atomic<bool>>(false)),
      comms_health_(std::make_shared<sensor_control::SharedCommsHealth>()),
      failure_(std::move(failure)) {}

// Validation runs before construction, so an invalid config yields an error and no client.
// config.to_string is called only when Info logging is enabled.
Result<std::unique_ptr<BasaltClient>> BasaltClient::create(BasaltConfig config,
                                                           std::shared_ptr<RunFailure> failure) {
    if (logger.enabled(log::Level::Info))
        logger.info("Creating BasaltClient with config: {}", config.to_string());
    PELION_TRY_STATUS(config.validate());
    return std::unique_ptr<BasaltClient>(new BasaltClient(std::move(config), std::move(failure)));
}

// The pipeline task that stop returns is dropped here without being cancelled or waited for.
BasaltClient::~BasaltClient() {
    // The pipeline ends by itself at its next turn, which the closed input brings.
    stop();
}

// A second start while started is refused. A bad_alloc from start_tasks is turned into an Error,
// and a start that failed part-way is torn down through end_tasks.
Status BasaltClient::start(ClientGroup& group) {
    if (is_started()) return Error("Client is already running");
    Status started = [&]() -> Status {
        try {
            return start_tasks(group);
        } catch (const std::bad_alloc& e) {
            return Error::format("cannot allocate what the client needs to run: {}", e.what());
        }
    }();
    if (started) return started;
    // Whatever started is ended and waited for: a failed start leaves nothing running.
    if (std::optional<StoppedPipeline> stopped = end_tasks()) {
        stopped->pipeline_task.cancel();
        stopped->pipeline_task.wait();
    }
    return started;
}

// The order matters: config-derived failures come first, then the pipeline job is registered, then
// the receiver starts, then the primary tasks. Each later failure therefore finds the earlier
// parts recorded for end_tasks.
Status BasaltClient::start_tasks(ClientGroup& group) {
    // Everything that can fail on the configuration fails before any task exists.
    PELION_TRY(pipeline::DspParams params,
               pipeline::resolve_into_params(config_.dsp, config_.bounds));
    const pipeline::ElevationInterpConfig& interp = config_.elevation_interp;
    if (!interp.missing_elevations.empty()) {
        logger.info("  Elevation interpolator:");
        logger.info("    Missing elevations: [{}]", fmt::join(interp.missing_elevations, ", "));
        logger.info("    Range threshold: {} m", interp.range_threshold);
        logger.info("    Doppler threshold: {} m/s", interp.doppler_threshold);
    }
    PELION_TRY(pipeline::PipelineStages stages, pipeline::PipelineStages::create({
                                                    .peak_combine = config_.dsp.peak_combine,
                                                    .rd_outlier = config_.rd_outlier,
                                                    .spatial_filter = config_.spatial_filter,
                                                    .elevation_interp = config_.elevation_interp,
                                                    .frame_assembler = config_.frame_assembler,
                                                }));
    PELION_TRY(receiver::BasaltReceiver stream_receiver,
               receiver::BasaltReceiver::create(config_.receiver, config_.stream_transport));

    sensor_control::ShutdownHandler shutdown = group.shutdown_handler();
    // Both are cleared before the job exists, so that a previous stop or failure does not end the
    // new job at its first turn.
    stop_requested_->store(false, std::memory_order_release);
    failure_->clear();
    // A fresh counter per run. It is published to frames_missed_ only once the whole start
    // succeeds.
    auto frames_missed = std::make_shared<std::atomic<std::uint64_t>>(0);

    // The receiver pushes into this bounded queue and the pipeline drains it. The capacity comes
    // from the receiver config.
    auto input = std::make_shared<receiver::BatchQueue>(config_.receiver.channel_capacity);
    std::shared_ptr<runtime::Notify> sync_trigger;
    // Left null in observer-only mode, where no time-sync task exists to be woken.
    if (!config_.observer_only) sync_trigger = std::make_shared<runtime::Notify>();
    auto points_pipeline =
        std::make_shared<pipeline::PointsPipeline>(std::move(stages), params,
                                                   pipeline::PipelineLinks{
                                                       .input = input,
                                                       .sensor_state = sensor_state_,
                                                       .subscriber_inbox = subscriber_inbox_,
                                                       .peak_dump_control = peak_dump_control_,
                                                       .sync_trigger = sync_trigger,
                                                       .frames_missed = frames_missed,
                                                   });
    // One handler for the receiver, the register IO actor, the time-sync and comms tasks and the
    // pipeline job, so any of them can end the run.
    const runtime::FailureHandler record_failure = [failure = failure_](const std::string& reason) {
        failure->record(reason);
    };
    // The job owns the pipeline: it is released (stage summaries logged) when the job ends.
    runtime::WorkerPool::JobHandle job = group.pool().add(
        [points_pipeline = std::move(points_pipeline), shutdown, stop_requested = stop_requested_,
         failure = failure_] {
            // Failure is checked before anything else, so a failure in any task ends the pipeline
            // on its next turn.
            if (std::optional<std::string> reason = failure->reason()) {
                logger.error("BasaltClient ends: {}", *reason);
                return runtime::WorkerPool::Turn::Done;
            }
            // A group-wide shutdown or this client's stop flag ends the job.
            if (!shutdown.running() || stop_requested->load(std::memory_order_acquire)) {
                logger.info("Pipeline shutdown signal received");
                return runtime::WorkerPool::Turn::Done;
            }
            // Takes at most kBatchesPerTurn (4) batches, then yields the worker to the group's
            // other jobs.
            return points_pipeline->process_queued(kBatchesPerTurn);
        },
        record_failure);
    // Each time the queue reports it is ready, the job is woken for another turn.
    input->set_ready_hook([job] { job.wake(); });
    {
        // From here on is_started is true, so a later start failure is torn down through
        // end_tasks.
        std::lock_guard lock(lifecycle_mutex_);
        pipeline_task_.emplace(job);
        shutdown_flag_ = std::move(shutdown);
    }
    // Kept so end_tasks can close the queue.
    receiver_queue_ = input;

    // The receiver starts only after the job that drains its queue is registered and hooked to it.
    PELION_TRY_STATUS(stream_receiver.start(group.loop(), std::move(input), record_failure));
    receiver_ = std::move(stream_receiver);
    if (!config_.observer_only)
        PELION_TRY_STATUS(start_primary(group, sync_trigger, record_failure));
    {
        // From here on the run counts: a failed start keeps the last run's figure.
        std::lock_guard lock(lifecycle_mutex_);
        // frames_missed() keeps reporting the previous run's count until this point.
        frames_missed_ = std::move(frames_missed);
    }
    if (config_.observer_only)
        logger.info("BasaltClient started (observer-only: no SDL, time-sync, or comms-health)");
    else
        logger.info("BasaltClient started");
    return {};
}

// Every primary task uses register_io_->handle, so the actor starts first. The ones after it
// depend on it and are ended before it in end_tasks.
Status BasaltClient::start_primary(ClientGroup& group,
                                   const std::shared_ptr<runtime::Notify>& sync_trigger,
                                   const runtime::FailureHandler& record_failure) {
    PELION_TRY(register_io_, sensor_control::RegisterIoActor::start(
                                 group.loop(), "0.0.0.0:0", config_.sdl.target_addr,
                                 record_failure));
    // The write is asynchronous, and a failure is only logged; start does not wait for it.
    write_stream_destination();

    // The timeout is in seconds as a double. For example, 1.5 becomes 1,500,000,000 ns.
    sdl_manager_.emplace(register_io_->handle,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::duration<double>(config_.sdl.timeout_sec)),
                         config_.sdl.max_retries);

    PELION_TRY(time_sync_task_,
               sensor_control::start_sync_task(
                   group.loop(),
                   sensor_control::TimeSyncManager(register_io_->handle, kTimeSyncSettings),
                   sync_trigger, time_sync_state_, record_failure));
    PELION_TRY(comms_task_,
               sensor_control::start_comms_monitor(group.loop(), register_io_->handle,
                                                   sensor_state_, comms_health_, record_failure));
    return {};
}

// Writes the address the sensor should push its stream to. A multicast client uses its group
// address, and a unicast client uses 0.0.0.0. An unparsable group leaves the register unwritten.
void BasaltClient::write_stream_destination() {
    std::uint32_t destination = 0;  // 0.0.0.0: the sensor replies to the host that talks to it
    if (config_.stream_transport == StreamTransport::Multicast) {
        const std::string& group = config_.receiver.multicast.group_addr;
        Result<in_addr> parsed = transport::parse_ipv4(group);
        if (!parsed) {
            const Error error = std::move(parsed).error().context(
                fmt::format("invalid push destination IP '{}'", group));
            logger.warn("not setting push_dest_ip: {}", error.chained());
            return;
        }
        destination = ntohl(parsed->s_addr);  // first octet most significant
    }
    // Lowest byte first, so 0xEF010203 is written as {0x03, 0x02, 0x01, 0xEF}.
    const std::array<std::uint8_t, 4> value = {
        static_cast<std::uint8_t>(destination), static_cast<std::uint8_t>(destination >> 8),
        static_cast<std::uint8_t>(destination >> 16), static_cast<std::uint8_t>(destination >> 24)};
    register_io_->handle.write_async(wire::registers::kPushDestIp, value,
                                     [](Result<sensor_control::TimedRead> written) {
                                         if (!written)
                                             logger.warn("failed to set network.push_dest_ip: {}",
                                                         written.error().chained());
                                     });
}

// Returns nullopt when not started; otherwise the pipeline task, which the caller must cancel and
// wait for itself.
std::optional<StoppedPipeline> BasaltClient::stop() {
    if (!is_started()) return std::nullopt;
    logger.info("BasaltClient stopping...");
    std::optional<StoppedPipeline> stopped = end_tasks();
    logger.info("BasaltClient stopped");
    return stopped;
}

// Tears down in reverse of start. It is also called from a failed start, so each step must
// tolerate parts that never came up.
std::optional<StoppedPipeline> BasaltClient::end_tasks() {
    // Set first so the pipeline job and is_running see the stop before anything is torn down.
    stop_requested_->store(true, std::memory_order_release);

    // The pipeline's sink is removed before the session is finished.
    peak_dump_control_->clear();
    std::optional<peak_dump::PeakDumpSession> dump;
    {
        std::lock_guard lock(lifecycle_mutex_);
        // The session is taken out under the lock and finished outside it, then put back.
        dump = std::exchange(peak_dump_session_, std::nullopt);
    }
    if (dump) {
        dump->finish();  // closes a dump in progress
        // The finished session stays, so that its outcome can still be read.
        std::lock_guard lock(lifecycle_mutex_);
        peak_dump_session_ = std::move(dump);
    }

    // Time sync is reset to never-synced so readers do not see a stale sync after stop; comms
    // health is likewise cleared.
    end_task(time_sync_task_);
    time_sync_state_->store(sensor_control::never_synced_state());
    end_task(comms_task_);
    comms_health_->store({});
    // The state-command manager was built on the register IO handle, so it goes before the actor
    // ends.
    sdl_manager_.reset();
    if (register_io_) {
        register_io_->end();
        register_io_.reset();
    }

    receiver::BasaltReceiverDropsReport drops;
    if (receiver_) {
        // The drops report is read while the receiver still exists.
        drops = receiver_->generate_drops_report();
        receiver_.reset();  // ends the receive task and closes its socket
    }
    if (receiver_queue_) {
        // Nothing more will come: the pipeline takes what is queued and ends without waiting.
        receiver_queue_->close();
        receiver_queue_.reset();
    }

    std::optional<PipelineTask> pipeline_task;
    {
        std::lock_guard lock(lifecycle_mutex_);
        // The shutdown flag is cleared with the task, so running_locked gives false from here on.
        pipeline_task = std::exchange(pipeline_task_, std::nullopt);
        shutdown_flag_.reset();
    }
    // Nullopt when start failed before the job was stored.
    if (!pipeline_task) return std::nullopt;
    return StoppedPipeline{std::move(*pipeline_task), drops};
}

// Works before start too, because the inbox exists from construction.
Result<pipeline::FrameSubscription> BasaltClient::subscribe_buffered(std::size_t capacity) {
    return subscriber_inbox_->subscribe(capacity);
}

sensor::SensorStateRawV1 BasaltClient::sensor_state_raw() const {
    return sensor_state_->snapshot();
}

sensor::TimeSyncState BasaltClient::time_sync_state() const {
    return time_sync_state_->load();
}

sensor_control::CommsHealth BasaltClient::comms_health() const {
    return comms_health_->load();
}

// "Started" means a pipeline task is held; it stays true after that pipeline has ended, until
// stop.
bool BasaltClient::is_started() const {
    std::lock_guard lock(lifecycle_mutex_);
    return pipeline_task_.has_value();
}

bool BasaltClient::is_running() const {
    std::lock_guard lock(lifecycle_mutex_);
    return running_locked();
}

// The caller must hold lifecycle_mutex_.
bool BasaltClient::running_locked() const {
    // A pipeline that ended (a task failed, or the stream ended) counts as not running too.
    return pipeline_task_ && !pipeline_task_->finished() &&
           !stop_requested_->load(std::memory_order_acquire) && shutdown_flag_ &&
           shutdown_flag_->running() && !failure_->failed();
}

// The heartbeat frame at the time of sending is passed along as the manager's baseline.
// sdl_manager_ exists only in a started primary client, which is why the observer and not-started
// cases are told apart afterwards.
sensor::SdlStatus BasaltClient::send_sdl_orchestrated(const wire::SdlCommand& command) {
    if (calibration_in_progress_->load(std::memory_order_acquire)) {
        logger.warn(
            "send_sdl_orchestrated rejected: a background-noise calibration is in progress");
        return sensor::SdlStatus::PreviousCommandPending;
    }
    const sensor::SensorStateRawV1 raw = sensor_state_->snapshot();
    if (sdl_manager_) return sdl_manager_->send_orchestrated(command, raw.last_heartbeat_frame);
    if (config_.observer_only) {
        logger.warn("send_sdl_orchestrated rejected: client is in observer-only mode");
        return sensor::SdlStatus::ObserverOnly;
    }
    logger.warn("send_sdl_orchestrated called before start(): no register-IO actor");
    return sensor::SdlStatus::SendFailed;
}

// Gives Pending during a calibration, so send_sdl_blocking keeps waiting, and Idle when no manager
// exists.
sensor::SdlStatus BasaltClient::poll_sdl() {
    if (calibration_in_progress_->load(std::memory_order_acquire))
        return sensor::SdlStatus::Pending;
    if (!sdl_manager_) return sensor::SdlStatus::Idle;
    const sensor::SdlStatus status = sdl_manager_->poll(sensor_state_->snapshot());
    if (status == sensor::SdlStatus::Timeout)
        logger.warn(
            "state command timed out after {}s: no heartbeat from the sensor at {} confirmed it "
            "(heartbeats expected on {}); is the sensor on, and is {} its command address?",
            config_.sdl.timeout_sec, config_.sdl.target_addr, stream_source_text(),
            config_.sdl.target_addr);
    return status;
}

sensor::SdlStatus BasaltClient::send_sdl_blocking(const wire::SdlCommand& command) {
    sensor::SdlStatus status = send_sdl_orchestrated(command);
    // A client that stops running (stop, a shutdown signal, its pipeline gone) will see no
    // confirmation: the caller gets Pending back at once instead of waiting out the time-out.
    while (status == sensor::SdlStatus::Pending && is_running()) {
        // Polls every kSdlPollInterval, and re-checks is_running each time, so the loop ends once
        // the client stops.
        std::this_thread::sleep_for(kSdlPollInterval);
        // A calibration drives the sensor meanwhile; the command waits until it is over.
        if (!calibration_in_progress_->load(std::memory_order_acquire)) status = poll_sdl();
    }
    return status;
}

// The caller must hold lifecycle_mutex_.
bool BasaltClient::peak_dump_unfinished() const {
    return peak_dump_session_ && !peak_dump_session_->is_finished();
}

// The running and in-progress checks are made under the lock, and the session is started outside
// it. The new sink is installed before the new session is stored.
Status BasaltClient::start_peak_dump(const std::filesystem::path& path,
                                     std::optional<std::uint64_t> max_frames,
                                     std::optional<std::uint64_t> max_peaks, bool add_timestamp) {
    {
        std::lock_guard lock(lifecycle_mutex_);
        if (!running_locked()) return Error("cannot start a peak dump: client is not running");
        if (peak_dump_unfinished()) return Error("a peak dump is already in progress");
    }
    if (calibration_in_progress_->load(std::memory_order_acquire))
        return Error(
            "cannot start a peak dump while a background-noise calibration is in progress");
    PELION_TRY(peak_dump::PeakDumpStart started,
               peak_dump::PeakDumpSession::start(path, add_timestamp, max_frames, max_peaks));
    peak_dump_control_->install(std::move(started.sink));
    logger.info("Peak dump requested: \"{}\" (max_frames={}, max_peaks={})", path.string(),
                limit_text(max_frames), limit_text(max_peaks));
    std::optional<peak_dump::PeakDumpSession> finished;
    {
        std::lock_guard lock(lifecycle_mutex_);
        // The previous, finished session is moved into finished and destroyed on return, after the
        // lock is released.
        finished = std::exchange(peak_dump_session_, std::move(started.session));
    }
    return {};
}

// Only a request to stop: is_peak_dumping stays true until the session reports itself finished.
void BasaltClient::stop_peak_dump() {
    std::lock_guard lock(lifecycle_mutex_);
    if (peak_dump_session_) peak_dump_session_->request_stop();
}

bool BasaltClient::is_peak_dumping() const {
    std::lock_guard lock(lifecycle_mutex_);
    return peak_dump_unfinished();
}

// Reads the last session, which includes a finished one that end_tasks kept.
std::optional<std::string> BasaltClient::peak_dump_error() const {
    std::lock_guard lock(lifecycle_mutex_);
    if (!peak_dump_session_) return std::nullopt;
    return peak_dump_session_->error();
}

std::optional<std::filesystem::path> BasaltClient::peak_dump_path() const {
    std::lock_guard lock(lifecycle_mutex_);
    if (!peak_dump_session_) return std::nullopt;
    return peak_dump_session_->output_path();
}

// A snapshot taken under the lock. register_io is empty when the client is not started or is
// observer-only.
calibration::CalibrationContext BasaltClient::calibration_context() const {
    std::lock_guard lock(lifecycle_mutex_);
    return {
        .observer_only = config_.observer_only,
        .sensor_state = sensor_state_,
        .register_io = register_io_ ? std::optional(register_io_->handle) : std::nullopt,
        .peak_dump_control = peak_dump_control_,
        .calibration_in_progress = calibration_in_progress_,
        .sdl_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(config_.sdl.timeout_sec)),
        .sdl_max_retries = config_.sdl.max_retries,
        .pipeline_running = pipeline_task_ && !pipeline_task_->finished(),
        .peak_dump_active = peak_dump_unfinished(),
    };
}

// Commands go through send_sdl_blocking, so each one waits for its confirmation or time-out.
Status BasaltClient::ensure_idle_for_calibration() {
    return calibration::ensure_idle_for_calibration(
        [this](const wire::SdlCommand& command) { return send_sdl_blocking(command); });
}

// The context is captured when this is called, and the stop pointer stays valid only while the job
// runs. The call blocks until the calibration ends.
Result<std::string> BasaltClient::apply_default_background_noise(runtime::TaskRuntime& runtime) {
    return run_job(runtime, [context = calibration_context()](const runtime::StopSignal& stop) {
        calibration::CalibrationContext job = context;
        job.stop = &stop;
        return calibration::apply_default_background_noise(job);
    });
}

Result<std::string> BasaltClient::refine_background_noise(runtime::TaskRuntime& runtime,
                                                          std::optional<std::uint32_t> iterations) {
    return run_job(runtime,
                   [context = calibration_context(), iterations](const runtime::StopSignal& stop) {
                       calibration::CalibrationContext job = context;
                       job.stop = &stop;
                       return calibration::refine_background_noise(job, iterations);
                   });
}

bool BasaltClient::calibration_in_progress() const {
    return calibration_in_progress_->load(std::memory_order_acquire);
}

// Nullopt when no receiver is running.
std::optional<receiver::BasaltReceiverDropsReport> BasaltClient::stream_drops() const {
    if (!receiver_) return std::nullopt;
    return receiver_->generate_drops_report();
}

std::optional<transport::SocketAddress> BasaltClient::receiver_address() const {
    if (!receiver_) return std::nullopt;
    return receiver_->local_address();
}

// The count from the last successfully started run, or nullopt if no start has succeeded yet.
std::optional<std::uint64_t> BasaltClient::frames_missed() const {
    std::lock_guard lock(lifecycle_mutex_);
    if (!frames_missed_) return std::nullopt;
    return frames_missed_->load(std::memory_order_relaxed);
}

std::string BasaltClient::stream_source_text() const {
    const transport::MulticastReceiverConfig& socket = config_.receiver.multicast;
    const std::optional<transport::SocketAddress> bound = receiver_address();
    const std::string listen = bound ? bound->to_string() : socket.bind_addr;
    std::string text =
        config_.stream_transport == StreamTransport::Multicast
            ? fmt::format("{} for multicast group {} (joined on {})", listen, socket.group_addr,
                          socket.interface_addr)
            : fmt::format("{} (unicast)", listen);
    if (config_.observer_only) return text + " as an observer (the sensor is not contacted)";
    return fmt::format("{} for the stream of the sensor at {}", text, config_.sdl.target_addr);
}

// The runtime's failure handler records into the same RunFailure as the client, so a failing task
// on this runtime also ends the client's pipeline.
Result<BasaltClientHandle> BasaltClientHandle::create(BasaltConfig config,
                                                      std::shared_ptr<ClientGroup> group) {
    auto failure = std::make_shared<RunFailure>();
    auto runtime = std::make_unique<runtime::TaskRuntime>(
        [failure](const std::string& reason) { failure->record(reason); });
    PELION_TRY(std::unique_ptr<BasaltClient> client,
               BasaltClient::create(std::move(config), std::move(failure)));
    return BasaltClientHandle(std::move(group), std::move(runtime), std::move(client));
}

// Subscription stats are logged before stop, and the runtime is destroyed last, after the client
// and subscription it served.
BasaltClientHandle::~BasaltClientHandle() {
    if (!client_) return;  // moved from
    if (subscription_) {
        handle_logger.info("Frame subscription stats on shutdown:");
        handle_logger.info("  Frames received: {}", subscription_->frames_received());
        if (const std::uint64_t dropped = subscription_->frames_dropped(); dropped > 0)
            handle_logger.warn("  Frames dropped: {}", dropped);
        else
            handle_logger.info("  No frames dropped");
    }
    stop();
    client_.reset();
    subscription_.reset();
    runtime_.reset();  // joins every thread the client's tasks ran on
}

// With no group given, the client gets a one-thread group of its own for each start. A failed
// start drops that group again.
Status BasaltClientHandle::start() {
    // Before anything is replaced: a running client keeps its group and subscription.
    if (client_->is_started()) return Error("Client is already running");
    const auto& publish = client_->config().publish;
    if (publish && !publisher_) {
        PELION_TRY(publisher_, dds::FramePublisher::create(*publish).context("cannot publish"));
    }
    // A new run drops the handle's previous subscription; try_receive_frame subscribes again on
    // first use.
    subscription_.reset();
    started_group_ = group_;
    if (!started_group_) {
        PELION_TRY(started_group_, ClientGroup::create(1));
    }
    if (Status started = client_->start(*started_group_); !started) {
        started_group_.reset();
        return started;
    }
    // Subscribes only after a successful start and feeds the publisher from that subscription.
    if (publisher_) {
        PELION_TRY(auto subscription, client_->subscribe_buffered(kPublishingSubscriptionCapacity));
        publishing_ = std::make_unique<FramePublishing>(std::move(subscription), *publisher_);
    }
    return {};
}

// Publishing ends before the client stops. The pipeline task is then cancelled and waited for
// before the group is released.
void BasaltClientHandle::stop() {
    publishing_.reset();
    std::optional<StoppedPipeline> stopped = client_->stop();
    if (stopped) {
        stopped->pipeline_task.cancel();
        stopped->pipeline_task.wait();
    }
    started_group_.reset();  // a group of the client's own ends with its threads
}

// Nullopt when publishing is not configured, and a default status when it is configured but no
// publisher exists yet.
std::optional<dds::PublisherStatus> BasaltClientHandle::publish_status() const {
    if (!client_->config().publish) return std::nullopt;
    return publisher_ ? publisher_->status() : dds::PublisherStatus{};
}

// Subscribes on first use with kHandleSubscriptionCapacity, and gives nullptr if that fails.
// Otherwise it returns whatever try_recv yields, so a failed subscribe is tried again on the next
// call.
pipeline::SharedFrame BasaltClientHandle::try_receive_frame() {
    if (!subscription_) {
        auto subscribed = client_->subscribe_buffered(kHandleSubscriptionCapacity);
        if (!subscribed) {
            handle_logger.error("failed to subscribe to frames: {}", subscribed.error().chained());
            return nullptr;
        }
        subscription_.emplace(std::move(*subscribed));
    }
    return subscription_->try_recv();
}

// A heartbeat is checked first, so one already seen wins even when the wait is interrupted or the
// client has stopped. For example, a limit of 10000 ms appears as "10s" in the error.
Status BasaltClientHandle::wait_for_heartbeat(std::chrono::milliseconds limit,
                                              const std::function<bool()>& interrupted) const {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (client_->sensor_state_raw().last_heartbeat_frame != 0) return {};
        if (interrupted && interrupted()) return Error("waiting for a heartbeat was interrupted");
        if (!client_->is_running())
            return Error(
                "no heartbeat from sensor: the client is not running (not started, stopped, a "
                "termination signal, or a failure)");
        if (std::chrono::steady_clock::now() - started > limit) {
            const bool multicast = client_->config().stream_transport == StreamTransport::Multicast;
            return Error::format(
                "no heartbeat from sensor within {}: listened on {}; likely causes: the sensor "
                "is off or unreachable, it streams to another address or port{}, a firewall "
                "drops the stream, or another program holds the port",
                duration_text(limit), client_->stream_source_text(),
                multicast ? " or the group does not reach that interface"
                          : " (network.push_dest_ip, which a primary sets at start)");
        }
        std::this_thread::sleep_for(kHeartbeatPoll);
    }
}

// Polls every kShutdownPoll (100 ms) and returns once the client is no longer running.
void BasaltClientHandle::wait_for_shutdown() const {
    while (client_->is_running()) std::this_thread::sleep_for(kShutdownPoll);
}

// Blocks the caller while the calibration runs as a task on the handle's own runtime.
Status BasaltClientHandle::apply_default_background_noise() {
    PELION_TRY(std::string summary, client_->apply_default_background_noise(*runtime_));
    handle_logger.info("background-noise calibration (default): {}", summary);
    return {};
}

Status BasaltClientHandle::refine_background_noise(std::optional<std::uint32_t> iterations) {
    PELION_TRY(std::string summary, client_->refine_background_noise(*runtime_, iterations));
    handle_logger.info("background-noise calibration (refine): {}", summary);
    return {};
}

}  // namespace pelion::client
