/*
 * Calibrates the sensor's per-channel whitening masks in FPGA RAM, either by writing the embedded
 * default mask or by refining it from captured background-noise peaks. Both public jobs first pass
 * check_preconditions, then take the shared in-progress flag through InProgress so that only one
 * job holds it at a time, then write the default mask. Each refinement iteration switches to
 * PointCloud, waits to settle, captures peaks through a temporary peak-dump channel, refines
 * unconverged channels, returns to Idle and rewrites the masks. Refinement ends when every channel
 * has converged, the iteration limit is reached or a step fails, in which case Idle is restored
 * first. A stop signal, when given, cuts waits short with a cancellation error.
 */
#include "calibration/background_noise.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <variant>

#include "common/logging.h"
#include "sensor/sdl_command.h"
#include "sensor/sensor_state.h"
#include "sensor_control/sdl_manager.h"
#include "wire/registers.h"

namespace pelion::calibration {
namespace {

using sensor::SdlState;
using sensor::SdlStatus;

const log::Logger logger{"basalt_client::background_noise"};

constexpr const char* kCancelled = "background-noise calibration cancelled";
// How often a capture looks at the stop signal while no batch arrives.
constexpr std::chrono::milliseconds kStopCheckInterval{50};

// Sleeps `duration`; fails at once when `stop` is raised.
Status pause(std::chrono::milliseconds duration, const runtime::StopSignal* stop) {
    // With no stop signal the sleep cannot be interrupted, so a cancellation is noticed only by
    // later steps.
    if (stop == nullptr) {
        std::this_thread::sleep_for(duration);
        return {};
    }
    // A true result from wait_for is taken as the stop being raised within `duration`.
    if (stop->wait_for(duration)) return Error(kCancelled);
    return {};
}

// With no stop signal a default-constructed WaitLimit is passed, so register IO waits under its
// own defaults.
sensor_control::WaitLimit wait_limit(const runtime::StopSignal* stop) {
    return stop != nullptr ? sensor_control::WaitLimit::until_stopped(*stop)
                           : sensor_control::WaitLimit{};
}

// Holds `calibration_in_progress` for one job.
class InProgress {
  public:
    // Only one caller can swap the flag from false to true; any concurrent job is refused with an
    // error rather than made to wait.
    static Result<InProgress> acquire(std::shared_ptr<std::atomic<bool>> flag) {
        bool expected = false;
        if (!flag->compare_exchange_strong(expected, true, std::memory_order_acq_rel))
            return Error("a background-noise calibration is already in progress");
        return InProgress(std::move(flag));
    }
    // The move empties other.flag_, so only the object moved to clears the flag; the moved-from
    // destructor does nothing.
    InProgress(InProgress&& other) noexcept : flag_(std::move(other.flag_)) {}
    InProgress& operator=(InProgress&&) = delete;
    // Clearing in the destructor releases the flag on every return path, including early error
    // returns through PELION_TRY.
    ~InProgress() {
        if (flag_) flag_->store(false, std::memory_order_release);
    }

  private:
    explicit InProgress(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    std::shared_ptr<std::atomic<bool>> flag_;
};

// What both mask jobs need once their preconditions hold.
struct Unit {
    std::string device_id;
    WhitenMask default_mask;
    sensor_control::RegisterIoHandle register_io;
};

// Checks run in a fixed order (observer mode, product id, embedded mask, Idle, register IO) and
// the first failure is returned; the in-progress flag is not touched here.
Result<Unit> check_preconditions(const CalibrationContext& context) {
    if (context.observer_only)
        return Error(
            "background-noise calibration is unavailable in observer-only mode (no FPGA register "
            "IO)");
    const sensor::SensorState state = sensor::from_raw(context.sensor_state->snapshot());
    if (state.device.product_id != static_cast<std::int8_t>(sensor::ProductId::Bsl30))
        return Error(
            "background-noise calibration requires a Basalt 30 sensor (no heartbeat yet, or the "
            "device isn't a Basalt 30)");
    std::string device_id = sensor::device_id_string(state.device);
    auto mask = whiten_mask(device_id);
    if (!mask) return Error::format("no embedded calibration for box '{}'", device_id);
    const auto device_state = static_cast<SdlState>(state.sdl.device_state);
    if (device_state != SdlState::Idle)
        return Error::format(
            "background-noise calibration must start from Idle (sensor is {}); a bulk RAM write "
            "must not race the data stream",
            sensor::name(device_state));
    if (!context.register_io) return Error("register-IO actor not running; call start() first");
    return Unit{std::move(device_id), *mask, *context.register_io};
}

// Every channel's weights into its whitening RAM, each chunk read back and compared.
Status write_mask(const sensor_control::RegisterIoHandle& io, const WhitenMask& mask,
                  const runtime::StopSignal* stop) {
    // A failure on channel c stops the loop, so channels before c already hold the new weights
    // while later ones keep their old ones.
    for (std::size_t c = 0; c < kMaskChannels; ++c) {
        const wire::RamDef& ram = wire::rams::kWhiteningFilterWeights[c];
        PELION_TRY_STATUS(io.ram_write_bulk(ram, mask.channel(c), true, wait_limit(stop))
                              .context(fmt::format("writing mask channel {}", c)));
    }
    return {};
}

Status write_default_mask(const Unit& unit, const runtime::StopSignal* stop) {
    logger.info("Writing default background-noise mask for box {} ({} channels)", unit.device_id,
                kMaskChannels);
    return write_mask(unit.register_io, unit.default_mask, stop);
}

// Sends the calibration command for `target` and polls until it is settled; three attempts.
Status transition_to(sensor_control::SdlManager& manager, const sensor::SharedSensorState& state,
                     SdlState target, const CalibrationContext& context) {
    // The command is built once and sent again on each attempt.
    PELION_TRY(const wire::SdlCommand command, calibration_command(target));
    for (unsigned attempt = 1; attempt <= kTransitionAttempts; ++attempt) {
        // Each attempt polls at sdl_poll_interval while Pending; a cancellation during polling
        // returns at once and skips the remaining attempts.
        SdlStatus status =
            manager.send_orchestrated(command, state.snapshot().last_heartbeat_frame);
        while (status == SdlStatus::Pending) {
            PELION_TRY_STATUS(pause(context.timing.sdl_poll_interval, context.stop));
            status = manager.poll(state.snapshot());
        }
        // Any settled status other than Applied counts as a failed attempt.
        if (status == SdlStatus::Applied) return {};
        logger.warn("SDL transition to {} failed (attempt {}/{}): {}", sensor::name(target),
                    attempt, kTransitionAttempts, sensor::name(status));
    }
    return Error::format("SDL transition to {} failed after {} attempts", sensor::name(target),
                         kTransitionAttempts);
}

// Steps 7a..7i of every iteration; the summary once all channels have converged.
Result<std::optional<std::string>> run_iteration(RefineProgress& progress,
                                                 sensor_control::SdlManager& manager,
                                                 const Unit& unit,
                                                 const CalibrationContext& context,
                                                 std::uint32_t iteration, std::uint32_t limit) {
    const sensor::SharedSensorState& state = *context.sensor_state;
    // The capture needs the data stream, so PointCloud comes first; the mask is written only after
    // the return to Idle, because a bulk RAM write must not race the stream.
    PELION_TRY_STATUS(transition_to(manager, state, SdlState::PointCloud, context));
    PELION_TRY_STATUS(pause(context.timing.settle, context.stop));
    PELION_TRY(const NoiseCapture capture,
               capture_background_noise(*context.peak_dump_control, context.timing.capture_limit,
                                        context.stop));
    PELION_TRY_STATUS(refine_from_capture(progress, capture, iteration));
    PELION_TRY_STATUS(transition_to(manager, state, SdlState::Idle, context));
    PELION_TRY_STATUS(write_mask(unit.register_io, progress.masks, context.stop));
    const std::size_t converged = progress.converged_count();
    logger.info("background-noise refine iter {}/{}: {}/{} channels converged", iteration, limit,
                converged, kMaskChannels);
    // An empty optional means keep iterating; an error or a summary string ends the loop in
    // refine_background_noise.
    if (converged < kMaskChannels) return std::optional<std::string>{};
    return std::optional<std::string>(fmt::format(
        "refinement converged: all {} channels after {} iteration(s)", kMaskChannels, iteration));
}

}  // namespace

// Every target state gets the same ramp length and numeric parameters; only the state differs.
Result<wire::SdlCommand> calibration_command(SdlState state) {
    wire::SdlCommand command = sensor::default_sdl_command();
    PELION_TRY_STATUS(sensor::configure(command, state, sensor::SdlRampLength::V16_384us, 10.0f,
                                        45.0f, 0.0f, 6.0f));
    return command;
}

std::size_t RefineProgress::converged_count() const {
    return static_cast<std::size_t>(std::count(converged.begin(), converged.end(), true));
}

Result<NoiseCapture> capture_background_noise(pipeline::PeakDumpControl& control,
                                              std::chrono::milliseconds limit,
                                              const runtime::StopSignal* stop) {
    // A fresh channel is made for each capture; the sink goes to `control` and the source stays
    // local.
    auto [sink, source] = pipeline::make_peak_dump_channel(kCaptureChannelCapacity);
    control.install(std::move(sink));
    NoiseCapture capture;
    bool cancelled = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each peaks message adds kMaskChannels to `total`, so it counts per-channel samples, not
    // messages.
    while (capture.total < kCapturePeakTarget) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Reaching the deadline ends the capture normally with whatever was collected;
        // refine_from_capture then rejects it if it holds fewer than kMinCapturePeaks.
        if (wait.count() <= 0) break;
        // With a stop signal each wait is capped at 50 ms, so a stop is seen within about that
        // long even if no batch arrives.
        if (stop != nullptr) wait = std::min(wait, kStopCheckInterval);
        auto batch = source.receive_for(wait);
        // The stop is checked after the receive, so a batch that arrives together with the stop is
        // dropped.
        if (stop != nullptr && stop->stop_requested()) {
            cancelled = true;
            break;
        }
        if (!batch) {
            // A closed source ends the capture early; a plain timeout loops back to recompute the
            // remaining time.
            if (source.closed()) break;
            continue;
        }
        for (const receiver::ReceiverMessage& message : *batch) {
            const auto* peaks = std::get_if<wire::PeaksMessage>(&message);
            if (peaks == nullptr) continue;  // heartbeats carry no noise peaks
            for (std::size_t c = 0; c < kMaskChannels; ++c)
                capture.channels[c].add(peaks->peaks[c]);
            capture.total += kMaskChannels;
        }
    }
    // Withdraws the sink if the tee has not taken it yet; otherwise the tee finds the channel
    // closed at its next batch, once `source` is released here.
    control.clear();
    // The sink is cleared before this return, so it is withdrawn whether or not the capture was
    // cancelled.
    if (cancelled) return Error(kCancelled);
    return capture;
}

Status refine_from_capture(RefineProgress& progress, const NoiseCapture& capture,
                           std::uint32_t iteration) {
    // The minimum applies to the whole capture; per-channel gaps are handled in the loop below.
    if (capture.total < kMinCapturePeaks)
        return Error::format(
            "background-noise capture collected only {} peak(s) (need at least {}); is the sensor "
            "streaming and the calibration window covered?",
            capture.total, kMinCapturePeaks);
    for (std::size_t c = 0; c < kMaskChannels; ++c) {
        // Converged channels are left untouched, so their weights stay fixed in later iterations.
        if (progress.converged[c]) continue;
        const ChannelPeaks& peaks = capture.channels[c];
        // A channel with no peaks or a max_noise below 1024 is skipped and keeps its converged
        // flag unchanged, so it is tried again next iteration.
        if (peaks.bins.empty() || peaks.max_noise < 1024) {
            logger.warn(
                "background-noise refine iter {}: channel {} has no usable noise floor (peaks={}, "
                "max_noise={}); skipping — is the window covered?",
                iteration, c, peaks.bins.size(), peaks.max_noise);
            continue;
        }
        // refine_channel gets the channel's current weights; its result replaces them and sets the
        // flag that later iterations check.
        auto channel = progress.masks.channel(c);
        const RefinedChannel refined =
            refine_channel(channel, peaks.bins, peaks.powers, peaks.max_noise);
        std::copy(refined.mask.begin(), refined.mask.end(), channel.begin());
        progress.converged[c] = refined.converged;
    }
    return {};
}

// Only the default mask is written; unlike refinement this needs neither a running pipeline nor an
// SDL transition.
Result<std::string> apply_default_background_noise(const CalibrationContext& context) {
    PELION_TRY(const Unit unit, check_preconditions(context));
    PELION_TRY(const InProgress in_progress, InProgress::acquire(context.calibration_in_progress));
    PELION_TRY_STATUS(write_default_mask(unit, context.stop));
    logger.info("Default background-noise mask written for box {}", unit.device_id);
    return fmt::format("default mask written ({} channels)", kMaskChannels);
}

Result<std::string> refine_background_noise(const CalibrationContext& context,
                                            std::optional<std::uint32_t> iterations) {
    PELION_TRY(const Unit unit, check_preconditions(context));
    // Pipeline and peak-dump checks run before the flag is taken, so a refused job leaves it
    // clear.
    if (!context.pipeline_running)
        return Error(
            "background-noise refine requires the data pipeline to be running; call start() "
            "first");
    if (context.peak_dump_active)
        return Error(
            "background-noise refine cannot run while a peak dump is active; stop the dump first");
    PELION_TRY(const InProgress in_progress, InProgress::acquire(context.calibration_in_progress));

    sensor_control::SdlManager manager(unit.register_io, context.sdl_timeout,
                                       context.sdl_max_retries);
    // With a limit of 0 the loop is skipped and the result reports 0 converged channels over the
    // default mask.
    const std::uint32_t limit = iterations.value_or(kDefaultRefineIterations);
    PELION_TRY_STATUS(write_default_mask(unit, context.stop));
    logger.info(
        "Wrote default background-noise mask for box {}; starting refinement (up to {} "
        "iteration(s))",
        unit.device_id, limit);

    // Progress starts from the default mask just written, with every converged flag cleared.
    RefineProgress progress{unit.default_mask, {}};
    for (std::uint32_t iteration = 1; iteration <= limit; ++iteration) {
        auto summary = run_iteration(progress, manager, unit, context, iteration, limit);
        // The iteration's error is returned whatever happens here; a failure to restore Idle is
        // only logged.
        if (!summary) {
            if (Status restored =
                    transition_to(manager, *context.sensor_state, SdlState::Idle, context);
                !restored)
                logger.error("background-noise refine failed and could not restore Idle: {}",
                             restored.error().chained());
            return std::move(summary).error();
        }
        // A summary is present only when all channels converged, which ends refinement before the
        // limit.
        if (*summary) return std::move(**summary);
    }
    return fmt::format("refinement finished {} iteration(s) with {}/{} channels converged", limit,
                       progress.converged_count(), kMaskChannels);
}

// Sends the Idle calibration command once through the caller's blocking sender, with no retries;
// any status other than Applied is an error.
Status ensure_idle_for_calibration(
    const std::function<SdlStatus(const wire::SdlCommand&)>& blocking_send) {
    PELION_TRY(const wire::SdlCommand command, calibration_command(SdlState::Idle));
    const SdlStatus status = blocking_send(command);
    if (status != SdlStatus::Applied)
        return Error::format("failed to reach Idle (SDL status: {})", sensor::name(status));
    return {};
}

}  // namespace pelion::calibration
