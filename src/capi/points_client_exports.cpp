// The points client for C callers: a handle of two pointers, the client and the runtime whose
// thread drives its receiver task.
#include <climits>
#include <memory>
#include <string>

#include "capi/ffi_boundary.h"
#include "capi/points_client_handles.h"
#include "pelion_api.h"

using namespace pelion;
using namespace pelion::points_client;

// The C side receives the handle by value as two pointer-sized fields. This pins the size at 16
// bytes and the runtime pointer at offset 8, so any change to PointsClientHandle's layout fails
// the build instead of silently mismatching C callers.
static_assert(sizeof(PointsClientHandle) == 16 && offsetof(PointsClientHandle, runtime) == 8);

namespace {

const log::Logger logger{"points_client::cbind"};

// Builds the runtime first because PointsClient::create needs it to run the receiver task. On
// success both pointers pass to the caller, who must hand them back through free_points_client.
// Until then the runtime stays in its unique_ptr, so every early return frees it.
Result<PointsClientHandle> new_handle(const transport::UdpReceiverConfig& config,
                                      bool filter_points, bool disable_spn) {
    auto runtime = std::make_unique<PelionPointsRuntime>();
    PointsClientOptions options;
    options.filter_points = filter_points;
    // Failure drops the runtime, which shuts it down.
    PELION_TRY(auto client, PointsClient::create(runtime->runtime, config, options,
                                                 make_point_group_handler(disable_spn)));
    // Braced initialisation evaluates left to right, so the client wrapper is allocated before the
    // runtime leaves its unique_ptr. If that new throws, the runtime is still owned and gets
    // freed.
    return PointsClientHandle{new PelionPointsClient{std::move(client)}, runtime.release()};
}

// Returned by every failing constructor export. Passing it to free_points_client does nothing,
// because deleting null pointers is a no-op.
constexpr PointsClientHandle kNullHandle{nullptr, nullptr};

}  // namespace

extern "C" {

// A null or unusable bind_addr, or a failing create, gives kNullHandle, and ffi_call logs the
// error under the export's name.
PointsClientHandle new_unicast_points_client_c(const char* bind_addr, bool filter_points,
                                               bool disable_spn) {
    return capi::ffi_call(logger, "new_unicast_points_client_c", kNullHandle,
                          [&]() -> Result<PointsClientHandle> {
                              PELION_TRY(auto bind, capi::require_text(bind_addr, "bind_addr"));
                              return new_handle(transport::UnicastReceiverConfig{std::string(bind)},
                                                filter_points, disable_spn);
                          });
}

// All three addresses must be non-null text. The interface address chooses where the group is
// joined.
PointsClientHandle new_multicast_points_client_c(const char* bind_addr, const char* group_addr,
                                                 const char* interface_addr, bool filter_points,
                                                 bool disable_spn) {
    return capi::ffi_call(
        logger, "new_multicast_points_client_c", kNullHandle, [&]() -> Result<PointsClientHandle> {
            PELION_TRY(auto bind, capi::require_text(bind_addr, "bind_addr"));
            PELION_TRY(auto group, capi::require_text(group_addr, "group_addr"));
            PELION_TRY(auto interface, capi::require_text(interface_addr, "interface_addr"));
            return new_handle(transport::MulticastReceiverConfig::with_interface(
                                  std::string(bind), std::string(group), std::string(interface)),
                              filter_points, disable_spn);
        });
}

// Returns the number of bytes written, or 0 when move_latest_into gives an empty result. It
// returns -1 when the handle, its client or the buffer is null, or when the call fails.
int32_t move_latest_into_c(const PointsClientHandle* handle, uint8_t* buffer, size_t buffer_len) {
    return capi::ffi_call(logger, "move_latest_into_c", int32_t{-1}, [&]() -> Result<int32_t> {
        PELION_TRY(const auto* h, capi::require(handle, "handle"));
        PELION_TRY(auto* client, capi::require(h->client, "client"));
        PELION_TRY(auto* out, capi::require(buffer, "buffer"));
        // The length is returned as int32: a frame beyond that range counts as not fitting.
        const std::size_t usable = std::min<std::size_t>(buffer_len, INT32_MAX);
        const auto written = client->client->move_latest_into({out, usable});
        return written ? static_cast<int32_t>(*written) : 0;
    });
}

// The client goes first so that its receiver task is stopped while the runtime that runs it still
// exists. Either pointer may be null.
void free_points_client(PointsClientHandle handle) {
    capi::ffi_call_void([&] {
        delete handle.client;   // stops the receiver task and logs the drops report
        delete handle.runtime;  // waits for the task's thread
    });
}

}  // extern "C"
