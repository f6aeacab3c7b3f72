// Helpers for peak-dump tests: hand-made stream messages and the CSV read back as lines and
// fields.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "receiver/basalt_receiver.h"
#include "sensor/sensor_state.h"
#include "wire/messages.h"

namespace pelion::peak_dump::testing {

// A DSP record whose fields all derive from the ramp count, so every line can be checked.
inline wire::PeaksMessage ramp_message(std::uint16_t ramp) {
    wire::PeaksMessage message{};
    message.timestamp = wire::Timestamp{ramp * 1000u, 1'700'000'000u + ramp};
    message.ramp_count = ramp;
    message.laser_waveform_segment = static_cast<std::uint8_t>(ramp % 2);
    message.mirror_encoder_count_latched = static_cast<std::int16_t>(-ramp);
    message.switch_setting = static_cast<std::uint8_t>(ramp % 16);
    message.frame_start_toggle = static_cast<std::uint8_t>(ramp % 3 == 0);
    for (std::uint16_t channel = 0; channel < wire::kChannels; ++channel) {
        message.peaks[channel] = {static_cast<std::uint16_t>(100 + channel),
                                  static_cast<std::uint16_t>(ramp + channel), 10u * ramp + channel,
                                  20u * ramp + channel, 30u * ramp + channel};
    }
    return message;
}

// The raw state of a heartbeat announcing `frame_rate` half frames per second (20: 10 fps,
// 5792 ramps per frame; 0: no usable ramp count).
inline sensor::SensorStateRawV1 heartbeat_state(std::uint8_t frame_rate = 20,
                                                std::uint64_t frame = 1) {
    sensor::SensorStateRawV1 state;
    state.sdl.frame_rate = frame_rate;
    state.sdl.hfov = 450;
    state.total_frame_count = frame;
    return state;
}

inline receiver::ReceiverBatch ramps(std::initializer_list<std::uint16_t> counts) {
    receiver::ReceiverBatch batch;
    for (std::uint16_t ramp : counts) batch.emplace_back(ramp_message(ramp));
    return batch;
}

// The CSV line the dump writes for one channel of a DSP record.
inline std::string csv_line(std::uint64_t peak_index, const wire::PeaksMessage& m,
                            std::size_t channel) {
    const wire::PeakRecord p = m.peaks[channel];
    return fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{}", peak_index,
                       m.timestamp.seconds(), m.timestamp.nanoseconds(), +m.frame_start_toggle,
                       +m.laser_waveform_segment, +m.switch_setting, +m.ramp_count,
                       +m.mirror_encoder_count_latched, channel, +p.noise_mean_estimate,
                       +p.frequency_bin, +p.left_bin_power, +p.center_bin_power,
                       +p.right_bin_power);
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of a file without their line feeds; the last line must end with one.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
    const std::string text = read_file(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "unterminated last line in " << path;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The ramp count column (7th) of a CSV data line.
inline std::uint16_t ramp_of(const std::string& line) {
    std::istringstream in(line);
    std::string field;
    for (int i = 0; i < 7; ++i) std::getline(in, field, ',');
    return static_cast<std::uint16_t>(std::stoul(field));
}

}  // namespace pelion::peak_dump::testing
