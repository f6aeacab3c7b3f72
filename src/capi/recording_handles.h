// What the opaque recorder and playback handles of the C interface hold, and the null check
// their exports share.
#pragma once

#include "capi/ffi_boundary.h"
#include "frame/frame.h"
#include "recording/pelion_playback_base.h"
#include "recording/pelion_recorder.h"

struct PelionRecorderHandle {
    pelion::recording::PelionRecorder recorder;
    pelion::frame::PelionFrameWrapper frame;  // decode target, reused for every call
};

struct PelionPlaybackHandle {
    pelion::recording::PelionPlaybackBase reader;
};

namespace pelion::capi {

// True when `pointer` is set; otherwise logs "export_name: what is null" and gives false, so
// the export can answer with its own return value for a missing argument.
template <class P>
bool given(const log::Logger& logger, const char* export_name, P* pointer, const char* what) {
    return ffi_call(logger, export_name, false, [&]() -> Result<bool> {
        PELION_TRY_STATUS(require(pointer, what));
        return true;
    });
}

}  // namespace pelion::capi
