// Frame playback for C callers: the core reader without pacing or looping.
#include <memory>

#include "capi/recording_handles.h"
#include "pelion_api.h"

using namespace pelion;

namespace {

const log::Logger logger{"pelion_playback_base::cbind"};

// Playback exports take a pointer to the handle pointer, so both levels are checked. A null at
// either level makes given return false, and this returns null, which each caller maps to its own
// failure value.
PelionPlaybackHandle* handle_of(PelionPlaybackHandle* const* playback, const char* export_name) {
    if (!capi::given(logger, export_name, playback, "playback") ||
        !capi::given(logger, export_name, *playback, "playback"))
        return nullptr;
    return *playback;
}

}  // namespace

extern "C" {

// The new handle owns the reader, and filter_points goes to its constructor. Release the handle
// with pelion_playback_free.
PelionPlaybackHandle* pelion_playback_create(bool filter_points) {
    return capi::ffi_call(
        logger, "pelion_playback_create", static_cast<PelionPlaybackHandle*>(nullptr),
        [&]() -> Result<PelionPlaybackHandle*> {
            return new PelionPlaybackHandle{recording::PelionPlaybackBase(filter_points)};
        });
}

// The handle check runs before ffi_call, so a bad handle and a bad path both return false, but
// they come from different code.
bool pelion_playback_open_file(PelionPlaybackHandle* const* playback, const char* path) {
    constexpr const char* kName = "pelion_playback_open_file";
    PelionPlaybackHandle* handle = handle_of(playback, kName);
    if (handle == nullptr) return false;
    return capi::ffi_call(logger, kName, false, [&]() -> Result<bool> {
        PELION_TRY(auto text, capi::require_text(path, "path"));
        PELION_TRY_STATUS(handle->reader.open_file(std::string(text)));
        return true;
    });
}

int32_t pelion_playback_next_frame(PelionPlaybackHandle* const* playback) {
    constexpr const char* kName = "pelion_playback_next_frame";
    PelionPlaybackHandle* handle = handle_of(playback, kName);
    // -2 marks a bad handle, kept apart from -1 for a read error. 0 means end of file, and 1 means
    // a frame was read and is now current.
    if (handle == nullptr) return -2;
    return capi::ffi_call(logger, kName, -1, [&]() -> Result<int32_t> {
        const auto error = handle->reader.next_frame();
        if (!error) return 1;
        // End of file is a normal result, so it returns 0 without a log line.
        if (error->kind() == recording::FrameReadError::Kind::EndOfFile) return 0;
        return Error(error->debug_string());
    });
}

// Returns the byte count written. A bad handle or null buffer gives -1, but a failed serialization
// or a size above INT32_MAX gives 0, so 0 also signals failure.
int32_t pelion_playback_current_frame(PelionPlaybackHandle* const* playback, uint8_t* buffer,
                                      size_t len) {
    constexpr const char* kName = "pelion_playback_current_frame";
    PelionPlaybackHandle* handle = handle_of(playback, kName);
    if (handle == nullptr || !capi::given(logger, kName, buffer, "buffer")) return -1;
    return capi::ffi_call(logger, kName, 0, [&]() -> Result<int32_t> {
        PELION_TRY(std::size_t written,
                   handle->reader.current_frame().serialize_to_buffer({buffer, len}));
        if (written > static_cast<std::size_t>(INT32_MAX))
            return Error::format("Encoded frame of {} bytes does not fit the result", written);
        return static_cast<int32_t>(written);
    });
}

// Reads the reader's state directly without ffi_call. It returns false only when the handle or the
// output pointer is null.
bool pelion_playback_current_frame_index(PelionPlaybackHandle* const* playback, uint64_t* index) {
    constexpr const char* kName = "pelion_playback_current_frame_index";
    PelionPlaybackHandle* handle = handle_of(playback, kName);
    if (handle == nullptr || !capi::given(logger, kName, index, "index")) return false;
    *index = handle->reader.current_frame_index();
    return true;
}

bool pelion_playback_current_frame_timestamp(PelionPlaybackHandle* const* playback,
                                             uint64_t* timestamp_ns) {
    constexpr const char* kName = "pelion_playback_current_frame_timestamp";
    PelionPlaybackHandle* handle = handle_of(playback, kName);
    if (handle == nullptr || !capi::given(logger, kName, timestamp_ns, "timestamp_ns"))
        return false;
    *timestamp_ns = handle->reader.current_timestamp_ns();
    return true;
}

bool pelion_playback_is_file_open(PelionPlaybackHandle* const* playback) {
    PelionPlaybackHandle* handle = handle_of(playback, "pelion_playback_is_file_open");
    // A bad handle reads as not open, so callers cannot tell it apart from a closed file.
    return handle != nullptr && handle->reader.is_file_open();
}

bool pelion_playback_reset(PelionPlaybackHandle* const* playback) {
    constexpr const char* kName = "pelion_playback_reset";
    PelionPlaybackHandle* handle = handle_of(playback, kName);
    if (handle == nullptr) return false;
    return capi::ffi_call(logger, kName, false, [&]() -> Result<bool> {
        PELION_TRY_STATUS(handle->reader.reset());
        return true;
    });
}

// Unlike the other playback exports, this takes the handle itself, not a pointer to it. Null is
// allowed because delete ignores it.
void pelion_playback_free(PelionPlaybackHandle* playback) {
    capi::ffi_call_void([&] { delete playback; });
}

}  // extern "C"
