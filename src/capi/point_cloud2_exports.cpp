// Frames as ROS 2 PointCloud2 messages for C callers.
#include <cstdint>

#include "capi/ffi_boundary.h"
#include "frame/frame.h"
#include "frame/point_cloud2.h"
#include "pelion_api.h"

using namespace pelion;

namespace {

const log::Logger logger{"pelion_api::point_cloud2"};

}  // namespace

extern "C" {

// Works as a size query. It returns the encoded message size whether or not it fits, writes out
// only when out_len is at least that size, and returns -1 on any failure. For example, out null
// with out_len 0 returns the size to allocate.
int64_t pelion_frame_to_point_cloud2(const uint8_t* frame, size_t frame_len, const char* frame_id,
                                     bool all_points, uint8_t* out, size_t out_len) {
    return capi::ffi_call(logger, "pelion_frame_to_point_cloud2", int64_t{-1},
                          [&]() -> Result<int64_t> {
        PELION_TRY(const std::uint8_t* encoded, capi::require(frame, "frame"));
        PELION_TRY(const auto id, capi::require_text(frame_id, "frame_id"));
        if (out == nullptr && out_len != 0) return Error("out is null");
        frame::PelionFrameWrapper decoded;
        PELION_TRY_STATUS(decoded.update_from_buffer({encoded, frame_len}));
        const frame::PointCloud2Options options{.frame_id = id, .all_points = all_points};
        PELION_TRY(const std::size_t size, frame::point_cloud2_size(decoded, options));
        // A buffer that is too small is left untouched, and this is not an error.
        if (size <= out_len)
            PELION_TRY_STATUS(frame::encode_point_cloud2(decoded, options, {out, out_len}));
        return static_cast<int64_t>(size);
    });
}

}  // extern "C"
