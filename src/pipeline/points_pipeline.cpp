/*
 * Drives receiver batches through the point stages, either as a blocking task (run) or in bounded
 * pooled turns (process_queued); both hand each batch to consume, which recycles it after
 * processing. process_batch first adopts waiting subscribers and feeds the peak-dump tee, then
 * handles each message and finally publishes the missed-frame count. Heartbeats update the shared
 * state, the mirror parameters and, when scan settings change, the velocity table that the
 * combiner reads. Other messages are dropped until the first heartbeat, then pass sequencer,
 * combiner, spatial filter, optional interpolator and assembler in turn.
 */
#include "pipeline/points_pipeline.h"

#include <chrono>
#include <utility>
#include <variant>

#include "common/logging.h"

namespace pelion::pipeline {
namespace {

const log::Logger logger{"basalt_pipeline::points_pipeline"};

// The longest the task waits for a batch before it looks at its stop signal again.
constexpr std::chrono::milliseconds kStopCheckInterval{50};

}  // namespace

// The interpolator exists only when some elevation rows are listed as missing; PELION_TRY returns
// its creation error from create instead of building stages.
Result<PipelineStages> PipelineStages::create(const StageSettings& settings) {
    std::optional<ElevationInterpolator> interpolator;
    if (!settings.elevation_interp.missing_elevations.empty()) {
        PELION_TRY(interpolator, ElevationInterpolator::create(settings.elevation_interp));
    }
    return PipelineStages{
        .assembler = FrameAssembler(settings.frame_assembler),
        .interpolator = std::move(interpolator),
        .spatial_filter = SpatialOutlierFilter(settings.spatial_filter, settings.rd_outlier),
        .combiner = PeakCombiner(settings.peak_combine, settings.rd_outlier),
        .sequencer = PeakSequencer(),
    };
}

// tee_ reads links_.peak_dump_control, which is only valid because links_ is declared before tee_
// and so is already moved in; reordering the members would hand the tee a moved-from pointer.
PointsPipeline::PointsPipeline(PipelineStages stages, DspParams params, PipelineLinks links)
    : stages_(std::move(stages)),
      params_(params),
      links_(std::move(links)),
      tee_(links_.peak_dump_control) {}

PointsPipeline::~PointsPipeline() {
    links_.input->close();
}

void PointsPipeline::run(const runtime::StopSignal& stop) {
    logger.info("PointsPipeline starting (single-task mode)");
    while (!stop.stop_requested()) {
        // A bounded wait rather than a blocking pop, so a raised stop is seen even while no batch
        // arrives.
        std::optional<receiver::ReceiverBatch> batch = links_.input->pop_for(kStopCheckInterval);
        if (batch) {
            consume(std::move(*batch));
            continue;
        }
        // Nothing is pushed once the queue is closed, so closed and empty means drained.
        if (links_.input->closed() && links_.input->size() == 0) {
            logger.info("PointsPipeline input channel closed");
            return;
        }
    }
}

// For example, with max_batches 4 and 6 batches queued, four are processed and More is returned;
// with none queued on an open input the turn is Idle.
runtime::WorkerPool::Turn PointsPipeline::process_queued(std::size_t max_batches) {
    for (std::size_t i = 0; i < max_batches; ++i) {
        std::optional<receiver::ReceiverBatch> batch = links_.input->try_pop();
        if (!batch)
            return links_.input->drained() ? runtime::WorkerPool::Turn::Done
                                           : runtime::WorkerPool::Turn::Idle;
        consume(std::move(*batch));
    }
    return links_.input->size() > 0 ? runtime::WorkerPool::Turn::More
                                    : runtime::WorkerPool::Turn::Idle;
}

void PointsPipeline::consume(receiver::ReceiverBatch batch) {
    process_batch(batch);
    // The batch goes back to the queue only after every stage is done with it, so the receiver can
    // refill its storage.
    links_.input->recycle(std::move(batch));
}

void PointsPipeline::process_batch(const receiver::ReceiverBatch& batch) {
    // Subscriptions are adopted before the messages run, so a frame completed in this batch
    // already reaches them.
    links_.subscriber_inbox->drain_into(subscribers_);
    tee_.poll_control();
    tee_.forward(batch);
    for (const receiver::ReceiverMessage& message : batch) process_message(message);
    // Settled once per batch, after all its heartbeats and frames, so the stored count reflects
    // the whole batch.
    missed_.settle(stages_.assembler.frames_assembled());
    if (links_.frames_missed)
        links_.frames_missed->store(missed_.missed(), std::memory_order_relaxed);
}

void PointsPipeline::process_message(const receiver::ReceiverMessage& message) {
    // The heartbeat is applied before the state check, so the first heartbeat itself already flows
    // through the stages.
    if (const auto* raw = std::get_if<sensor::SensorStateRawV1>(&message)) apply_heartbeat(*raw);
    if (!state_) return;  // nothing is processed before the first heartbeat
    PipelineStages& s = stages_;
    for (PointsStreamMessage& sequenced : s.sequencer.process(message, *state_, params_)) {
        for (PointsStreamMessage& combined :
             s.combiner.process(std::move(sequenced), params_, *state_, lut_, mirror_)) {
            for (PointsStreamMessage& filtered : s.spatial_filter.process(std::move(combined))) {
                if (!s.interpolator) {
                    assemble(std::move(filtered));
                    continue;
                }
                for (PointsStreamMessage& interpolated :
                     s.interpolator->process(std::move(filtered)))
                    assemble(std::move(interpolated));
            }
        }
    }
}

void PointsPipeline::apply_heartbeat(const sensor::SensorStateRawV1& raw) {
    links_.sensor_state->store(raw);
    missed_.on_heartbeat(raw.total_frame_count, sensor::is_streaming(raw.sdl));
    const sensor::SensorState state = sensor::from_raw(raw);
    const std::uint32_t peaks = state.peaks_per_frame;
    if (peaks <= 1) {
        logger.warn(
            "peaks_per_frame={} is too small to determine a valid max ramp count, disabling drop "
            "detection and EOF optimisation",
            peaks);
    } else if (peaks > 65536) {
        logger.warn(
            "peaks_per_frame={} exceeds u16::MAX, disabling drop detection and EOF optimisation",
            peaks);
    }
    const std::array<float, 3> scan = {state.sdl.frame_rate_fps, state.sdl.hfov_deg,
                                       state.sdl.hfov_center_deg};
    // lut_scan_ starts empty, which compares unequal to any array, so the first heartbeat always
    // builds the table; later ones rebuild only on an exact change of the three values.
    if (scan != lut_scan_) {
        lut_ = MirrorVelocityLut::build(state);
        lut_scan_ = scan;
    }
    stages_.assembler.set_device_serial(raw.serial_number);
    state_ = state;
    // Unlike the table, the mirror parameters are refreshed on every heartbeat.
    mirror_ = MirrorDopplerParams::from_state(state);
    // While no frame ends, the clock synchronisation still wakes once per heartbeat.
    if (!frame_completed_since_heartbeat_) signal_sync();
    frame_completed_since_heartbeat_ = false;
}

void PointsPipeline::assemble(PointsStreamMessage message) {
    // Checked before the move, because the moved-from message can no longer be inspected.
    const bool end_of_frame = std::holds_alternative<EndOfFrame>(message);
    stages_.assembler.process(std::move(message), subscribers_);
    if (!end_of_frame) return;
    frame_completed_since_heartbeat_ = true;
    signal_sync();
}

void PointsPipeline::signal_sync() {
    if (links_.sync_trigger) links_.sync_trigger->notify();
}

}  // namespace pelion::pipeline
