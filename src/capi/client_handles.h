// What the opaque BasaltClientHandle of the C interface holds.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <utility>

#include "client/basalt_client.h"
#include "common/error.h"

struct BasaltClientGroup {
    std::shared_ptr<pelion::client::ClientGroup> group;
};

struct BasaltClientHandle {
    pelion::client::BasaltClientHandle handle;
    // The frame the next copy hands out, taken from the subscription: it waits here while the
    // caller's buffers are too small for it, instead of being lost.
    pelion::pipeline::SharedFrame next;

    // The encoded size of the frame the next copy hands out; 0 when none is waiting. A frame
    // whose size an int32 cannot return is given up with the error.
    pelion::Result<std::int32_t> next_frame_size() {
        if (!next) next = handle.try_receive_frame();
        if (!next) return 0;
        auto size = next->encoded_size();
        if (size && *size <= INT32_MAX) return static_cast<std::int32_t>(*size);
        next.reset();
        if (!size) return std::move(size).error();
        return pelion::Error::format("Frame of {} bytes is too large to copy", *size);
    }
};
