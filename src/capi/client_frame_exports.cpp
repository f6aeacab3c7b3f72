// The buffer size the next frame copy (basalt_client_copy_latest_into) needs.
#include "capi/client_handles.h"
#include "capi/ffi_boundary.h"
#include "pelion_api.h"

using namespace pelion;

namespace {
// Every failure of the export below is logged through this logger.
const log::Logger logger{"basalt_client::cbind::client_cpp"};
}  // namespace

// Returns the handle's next_frame_size result: 0 when no frame waits, otherwise the frame's byte
// count. A null handle returns -1, and so does a frame whose size exceeds INT32_MAX, which is
// dropped.
extern "C" int32_t basalt_client_next_frame_size(BasaltClientHandle* client) {
    return capi::ffi_call(logger, "basalt_client_next_frame_size", int32_t{-1},
                          [&]() -> Result<int32_t> {
                              PELION_TRY(BasaltClientHandle * h, capi::require(client, "client"));
                              return h->next_frame_size();
                          });
}
