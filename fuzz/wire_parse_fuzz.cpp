// Feeds arbitrary bytes to the datagram parser as the receiver and the register link meet them:
// whatever decodes must re-encode to the same bytes apart from the recomputed checksum, and what
// the host makes of each kind must hold for any payload: a heartbeat becomes the sensor state
// (with its descriptions and the command the state echoes), a register reply a clock offset.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "sensor/enums.h"
#include "sensor/sdl_command.h"
#include "sensor/sensor_state.h"
#include "sensor_control/fpga_time.h"
#include "sensor_control/time_sync.h"
#include "wire/packet.h"

namespace {

using namespace pelion;

void read_heartbeat(const wire::HeartbeatMessage& heartbeat) {
    sensor::SensorStateRawV1 raw;
    sensor::update_from_heartbeat(raw, heartbeat, heartbeat.total_frame_count);
    const sensor::SensorState state = sensor::from_raw(raw);
    (void)sensor::to_string(raw.sdl);
    (void)sensor::to_string(state.sdl);
    (void)sensor::device_id_string(state.device);
    (void)sensor::fpga_version_string(state.device);
    (void)sensor::mcu_version_string(state.device);
    (void)sensor::from_msg_status(raw.sdl.msg_status);
    (void)sensor::matches_command(raw, heartbeat.sdl_echo());
    // The state read back as a command (how a client re-sends what the sensor runs) is the
    // configuration the heartbeat echoes.
    if (auto command = sensor::to_sdl_command(state); command.ok())
        if (!sensor::matches_command(raw, *command)) std::abort();
}

// A reply to a read of the sensor clock, taken at a host time the sequence number picks.
void read_clock_reply(const wire::ResponseMessage& reply, std::uint16_t sequence) {
    const sensor_control::TimedRead read{
        .t_send_ns = 1'700'000'000'000'000'000ull + sequence,
        .t_recv_ns = 1'700'000'000'000'000'000ull + 2u * sequence,
        .value = reply.bytes,
    };
    auto offset = sensor_control::offset_from_timed_read(read);
    if (!offset.ok()) std::abort();  // the host times are valid
    (void)sensor_control::sync_quality_for(offset->offset_ns);
    if (sensor_control::offset_ns_to_le_bytes(offset->offset_ns, 12).size() != 12) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = wire::parse({data, size});
    if (!packet) return 0;
    auto bytes = wire::to_bytes(*packet);
    if (bytes.size() != size || std::memcmp(bytes.data(), data, size - 2) != 0) std::abort();
    if (const auto* heartbeat = std::get_if<wire::HeartbeatMessage>(&packet->message))
        read_heartbeat(*heartbeat);
    if (const auto* reply = std::get_if<wire::ResponseMessage>(&packet->message))
        read_clock_reply(*reply, packet->sequence);
    return 0;
}
