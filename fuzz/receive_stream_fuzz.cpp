// Drives the sensor client's receive path without sockets or threads: every datagram goes
// through the receiver's per-datagram step (decode, sequence accounting, batching) and each
// batch it hands over through the pipeline stages into frames. An input is a script of
// datagrams, each raw bytes or a recorded heartbeat or ramp of a simulated frame with fields
// overwritten, so that mutations reach past the framing into sequencing and point generation.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_input.h"
#include "pipeline/points_pipeline.h"
#include "receiver/stream_decoder.h"
#include "sensor/sdl_command.h"
#include "simulator/sensor_profile.h"
#include "simulator/stream_generator.h"
#include "wire/packet.h"

namespace {

using namespace pelion;
using Bytes = std::vector<std::uint8_t>;

// The start of a simulated frame and a heartbeat announcing the frame-rate byte with the fewest
// ramps a frame (a rate no command sets), so that short inputs complete frames.
struct Recorded {
    wire::HeartbeatMessage heartbeat;
    std::vector<wire::PeaksMessage> ramps;
};

const Recorded& recorded() {
    static const Recorded stream = [] {
        wire::SdlCommand running = sensor::default_sdl_command();
        if (!sensor::configure(running, sensor::SdlState::PointCloud,
                               sensor::SdlRampLength::V16_384us, 20.0f, 45.0f, 0.0f, 6.0f)
                 .ok())
            std::abort();
        const simulator::SensorProfile profile;
        simulator::StreamGenerator generator(simulator::Scene::room(), profile.calibration,
                                             simulator::PeakModelConfig{}, 30.0, 1);
        generator.begin_frame(running, true, 1'000'000'000);
        running.req_frame_rate = 255;
        Recorded out;
        const wire::Timestamp stamp{0, 1};
        for (std::uint32_t r = 0; r < sensor::peaks_per_frame_for_rate(255); ++r)
            out.ramps.push_back(generator.ramp(static_cast<std::uint16_t>(r), stamp));
        out.heartbeat = simulator::make_heartbeat(
            profile, running, simulator::HeartbeatCounters{.total_frame_count = 1}, out.ramps[0]);
        return out;
    }();
    return stream;
}

using fuzz::Input;

// Overwrites `edits` bytes of a fixed-size payload at positions the input picks.
template <class T>
void edit(T& value, int edits, Input& in) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(&value);
    for (; edits > 0; --edits) bytes[in.byte() % sizeof(T)] = in.byte();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Recorded& stream = recorded();
    Input in{data, size};

    // The first byte picks the configuration: interpolated rows, kept invalid points, batching.
    const std::uint8_t options = in.byte();
    pipeline::StageSettings settings;
    if (options & 1) settings.elevation_interp.missing_elevations = {2, 64};
    settings.frame_assembler.filter_invalid_points = (options & 2) == 0;
    receiver::ReceiverConfig config;
    config.batch_size = options & 4 ? 1 : 32;
    auto stages = pipeline::PipelineStages::create(settings);
    if (!stages.ok()) std::abort();

    receiver::ReceiverCounters counters;
    auto queue = std::make_shared<receiver::BatchQueue>(options & 8 ? 1 : 64);
    pipeline::PipelineLinks links{
        .input = queue,
        .sensor_state = std::make_shared<sensor::SharedSensorState>(),
        .subscriber_inbox = std::make_shared<pipeline::SubscriberInbox>(),
        .peak_dump_control = std::make_shared<pipeline::PeakDumpControl>(),
        .sync_trigger = nullptr,
    };
    auto subscription = links.subscriber_inbox->subscribe(4);
    if (!subscription.ok()) std::abort();
    pipeline::PointsPipeline pipeline(std::move(stages).value(), pipeline::DspParams{}, links);
    receiver::StreamDecoder decoder(config, counters, *queue);

    std::uint16_t dsp_sequence = 0;
    std::uint16_t heartbeat_sequence = 0;
    std::uint64_t frame = 1;
    std::uint8_t toggle = 0;
    Bytes datagram;
    // At most about a dozen frames' worth of datagrams, so that no input runs for long.
    std::size_t budget = 2048;
    // Header and payload; the checksum trailer stays zero, as the receiver does not check it.
    auto send = [&](wire::Opcode opcode, std::uint16_t sequence,
                    std::span<const std::uint8_t> payload) {
        --budget;
        datagram.assign(wire::kMinDatagramSize + payload.size(), 0);
        datagram[0] = static_cast<std::uint8_t>(opcode);
        datagram[1] = static_cast<std::uint8_t>(sequence);
        datagram[2] = static_cast<std::uint8_t>(sequence >> 8);
        std::memcpy(datagram.data() + wire::kHeaderSize, payload.data(), payload.size());
        (void)decoder.on_datagram(datagram);
        while (auto batch = queue->try_pop()) pipeline.process_batch(*batch);
    };
    const auto ramps = static_cast<std::uint32_t>(stream.ramps.size());
    while (!in.done() && budget > 0) {
        const std::uint8_t kind = in.byte();
        switch (kind & 3) {
            case 0: {  // raw: the next n bytes as they are, n < 512
                Bytes raw(((kind & 4u) << 6) | in.byte());
                for (auto& b : raw) b = in.byte();
                --budget;
                (void)decoder.on_datagram(raw);
                while (auto batch = queue->try_pop()) pipeline.process_batch(*batch);
                break;
            }
            case 1: {  // the heartbeat of the next frame, up to 7 bytes overwritten
                wire::HeartbeatMessage heartbeat = stream.heartbeat;
                heartbeat.total_frame_count = frame++;
                edit(heartbeat, (kind >> 2) & 7, in);
                if (kind & 0x20) heartbeat_sequence += in.byte();  // lost or repeated ones
                send(wire::Opcode::HeartbeatMessage, heartbeat_sequence++,
                     wire::as_bytes(heartbeat));
                break;
            }
            case 2: {  // a run of recorded ramps in order, the direction flag as chosen
                const std::uint32_t first = in.byte();
                const std::uint32_t count = in.byte() + 1u;
                if (kind & 4) toggle ^= 1;
                if (kind & 8) dsp_sequence += in.byte();
                for (std::uint32_t r = first; r < first + count && budget > 0; ++r) {
                    wire::PeaksMessage ramp = stream.ramps[r % ramps];
                    ramp.ramp_count = static_cast<std::uint16_t>(r % ramps);
                    ramp.frame_start_toggle ^= toggle;
                    send(wire::Opcode::PeaksMessage, dsp_sequence++, wire::as_bytes(ramp));
                }
                break;
            }
            default: {  // one recorded ramp with up to 15 bytes overwritten
                wire::PeaksMessage ramp = stream.ramps[in.byte() % ramps];
                ramp.frame_start_toggle ^= toggle;
                edit(ramp, kind >> 4, in);
                send(wire::Opcode::PeaksMessage, dsp_sequence++, wire::as_bytes(ramp));
                break;
            }
        }
        // Frames leave as a subscriber takes them; each must encode as the points client's
        // server sends it.
        while (const pipeline::SharedFrame taken = subscription->try_recv()) {
            const auto encoded = taken->encoded_size();
            if (!encoded.ok()) std::abort();
        }
    }
    return 0;
}
