// The sensor client for C callers: a thin layer over client::BasaltClientHandle. Commands arrive
// as SdlCommandC in physical units and are built and validated here; frames leave encoded into
// the caller's buffer; state and clock records are copied out in their C layouts.
#include <climits>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "capi/client_handles.h"
#include "capi/config_handles.h"
#include "capi/ffi_boundary.h"
#include "pelion_api.h"
#include "sensor/sdl_command.h"
#include "sensor_control/comms_monitor.h"

using namespace pelion;
using sensor::SdlStatus;

// These checks pin the C structs' sizes and field offsets to what this build compiles. A header
// change that moves a field then stops compilation instead of letting C callers read shifted
// memory.
static_assert(sizeof(SdlCommandC) == 24 && offsetof(SdlCommandC, hfov_deg) == 4 &&
              offsetof(SdlCommandC, hfov_center_deg) == 8 &&
              offsetof(SdlCommandC, frame_rate_fps) == 12 &&
              offsetof(SdlCommandC, ramp_bandwidth_ghz) == 16 &&
              offsetof(SdlCommandC, ramp_length) == 20);
static_assert(sizeof(BasaltStreamDrops) == 104 && offsetof(BasaltStreamDrops, dsp_drop_ratio) == 56 &&
              offsetof(BasaltStreamDrops, dsp_reordered) == 64 &&
              offsetof(BasaltStreamDrops, checksum_mismatches) == 96);
// The 8-byte offset of status puts it right after the two probe counters.
static_assert(sizeof(BasaltCommsHealth) == 12 && offsetof(BasaltCommsHealth, status) == 8);
// The C constants must equal the enum values, because basalt_client_get_comms_health hands C
// callers the enum cast to a byte.
static_assert(COMMS_STATUS_NO_RESPONSE ==
                  static_cast<int>(pelion::sensor_control::CommsStatus::NoResponse) &&
              COMMS_STATUS_HEALTHY == static_cast<int>(pelion::sensor_control::CommsStatus::Healthy));

namespace {

// Shared by every export below, for the failure lines that ffi_call and these helpers write.
const log::Logger logger{"basalt_client::cbind::client_cpp"};

// The highest state code a command byte can carry, and the states a caller may request.
constexpr std::uint8_t kStateCodes = 16;
// Only states from Standby to CoolDown, inclusive, may be requested. The rejection text in
// build_command gives this range as numbers, so it must stay in step with these enum values.
constexpr std::uint8_t kFirstRequestable = static_cast<std::uint8_t>(sensor::SdlState::Standby);
constexpr std::uint8_t kLastRequestable = static_cast<std::uint8_t>(sensor::SdlState::CoolDown);

// ffi_call receives this as the byte to return when a send's body fails, for example on a null
// client or command.
constexpr auto kSendFailed = static_cast<std::uint8_t>(SdlStatus::SendFailed);

// C callers see an SdlStatus as its underlying value in one byte.
std::uint8_t code(SdlStatus status) {
    return static_cast<std::uint8_t>(status);
}

// A failure the caller sees only as a status code; the reason is logged.
struct CommandRejected {
    // This is the code that goes back to the caller.
    SdlStatus status;
    // This is only written to the log and is never passed across the C boundary.
    Error reason;
};

// The command `c` asks for, with the ramp length fixed at 16.384 µs.
std::variant<wire::SdlCommand, CommandRejected> build_command(const SdlCommandC& c) {
    // The order of the two checks matters. A byte of 16 or more is not a state at all, so it gets
    // InvalidParameter. Only a real state code reaches the second check, and that keeps the cast
    // for sensor::name valid. For example, 20 gives InvalidParameter, while 2 gives
    // InvalidStateTransition and the message names state 2.
    if (c.req_state >= kStateCodes)
        return CommandRejected{SdlStatus::InvalidParameter,
                               Error::format("req_state {} is not a state code", c.req_state)};
    if (c.req_state < kFirstRequestable || c.req_state > kLastRequestable)
        return CommandRejected{
            SdlStatus::InvalidStateTransition,
            Error::format("req_state {} ({}) cannot be requested; only 4..8 can", c.req_state,
                          sensor::name(static_cast<sensor::SdlState>(c.req_state)))};
    // configure overwrites the state and the scan settings of the default command. c.ramp_length
    // is never read, so its value has no effect on what is sent.
    wire::SdlCommand command = sensor::default_sdl_command();
    // The configure error is kept whole, so the log line can show its full chain.
    if (Status configured = sensor::configure(command, static_cast<sensor::SdlState>(c.req_state),
                                              sensor::SdlRampLength::V16_384us, c.frame_rate_fps,
                                              c.hfov_deg, c.hfov_center_deg, c.ramp_bandwidth_ghz);
        !configured)
        return CommandRejected{SdlStatus::CommandBuildFailed, std::move(configured).error()};
    return command;
}

// Builds the command and hands it to `send`; argument and build failures are logged as
// "export_name: reason" and answered with their status code.
template <class Send>
std::uint8_t send_command(const char* export_name, BasaltClientHandle* client,
                          const SdlCommandC* command, Send&& send) {
    // A rejection comes back as a successful Result that carries its own code, so ffi_call does
    // not replace it with kSendFailed. Only a null client or command goes through ffi_call's
    // failure path.
    return capi::ffi_call(logger, export_name, kSendFailed, [&]() -> Result<std::uint8_t> {
        PELION_TRY(BasaltClientHandle * h, capi::require(client, "client"));
        PELION_TRY(const SdlCommandC* c, capi::require(command, "command"));
        auto built = build_command(*c);
        // The rejection is logged here, because the caller only ever receives its status code.
        if (auto* rejected = std::get_if<CommandRejected>(&built)) {
            logger.error("{}: {}", export_name, rejected->reason.chained());
            return code(rejected->status);
        }
        // std::get cannot fail here, because the rejected alternative has already returned.
        return code(send(h->handle, std::get<wire::SdlCommand>(built)));
    });
}

// Runs `operation` (a Status) on the handle; false and one Error line with the full chain on
// failure.
template <class Operation>
bool run_status(const char* export_name, BasaltClientHandle* client, Operation&& operation) {
    return capi::ffi_call(logger, export_name, false, [&]() -> Result<bool> {
        PELION_TRY(BasaltClientHandle * h, capi::require(client, "client"));
        // An operation's error leaves through ffi_call, so the caller receives false.
        PELION_TRY_STATUS(operation(h->handle));
        return true;
    });
}

// A client in `group` when one is passed (which must not be null), else in a group of its own.
BasaltClientHandle* new_client(const char* export_name, const BasaltConfig* config,
                               std::optional<const BasaltClientGroup*> group) {
    // The group is checked before the config. A present but null group is an error and does not
    // fall back to a group of its own. When both pointers are null, the group error is the one
    // reported.
    return capi::ffi_call(
        logger, export_name, static_cast<BasaltClientHandle*>(nullptr),
        [&]() -> Result<BasaltClientHandle*> {
            std::shared_ptr<client::ClientGroup> shared;
            if (group) {
                PELION_TRY(const BasaltClientGroup* g, capi::require(*group, "group"));
                // This copies the shared_ptr, so deleting the BasaltClientGroup wrapper later
                // drops only the wrapper's own reference.
                shared = g->group;
            }
            if (config == nullptr) return Error("null config");
            auto created = client::BasaltClientHandle::create(config->config, std::move(shared));
            // Only the outermost message is kept, so the inner causes of a failed create are not
            // passed on.
            if (!created) return Error(created.error().outermost());
            // The caller owns this heap object until it passes it to basalt_client_free.
            return new BasaltClientHandle{std::move(*created)};
        });
}

}  // namespace

extern "C" {

BasaltClientGroup* basalt_client_group_new(uint32_t workers) {
    return capi::ffi_call(logger, "basalt_client_group_new", static_cast<BasaltClientGroup*>(nullptr),
                          [&]() -> Result<BasaltClientGroup*> {
                              PELION_TRY(auto group, client::ClientGroup::create(workers));
                              // The caller owns this object until it passes it to
                              // basalt_client_group_free.
                              return new BasaltClientGroup{std::move(group)};
                          });
}

void basalt_client_group_free(BasaltClientGroup* group) {
    // Deleting a null pointer does nothing, so freeing null is harmless.
    capi::ffi_call_void([&] { delete group; });
}

uint32_t basalt_client_group_workers(const BasaltClientGroup* group) {
    return capi::ffi_call(logger, "basalt_client_group_workers", uint32_t{0},
                          [&]() -> Result<uint32_t> {
                              PELION_TRY(const BasaltClientGroup* g, capi::require(group, "group"));
                              // The count is narrowed to 32 bits for C. A null group yields 0, the
                              // fallback value.
                              return static_cast<uint32_t>(g->group->workers());
                          });
}

BasaltClientHandle* basalt_client_new(const BasaltConfig* config) {
    return new_client("basalt_client_new", config, std::nullopt);
}

BasaltClientHandle* basalt_client_new_in_group(BasaltClientGroup* group,
                                               const BasaltConfig* config) {
    // The group pointer is always wrapped as present here, so a null group is rejected and never
    // means a group of its own.
    return new_client("basalt_client_new_in_group", config, group);
}

void basalt_client_free(BasaltClientHandle* client) {
    // Like the group, a null client is a no-op. After this call the pointer must not be used
    // again.
    capi::ffi_call_void([&] { delete client; });
}

bool basalt_client_start(BasaltClientHandle* client) {
    return capi::ffi_call(logger, "basalt_client_start", false, [&]() -> Result<bool> {
        PELION_TRY(BasaltClientHandle * h, capi::require(client, "client"));
        // As in new_client, only the outermost error message reaches the failure path.
        if (Status started = h->handle.start(); !started) return Error(started.error().outermost());
        return true;
    });
}

void basalt_client_stop(BasaltClientHandle* client) {
    // Stop itself cannot fail. run_status's false for a null client is dropped, because C sees a
    // void function.
    run_status("basalt_client_stop", client, [](client::BasaltClientHandle& handle) -> Status {
        handle.stop();
        return {};
    });
}

bool basalt_client_is_running(const BasaltClientHandle* client) {
    return capi::ffi_call(logger, "basalt_client_is_running", false, [&]() -> Result<bool> {
        PELION_TRY(const BasaltClientHandle* h, capi::require(client, "client"));
        return h->handle.is_running();
    });
}

// Returns −1 on any failure, 0 when no frame is waiting, and otherwise the number of bytes
// written. For example, with a 5000-byte frame and buf_len 4096 the call returns −1 and keeps the
// frame. A second call with an 8192-byte buffer then returns 5000.
int32_t basalt_client_copy_latest_into(BasaltClientHandle* client, uint8_t* buf, size_t buf_len) {
    return capi::ffi_call(
        logger, "basalt_client_copy_latest_into", int32_t{-1}, [&]() -> Result<int32_t> {
            const auto failed = [](const std::string& reason) {
                logger.warn("basalt_client_copy_latest_into: serialize failed: {}", reason);
                return -1;
            };
            PELION_TRY(BasaltClientHandle * h, capi::require(client, "client"));
            PELION_TRY(uint8_t * out, capi::require(buf, "buf"));
            const auto size = h->next_frame_size();
            if (!size) return failed(size.error().chained());
            // A missing frame is not a failure, so it returns 0 without a warning.
            if (*size == 0) return 0;
            // Kept for a call with a larger buffer (basalt_client_next_frame_size).
            if (static_cast<std::size_t>(*size) > buf_len)
                return failed(fmt::format("Buffer too small: the frame takes {} bytes, the buffer "
                                          "holds {}; it waits for the next call",
                                          *size, buf_len));
            // The frame is taken out of the handle before serializing. If serializing fails, the
            // handle no longer holds that frame, and the next call works on a new one.
            const pipeline::SharedFrame frame = std::exchange(h->next, nullptr);
            // The view covers only the frame's size, not the whole buffer.
            auto written = frame->serialize_to_buffer({out, static_cast<std::size_t>(*size)});
            if (!written) return failed(written.error().chained());
            return static_cast<int32_t>(*written);
        });
}

bool basalt_client_get_sensor_state(const BasaltClientHandle* client, SensorState* out) {
    return capi::ffi_call(logger, "basalt_client_get_sensor_state", false, [&]() -> Result<bool> {
        PELION_TRY(const BasaltClientHandle* h, capi::require(client, "client"));
        PELION_TRY(SensorState * state, capi::require(out, "out"));
        *state = h->handle.sensor_state();
        return true;
    });
}

bool basalt_client_get_time_sync_state(const BasaltClientHandle* client, TimeSyncState* out) {
    return capi::ffi_call(
        logger, "basalt_client_get_time_sync_state", false, [&]() -> Result<bool> {
            PELION_TRY(const BasaltClientHandle* h, capi::require(client, "client"));
            PELION_TRY(TimeSyncState * state, capi::require(out, "out"));
            *state = h->handle.time_sync_state();
            return true;
        });
}

bool basalt_client_get_stream_drops(const BasaltClientHandle* client, BasaltStreamDrops* out) {
    return capi::ffi_call(logger, "basalt_client_get_stream_drops", false, [&]() -> Result<bool> {
        PELION_TRY(const BasaltClientHandle* h, capi::require(client, "client"));
        PELION_TRY(BasaltStreamDrops * drops, capi::require(out, "out"));
        // An absent report is treated as a client that is not started, so the caller receives
        // false and *out is left as it was.
        const auto report = h->handle.stream_drops();
        if (!report) return Error("client is not started");
        *drops = BasaltStreamDrops{
            .dsp_received = report->dsp_received,
            .dsp_dropped = report->dsp_dropped,
            .dsp_duplicates = report->dsp_duplicates,
            .backpressure_dropped = report->backpressure_dropped,
            .heartbeat_received = report->heartbeat_received,
            .heartbeat_dropped = report->heartbeat_dropped,
            .heartbeat_duplicates = report->heartbeat_duplicates,
            .dsp_drop_ratio = report->dsp_drop_ratio,
            .heartbeat_drop_ratio = report->heartbeat_drop_ratio,
            .dsp_reordered = report->dsp_reordered,
            .heartbeat_reordered = report->heartbeat_reordered,
            .undecodable = report->undecodable,
            .foreign = report->foreign,
            .checksum_mismatches = report->checksum_mismatches,
        };
        return true;
    });
}

bool basalt_client_frames_missed(const BasaltClientHandle* client, uint64_t* out) {
    return capi::ffi_call(logger, "basalt_client_frames_missed", false, [&]() -> Result<bool> {
        PELION_TRY(const BasaltClientHandle* h, capi::require(client, "client"));
        PELION_TRY(uint64_t * missed, capi::require(out, "out"));
        // As with stream drops, an absent count means not started, and *out is not written.
        const std::optional<std::uint64_t> count = h->handle.frames_missed();
        if (!count) return Error("client is not started");
        *missed = *count;
        return true;
    });
}

bool basalt_client_get_publish_status(const BasaltClientHandle* client, BasaltPublishStatus* out) {
    return capi::ffi_call(logger, "basalt_client_get_publish_status", false, [&]() -> Result<bool> {
        PELION_TRY(const BasaltClientHandle* h, capi::require(client, "client"));
        PELION_TRY(BasaltPublishStatus * target, capi::require(out, "out"));
        // An absent status means publishing was not configured, so the caller receives false.
        const auto status = h->handle.publish_status();
        if (!status) return Error("the client was configured without publishing");
        *target = BasaltPublishStatus{.frames_sent = status->frames_sent,
                                      .frames_dropped = status->frames_dropped,
                                      .subscribers_matched = status->subscribers_matched};
        return true;
    });
}

bool basalt_client_failed(const BasaltClientHandle* client) {
    return capi::ffi_call(logger, "basalt_client_failed", false, [&]() -> Result<bool> {
        PELION_TRY(const BasaltClientHandle* h, capi::require(client, "client"));
        // A null client also yields false, so false alone does not show that a live client is
        // healthy.
        return h->handle.failure().has_value();
    });
}

bool basalt_client_get_comms_health(const BasaltClientHandle* client, BasaltCommsHealth* out) {
    return capi::ffi_call(logger, "basalt_client_get_comms_health", false, [&]() -> Result<bool> {
        PELION_TRY(const BasaltClientHandle* h, capi::require(client, "client"));
        PELION_TRY(BasaltCommsHealth * health, capi::require(out, "out"));
        const sensor_control::CommsHealth current = h->handle.comms_health();
        *health = BasaltCommsHealth{
            .probes_answered = current.probes_answered,
            .probes_sent = current.probes_sent,
            .status = static_cast<std::uint8_t>(current.status),
        };
        return true;
    });
}

uint8_t basalt_client_send_sdl(BasaltClientHandle* client, const SdlCommandC* command) {
    return send_command("basalt_client_send_sdl", client, command,
                        [](client::BasaltClientHandle& handle, const wire::SdlCommand& built) {
                            // The status from send_sdl is returned as it stands.
                            // basalt_client_poll_sdl reads the state of the command later.
                            return handle.send_sdl(built);
                        });
}

uint8_t basalt_client_send_sdl_blocking(BasaltClientHandle* client, const SdlCommandC* command) {
    return send_command("basalt_client_send_sdl_blocking", client, command,
                        [](client::BasaltClientHandle& handle, const wire::SdlCommand& built) {
                            // The blocking variant returns whatever status send_sdl_blocking ends
                            // with, through the same build and validation as send_sdl.
                            return handle.send_sdl_blocking(built);
                        });
}

uint8_t basalt_client_poll_sdl(BasaltClientHandle* client) {
    return capi::ffi_call(logger, "basalt_client_poll_sdl", kSendFailed,
                          [&]() -> Result<std::uint8_t> {
                              PELION_TRY(BasaltClientHandle * h, capi::require(client, "client"));
                              // A null client gives kSendFailed, the same code as a failed send.
                              return code(h->handle.poll_sdl());
                          });
}

bool basalt_client_wait_for_heartbeat(BasaltClientHandle* client) {
    return run_status(
        "basalt_client_wait_for_heartbeat", client,
        [](client::BasaltClientHandle& handle) { return handle.wait_for_heartbeat(); });
}

bool basalt_client_ensure_idle_for_calibration(BasaltClientHandle* client) {
    return run_status(
        "basalt_client_ensure_idle_for_calibration", client,
        [](client::BasaltClientHandle& handle) { return handle.ensure_idle_for_calibration(); });
}

bool basalt_client_refine_background_noise(BasaltClientHandle* client, uint32_t iterations) {
    return run_status(
        "basalt_client_refine_background_noise", client, [&](client::BasaltClientHandle& handle) {
            // Zero becomes an absent count, so C callers pass 0 to ask for the job's default
            // number of iterations.
            return handle.refine_background_noise(iterations == 0 ? std::nullopt
                                                                  : std::optional(iterations));
        });
}

bool basalt_client_apply_default_background_noise(BasaltClientHandle* client) {
    return run_status(
        "basalt_client_apply_default_background_noise", client,
        [](client::BasaltClientHandle& handle) { return handle.apply_default_background_noise(); });
}

bool basalt_client_start_peak_dump(BasaltClientHandle* client, const char* path,
                                   uint64_t max_frames, uint64_t max_peaks, bool add_timestamp) {
    return run_status("basalt_client_start_peak_dump", client,
                      [&](client::BasaltClientHandle& handle) -> Status {
                          // The path must be non-null text, and it is copied into a std::string
                          // before the call.
                          PELION_TRY(std::string_view text, capi::require_text(path, "path"));
                          // Zero for either limit means no limit.
                          const auto limit = [](uint64_t n) {
                              return n == 0 ? std::nullopt : std::optional<std::uint64_t>(n);
                          };
                          return handle.start_peak_dump(std::string(text), limit(max_frames),
                                                        limit(max_peaks), add_timestamp);
                      });
}

void basalt_client_stop_peak_dump(BasaltClientHandle* client) {
    run_status("basalt_client_stop_peak_dump", client,
               [](client::BasaltClientHandle& handle) -> Status {
                   // As with basalt_client_stop, a null client is only logged, because the export
                   // returns nothing.
                   handle.stop_peak_dump();
                   return {};
               });
}

bool basalt_client_is_peak_dumping(const BasaltClientHandle* client) {
    return capi::ffi_call(logger, "basalt_client_is_peak_dumping", false, [&]() -> Result<bool> {
        PELION_TRY(const BasaltClientHandle* h, capi::require(client, "client"));
        return h->handle.is_peak_dumping();
    });
}

bool basalt_client_peak_dump_failed(const BasaltClientHandle* client) {
    return capi::ffi_call(logger, "basalt_client_peak_dump_failed", false, [&]() -> Result<bool> {
        PELION_TRY(const BasaltClientHandle* h, capi::require(client, "client"));
        // Returns true only while the handle holds a recorded peak-dump error.
        return h->handle.peak_dump_error().has_value();
    });
}

bool sensor_state_to_sdl_command(const SensorState* state, SdlCommandC* out) {
    return capi::ffi_call(logger, "sensor_state_to_sdl_command", false, [&]() -> Result<bool> {
        PELION_TRY(const SensorState* s, capi::require(state, "state"));
        PELION_TRY(SdlCommandC * c, capi::require(out, "out"));
        // The state is first encoded as a wire command, then decoded again with from_command. The
        // physical values written out are therefore those the command can carry, not the state's
        // raw ones.
        PELION_TRY(wire::SdlCommand command, sensor::to_sdl_command(*s));
        const SdlDeviceState confirmed = sensor::from_command(command);
        *c = SdlCommandC{
            .req_state = command.req_state,
            .hfov_deg = confirmed.hfov_deg,
            .hfov_center_deg = confirmed.hfov_center_deg,
            .frame_rate_fps = confirmed.frame_rate_fps,
            .ramp_bandwidth_ghz = confirmed.ramp_bandwidth_ghz,
            .ramp_length = command.req_ramp_length,
        };
        return true;
    });
}

}  // extern "C"
