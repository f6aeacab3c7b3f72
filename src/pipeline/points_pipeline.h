// The pipeline driver: one task (or turns of a pooled job) takes the receiver's batches, keeps the sensor state current
// from the heartbeats, and pushes every message through the stages (peak sequencer, peak
// combiner, spatial outlier filter, elevation interpolator when configured, frame assembler),
// which publish each complete frame to the subscriptions. The chain is depth-first and keeps
// order: all outputs of one input pass on before the stage takes its next input.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "pipeline/dsp_config.h"
#include "pipeline/elevation_interpolator.h"
#include "pipeline/frame_assembler.h"
#include "pipeline/frame_subscription.h"
#include "pipeline/mirror_velocity_lut.h"
#include "pipeline/missed_frames.h"
#include "pipeline/peak_combiner.h"
#include "pipeline/peak_dump_tee.h"
#include "pipeline/peak_sequencer.h"
#include "pipeline/point_generation.h"
#include "pipeline/spatial_outlier_filter.h"
#include "pipeline/stage_config.h"
#include "receiver/basalt_receiver.h"
#include "runtime/notify.h"
#include "runtime/stop_signal.h"
#include "runtime/worker_pool.h"
#include "sensor/sensor_state.h"
#include "sensor/shared_sensor_state.h"

namespace pelion::pipeline {

// The configuration sections the stages are built from.
struct StageSettings {
    PeakCombineConfig peak_combine;
    RdOutlierConfig rd_outlier;
    SpatialOutlierConfig spatial_filter;
    ElevationInterpConfig elevation_interp;
    FrameAssemblerConfig frame_assembler;
};

// The stages, declared last stage first so that they are released in chain order (the
// sequencer's summary first).
struct PipelineStages {
    FrameAssembler assembler;
    std::optional<ElevationInterpolator> interpolator;  // only when rows are listed as missing
    SpatialOutlierFilter spatial_filter;
    PeakCombiner combiner;
    PeakSequencer sequencer;

    // Fails with the interpolator's error for an invalid list of missing rows.
    static Result<PipelineStages> create(const StageSettings& settings);
};

// What the pipeline shares with its client. Every link is required except `sync_trigger`,
// which only a client that synchronises the sensor clock has.
struct PipelineLinks {
    std::shared_ptr<receiver::BatchQueue> input;
    std::shared_ptr<sensor::SharedSensorState> sensor_state;
    std::shared_ptr<SubscriberInbox> subscriber_inbox;
    std::shared_ptr<PeakDumpControl> peak_dump_control;
    // Raised at every end of frame, and at a heartbeat when no frame ended since the last one.
    std::shared_ptr<runtime::Notify> sync_trigger;
    // Optional: kept at the count of whole frames the sensor made that were not published
    // (MissedFrames), brought up to date after each batch with a heartbeat.
    std::shared_ptr<std::atomic<std::uint64_t>> frames_missed;
};

class PointsPipeline {
  public:
    PointsPipeline(PipelineStages stages, DspParams params, PipelineLinks links);
    PointsPipeline(const PointsPipeline&) = delete;
    PointsPipeline& operator=(const PointsPipeline&) = delete;
    // Closes the input (a receiver still feeding it stops), then releases the stages in chain
    // order.
    ~PointsPipeline();

    // The pipeline task: processes batches until the input is closed and drained, or `stop` is
    // raised, which it notices within 50 ms plus the batch at hand.
    void run(const runtime::StopSignal& stop);

    // One turn on a worker pool: processes up to `max_batches` queued batches without waiting.
    // Done once the input is closed and drained, More when batches are left, Idle otherwise.
    runtime::WorkerPool::Turn process_queued(std::size_t max_batches);

    // Processes the batch, then hands it back to the input queue to be filled again.
    void consume(receiver::ReceiverBatch batch);
    // Adopts the subscriptions waiting in the inbox, offers the batch to the peak-dump tee, then
    // processes its messages in order. Messages before the first heartbeat reach only the tee.
    void process_batch(const receiver::ReceiverBatch& batch);

    // The state of the latest heartbeat; nothing before the first.
    const std::optional<sensor::SensorState>& current_state() const { return state_; }
    const PipelineStages& stages() const { return stages_; }
    std::uint64_t frames_missed() const { return missed_.missed(); }

  private:
    void process_message(const receiver::ReceiverMessage& message);
    void apply_heartbeat(const sensor::SensorStateRawV1& raw);
    void assemble(PointsStreamMessage message);
    void signal_sync();

    PipelineStages stages_;
    DspParams params_;
    PipelineLinks links_;
    PeakDumpTee tee_;
    std::vector<SubscriberSender> subscribers_;  // in adoption order

    std::optional<sensor::SensorState> state_;
    MirrorVelocityLut lut_;
    // The scan settings the table was built for (frame rate, HFOV, centre): the table is rebuilt
    // only when a heartbeat changes them.
    std::optional<std::array<float, 3>> lut_scan_;
    MirrorDopplerParams mirror_;
    bool frame_completed_since_heartbeat_ = false;
    MissedFrames missed_;
};

}  // namespace pelion::pipeline
