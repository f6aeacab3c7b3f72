// Background-noise calibration of the sensor's whitening masks from the host: writing the
// default mask compiled in for the connected unit, and refining it from captures taken with the
// sensor's window covered (the captured peaks are then background noise only).
//
// The jobs take what they need of the client through a CalibrationContext and block their
// caller until they finish. While one runs, the `calibration_in_progress` flag is set: the
// client then refuses its own state commands and peak dumps, and a second job fails. A refine
// drives the sensor itself (PointCloud for each capture, Idle for each mask write) through a
// command manager of its own, and leaves it in Idle, also after a failure when it can.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "calibration/refine_channel.h"
#include "calibration/whiten_mask.h"
#include "common/error.h"
#include "pipeline/peak_dump_tee.h"
#include "runtime/stop_signal.h"
#include "sensor/enums.h"
#include "sensor/shared_sensor_state.h"
#include "sensor_control/register_io.h"
#include "wire/messages.h"

namespace pelion::calibration {

inline constexpr std::uint32_t kDefaultRefineIterations = 5;
// A capture ends once it holds this many peaks (8 per DSP record)...
inline constexpr std::uint64_t kCapturePeakTarget = 100'000;
// ...and an iteration needs at least this many.
inline constexpr std::uint64_t kMinCapturePeaks = 800;
// Batches the capture channel holds; a full channel loses batches, never stalls the pipeline.
inline constexpr std::size_t kCaptureChannelCapacity = 2048;
inline constexpr unsigned kTransitionAttempts = 3;

// The command for `state` with the scan settings every calibration transition uses: 10 fps,
// 45° wide, centred, 6 GHz ramps of 16.384 µs.
Result<wire::SdlCommand> calibration_command(sensor::SdlState state);

// Waits of a refinement. The defaults are the sensor's; tests shorten them.
struct CalibrationTiming {
    // Streaming before each capture, for the sensor to settle.
    std::chrono::milliseconds settle{1'000};
    // Longest a capture collects.
    std::chrono::milliseconds capture_limit{10'000};
    // Between two polls of a pending state command.
    std::chrono::milliseconds sdl_poll_interval{50};
};

// What a calibration job takes from the client.
struct CalibrationContext {
    bool observer_only = false;
    // The client's raw sensor state, written at every heartbeat.
    std::shared_ptr<const sensor::SharedSensorState> sensor_state;
    // The register link; absent before start and on an observer.
    std::optional<sensor_control::RegisterIoHandle> register_io;
    // The switch through which the pipeline's tee hands raw batches to a capture.
    std::shared_ptr<pipeline::PeakDumpControl> peak_dump_control;
    // Set while a job runs (the client's shared flag).
    std::shared_ptr<std::atomic<bool>> calibration_in_progress;
    // The client's `sdl.timeout_sec` and `sdl.max_retries`, for the refine's own command manager.
    std::chrono::nanoseconds sdl_timeout{std::chrono::seconds(5)};
    std::uint8_t sdl_max_retries = 5;
    // The pipeline task exists and has not finished.
    bool pipeline_running = false;
    // A peak dump exists and has not finished.
    bool peak_dump_active = false;
    CalibrationTiming timing;
    // Raised: the job gives up at its next wait ("background-noise calibration cancelled"); for a
    // job run as a runtime task.
    const runtime::StopSignal* stop = nullptr;
};

// Writes the unit's embedded default mask; the sensor's state is not changed. The summary on
// success: "default mask written (8 channels)".
Result<std::string> apply_default_background_noise(const CalibrationContext& context);

// Writes the default mask, then refines it up to `iterations` times (absent: 5), stopping early
// once every channel has converged. The summary on success: "refinement converged: all 8
// channels after {} iteration(s)" or "refinement finished {} iteration(s) with {}/8 channels
// converged".
Result<std::string> refine_background_noise(const CalibrationContext& context,
                                            std::optional<std::uint32_t> iterations);

// Drives the sensor to Idle with the calibration settings through the client's own command path:
// `blocking_send` is the client's blocking send (orchestrated send, then polls until the status
// is no longer Pending). Fails with "failed to reach Idle (SDL status: {})" unless Applied.
Status ensure_idle_for_calibration(
    const std::function<sensor::SdlStatus(const wire::SdlCommand&)>& blocking_send);

// The noise peaks of one capture, per channel.
struct NoiseCapture {
    std::array<ChannelPeaks, kMaskChannels> channels;
    std::uint64_t total = 0;  // peaks taken, 8 per DSP record
};

// Installs a sink in `control` and collects the DSP records the pipeline forwards until the
// capture holds 100000 peaks, `limit` passes or the channel closes; then withdraws the sink.
// Fails only when `stop` is raised.
Result<NoiseCapture> capture_background_noise(pipeline::PeakDumpControl& control,
                                              std::chrono::milliseconds limit,
                                              const runtime::StopSignal* stop = nullptr);

// The masks and per-channel convergence of a running refinement.
struct RefineProgress {
    WhitenMask masks;
    std::array<bool, kMaskChannels> converged{};

    std::size_t converged_count() const;
};

// One iteration's update from its capture: fails when the capture holds fewer than 800 peaks;
// otherwise refines every channel not yet converged, skipping (with a warning) channels without
// peaks or with a noise estimate below 1024.
Status refine_from_capture(RefineProgress& progress, const NoiseCapture& capture,
                           std::uint32_t iteration);

}  // namespace pelion::calibration
