/*
 * Turns the receiver's stream of heartbeats and ramps into frames. A heartbeat hands out any open
 * frame through finish, refreshes the sensor state, velocity table and Doppler parameters, and
 * opens a new frame with a filled header when the sensor streams. A ramp goes to on_ramp, which
 * holds an up ramp until its down ramp arrives and passes pairs or lone ramps to add_block, which
 * appends their points to the open frame. open_, pending_up_ and last_ramp_ carry the frame in
 * progress between calls.
 */
#include "demo_frame_builder.h"

#include <variant>

#include "frame/point.h"
#include "frame/version.h"

namespace pelion::demo {
namespace {

constexpr std::int32_t kRampPeriodNs = 16'384;

frame::PelionVersionWrapper sensor_version(frame::VersionType type, std::uint8_t major,
                                           std::uint8_t minor, std::uint8_t patch) {
    return {type, frame::ReleaseType::Unset, major, minor, patch};
}

}  // namespace

std::optional<BuiltFrame> DemoFrameBuilder::add(const receiver::ReceiverMessage& message) {
    if (const auto* raw = std::get_if<sensor::SensorStateRawV1>(&message))
        return on_heartbeat(*raw);
    return on_ramp(std::get<wire::PeaksMessage>(message));
}

std::optional<BuiltFrame> DemoFrameBuilder::on_heartbeat(const sensor::SensorStateRawV1& raw) {
    // A frame still open lost its last ramp; it ends here.
    std::optional<BuiltFrame> finished = finish();

    // The state is replaced only after finish, so a pending up ramp flushed there is still
    // processed with the previous heartbeat's state, table and parameters.
    raw_ = raw;
    state_ = sensor::from_raw(raw);
    lut_ = pipeline::MirrorVelocityLut::build(state_);
    mirror_ = pipeline::MirrorDopplerParams::from_state(state_);
    // With no frame opened, on_ramp drops every ramp until a streaming heartbeat arrives.
    if (!sensor::is_streaming(raw.sdl)) return finished;

    BuiltFrame& next = open_.emplace();
    next.direction = raw.frame_start_toggle == 1 ? sensor::DspFrameStartToggle::CCW
                                                 : sensor::DspFrameStartToggle::CW;
    frame::PelionHeaderWrapper& header = next.frame.header;
    header.timestamp_seconds = raw.timestamp.seconds();
    header.timestamp_nanoseconds = static_cast<std::int32_t>(raw.timestamp.nanoseconds());
    header.frame_index = static_cast<std::uint32_t>(raw.total_frame_count);
    header.message_type = frame::MessageType::PelionFrame;
    header.device_serial = static_cast<std::uint16_t>(raw.serial_number);
    header.device_type = frame::DeviceType::Basalt;
    header.proto_version = frame::kProtoVersion;
    header.api_version = frame::kApiVersion;
    header.firmware_version = sensor_version(frame::VersionType::Firmware, raw.mcu_version_major,
                                             raw.mcu_version_minor, raw.mcu_version_patch);
    header.hdl_version = sensor_version(frame::VersionType::Hdl, raw.fpga_version_major,
                                        raw.fpga_version_minor, raw.fpga_version_patch);
    // Each pair of ramps gives kChannels points: with 160 ramps per frame and 8 channels, 80
    // blocks reserve 640 points.
    next.frame.points.reserve(state_.peaks_per_frame / 2 * wire::kChannels);
    return finished;
}

std::optional<BuiltFrame> DemoFrameBuilder::on_ramp(const wire::PeaksMessage& ramp) {
    // last_ramp_ is cleared by finish, so a new frame's first ramp is always accepted; after ramp
    // 12, a ramp 12 or 9 is dropped.
    if (!open_ || (last_ramp_ && ramp.ramp_count <= *last_ramp_)) return std::nullopt;
    last_ramp_ = ramp.ramp_count;
    if (ramp.laser_waveform_segment == 0) {
        if (pending_up_) add_block(pending_up_, std::nullopt);
        pending_up_ = ramp;
        return std::nullopt;
    }
    // Up 6 with down 7 make one block; up 6 then down 9 make two unpaired blocks.
    if (pending_up_ && pending_up_->ramp_count + 1 == ramp.ramp_count) {
        add_block(pending_up_, ramp);
    } else {
        if (pending_up_) add_block(pending_up_, std::nullopt);
        add_block(std::nullopt, ramp);
    }
    pending_up_.reset();
    // Only a down ramp can close the frame: with 160 ramps, the one at count 159.
    if (ramp.ramp_count + 1u == state_.peaks_per_frame) return finish();
    return std::nullopt;
}

// Dereferences open_, so callers must ensure a frame is open; on_ramp and finish both check.
void DemoFrameBuilder::add_block(const std::optional<wire::PeaksMessage>& up,
                                 const std::optional<wire::PeaksMessage>& down) {
    const auto block = pipeline::PeakPairBlock::create(up, down, state_.peaks_per_frame,
                                                       params_.snr_pre_threshold);
    const pipeline::PointsBlock points =
        pipeline::process_twin_block(block, params_, state_, lut_, mirror_);
    BuiltFrame& built = *open_;
    ++built.blocks;
    built.unpaired_blocks += !(up && down);
    for (const pipeline::InternalPoint& point : points.points) {
        // Each point's time offset is its ramp count times the ramp period: ramp 10 gives 163,840
        // ns.
        frame::update_point_data_from_point(point, built.frame.points.emplace_back(),
                                            points.ramp_count * kRampPeriodNs);
    }
}

std::optional<BuiltFrame> DemoFrameBuilder::finish() {
    if (pending_up_ && open_) add_block(pending_up_, std::nullopt);
    pending_up_.reset();
    last_ramp_.reset();
    std::optional<BuiltFrame> finished = std::move(open_);
    // Moving from an optional leaves it holding a moved-from frame, so the reset is needed to mark
    // none open.
    open_.reset();
    return finished;
}

}  // namespace pelion::demo
