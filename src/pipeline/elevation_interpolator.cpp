/*
 * Holds two points blocks so that each block is finished only once the block after it has arrived,
 * giving it neighbours on both sides. process shifts blocks through previous_ and current_ and
 * emits the older one. interpolate rewrites the configured missing rows of the current block in
 * place: it marks each such point invalid first and restores it only if both neighbours are valid,
 * two elevation rows away and agree in range and velocity. A gap or end-of-frame message flushes
 * both held blocks with no next block, so the missing rows of the last block stay invalid.
 */
#include "pipeline/elevation_interpolator.h"

#include <cmath>
#include <cstdlib>
#include <utility>
#include <variant>

#include "common/logging.h"

namespace pelion::pipeline {
namespace {

const log::Logger logger{"basalt_pipeline::elevation_interpolator"};

constexpr std::size_t kSwitchSettings = 16;
constexpr std::size_t kLastChannel = wire::kChannels - 1;

// Bit index of a (channel, switch setting) pair, e.g. channel 2 at setting 5 gives 2·16 + 5 = 37.
std::size_t row_bit(std::size_t channel, std::size_t switch_setting) {
    return channel * kSwitchSettings + switch_setting;
}

// The indices are compared as signed ints so that a difference of −2 is not lost to unsigned
// wrap-around: rows 10 and 12 pass, rows 10 and 10 do not.
bool two_rows_apart(const InternalPoint& a, const InternalPoint& b) {
    return std::abs(static_cast<int>(a.elevation_index) - static_cast<int>(b.elevation_index)) == 2;
}

}  // namespace

Result<ElevationInterpolator> ElevationInterpolator::create(const ElevationInterpConfig& config) {
    PELION_TRY_STATUS(config.validate());
    MissingRows missing;
    // Row x = 2·s + 32·c, so c = x >> 5 and s = (x >> 1) & 15. For example, row 70 gives channel
    // 2, setting 3 and bit 35.
    for (const std::uint8_t row : config.missing_elevations)
        missing.set(row_bit(row >> 5, (row >> 1) & 15));
    logger.info("ElevationInterpolator: range_threshold={:.3f}m, doppler_threshold={:.3f}m/s",
                config.range_threshold, config.doppler_threshold);
    return ElevationInterpolator(config, missing);
}

ElevationInterpolator::ElevationInterpolator(const ElevationInterpConfig& config,
                                             MissingRows missing)
    : range_threshold_(config.range_threshold),
      doppler_threshold_(config.doppler_threshold),
      missing_(missing) {}

StageOutput ElevationInterpolator::process(PointsStreamMessage message) {
    StageOutput out;
    if (std::holds_alternative<PeakPairBlock>(message)) {
        logger.error(
            "ElevationInterpolator received unexpected PeakPairBlock — should have been "
            "converted upstream");
        return out;
    }
    // A new block completes the held current_ block, which is interpolated with its predecessor
    // and this block. The older previous_ leaves, and both slots shift by one.
    if (auto* block = std::get_if<PointsBlock>(&message)) {
        if (current_) interpolate(*current_, previous_, block);
        if (previous_) out.push_back(std::move(*previous_));
        previous_ = std::move(current_);
        current_ = std::move(*block);
        return out;
    }
    // A gap or the end of the frame: nothing follows the held blocks.
    if (current_) interpolate(*current_, previous_, nullptr);
    if (previous_) out.push_back(std::move(*previous_));
    if (current_) out.push_back(std::move(*current_));
    // The gap or end message follows the blocks it closes, keeping stream order.
    out.push_back(std::move(message));
    // Both slots are emptied so the next block after a gap starts with no neighbours.
    previous_.reset();
    current_.reset();
    return out;
}

void ElevationInterpolator::interpolate(PointsBlock& current,
                                        const std::optional<PointsBlock>& previous,
                                        const PointsBlock* next) const {
    // The switch setting is read from the first point's elevation row, using the same row layout
    // as create.
    const std::size_t switch_setting = (current.points[0].elevation_index >> 1) & 15;
    const std::uint16_t ramp = current.ramp_count;
    const bool counter_clockwise = current.frame_start_toggle == 1;
    // Both neighbours must be exactly two ramps away, with uint16 wrap-around: ramp 65535 expects
    // a next ramp of 1 and a previous ramp of 65533.
    const bool neighbours_adjacent = previous && next &&
                                     next->ramp_count == static_cast<std::uint16_t>(ramp + 2) &&
                                     static_cast<std::uint16_t>(previous->ramp_count + 2) == ramp;

    for (std::size_t channel = 0; channel < wire::kChannels; ++channel) {
        if (!missing_.test(row_bit(channel, switch_setting))) continue;
        InternalPoint& point = current.points[channel];
        // Marked failed first, so any check below that skips the point leaves it invalid.
        point.drop_code = drop::kInterpolationFailed;
        if (!neighbours_adjacent) continue;

        // Clockwise scans step the switch setting down from block to block, counter-clockwise
        // scans step it up; at either end the neighbouring row is in the adjacent channel.
        std::size_t before = channel;
        std::size_t after = channel;
        // At channel 0 or the last channel there is no adjacent channel, so the same channel is
        // used and the two_rows_apart check decides whether it qualifies.
        if (switch_setting == 0) {
            (counter_clockwise ? before : after) = channel == 0 ? 0 : channel - 1;
        } else if (switch_setting == kSwitchSettings - 1) {
            (counter_clockwise ? after : before) =
                channel == kLastChannel ? kLastChannel : channel + 1;
        }
        const InternalPoint& a = previous->points[before];
        const InternalPoint& n = next->points[after];
        if (a.drop_code != drop::kValid || n.drop_code != drop::kValid) continue;
        if (!two_rows_apart(a, point) || !two_rows_apart(n, point)) continue;
        // Written so that a NaN difference fails.
        if (!(std::fabs(a.range_m - n.range_m) < range_threshold_)) continue;
        if (!(std::fabs(a.radial_vel_mps - n.radial_vel_mps) < doppler_threshold_)) continue;

        // Range, velocity, reflectance and SNR become plain means of the two neighbours.
        point.range_m = (a.range_m + n.range_m) * 0.5f;
        point.radial_vel_mps = (a.radial_vel_mps + n.radial_vel_mps) * 0.5f;
        point.calibrated_reflectance = (a.calibrated_reflectance + n.calibrated_reflectance) * 0.5f;
        point.snr_linear = (a.snr_linear + n.snr_linear) * 0.5f;
        point.drop_code = drop::kValid;
    }
}

}  // namespace pelion::pipeline
