// Fixed-size payloads of sensor datagrams. Each type is packed so that its
// bytes are exactly its little-endian wire bytes: decoding and encoding is a
// byte copy.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "wire/timestamp.h"

namespace pelion::wire {

static_assert(std::endian::native == std::endian::little,
              "wire structs are read in place: a little-endian host is required");

#define PELION_PACKED __attribute__((packed))

struct PELION_PACKED PeakRecord {
    std::uint16_t noise_mean_estimate;
    std::uint16_t frequency_bin;
    std::uint32_t left_bin_power;
    std::uint32_t center_bin_power;
    std::uint32_t right_bin_power;
};
static_assert(sizeof(PeakRecord) == 16);

inline constexpr std::size_t kChannels = 8;

// One DSP record: the spectral peaks of one ramp, one entry per channel.
struct PELION_PACKED PeaksMessage {
    Timestamp timestamp;
    std::uint16_t ramp_count;
    std::uint8_t laser_waveform_segment;
    std::int16_t mirror_encoder_count_latched;
    std::uint8_t switch_setting;
    std::uint8_t frame_start_toggle;
    PeakRecord peaks[kChannels];
};
static_assert(sizeof(PeaksMessage) == 147);

// The state and scan-configuration command. Heartbeat bytes 42..50 share this layout.
struct PELION_PACKED SdlCommand {
    std::uint8_t req_state;
    std::uint8_t req_frame_rate;
    std::uint16_t req_hfov;
    std::int16_t req_hfov_center;
    std::uint8_t req_ramp_bandwidth;
    std::uint8_t req_ramp_length;
    std::uint8_t msg_status;
};
static_assert(sizeof(SdlCommand) == 9);

struct PELION_PACKED HeartbeatMessage {
    std::uint32_t serial_number;
    std::int8_t product_id;
    std::uint8_t fpga_version_major;
    std::uint8_t fpga_version_minor;
    std::uint8_t fpga_version_patch;
    std::uint8_t mcu_version_major;
    std::uint8_t mcu_version_minor;
    std::uint8_t mcu_version_patch;
    std::uint64_t error_word;
    std::uint32_t hardware_health;
    std::uint8_t power_health;
    std::int16_t granite_board_temp_c;  // 1/16 degree C
    std::int16_t quill_board_temp_c;
    std::int16_t pic_temp_c;
    std::int16_t soa_temp_c;
    std::int16_t adc_temp_c;
    std::uint16_t ll_fom;           // thousandths
    std::uint16_t ll_fom_smoothed;  // thousandths
    std::uint16_t lo_power_mon;
    std::uint16_t fpga_temp_c;  // raw sensor code
    // Bytes 42..50: the configuration the sensor runs and the last command's status.
    std::uint8_t device_state;
    std::uint8_t frame_rate;      // half frames per second
    std::uint16_t hfov;           // tenths of a degree
    std::int16_t hfov_center;     // tenths of a degree
    std::uint8_t ramp_bandwidth;  // tenths of a GHz
    std::uint8_t ramp_length;
    std::uint8_t msg_status;
    std::uint16_t encoder_azimuth_offset;
    std::int16_t doppler_calibration_mirror_bias;    // millionths
    std::int16_t doppler_calibration_mirror_offset;  // millionths
    std::uint16_t chirp_bandwidth_hz;                // MHz
    std::int8_t datum_delta_x_m;                     // millimetres
    std::int8_t datum_delta_y_m;
    std::int8_t datum_delta_z_m;
    float encoder_eccentricity_coeffs[6];
    std::int16_t reflectance_poly_coeffs[4];     // thousandths
    std::int16_t reflectance_channel_scales[7];  // thousandths
    std::uint64_t total_frame_count;
    std::uint64_t total_ramp_count;
    std::uint32_t total_drops_count;
    std::uint8_t any_drops_sticky;
    std::uint32_t mcu_cycles_counter;
    PeaksMessage dsp_peaks;

    // The echoed configuration (bytes 42..50) in command form.
    SdlCommand sdl_echo() const {
        SdlCommand command;
        std::memcpy(&command, &device_state, sizeof command);
        return command;
    }
};
static_assert(sizeof(HeartbeatMessage) == 280);
static_assert(offsetof(HeartbeatMessage, device_state) == 42);
static_assert(offsetof(HeartbeatMessage, encoder_eccentricity_coeffs) == 62);
static_assert(offsetof(HeartbeatMessage, total_frame_count) == 108);
static_assert(offsetof(HeartbeatMessage, dsp_peaks) == 133);

// Payloads the host only checks for size and passes through unchanged.
template <std::size_t N, int Tag>
struct OpaqueBlock {
    std::array<std::uint8_t, N> bytes{};
};
using McuBootimageWrite = OpaqueBlock<27, 7>;
using McuBootimageHostread = OpaqueBlock<27, 10>;
using QspiMailboxWrite = OpaqueBlock<69, 11>;
using DebugConfigMailboxWrite = OpaqueBlock<39, 12>;
using BasaltWhoami = OpaqueBlock<22, 13>;

#undef PELION_PACKED

// Views a fixed-size wire value as its bytes.
template <class T>
std::span<const std::uint8_t, sizeof(T)> as_bytes(const T& value) {
    return std::span<const std::uint8_t, sizeof(T)>(reinterpret_cast<const std::uint8_t*>(&value),
                                                    sizeof(T));
}

}  // namespace pelion::wire
