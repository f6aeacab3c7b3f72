/*
 * Converts the raw integers copied from each heartbeat into the physical-unit C records, and
 * converts those records back into commands. update_from_heartbeat overwrites a SensorStateRawV1
 * field by field. from_raw then scales it into SensorState. The SDL part can also be produced from
 * a command through from_command, so requested and confirmed settings compare in the same units.
 * to_sdl_command goes the other way through default_sdl_command and configure, and peaks_per_frame
 * derives the expected records per frame from the frame-rate byte. The static asserts pin the size
 * and offsets of each C record, so a layout change in the C header stops the build.
 */
#include "sensor/sensor_state.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "common/logging.h"
#include "config/number_text.h"
#include "sensor/sdl_command.h"

namespace pelion::sensor {
namespace {

const log::Logger logger{"pelion_types::sensor_state"};

// The C layouts are binding: check every offset the interface documents.
static_assert(sizeof(SdlDeviceState) == 24);
// Offsets are checked field by field, not just sizes, so a reorder that keeps the total size still
// fails here.
static_assert(offsetof(SdlDeviceState, device_state) == 0);
static_assert(offsetof(SdlDeviceState, sdl_status) == 1);
static_assert(offsetof(SdlDeviceState, frame_rate_fps) == 4);
static_assert(offsetof(SdlDeviceState, hfov_deg) == 8);
static_assert(offsetof(SdlDeviceState, hfov_center_deg) == 12);
static_assert(offsetof(SdlDeviceState, ramp_bandwidth_ghz) == 16);
static_assert(offsetof(SdlDeviceState, ramp_length) == 20);

static_assert(sizeof(HealthState) == 56);
static_assert(offsetof(HealthState, error_word) == 0);
static_assert(offsetof(HealthState, hardware_health) == 8);
static_assert(offsetof(HealthState, power_health) == 12);
static_assert(offsetof(HealthState, granite_board_temp_c) == 16);
static_assert(offsetof(HealthState, quill_board_temp_c) == 20);
static_assert(offsetof(HealthState, pic_temp_c) == 24);
static_assert(offsetof(HealthState, soa_temp_c) == 28);
static_assert(offsetof(HealthState, adc_temp_c) == 32);
static_assert(offsetof(HealthState, fpga_temp_c) == 36);
static_assert(offsetof(HealthState, ll_fom) == 40);
static_assert(offsetof(HealthState, ll_fom_smoothed) == 44);
static_assert(offsetof(HealthState, lo_power_mon) == 48);

static_assert(sizeof(CounterState) == 32);
static_assert(offsetof(CounterState, total_frame_count) == 0);
static_assert(offsetof(CounterState, total_ramp_count) == 8);
static_assert(offsetof(CounterState, total_drops_count) == 16);
static_assert(offsetof(CounterState, any_drops_sticky) == 20);
static_assert(offsetof(CounterState, mcu_cycles_counter) == 24);

static_assert(sizeof(DeviceInfo) == 12);
static_assert(offsetof(DeviceInfo, serial_number) == 0);
static_assert(offsetof(DeviceInfo, product_id) == 4);
static_assert(offsetof(DeviceInfo, fpga_version_major) == 5);
static_assert(offsetof(DeviceInfo, fpga_version_minor) == 6);
static_assert(offsetof(DeviceInfo, fpga_version_patch) == 7);
static_assert(offsetof(DeviceInfo, mcu_version_major) == 8);
static_assert(offsetof(DeviceInfo, mcu_version_minor) == 9);
static_assert(offsetof(DeviceInfo, mcu_version_patch) == 10);

static_assert(sizeof(CalibrationState) == 96);
static_assert(offsetof(CalibrationState, encoder_azimuth_offset) == 0);
static_assert(offsetof(CalibrationState, doppler_calibration_mirror_bias) == 4);
static_assert(offsetof(CalibrationState, doppler_calibration_mirror_offset) == 8);
static_assert(offsetof(CalibrationState, chirp_bandwidth_hz) == 12);
static_assert(offsetof(CalibrationState, datum_delta_x_m) == 16);
static_assert(offsetof(CalibrationState, datum_delta_y_m) == 20);
static_assert(offsetof(CalibrationState, datum_delta_z_m) == 24);
// The gaps show four bytes per element: 6 coefficients fill 28..51, 4 fill 52..67 and 7 fill
// 68..95. These match the raw array sizes that the copying loops in from_raw iterate over.
static_assert(offsetof(CalibrationState, encoder_eccentricity_coeffs) == 28);
static_assert(offsetof(CalibrationState, reflectance_poly_coeffs) == 52);
static_assert(offsetof(CalibrationState, reflectance_channel_scales) == 68);

static_assert(sizeof(DspHeaderState) == 16);
static_assert(offsetof(DspHeaderState, timestamp_seconds) == 0);
static_assert(offsetof(DspHeaderState, timestamp_nanoseconds) == 8);
static_assert(offsetof(DspHeaderState, frame_start_toggle) == 12);

static_assert(sizeof(SensorState) == 256);
static_assert(offsetof(SensorState, sdl) == 0);
static_assert(offsetof(SensorState, health) == 24);
static_assert(offsetof(SensorState, counters) == 80);
static_assert(offsetof(SensorState, device) == 112);
static_assert(offsetof(SensorState, calibration) == 124);
// The sub-records end at 124 + 96 = 220, but dsp_header sits at 224; the assert fixes those four
// padding bytes in place.
static_assert(offsetof(SensorState, dsp_header) == 224);
static_assert(offsetof(SensorState, peaks_per_frame) == 240);
static_assert(offsetof(SensorState, last_heartbeat_frame) == 248);

static_assert(sizeof(TimeSyncState) == 48);
static_assert(offsetof(TimeSyncState, quality) == 0);
static_assert(offsetof(TimeSyncState, valid) == 1);
static_assert(offsetof(TimeSyncState, offset_ns) == 8);
static_assert(offsetof(TimeSyncState, round_trip_ns) == 16);
static_assert(offsetof(TimeSyncState, jitter_ns) == 24);
static_assert(offsetof(TimeSyncState, sample_count) == 32);
static_assert(offsetof(TimeSyncState, age_ms) == 40);

// Ramps per second of the sensor and the frame-time margin and per-32-record period of
// peaks_per_frame.
constexpr float kRampsPerSecond = 30500.0f;
// Each frame time loses kFrameMarginSeconds before records are counted, and records are counted in
// groups of 32 taking kSecondsPer32Records each, so peaks_per_frame_for_rate returns multiples of
// 32.
constexpr float kFrameMarginSeconds = 0.005f;
constexpr float kSecondsPer32Records = 0.000524288f;
// Static-line mode uses this fixed count instead of one derived from the frame rate, whose byte
// then holds the sentinel.
constexpr std::uint32_t kLinescanPeaksPerFrame = 64;

// The raw-byte form of the linescan test. HFOV 0 with any other frame-rate byte is not linescan,
// and to_sdl_command rejects that combination once it has been converted.
bool is_linescan(const SdlStateRawV1& sdl) {
    return sdl.hfov == 0 && sdl.frame_rate == kLinescanFrameRateSentinel;
}

// Raw 1000 reads 1.0, and -250 reads -0.25.
float thousandths(std::int16_t raw) {
    return static_cast<float>(raw) * 0.001f;
}
// Raw 400 reads 25.0, and -8 reads -0.5.
float sixteenths(std::int16_t raw) {
    return static_cast<float>(raw) / 16.0f;
}

// ProductId::Unknown, and any byte outside the enum, falls through to "Unknown";
// device_id_string's default branch relies on this.
std::string_view product_code(ProductId product) {
    switch (product) {
        case ProductId::Qvz:
            return "QVZ";
        case ProductId::Jxw:
            return "JXW";
        case ProductId::BslBt:
            return "BSL-BT";
        case ProductId::Bsl30:
            return "BSL-30";
        case ProductId::SimSw:
            return "SIM-SW";
        case ProductId::SimIsaac:
            return "SIM-ISAAC";
        case ProductId::SimXcelium:
            return "SIM-XCELIUM";
        case ProductId::SimVerilator:
            return "SIM-VERILATOR";
        case ProductId::SimVivado:
            return "SIM-VIVADO";
        case ProductId::Unknown:
            break;
    }
    return "Unknown";
}

}  // namespace

// Every field of `raw` is assigned, so the result depends only on this heartbeat and
// `frame_count`; the command status travels inside `sdl` as msg_status.
void update_from_heartbeat(SensorStateRawV1& raw, const wire::HeartbeatMessage& hb,
                           std::uint64_t frame_count) {
    raw.serial_number = hb.serial_number;
    raw.product_id = hb.product_id;
    raw.fpga_version_major = hb.fpga_version_major;
    raw.fpga_version_minor = hb.fpga_version_minor;
    raw.fpga_version_patch = hb.fpga_version_patch;
    raw.mcu_version_major = hb.mcu_version_major;
    raw.mcu_version_minor = hb.mcu_version_minor;
    raw.mcu_version_patch = hb.mcu_version_patch;
    raw.error_word = hb.error_word;
    raw.hardware_health = hb.hardware_health;
    raw.power_health = hb.power_health;
    raw.granite_board_temp_c = hb.granite_board_temp_c;
    raw.quill_board_temp_c = hb.quill_board_temp_c;
    raw.pic_temp_c = hb.pic_temp_c;
    raw.soa_temp_c = hb.soa_temp_c;
    raw.adc_temp_c = hb.adc_temp_c;
    raw.ll_fom = hb.ll_fom;
    raw.ll_fom_smoothed = hb.ll_fom_smoothed;
    raw.lo_power_mon = hb.lo_power_mon;
    raw.fpga_temp_c = hb.fpga_temp_c;
    raw.sdl = SdlStateRawV1{
        .msg_status = hb.msg_status,
        .state = hb.device_state,
        .frame_rate = hb.frame_rate,
        .hfov = hb.hfov,
        .hfov_center = hb.hfov_center,
        .ramp_bandwidth = hb.ramp_bandwidth,
        .ramp_length = hb.ramp_length,
    };
    raw.encoder_azimuth_offset = hb.encoder_azimuth_offset;
    raw.doppler_calibration_mirror_bias = hb.doppler_calibration_mirror_bias;
    raw.doppler_calibration_mirror_offset = hb.doppler_calibration_mirror_offset;
    raw.chirp_bandwidth_hz = hb.chirp_bandwidth_hz;
    raw.datum_delta_x_m = hb.datum_delta_x_m;
    raw.datum_delta_y_m = hb.datum_delta_y_m;
    raw.datum_delta_z_m = hb.datum_delta_z_m;
    // The copy length comes from the heartbeat's arrays, so each raw array must be at least that
    // many bytes.
    std::memcpy(raw.encoder_eccentricity_coeffs.data(), hb.encoder_eccentricity_coeffs,
                sizeof hb.encoder_eccentricity_coeffs);
    std::memcpy(raw.reflectance_poly_coeffs.data(), hb.reflectance_poly_coeffs,
                sizeof hb.reflectance_poly_coeffs);
    std::memcpy(raw.reflectance_channel_scales.data(), hb.reflectance_channel_scales,
                sizeof hb.reflectance_channel_scales);
    raw.total_frame_count = hb.total_frame_count;
    raw.total_ramp_count = hb.total_ramp_count;
    raw.total_drops_count = hb.total_drops_count;
    raw.any_drops_sticky = hb.any_drops_sticky;
    raw.mcu_cycles_counter = hb.mcu_cycles_counter;
    raw.timestamp = hb.dsp_peaks.timestamp;
    raw.frame_start_toggle = hb.dsp_peaks.frame_start_toggle;
    raw.last_heartbeat_frame = frame_count;
}

// Each of the six configuration bytes must match exactly, so any differing byte, even one off by a
// rounding step, counts as not yet confirmed.
bool matches_command(const SensorStateRawV1& raw, const wire::SdlCommand& command) {
    const SdlStateRawV1& sdl = raw.sdl;
    return sdl.state == command.req_state && sdl.frame_rate == command.req_frame_rate &&
           sdl.hfov == command.req_hfov && sdl.hfov_center == command.req_hfov_center &&
           sdl.ramp_bandwidth == command.req_ramp_bandwidth &&
           sdl.ramp_length == command.req_ramp_length;
}

// Compares the raw byte, so a state byte that parses to nothing simply reads as not streaming.
bool is_streaming(const SdlStateRawV1& sdl) {
    return sdl.state == static_cast<std::uint8_t>(SdlState::PointCloud);
}

// Bytes that name no state or ramp length are logged and stored as Unknown rather than failing the
// conversion. Scales: frame_rate 20 reads 10 fps, hfov 450 reads 45.0°, hfov_center -150 reads
// -15.0°, ramp_bandwidth 60 reads 6.0 GHz.
SdlDeviceState from_raw(const SdlStateRawV1& sdl) {
    SdlDeviceState out{};
    auto state = sdl_state_from_raw(sdl.state);
    if (!state) logger.error("Failed to parse SdlState from raw value: {}", sdl.state);
    out.device_state = static_cast<std::uint8_t>(state.value_or(SdlState::Unknown));
    out.sdl_status = static_cast<std::uint8_t>(from_msg_status(sdl.msg_status));
    // Static-line mode reports the firmware-fixed line rate rather than the sentinel byte.
    out.frame_rate_fps =
        is_linescan(sdl) ? kLinescanLineRateFps : static_cast<float>(sdl.frame_rate) * 0.5f;
    out.hfov_deg = static_cast<float>(sdl.hfov) * 0.1f;
    out.hfov_center_deg = static_cast<float>(sdl.hfov_center) * 0.1f;
    out.ramp_bandwidth_ghz = static_cast<float>(sdl.ramp_bandwidth) * 0.1f;
    auto ramp_length = ramp_length_from_raw(sdl.ramp_length);
    if (!ramp_length)
        logger.error("Failed to parse SdlRampLength from raw value: {}", sdl.ramp_length);
    out.ramp_length = static_cast<std::uint8_t>(ramp_length.value_or(SdlRampLength::Unknown));
    return out;
}

// Routing the command through the heartbeat conversion makes a requested linescan read 900 fps,
// exactly as its confirmation will.
SdlDeviceState from_command(const wire::SdlCommand& command) {
    return from_raw(SdlStateRawV1{
        .msg_status = command.msg_status,
        .state = command.req_state,
        .frame_rate = command.req_frame_rate,
        .hfov = command.req_hfov,
        .hfov_center = command.req_hfov_center,
        .ramp_bandwidth = command.req_ramp_bandwidth,
        .ramp_length = command.req_ramp_length,
    });
}

SensorState from_raw(const SensorStateRawV1& raw) {
    SensorState out{};
    out.sdl = from_raw(raw.sdl);

    HealthState& health = out.health;
    health.error_word = raw.error_word;
    health.hardware_health = raw.hardware_health;
    health.power_health = raw.power_health;
    health.granite_board_temp_c = sixteenths(raw.granite_board_temp_c);
    health.quill_board_temp_c = sixteenths(raw.quill_board_temp_c);
    health.pic_temp_c = sixteenths(raw.pic_temp_c);
    health.soa_temp_c = sixteenths(raw.soa_temp_c);
    health.adc_temp_c = sixteenths(raw.adc_temp_c);
    // Unlike the board sensors' sixteenths, the FPGA reading is scaled by 0.0077 and then offset
    // by -273.15: raw 40000 gives 308.0 - 273.15 = 34.85 °C.
    health.fpga_temp_c = static_cast<float>(raw.fpga_temp_c) * 0.0077f - 273.15f;
    // Thousandths: 1500 reads 1.5.
    health.ll_fom = static_cast<float>(raw.ll_fom) / 1000.0f;
    health.ll_fom_smoothed = static_cast<float>(raw.ll_fom_smoothed) / 1000.0f;
    health.lo_power_mon = raw.lo_power_mon;

    CounterState& counters = out.counters;
    counters.total_frame_count = raw.total_frame_count;
    counters.total_ramp_count = raw.total_ramp_count;
    counters.total_drops_count = raw.total_drops_count;
    // Any nonzero byte reads true.
    counters.any_drops_sticky = raw.any_drops_sticky != 0;
    counters.mcu_cycles_counter = raw.mcu_cycles_counter;

    DeviceInfo& device = out.device;
    device.serial_number = raw.serial_number;
    device.product_id = static_cast<std::int8_t>(product_id_from_raw(raw.product_id));
    device.fpga_version_major = raw.fpga_version_major;
    device.fpga_version_minor = raw.fpga_version_minor;
    device.fpga_version_patch = raw.fpga_version_patch;
    device.mcu_version_major = raw.mcu_version_major;
    device.mcu_version_minor = raw.mcu_version_minor;
    device.mcu_version_patch = raw.mcu_version_patch;

    CalibrationState& calibration = out.calibration;
    // Reinterprets the unsigned value as signed under C++20's modular conversion: 65535 reads -1
    // and 32768 reads -32768.
    calibration.encoder_azimuth_offset = static_cast<std::int16_t>(raw.encoder_azimuth_offset);
    // Millionths: 250 reads 0.00025.
    calibration.doppler_calibration_mirror_bias =
        static_cast<float>(raw.doppler_calibration_mirror_bias) * 1e-6f;
    calibration.doppler_calibration_mirror_offset =
        static_cast<float>(raw.doppler_calibration_mirror_offset) * 1e-6f;
    // Raw 500 reads 5e8 Hz.
    calibration.chirp_bandwidth_hz = static_cast<float>(raw.chirp_bandwidth_hz) * 1e6f;
    // Thousandths of a metre: -12 reads -0.012 m.
    calibration.datum_delta_x_m = static_cast<float>(raw.datum_delta_x_m) * 0.001f;
    calibration.datum_delta_y_m = static_cast<float>(raw.datum_delta_y_m) * 0.001f;
    calibration.datum_delta_z_m = static_cast<float>(raw.datum_delta_z_m) * 0.001f;
    // The loop bounds come from the raw arrays; the offset asserts above show the C arrays hold
    // the same counts.
    for (std::size_t i = 0; i < raw.encoder_eccentricity_coeffs.size(); ++i)
        calibration.encoder_eccentricity_coeffs[i] = raw.encoder_eccentricity_coeffs[i];
    for (std::size_t i = 0; i < raw.reflectance_poly_coeffs.size(); ++i)
        calibration.reflectance_poly_coeffs[i] = thousandths(raw.reflectance_poly_coeffs[i]);
    for (std::size_t i = 0; i < raw.reflectance_channel_scales.size(); ++i)
        calibration.reflectance_channel_scales[i] = thousandths(raw.reflectance_channel_scales[i]);

    out.dsp_header.timestamp_seconds = raw.timestamp.seconds();
    out.dsp_header.timestamp_nanoseconds = static_cast<std::int32_t>(raw.timestamp.nanoseconds());
    // Only byte 1 reads CCW; 0 and every other value read CW.
    out.dsp_header.frame_start_toggle = static_cast<std::uint8_t>(
        raw.frame_start_toggle == 1 ? DspFrameStartToggle::CCW : DspFrameStartToggle::CW);

    // Derived from the SDL bytes rather than copied, so it follows the configuration this
    // heartbeat reports.
    out.peaks_per_frame = peaks_per_frame(raw.sdl);
    out.last_heartbeat_frame = raw.last_heartbeat_frame;
    return out;
}

// Raw 20 (10 fps) gives 3050 ramps and a period of 0.1 s. That leaves 0.095 s usable, and 0.095 /
// 0.000524288 = 181.2, so the result is 181 × 32 = 5792. Raw 40 (20 fps) gives 85 × 32 = 2720, and
// raw 0 gives 0.
std::uint32_t peaks_per_frame_for_rate(std::uint8_t frame_rate_raw) {
    const float fps = static_cast<float>(frame_rate_raw) * 0.5f;
    if (fps <= 0.0f) return 0;
    // The sweep takes a whole number of ramps; the frame time follows from that count.
    const float ramps = std::round(kRampsPerSecond / fps);
    const float period = 1.0f / (kRampsPerSecond / ramps);
    const float usable = period - kFrameMarginSeconds;
    if (usable <= 0.0f) return 0;
    // Truncation drops a partial group, so the result is always a whole multiple of 32.
    return 32 * static_cast<std::uint32_t>(usable / kSecondsPer32Records);
}

std::uint32_t peaks_per_frame(const SdlStateRawV1& sdl) {
    // In static-line mode the frame-rate byte holds the sentinel rather than a rate, so the fixed
    // count is returned instead.
    if (is_linescan(sdl)) return kLinescanPeaksPerFrame;
    return peaks_per_frame_for_rate(sdl.frame_rate);
}

// Without this guard, configure would read HFOV 0 as linescan and ignore the frame rate, silently
// turning a half-formed readback into a linescan command. A linescan record produced by from_raw
// carries exactly 900.0f, so the exact float comparison passes it.
Result<wire::SdlCommand> to_sdl_command(const SdlDeviceState& sdl) {
    if (sdl.hfov_deg == 0.0f && sdl.frame_rate_fps != kLinescanLineRateFps)
        return Error::format(
            "half-formed SDL readback: HFOV 0° without the linescan line rate ({} fps) is not a "
            "valid command",
            config::shortest(sdl.frame_rate_fps));
    // Starting from the default command supplies what configure does not take, such as msg_status.
    // If configure fails, PELION_TRY_STATUS returns its error instead of a partly set command.
    wire::SdlCommand command = default_sdl_command();
    // The state and ramp-length bytes are cast back to their enums unchecked, so an Unknown read
    // from the device goes to configure as it is.
    PELION_TRY_STATUS(configure(command, static_cast<SdlState>(sdl.device_state),
                                static_cast<SdlRampLength>(sdl.ramp_length), sdl.frame_rate_fps,
                                sdl.hfov_deg, sdl.hfov_center_deg, sdl.ramp_bandwidth_ghz));
    return command;
}

Result<wire::SdlCommand> to_sdl_command(const SensorState& state) {
    return to_sdl_command(state.sdl);
}

// The serial is zero-padded to at least three digits: 5 gives "BSL-30-005" and 1234 gives
// "BSL-30-1234". Only the four hardware products carry a serial; simulators and unknown ids print
// their code alone.
std::string device_id_string(const DeviceInfo& device) {
    const auto product = static_cast<ProductId>(device.product_id);
    switch (product) {
        case ProductId::Qvz:
        case ProductId::Jxw:
        case ProductId::BslBt:
        case ProductId::Bsl30:
            return fmt::format("{}-{:03}", product_code(product), device.serial_number);
        default:
            return std::string(product_code(product));
    }
}

std::string fpga_version_string(const DeviceInfo& device) {
    return fmt::format("v{}.{}.{}", device.fpga_version_major, device.fpga_version_minor,
                       device.fpga_version_patch);
}

std::string mcu_version_string(const DeviceInfo& device) {
    return fmt::format("v{}.{}.{}", device.mcu_version_major, device.mcu_version_minor,
                       device.mcu_version_patch);
}

std::string to_string(const SdlDeviceState& sdl) {
    using config::shortest;
    return fmt::format(
        "SdlDeviceState {{ state: {}, frame_rate: {} fps, hfov: {} deg, hfov_center: {} deg, "
        "ramp_bandwidth: {} "
        "GHz, ramp_length: {}, sdl_status: {} }}",
        name(static_cast<SdlState>(sdl.device_state)), shortest(sdl.frame_rate_fps),
        shortest(sdl.hfov_deg), shortest(sdl.hfov_center_deg), shortest(sdl.ramp_bandwidth_ghz),
        name(static_cast<SdlRampLength>(sdl.ramp_length)),
        name(static_cast<SdlStatus>(sdl.sdl_status)));
}

// Converts first, so the raw bytes print in physical units, and an unparsable state or ramp-length
// byte is logged just as in from_raw.
std::string to_string(const SdlStateRawV1& sdl) {
    return to_string(from_raw(sdl));
}

}  // namespace pelion::sensor
