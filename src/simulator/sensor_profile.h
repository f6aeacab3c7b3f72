// What a simulated unit reports about itself in every heartbeat: identity,
// health readings and factory calibration, in the raw units of the heartbeat.
#pragma once

#include <array>
#include <cstdint>

#include "wire/messages.h"

namespace pelion::simulator {

struct SensorIdentity {
    // With product id 4 the host names the unit "BSL-30-" and this number with three digits.
    std::uint32_t serial_number = 5;
    std::int8_t product_id = 4;
    std::array<std::uint8_t, 3> fpga_version{1, 3, 3};
    std::array<std::uint8_t, 3> mcu_version{2, 5, 0};
};

struct SensorHealth {
    std::uint64_t error_word = 0;
    std::uint32_t hardware_health = 0;
    std::uint8_t power_health = 0;
    std::int16_t granite_board_temp = 38 * 16;  // 1/16 °C
    std::int16_t quill_board_temp = 41 * 16;
    std::int16_t pic_temp = 45 * 16;
    std::int16_t soa_temp = 47 * 16;
    std::int16_t adc_temp = 43 * 16;
    std::uint16_t ll_fom = 962;  // thousandths
    std::uint16_t ll_fom_smoothed = 958;
    std::uint16_t lo_power_mon = 2100;
    std::uint16_t fpga_temp_code = 41'850;  // ≈ 49 °C (code × 0.0077 − 273.15)
};

// Factory calibration. The simulated optics obey it, so a host that applies it recovers the scene.
struct SensorCalibration {
    std::int16_t encoder_azimuth_offset = 0;             // encoder counts
    std::int16_t doppler_calibration_mirror_bias = 0;    // millionths
    std::int16_t doppler_calibration_mirror_offset = 0;  // millionths
    std::array<std::int8_t, 3> datum_delta_mm{25, 0, 0};
    std::array<float, 6> encoder_eccentricity_coeffs{};
    // All below 0.001: the host reports uncalibrated reflectance (range² × SNR).
    std::array<std::int16_t, 4> reflectance_poly_coeffs{};
    std::array<std::int16_t, 7> reflectance_channel_scales{1000, 1000, 1000, 1000,
                                                           1000, 1000, 1000};
};

struct SensorProfile {
    SensorIdentity identity;
    SensorHealth health;
    SensorCalibration calibration;
};

struct HeartbeatCounters {
    std::uint64_t total_frame_count = 0;
    std::uint64_t total_ramp_count = 0;
    std::uint32_t total_drops_count = 0;
    std::uint32_t mcu_cycles_counter = 0;
};

// A heartbeat: the profile, the running configuration with the last command's status (heartbeat
// bytes 42..50), the counters and the embedded newest DSP record. The calibrated chirp bandwidth
// is the running ramp bandwidth.
wire::HeartbeatMessage make_heartbeat(const SensorProfile& profile, const wire::SdlCommand& running,
                                      const HeartbeatCounters& counters,
                                      const wire::PeaksMessage& newest_record);

}  // namespace pelion::simulator
