// The sensor status: the raw fields of the latest heartbeat (SensorStateRawV1)
// and their conversion into the physical-unit snapshot SensorState, whose
// C layout (from pelion_api.h) crosses the C interface by value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "pelion_api.h"
#include "sensor/enums.h"
#include "wire/messages.h"
#include "wire/timestamp.h"

namespace pelion::sensor {

// The C records, used directly so the C++ side cannot drift from the header.
using ::CalibrationState;
using ::CounterState;
using ::DeviceInfo;
using ::DspHeaderState;
using ::HealthState;
using ::SdlDeviceState;
using ::SensorState;
using ::TimeSyncState;

// The raw SDL part: the last command's status, then the 8 configuration bytes as in heartbeat
// bytes 42..49.
struct SdlStateRawV1 {
    std::uint8_t msg_status = 0;
    std::uint8_t state = 0;
    std::uint8_t frame_rate = 0;  // half frames per second
    std::uint16_t hfov = 0;       // tenths of a degree
    std::int16_t hfov_center = 0;
    std::uint8_t ramp_bandwidth = 0;  // tenths of a GHz
    std::uint8_t ramp_length = 0;

    friend bool operator==(const SdlStateRawV1&, const SdlStateRawV1&) = default;
};

// The heartbeat's status fields as raw integers, plus the embedded DSP record's time stamp
// and scan direction and the frame count of the heartbeat that wrote them.
struct SensorStateRawV1 {
    std::uint32_t serial_number = 0;
    std::int8_t product_id = 0;
    std::uint8_t fpga_version_major = 0;
    std::uint8_t fpga_version_minor = 0;
    std::uint8_t fpga_version_patch = 0;
    std::uint8_t mcu_version_major = 0;
    std::uint8_t mcu_version_minor = 0;
    std::uint8_t mcu_version_patch = 0;
    std::uint64_t error_word = 0;
    std::uint32_t hardware_health = 0;
    std::uint8_t power_health = 0;
    std::int16_t granite_board_temp_c = 0;
    std::int16_t quill_board_temp_c = 0;
    std::int16_t pic_temp_c = 0;
    std::int16_t soa_temp_c = 0;
    std::int16_t adc_temp_c = 0;
    std::uint16_t ll_fom = 0;
    std::uint16_t ll_fom_smoothed = 0;
    std::uint16_t lo_power_mon = 0;
    std::uint16_t fpga_temp_c = 0;
    SdlStateRawV1 sdl;
    std::uint16_t encoder_azimuth_offset = 0;
    std::int16_t doppler_calibration_mirror_bias = 0;
    std::int16_t doppler_calibration_mirror_offset = 0;
    std::uint16_t chirp_bandwidth_hz = 0;
    std::int8_t datum_delta_x_m = 0;
    std::int8_t datum_delta_y_m = 0;
    std::int8_t datum_delta_z_m = 0;
    std::array<float, 6> encoder_eccentricity_coeffs{};
    // Thousandths; the defaults make a neutral polynomial and unit channel scales.
    std::array<std::int16_t, 4> reflectance_poly_coeffs{0, 0, 1000, 0};
    std::array<std::int16_t, 7> reflectance_channel_scales{1000, 1000, 1000, 1000,
                                                           1000, 1000, 1000};
    std::uint64_t total_frame_count = 0;
    std::uint64_t total_ramp_count = 0;
    std::uint32_t total_drops_count = 0;
    std::uint8_t any_drops_sticky = 0;
    std::uint32_t mcu_cycles_counter = 0;
    wire::Timestamp timestamp;
    std::uint8_t frame_start_toggle = 0;
    std::uint64_t last_heartbeat_frame = 0;
};

// Copies every status field and the embedded record's time stamp and scan direction;
// `frame_count` becomes `last_heartbeat_frame`. Nothing is validated here.
void update_from_heartbeat(SensorStateRawV1& raw, const wire::HeartbeatMessage& heartbeat,
                           std::uint64_t frame_count);

// True when the raw configuration bytes equal the command's (msg_status is not compared).
bool matches_command(const SensorStateRawV1& raw, const wire::SdlCommand& command);

// True in PointCloud, the only state in which points stream.
bool is_streaming(const SdlStateRawV1& sdl);

// Conversions into physical units. Out-of-range state and ramp-length bytes read Unknown
// and are logged at error level.
SensorState from_raw(const SensorStateRawV1& raw);
SdlDeviceState from_raw(const SdlStateRawV1& sdl);
// The configuration a command requests, in the units the sensor confirms it in (900 fps in
// linescan); `sdl_status` is that of the command's `msg_status`.
SdlDeviceState from_command(const wire::SdlCommand& command);

// Records expected per frame for a heartbeat frame-rate byte (half frames per second);
// 0 when the rate gives no usable frame time.
std::uint32_t peaks_per_frame_for_rate(std::uint8_t frame_rate_raw);
// As above, with static-line mode (HFOV 0 and the frame-rate sentinel) giving 64.
std::uint32_t peaks_per_frame(const SdlStateRawV1& sdl);

// The command that reproduces the confirmed configuration, or the configuration error.
Result<wire::SdlCommand> to_sdl_command(const SdlDeviceState& sdl);
Result<wire::SdlCommand> to_sdl_command(const SensorState& state);

// "BSL-30-005", "SIM-SW", "Unknown".
std::string device_id_string(const DeviceInfo& device);
// "v1.2.3".
std::string fpga_version_string(const DeviceInfo& device);
std::string mcu_version_string(const DeviceInfo& device);

// "SdlDeviceState { state: Idle, frame_rate: 10 fps, ... }".
std::string to_string(const SdlDeviceState& sdl);
std::string to_string(const SdlStateRawV1& sdl);

}  // namespace pelion::sensor
