// Writes the seed inputs of the fuzz targets into <corpus>/<target>/: real sensor datagrams from
// the simulator, a stream script that completes frames, encoded frames and point groups, and a
// recording written by the recorder. Run by `./run fuzz` before fuzzing; the fuzzers' merge keeps
// only seeds that add coverage.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frame/point_group.h"
#include "frame/test_frame.h"
#include "recording/pelion_recorder.h"
#include "sensor/sdl_command.h"
#include "sensor_control/fpga_time.h"
#include "simulator/sensor_profile.h"
#include "simulator/stream_generator.h"
#include "wire/packet.h"
#include "wire/registers.h"

namespace {

using namespace pelion;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Creates the target's directory first, so the corpus folders need not exist beforehand.
void write(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / ("seed-" + name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

template <class T>
Bytes datagram(wire::Opcode opcode, std::uint16_t sequence, const T& payload) {
    // The payload length is the record's size, and the other header fields are zero.
    return wire::encode_datagram(opcode, sequence, 0, 0, 0, sizeof(T), wire::as_bytes(payload));
}

void wire_seeds(const fs::path& dir) {
    wire::SdlCommand running = sensor::default_sdl_command();
    // A seed must come from a command the configuration accepts, so failure ends the run.
    if (!sensor::configure(running, sensor::SdlState::PointCloud, sensor::SdlRampLength::V16_384us,
                           10.0f, 60.0f, 0.0f, 6.0f)
             .ok())
        std::abort();
    const simulator::SensorProfile profile;
    // The room scene gives ramps and heartbeats with realistic peak data.
    simulator::StreamGenerator generator(simulator::Scene::room(), profile.calibration,
                                         simulator::PeakModelConfig{}, 30.0, 1);
    // The frame is begun before any ramp is generated from it.
    generator.begin_frame(running, true, 1'000'000'000);
    const wire::PeaksMessage ramp = generator.ramp(7, wire::Timestamp{0, 1});
    write(dir, "peaks", datagram(wire::Opcode::PeaksMessage, 7, ramp));
    // The heartbeat is made from the same command and ramp as the peaks seed, so the two seeds
    // describe one frame.
    write(dir, "heartbeat",
          datagram(wire::Opcode::HeartbeatMessage, 1,
                   simulator::make_heartbeat(profile, running,
                                             simulator::HeartbeatCounters{.total_frame_count = 3},
                                             ramp)));
    write(dir, "sdl-command", datagram(wire::Opcode::SdlCommand, 2, running));
    // A reply to a read of the sensor clock, and the requests the host sends.
    const Bytes clock = sensor_control::u128_to_le_bytes(
        sensor_control::unix_ns_to_fpga_time(1'700'000'000'123'456'789), 12);
    write(dir, "clock-reply",
          wire::encode_datagram(wire::Opcode::ResponseMessage, 5, 96, 1, 0x1100, 1, clock));
    // The requests are built with the same helpers the host uses, so they match what it sends.
    write(dir, "register-read", wire::build_register_read(wire::registers::kInternalSysTime, 5));
    write(dir, "register-write",
          *wire::build_register_write(wire::registers::kSetSysTime, clock, 6));
    write(dir, "ram-read",
          wire::build_ram_read(wire::rams::kWhiteningFilterWeights[0], 0, 16, 9));
    write(dir, "whoami", datagram(wire::Opcode::BasaltWhoami, 1, wire::BasaltWhoami{}));
}

// Scripts of receive_stream_fuzz: the options byte, then commands (see the target).
void stream_seeds(const fs::path& dir) {
    const Bytes frames = {1, 0x02, 0, 159, 0x06, 0, 159};
    // One seed per options byte: none, and each of the lowest four bits alone, all followed by the
    // same commands.
    for (std::uint8_t options : {0, 1, 2, 4, 8}) {
        Bytes script{options};
        script.insert(script.end(), frames.begin(), frames.end());
        write(dir, "frames-" + std::to_string(options), script);
    }
    // Lost ramps, a repeated heartbeat, an edited ramp and a raw datagram.
    write(dir, "damaged", {0, 1, 0x0A, 0, 80, 3, 0x02, 90, 69, 0x13, 5, 12, 0x21, 0x02, 0, 159,
                           0x00, 0x03, 0x01, 0x02, 0x03});
}

Bytes encoded(const frame::PelionFrameWrapper& frame) {
    // The buffer is sized to the exact encoded size first; a failed encode ends the run.
    Bytes out(*frame.encoded_size());
    if (!frame.serialize_to_buffer(out).ok()) std::abort();
    return out;
}

void frame_seeds(const fs::path& frames, const fs::path& groups) {
    auto frame = *frame::create_test_frame({.frame_index = 3, .elevations = 2, .azimuths = 3});
    frame.config.set_full_config("{\"mode\": \"seed\"}");
    write(frames, "frame", encoded(frame));
    frame::PointGroupWrapper group;
    group.point(5) = frame.points[1];
    // The group is serialized into a large buffer, which is then cut to the written size.
    Bytes group_bytes(8192);
    group_bytes.resize(*group.serialize_to_buffer(group_bytes));
    write(frames, "point-group", group_bytes);
    // Short inputs are scripts for the targets' own editing schemes rather than messages to
    // decode.
    write(frames, "edit-frame", {0x00, 0x10, 0x00, 0x07});
    write(groups, "template", {0x00});
    write(groups, "template-cut", {0x16, 0x00, 0x20, 0x07, 0x00, 0x80});
}

void recording_seeds(const fs::path& dir) {
    // The recording goes to a scratch file that is read back into a seed and then removed.
    const fs::path scratch = fs::temp_directory_path() / "pelion-seed-recording.pleo";
    recording::RecorderConfig config;
    config.output_path = scratch.string();
    config.timestamp_filename = false;
    config.buffer_size = recording::kMinBufferSize;
    {
        auto recorder = recording::PelionRecorder::create(config);
        if (!recorder.ok()) std::abort();
        for (std::uint32_t i = 0; i < 3; ++i) {
            // Three frames with consecutive timestamps and indices 0 to 2.
            auto frame = *frame::create_test_frame({.timestamp_seconds = 1'700'000'000 + i,
                                                    .frame_index = i,
                                                    .elevations = 2,
                                                    .azimuths = 3,
                                                    .drop_center = true});
            if (!recorder->record_frame(frame).ok()) std::abort();
        }
        // The path is taken from the recorder rather than assumed from the configuration.
        const fs::path written = recorder->current_path();
        // finalize consumes the recorder and must finish before the file is read, so the seed
        // holds the complete recording.
        if (!std::move(*recorder).finalize().ok()) std::abort();
        std::ifstream in(written, std::ios::binary);
        write(dir, "recorded", Bytes(std::istreambuf_iterator<char>(in), {}));
        fs::remove(written);
    }
    write(dir, "template", {0x01});
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument, the corpus root, is required; otherwise the program prints usage and
    // exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    // Each target's seeds go into a folder named after that target.
    wire_seeds(root / "wire_parse_fuzz");
    stream_seeds(root / "receive_stream_fuzz");
    frame_seeds(root / "frame_decode_fuzz", root / "point_group_fuzz");
    recording_seeds(root / "recording_reader_fuzz");
    return 0;
}
