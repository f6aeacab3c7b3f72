/*
 * Checks how a heartbeat becomes sensor state: update_from_heartbeat copies a wire heartbeat into
 * SensorStateRawV1, and from_raw turns that raw state into SensorState in physical units.
 * sample_heartbeat gives its fields distinct values, so a field read from the wrong place shows
 * up, and raw_from runs the first step with the heartbeat's own frame count. Further tests cover
 * neutral defaults, logging of out-of-range enum bytes, peaks per frame, status and device-id
 * mapping, matching a command against the confirmed configuration, rebuilding a command with
 * to_sdl_command, and the text forms.
 */
#include "sensor/sensor_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sensor/sdl_command.h"
#include "support/log_lines.h"

namespace pelion::sensor {
namespace {

// A heartbeat whose every status field holds a distinct, recognisable value.
wire::HeartbeatMessage sample_heartbeat() {
    // Value-initialised, so every field not set below starts at zero.
    wire::HeartbeatMessage hb{};
    hb.serial_number = 5;
    hb.product_id = 4;
    hb.fpga_version_major = 1;
    hb.fpga_version_minor = 3;
    hb.fpga_version_patch = 3;
    hb.mcu_version_major = 2;
    hb.mcu_version_minor = 5;
    hb.mcu_version_patch = 0;
    hb.error_word = 0x0102030405060708ull;
    hb.hardware_health = 0xA0B0C0D0u;
    hb.power_health = 0x5A;
    hb.granite_board_temp_c = 608;  // 38 °C
    hb.quill_board_temp_c = -40;    // -2.5 °C
    hb.pic_temp_c = 8;
    // The PIC, SOA and ADC temperatures share the 1/16 °C step of the board temperatures: 8 reads
    // 0.5, 760 reads 47.5 and 1 reads 0.0625.
    hb.soa_temp_c = 760;
    hb.adc_temp_c = 1;
    // The figures of merit read in thousandths: 962 is 0.962 and 1500 is 1.5.
    hb.ll_fom = 962;
    hb.ll_fom_smoothed = 1500;
    hb.lo_power_mon = 2100;
    // Reads as 41850 × 0.0077 − 273.15, about 49.1 °C.
    hb.fpga_temp_c = 41850;
    hb.device_state = 7;
    // In physical units: rate 20 is 10 fps, hfov 450 is 45 deg, center -123 is -12.3 deg,
    // bandwidth 61 is 6.1 GHz, ramp_length 2 is V16_384us, and msg_status 3 is Applied.
    hb.frame_rate = 20;
    hb.hfov = 450;
    hb.hfov_center = -123;
    hb.ramp_bandwidth = 61;
    hb.ramp_length = 2;
    hb.msg_status = 3;
    hb.encoder_azimuth_offset = 0xFFFE;  // -2 counts
    // The Doppler terms read in millionths, chirp bandwidth 6000 reads as 6e9 Hz, and the datum
    // deltas are millimetres, so 25 is 0.025 m.
    hb.doppler_calibration_mirror_bias = -250;
    hb.doppler_calibration_mirror_offset = 3500;
    hb.chirp_bandwidth_hz = 6000;
    hb.datum_delta_x_m = 25;
    hb.datum_delta_y_m = -7;
    hb.datum_delta_z_m = 127;
    // The eccentricity coefficients are raw floats copied in, and they must read back bit for bit.
    const float eccentricity[6] = {0.5f, -0.25f, 1e-3f, 0.0f, 2.0f, -1.0f};
    std::memcpy(hb.encoder_eccentricity_coeffs, eccentricity, sizeof eccentricity);
    // Polynomial coefficients and channel scales are in thousandths: 100 is 0.1, 3 is 0.003, 1 is
    // 0.001 and -1000 is -1.
    const std::int16_t poly[4] = {100, -2000, 1000, 3};
    std::memcpy(hb.reflectance_poly_coeffs, poly, sizeof poly);
    const std::int16_t scales[7] = {1000, 950, 1100, 500, 2000, 1, -1000};
    std::memcpy(hb.reflectance_channel_scales, scales, sizeof scales);
    hb.total_frame_count = 123456789012ull;
    hb.total_ramp_count = 987654321ull;
    hb.total_drops_count = 42;
    hb.any_drops_sticky = 2;
    hb.mcu_cycles_counter = 777;
    // The second value becomes the seconds; the first, 1'500'000'000, is more than a second's
    // worth of nanoseconds and reads back as 999'999'999.
    hb.dsp_peaks.timestamp = wire::Timestamp{1'500'000'000u, 1'700'000'000ull};
    hb.dsp_peaks.frame_start_toggle = 1;
    return hb;
}

// The third argument is stored as last_heartbeat_frame; here it is the heartbeat's own total frame
// count.
SensorStateRawV1 raw_from(const wire::HeartbeatMessage& hb) {
    SensorStateRawV1 raw;
    update_from_heartbeat(raw, hb, hb.total_frame_count);
    return raw;
}

TEST(SensorState, ConvertsEveryHeartbeatFieldToPhysicalUnits) {
    const SensorState s = from_raw(raw_from(sample_heartbeat()));

    EXPECT_EQ(s.sdl.device_state, static_cast<std::uint8_t>(SdlState::PointCloud));
    EXPECT_EQ(s.sdl.sdl_status, static_cast<std::uint8_t>(SdlStatus::Applied));
    EXPECT_FLOAT_EQ(s.sdl.frame_rate_fps, 10.0f);
    EXPECT_FLOAT_EQ(s.sdl.hfov_deg, 45.0f);
    EXPECT_FLOAT_EQ(s.sdl.hfov_center_deg, -12.3f);
    EXPECT_FLOAT_EQ(s.sdl.ramp_bandwidth_ghz, 6.1f);
    EXPECT_EQ(s.sdl.ramp_length, static_cast<std::uint8_t>(SdlRampLength::V16_384us));

    EXPECT_EQ(s.health.error_word, 0x0102030405060708ull);
    EXPECT_EQ(s.health.hardware_health, 0xA0B0C0D0u);
    EXPECT_EQ(s.health.power_health, 0x5A);
    EXPECT_FLOAT_EQ(s.health.granite_board_temp_c, 38.0f);
    EXPECT_FLOAT_EQ(s.health.quill_board_temp_c, -2.5f);
    EXPECT_FLOAT_EQ(s.health.pic_temp_c, 0.5f);
    EXPECT_FLOAT_EQ(s.health.soa_temp_c, 47.5f);
    EXPECT_FLOAT_EQ(s.health.adc_temp_c, 0.0625f);
    // The expected value is computed in double, so it is compared within a tolerance.
    EXPECT_NEAR(s.health.fpga_temp_c, 41850 * 0.0077 - 273.15, 1e-3);
    EXPECT_FLOAT_EQ(s.health.ll_fom, 0.962f);
    EXPECT_FLOAT_EQ(s.health.ll_fom_smoothed, 1.5f);
    EXPECT_EQ(s.health.lo_power_mon, 2100);

    EXPECT_EQ(s.counters.total_frame_count, 123456789012ull);
    EXPECT_EQ(s.counters.total_ramp_count, 987654321ull);
    EXPECT_EQ(s.counters.total_drops_count, 42u);
    EXPECT_TRUE(s.counters.any_drops_sticky);
    EXPECT_EQ(s.counters.mcu_cycles_counter, 777u);

    EXPECT_EQ(s.device.serial_number, 5u);
    EXPECT_EQ(s.device.product_id, 4);
    EXPECT_EQ(device_id_string(s.device), "BSL-30-005");
    EXPECT_EQ(fpga_version_string(s.device), "v1.3.3");
    EXPECT_EQ(mcu_version_string(s.device), "v2.5.0");

    const CalibrationState& c = s.calibration;
    // 0xFFFE is read as a signed 16-bit count, -2.
    EXPECT_EQ(c.encoder_azimuth_offset, -2);
    EXPECT_FLOAT_EQ(c.doppler_calibration_mirror_bias, -250e-6f);
    EXPECT_FLOAT_EQ(c.doppler_calibration_mirror_offset, 3500e-6f);
    EXPECT_FLOAT_EQ(c.chirp_bandwidth_hz, 6e9f);
    EXPECT_FLOAT_EQ(c.datum_delta_x_m, 0.025f);
    EXPECT_FLOAT_EQ(c.datum_delta_y_m, -0.007f);
    EXPECT_FLOAT_EQ(c.datum_delta_z_m, 0.127f);
    const float eccentricity[6] = {0.5f, -0.25f, 1e-3f, 0.0f, 2.0f, -1.0f};
    // Exact equality, because these floats pass through unscaled.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.encoder_eccentricity_coeffs[i], eccentricity[i]) << i;
    const float poly[4] = {0.1f, -2.0f, 1.0f, 0.003f};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(c.reflectance_poly_coeffs[i], poly[i]) << i;
    const float scales[7] = {1.0f, 0.95f, 1.1f, 0.5f, 2.0f, 0.001f, -1.0f};
    for (int i = 0; i < 7; ++i) EXPECT_FLOAT_EQ(c.reflectance_channel_scales[i], scales[i]) << i;

    // The embedded record's stamp is clamped as a Timestamp is.
    EXPECT_EQ(s.dsp_header.timestamp_seconds, 1'700'000'000);
    EXPECT_EQ(s.dsp_header.timestamp_nanoseconds, 999'999'999);
    EXPECT_EQ(s.dsp_header.frame_start_toggle, static_cast<std::uint8_t>(DspFrameStartToggle::CCW));

    // The peaks figure depends on the frame-rate byte alone (see
    // PeaksPerFrameFollowsTheFrameRateByte), and last_heartbeat_frame is the count given to
    // update_from_heartbeat.
    EXPECT_EQ(s.peaks_per_frame, 5792u);
    EXPECT_EQ(s.last_heartbeat_frame, 123456789012ull);
}

TEST(SensorState, DefaultRawStateIsNeutral) {
    const SensorState s = from_raw(SensorStateRawV1{});
    // A zero rate byte gives 0 peaks, and a raw FPGA reading of 0 leaves only the -273.15 offset.
    EXPECT_EQ(s.peaks_per_frame, 0u);
    EXPECT_EQ(device_id_string(s.device), "Unknown");
    EXPECT_FLOAT_EQ(s.health.fpga_temp_c, -273.15f);
    // Zero raw calibration does not read as zeros: the polynomial reads {0, 0, 1, 0} and each
    // channel scale reads 1.
    const float poly[4] = {0.0f, 0.0f, 1.0f, 0.0f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.calibration.reflectance_poly_coeffs[i], poly[i]);
    for (float scale : s.calibration.reflectance_channel_scales) EXPECT_EQ(scale, 1.0f);
    EXPECT_EQ(s.sdl.device_state, 0);
    EXPECT_EQ(s.sdl.sdl_status, 0);
    EXPECT_EQ(s.sdl.frame_rate_fps, 0.0f);
    EXPECT_EQ(s.calibration.chirp_bandwidth_hz, 0.0f);
    EXPECT_EQ(s.dsp_header.frame_start_toggle, 0);
    EXPECT_EQ(s.last_heartbeat_frame, 0u);
}

TEST(SensorState, OutOfRangeEnumerationBytesReadUnknownAndAreLogged) {
    auto hb = sample_heartbeat();
    // Neither 20 nor 3 parses to its enum: each reads Unknown and logs one Error line, in the
    // order shown.
    hb.device_state = 20;
    hb.ramp_length = 3;
    pelion::testing::LogLines log;
    const SensorState s = from_raw(raw_from(hb));
    EXPECT_EQ(s.sdl.device_state, static_cast<std::uint8_t>(SdlState::Unknown));
    EXPECT_EQ(s.sdl.ramp_length, static_cast<std::uint8_t>(SdlRampLength::Unknown));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
    EXPECT_EQ(lines[0].message, "Failed to parse SdlState from raw value: 20");
    EXPECT_EQ(lines[1].message, "Failed to parse SdlRampLength from raw value: 3");
}

TEST(SensorState, StaticLineModeReportsTheLineRate) {
    struct Case {
        std::uint8_t frame_rate;
        std::uint16_t hfov;
        float fps;
        std::uint32_t peaks;
    };
    const Case cases[] = {
        {170, 0, 900.0f, 64},
        {170, 450, 85.0f, 384},  // the sentinel byte with a swept field is just 85 fps
        {20, 0, 10.0f, 5792},
    };
    // The sentinel 170 means 900 fps only with an HFOV of 0. With a swept field it is 85 fps: n =
    // round(30500/85) = 359, t = 359/30500 − 0.005 ≈ 0.00677 s, floor(t/0.000524288) = 12, and 12
    // × 32 = 384. An HFOV of 0 with rate byte 20 is read as an ordinary 10 fps.
    for (const auto& c : cases) {
        auto hb = sample_heartbeat();
        hb.frame_rate = c.frame_rate;
        hb.hfov = c.hfov;
        const SensorState s = from_raw(raw_from(hb));
        EXPECT_EQ(s.sdl.frame_rate_fps, c.fps) << int(c.frame_rate) << "/" << c.hfov;
        EXPECT_EQ(s.peaks_per_frame, c.peaks) << int(c.frame_rate) << "/" << c.hfov;
    }
}

TEST(SensorState, PeaksPerFrameFollowsTheFrameRateByte) {
    // Worked out by hand: n = round(30500 / fps), t = n / 30500 - 0.005, 32 * floor(t /
    // 0.000524288).
    struct Case {
        std::uint8_t frame_rate;
        std::uint32_t peaks;
    };
    const Case cases[] = {
        {0, 0},       // no frame rate
        {1, 121760},  // 0.5 fps: t = 1.995 s, 3805 columns
        {2, 60704},   // 1 fps: t = 0.995 s, 1897 columns
        {20, 5792},   // 10 fps: t = 0.095 s, 181 columns
        {40, 2720},   // 20 fps: t = 0.045 s, 85 columns
        {255, 160},   // 127.5 fps: n = 239, t = 0.0028361 s, 5 columns
    };
    for (const auto& c : cases)
        EXPECT_EQ(peaks_per_frame_for_rate(c.frame_rate), c.peaks) << int(c.frame_rate);
}

TEST(SensorState, MessageStatusMapsToCommandOutcome) {
    struct Case {
        std::uint8_t raw;
        SdlStatus status;
    };
    // Codes 1 to 8, 14 and 15 map to named outcomes; 0, 9, 10, 13, 16 and 255 read Unknown.
    const Case cases[] = {
        {0, SdlStatus::Unknown},
        {1, SdlStatus::MessageReadyForMcu},
        {2, SdlStatus::ValidMessageParsed},
        {3, SdlStatus::Applied},
        {4, SdlStatus::BadFovCenterCombo},
        {5, SdlStatus::InvalidParameter},
        {6, SdlStatus::InvalidStateTransition},
        {7, SdlStatus::MissingCalibration},
        {8, SdlStatus::UnableToCalibrate},
        {9, SdlStatus::Unknown},
        {10, SdlStatus::Unknown},
        {13, SdlStatus::Unknown},
        {14, SdlStatus::ParseError},
        {15, SdlStatus::ApplicationError},
        {16, SdlStatus::Unknown},
        {255, SdlStatus::Unknown},
    };
    for (const auto& c : cases) {
        auto hb = sample_heartbeat();
        hb.msg_status = c.raw;
        EXPECT_EQ(from_raw(raw_from(hb)).sdl.sdl_status, static_cast<std::uint8_t>(c.status))
            << int(c.raw);
    }
}

TEST(SensorState, DeviceIdentifierFromProductAndSerial) {
    struct Case {
        std::int8_t product;
        std::uint32_t serial;
        std::int8_t product_id;
        const char* id;
    };
    // Kept product ids give a prefix plus the serial padded to at least three digits (5 gives 005,
    // 12345 stays whole); ids -2 to -6 ignore the serial; -1, -7, 5 and 0 become product id 0 and
    // read Unknown.
    const Case cases[] = {
        {4, 5, 4, "BSL-30-005"},   {4, 12345, 4, "BSL-30-12345"}, {1, 0, 1, "QVZ-000"},
        {2, 99, 2, "JXW-099"},     {3, 100, 3, "BSL-BT-100"},     {-2, 7, -2, "SIM-SW"},
        {-3, 7, -3, "SIM-ISAAC"},  {-4, 7, -4, "SIM-XCELIUM"},    {-5, 7, -5, "SIM-VERILATOR"},
        {-6, 7, -6, "SIM-VIVADO"}, {-1, 7, 0, "Unknown"},         {-7, 7, 0, "Unknown"},
        {5, 7, 0, "Unknown"},      {0, 7, 0, "Unknown"},
    };
    for (const auto& c : cases) {
        auto hb = sample_heartbeat();
        hb.product_id = c.product;
        hb.serial_number = c.serial;
        const DeviceInfo device = from_raw(raw_from(hb)).device;
        EXPECT_EQ(device.product_id, c.product_id) << int(c.product);
        EXPECT_EQ(device_id_string(device), c.id) << int(c.product);
    }
}

TEST(SensorState, ConfirmationComparesConfigurationBytesOnly) {
    const SensorStateRawV1 raw = raw_from(sample_heartbeat());
    // The heartbeat carries msg_status 3 and the command carries 1, yet they match, so msg_status
    // is not compared.
    wire::SdlCommand command = sample_heartbeat().sdl_echo();
    command.msg_status = 1;
    EXPECT_TRUE(matches_command(raw, command));

    // Any configuration byte that differs breaks the match.
    for (std::size_t byte = 0; byte < 8; ++byte) {
        wire::SdlCommand changed = command;
        reinterpret_cast<std::uint8_t*>(&changed)[byte] ^= 0x01;
        EXPECT_FALSE(matches_command(raw, changed)) << byte;
    }
}

TEST(SensorState, StreamingOnlyInPointCloud) {
    for (int state = 0; state < 256; ++state) {
        SdlStateRawV1 sdl;
        sdl.state = static_cast<std::uint8_t>(state);
        // Of all 256 state bytes, only 7, PointCloud, counts as streaming.
        EXPECT_EQ(is_streaming(sdl), state == 7) << state;
    }
}

TEST(SensorState, RebuildsTheCommandOfTheConfirmedConfiguration) {
    struct Case {
        std::uint8_t state, frame_rate;
        std::uint16_t hfov;
        std::int16_t center;
        std::uint8_t bandwidth, ramp_length;
    };
    // The rebuilt command matches the confirmed bytes even for values no setter would make, such
    // as byte 3 (1.5 fps) and 7 steps (0.7 deg); the last case keeps the sentinel.
    const Case cases[] = {
        {6, 20, 450, 0, 60, 2},
        {7, 40, 1200, -123, 61, 1},
        {4, 3, 7, 600, 5, 2},
        {7, 170, 0, 0, 100, 2},  // static-line mode keeps its sentinel
    };
    for (const auto& c : cases) {
        auto hb = sample_heartbeat();
        hb.device_state = c.state;
        hb.frame_rate = c.frame_rate;
        hb.hfov = c.hfov;
        hb.hfov_center = c.center;
        hb.ramp_bandwidth = c.bandwidth;
        hb.ramp_length = c.ramp_length;
        // The confirmed status is Applied, yet the rebuilt command must carry 1,
        // MessageReadyForMcu.
        hb.msg_status = 3;
        auto command = to_sdl_command(from_raw(raw_from(hb)));
        ASSERT_TRUE(command.ok()) << command.error().chained();
        EXPECT_TRUE(matches_command(raw_from(hb), *command)) << int(c.state) << "/" << c.hfov;
        EXPECT_EQ(command->msg_status, 1);
        // Read in physical units, the command requests what the sensor confirmed (900 fps for a
        // static line); its status is that of a command ready to go.
        const SdlDeviceState requested = from_command(*command);
        const SdlDeviceState confirmed = from_raw(raw_from(hb)).sdl;
        EXPECT_EQ(requested.device_state, confirmed.device_state);
        EXPECT_EQ(requested.frame_rate_fps, confirmed.frame_rate_fps);
        EXPECT_EQ(requested.hfov_deg, confirmed.hfov_deg);
        EXPECT_EQ(requested.hfov_center_deg, confirmed.hfov_center_deg);
        EXPECT_EQ(requested.ramp_bandwidth_ghz, confirmed.ramp_bandwidth_ghz);
        EXPECT_EQ(requested.ramp_length, confirmed.ramp_length);
        EXPECT_EQ(requested.sdl_status, static_cast<std::uint8_t>(SdlStatus::MessageReadyForMcu));
    }
}

TEST(SensorState, RebuildingRefusesHalfFormedOrUnrequestableStates) {
    SdlDeviceState sdl = from_raw(raw_from(sample_heartbeat())).sdl;
    // An HFOV of 0 with the 10 fps rate is neither swept nor linescan, so the rebuild refuses it.
    sdl.hfov_deg = 0.0f;
    auto half_formed = to_sdl_command(sdl);
    ASSERT_FALSE(half_formed.ok());
    EXPECT_EQ(half_formed.error().chained(),
              "half-formed SDL readback: HFOV 0° without the linescan line rate (10 fps) is not a "
              "valid command");

    auto booting = sample_heartbeat();
    // State byte 2 is Boot, which the host may not request.
    booting.device_state = 2;
    auto command = to_sdl_command(from_raw(raw_from(booting)));
    ASSERT_FALSE(command.ok());
    EXPECT_EQ(command.error().chained(), "req_state Boot is not a valid host-requestable state");
}

TEST(SensorState, DisplayForms) {
    const SensorState s = from_raw(raw_from(sample_heartbeat()));
    // The text form prints physical units and enum names.
    EXPECT_EQ(to_string(s.sdl),
              "SdlDeviceState { state: PointCloud, frame_rate: 10 fps, hfov: 45 deg, hfov_center: "
              "-12.3 deg, "
              "ramp_bandwidth: 6.1 GHz, ramp_length: V16_384us, sdl_status: Applied }");
    EXPECT_EQ(
        to_string(SdlStateRawV1{}),
        "SdlDeviceState { state: Unknown, frame_rate: 0 fps, hfov: 0 deg, hfov_center: 0 deg, "
        "ramp_bandwidth: 0 GHz, ramp_length: Unknown, sdl_status: Unknown }");

    EXPECT_EQ(display(SdlRampLength::V8_192us), "8.192 μs");
    EXPECT_EQ(name(SdlRampLength::V8_192us), "V8_192us");
    EXPECT_EQ(name(DspFrameStartToggle::CCW), "CCW");
    EXPECT_EQ(name(SyncQuality::Excellent), "Excellent");
    // SyncQuality is ordered, so Good compares at or above Fair.
    EXPECT_TRUE(SyncQuality::Good >= SyncQuality::Fair);
    EXPECT_EQ(name(SdlStatus::Pending), "Pending");
    EXPECT_EQ(display(SdlStatus::Pending), "Sending...");
    EXPECT_EQ(display(SdlStatus::BadFovCenterCombo), "Rejected — bad FOV/center combination");
    EXPECT_EQ(display(SdlStatus::ObserverOnly), "Unavailable — client is in observer-only mode");
    // ObserverOnly has the value 20.
    EXPECT_EQ(static_cast<int>(SdlStatus::ObserverOnly), 20);
    EXPECT_EQ(name(SdlMsgStatus::OtherSDLParsingError), "OtherSDLParsingError");
}

}  // namespace
}  // namespace pelion::sensor
