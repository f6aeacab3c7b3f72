// The pipeline's point records and drop codes. Points are never removed
// inside the pipeline: a rejected point keeps the code of its first failure.
#pragma once

#include <array>
#include <cstdint>

#include "wire/messages.h"

namespace pelion::pipeline {

// Drop codes of point generation (1 = valid); later stages add their own.
namespace drop {
inline constexpr std::uint8_t kValid = 1;
inline constexpr std::uint8_t kZeroPowerOrMissingRamp = 2;
inline constexpr std::uint8_t kZeroNoise = 3;
inline constexpr std::uint8_t kLowBin = 4;  // frequency bin 0 or 1
inline constexpr std::uint8_t kBinOutOfRange = 5;
// Peak interpolation failed; also a missing elevation row the interpolator could not fill.
inline constexpr std::uint8_t kInterpolationFailed = 6;
inline constexpr std::uint8_t kRampCountMismatch = 8;
inline constexpr std::uint8_t kSwitchSettingMismatch = 9;
inline constexpr std::uint8_t kEncoderOrToggleInvalid = 10;
inline constexpr std::uint8_t kWaveformSegmentMismatch = 11;
inline constexpr std::uint8_t kZeroRange =
    12;  // equal beat frequencies, or range zero / not finite
inline constexpr std::uint8_t kNegativeRange = 13;  // up beat below down beat
inline constexpr std::uint8_t kLowSnr = 14;
inline constexpr std::uint8_t kAzimuthOutOfBounds = 15;
inline constexpr std::uint8_t kElevationOutOfBounds = 16;
inline constexpr std::uint8_t kRangeOutOfBounds = 17;
inline constexpr std::uint8_t kVelocityOutOfBounds = 18;
inline constexpr std::uint8_t kIsolated = 19;  // too few neighbours, or too few agreeing ones
inline constexpr std::uint8_t kAzimuthOrReflectanceInvalid = 20;
inline constexpr std::uint8_t kNotPaired = 21;
inline constexpr std::uint8_t kNoPartnerSurvived = 22;
inline constexpr std::uint8_t kLowSupport = 23;  // agreeing neighbours' pairings too weak
// Static-line mode discards the blocks of ramps 0 to 31 of every line.
inline constexpr std::uint8_t kStaticLineSettling = 24;
inline constexpr std::uint8_t kNoBandwidth = 25;
}  // namespace drop

// How a point's up/down pair was formed.
namespace pair_source {
inline constexpr std::uint8_t kNone = 0;  // placeholder, not paired
inline constexpr std::uint8_t kTwin = 1;
inline constexpr std::uint8_t kOwnPairConfirmed = 2;     // combiner, outlier removal on
inline constexpr std::uint8_t kOwnPairUnchecked = 3;     // combiner, outlier removal off
inline constexpr std::uint8_t kSynthesizedHighBeat = 4;  // anchor beat above 5 MHz in magnitude
inline constexpr std::uint8_t kSynthesizedLowBeat = 5;
}  // namespace pair_source

// One processed spectral peak.
struct PeakResult {
    float beat_freq_hz = 0.0f;  // signed
    float power = 0.0f;         // linear
    float noise = 0.0f;         // linear
    std::uint8_t drop_code = drop::kZeroPowerOrMissingRamp;
};

struct InternalPoint {
    float range_m = 0.0f;
    float radial_vel_mps = 0.0f;
    float azimuth_rad = 0.0f;
    float elevation_rad = 0.0f;
    float calibrated_reflectance = 0.0f;  // dB; minus infinity when the reflectance is not positive
    float snr_linear = 0.0f;
    std::uint16_t azimuth_index = 0;
    std::uint8_t elevation_index = 0;  // 0..254
    // A point nobody computed is a placeholder, never a valid point at the origin.
    std::uint8_t drop_code = drop::kNotPaired;
    std::uint8_t pair_source = pair_source::kNone;
};

// The eight points of one up/down ramp pair, channel order.
struct PointsBlock {
    std::array<InternalPoint, wire::kChannels> points{};
    std::int64_t timestamp_seconds = 0;
    std::uint32_t timestamp_nanoseconds = 0;
    std::uint16_t ramp_count = 0;
    std::uint8_t frame_start_toggle = 0;
};

}  // namespace pelion::pipeline
