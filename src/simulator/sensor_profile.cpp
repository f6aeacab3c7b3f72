/*
 * Builds a heartbeat by copying the profile's identity, health and calibration fields, the running
 * state and configuration, the counters and the newest DSP record into a zeroed message. Only the
 * chirp bandwidth and the sticky drop flag are derived rather than copied.
 */
#include "simulator/sensor_profile.h"

#include <cstring>

namespace pelion::simulator {

wire::HeartbeatMessage make_heartbeat(const SensorProfile& profile, const wire::SdlCommand& running,
                                      const HeartbeatCounters& counters,
                                      const wire::PeaksMessage& newest_record) {
    const auto& id = profile.identity;
    const auto& health = profile.health;
    const auto& cal = profile.calibration;
    // Value-initialised, so any field not set below goes out as zero.
    wire::HeartbeatMessage hb{};
    hb.serial_number = id.serial_number;
    hb.product_id = id.product_id;
    hb.fpga_version_major = id.fpga_version[0];
    hb.fpga_version_minor = id.fpga_version[1];
    hb.fpga_version_patch = id.fpga_version[2];
    hb.mcu_version_major = id.mcu_version[0];
    hb.mcu_version_minor = id.mcu_version[1];
    hb.mcu_version_patch = id.mcu_version[2];
    hb.error_word = health.error_word;
    hb.hardware_health = health.hardware_health;
    hb.power_health = health.power_health;
    hb.granite_board_temp_c = health.granite_board_temp;
    hb.quill_board_temp_c = health.quill_board_temp;
    hb.pic_temp_c = health.pic_temp;
    hb.soa_temp_c = health.soa_temp;
    hb.adc_temp_c = health.adc_temp;
    hb.ll_fom = health.ll_fom;
    hb.ll_fom_smoothed = health.ll_fom_smoothed;
    hb.lo_power_mon = health.lo_power_mon;
    hb.fpga_temp_c = health.fpga_temp_code;
    // The running command's bytes, status included, become the device-state block byte for byte.
    std::memcpy(&hb.device_state, &running, sizeof running);
    // A negative offset keeps its 16-bit pattern through the conversion to unsigned.
    hb.encoder_azimuth_offset = static_cast<std::uint16_t>(cal.encoder_azimuth_offset);
    hb.doppler_calibration_mirror_bias = cal.doppler_calibration_mirror_bias;
    hb.doppler_calibration_mirror_offset = cal.doppler_calibration_mirror_offset;
    // The bandwidth byte is scaled by 100: byte 25 gives 2500, byte 100 gives 10000.
    hb.chirp_bandwidth_hz = static_cast<std::uint16_t>(running.req_ramp_bandwidth * 100u);
    hb.datum_delta_x_m = cal.datum_delta_mm[0];
    hb.datum_delta_y_m = cal.datum_delta_mm[1];
    hb.datum_delta_z_m = cal.datum_delta_mm[2];
    // Each calibration array is copied with the size of the heartbeat field.
    std::memcpy(hb.encoder_eccentricity_coeffs, cal.encoder_eccentricity_coeffs.data(),
                sizeof hb.encoder_eccentricity_coeffs);
    std::memcpy(hb.reflectance_poly_coeffs, cal.reflectance_poly_coeffs.data(),
                sizeof hb.reflectance_poly_coeffs);
    std::memcpy(hb.reflectance_channel_scales, cal.reflectance_channel_scales.data(),
                sizeof hb.reflectance_channel_scales);
    hb.total_frame_count = counters.total_frame_count;
    hb.total_ramp_count = counters.total_ramp_count;
    hb.total_drops_count = counters.total_drops_count;
    // The flag is derived from the drop count: set once any drop has been counted.
    hb.any_drops_sticky = counters.total_drops_count > 0 ? 1 : 0;
    // This value is taken as given; callers pass sensor time divided by 1000.
    hb.mcu_cycles_counter = counters.mcu_cycles_counter;
    // The heartbeat carries a copy of the most recent DSP record.
    hb.dsp_peaks = newest_record;
    return hb;
}

}  // namespace pelion::simulator
