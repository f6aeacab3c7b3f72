/*
 * Builds output frames from points blocks and hands each finished frame to the subscribers.
 * add_block starts a frame on the first block after a publish and stamps the header with that
 * block's timestamp. It then appends one point per kept block point, timed by the block's ramp
 * count. An EndOfFrame message publishes the frame under its frame index. A frame that reaches
 * frame::kMaxFramePoints is discarded, and its further blocks are ignored until the next
 * EndOfFrame.
 */
#include "pipeline/frame_assembler.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "common/logging.h"
#include "frame/capnp_message.h"
#include "frame/point.h"
#include "frame/version.h"

namespace pelion::pipeline {
namespace {

const log::Logger logger{"basalt_pipeline::frame_assembler"};

// A point's time within its frame: the ramp count times the 16.384 µs ramp period.
constexpr int kRampPeriodShift = 14;

}  // namespace

FrameAssembler::FrameAssembler(const FrameAssemblerConfig& config)
    : filter_invalid_points_(config.filter_invalid_points) {}

FrameAssembler::~FrameAssembler() {
    if (!owner_) return;
    logger.info("FrameAssembler shutting down");
    logger.info("  Total frames assembled: {}", frames_assembled_);
    logger.info("  Total points assembled: {}", points_assembled_);
    if (frames_oversized_ > 0)
        logger.warn("  Frames dropped at {} points: {}", frame::kMaxFramePoints, frames_oversized_);
}

void FrameAssembler::process(PointsStreamMessage message,
                             std::vector<SubscriberSender>& subscribers) {
    if (const auto* block = std::get_if<PointsBlock>(&message)) {
        add_block(*block);
    } else if (const auto* end = std::get_if<EndOfFrame>(&message)) {
        // With no frame under way (no block since the last publish, or the frame was dropped)
        // nothing is published. Either way dropping stops here, so the next block starts a fresh
        // frame.
        if (frame_) publish(end->frame_index, subscribers);
        dropping_frame_ = false;
    } else if (std::holds_alternative<PeakPairBlock>(message)) {
        logger.error(
            "FrameAssembler received unexpected PeakPairBlock — should have been converted "
            "upstream");
    }
    // DroppedBlocks: the frame simply lacks those points.
}

void FrameAssembler::set_device_serial(std::uint32_t serial) {
    // An unchanged serial returns early, so the overflow warning is logged once per new serial,
    // not once per call.
    if (serial == sensor_serial_) return;
    sensor_serial_ = serial;
    // Serials up to 65535 fit the 16-bit header field; larger ones are written as 0, e.g. 70000
    // gives device serial 0.
    if (serial <= std::numeric_limits<std::uint16_t>::max()) {
        device_serial_ = static_cast<std::uint16_t>(serial);
        return;
    }
    device_serial_ = 0;
    logger.warn(
        "Sensor serial {} does not fit the frame header's 16-bit device serial; its frames carry "
        "device serial 0",
        serial);
}

void FrameAssembler::add_block(const PointsBlock& block) {
    if (dropping_frame_) return;
    if (!frame_) {
        frame_ = std::make_shared<frame::PelionFrameWrapper>();
        // Reserves the size of the largest frame published so far.
        frame_->points.reserve(reserve_points_);
        frame::PelionHeaderWrapper& header = frame_->header;
        header.timestamp_seconds = block.timestamp_seconds;
        header.timestamp_nanoseconds = static_cast<std::int32_t>(block.timestamp_nanoseconds);
        header.message_type = frame::MessageType::PelionFrame;
        header.device_serial = device_serial_;
        header.device_type = frame::DeviceType::Basalt;
        header.proto_version = frame::kProtoVersion;
        header.api_version = frame::kApiVersion;
    }
    // Ramp 3 gives 3 << 14 = 49152 ns. Even ramp 65535 gives about 1.07e9, which fits int32, and
    // every point of the block gets this same time.
    const auto nanosecs = static_cast<std::int32_t>(block.ramp_count) << kRampPeriodShift;
    for (const InternalPoint& point : block.points) {
        if (filter_invalid_points_ && point.drop_code != drop::kValid) continue;
        // Checked before appending, so a frame holds at most kMaxFramePoints points and the next
        // point triggers the drop.
        if (frame_->points.size() == frame::kMaxFramePoints) {
            drop_oversized_frame();
            return;
        }
        frame::update_point_data_from_point(point, frame_->points.emplace_back(), nanosecs);
    }
}

void FrameAssembler::drop_oversized_frame() {
    ++frames_oversized_;
    logger.warn(
        "Frame reached {} points without an end (is the sensor's ramp counter stuck?); dropping "
        "it and its further points until it ends ({} frames dropped so far)",
        frame::kMaxFramePoints, frames_oversized_);
    // Emptying frame_ together with setting dropping_frame_ makes add_block ignore blocks until
    // EndOfFrame clears the flag.
    frame_.reset();
    dropping_frame_ = true;
}

void FrameAssembler::publish(std::uint32_t frame_index,
                             std::vector<SubscriberSender>& subscribers) {
    frame_->header.frame_index = frame_index;
    const std::size_t points = frame_->points.size();
    ++frames_assembled_;
    points_assembled_ += points;
    reserve_points_ = std::max(reserve_points_, points);
    logger.trace("Frame {} assembled: {} points", frame_index, points);
    // Moving out of frame_ empties it, so the next block starts a new frame; every subscriber is
    // sent this same shared frame.
    const SharedFrame published = std::move(frame_);
    // A subscriber whose send returns false is erased from the caller's list and gets no further
    // frames.
    std::erase_if(subscribers, [&](SubscriberSender& sender) { return !sender.send(published); });
}

}  // namespace pelion::pipeline
