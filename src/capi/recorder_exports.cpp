// Frame recorder for C callers.
#include <memory>

#include "capi/recording_handles.h"
#include "pelion_api.h"

using namespace pelion;

using Kind = recording::RecordStatus::Kind;
// record_frame returns the kind as a plain int, so C callers read 0, 1 and 2 as Ok, Split and
// Stop. This keeps those values from moving.
static_assert(static_cast<int>(Kind::Ok) == 0 && static_cast<int>(Kind::Split) == 1 &&
              static_cast<int>(Kind::Stop) == 2);

namespace {

const log::Logger logger{"pelion_recorder::cbind::recorder_cpp"};

// 0 from C means "no limit".
template <class T>
std::optional<T> limit(T value) {
    // For example, frames_per_file 0 becomes nullopt (unlimited), and 500 stays 500.
    return value == 0 ? std::nullopt : std::optional<T>(value);
}

// The exports take a pointer to the caller's handle pointer, and both levels must be non-null.
// Each missing level is logged under export_name, and the caller gets nullptr.
PelionRecorderHandle* handle_of(PelionRecorderHandle* const* recorder, const char* export_name) {
    if (!capi::given(logger, export_name, recorder, "recorder") ||
        !capi::given(logger, export_name, *recorder, "recorder"))
        return nullptr;
    return *recorder;
}

}  // namespace

extern "C" {

// Every limit argument treats 0 as unlimited. buffer_size_mb is not passed through limit, so 0
// reaches the config as a zero-byte buffer size. Returns null if output_path is missing or
// creation fails.
PelionRecorderHandle* pelion_recorder_create(const char* output_path, bool timestamp_filename,
                                             uint32_t frames_per_file, uint64_t duration_per_file,
                                             uint64_t size_per_file_mb, uint32_t max_total_frames,
                                             uint64_t max_total_duration,
                                             uint64_t max_total_size_mb, uint64_t buffer_size_mb) {
    return capi::ffi_call(
        logger, "pelion_recorder_create", static_cast<PelionRecorderHandle*>(nullptr),
        [&]() -> Result<PelionRecorderHandle*> {
            PELION_TRY(auto path, capi::require_text(output_path, "output_path"));
            recording::RecorderConfig config{
                .duration_per_file = limit(duration_per_file),
                .size_per_file = limit(recording::mib_to_bytes(size_per_file_mb)),
                .max_total_duration = limit(max_total_duration),
                .max_total_size = limit(recording::mib_to_bytes(max_total_size_mb)),
                .output_path = std::string(path),
                .frames_per_file = limit(frames_per_file),
                .max_total_frames = limit(max_total_frames),
                .buffer_size = recording::mib_to_bytes(buffer_size_mb),
                .timestamp_filename = timestamp_filename,
            };
            logger.info("Creating PelionRecorder with config:\n{}", config.to_string());
            PELION_TRY(auto recorder, recording::PelionRecorder::create(std::move(config)));
            // The frame starts default-constructed and is decoded into on each record call.
            return new PelionRecorderHandle{std::move(recorder), {}};
        });
}

// Returns -2 for a null recorder or data, checked outside ffi_call so that a missing argument
// differs from -1. The value -1 is a decode or record failure. Otherwise the result is the status
// kind 0, 1 or 2.
int32_t pelion_recorder_record_frame(PelionRecorderHandle* const* recorder, const uint8_t* data,
                                     size_t len) {
    constexpr const char* kName = "pelion_recorder_record_frame";
    PelionRecorderHandle* handle = handle_of(recorder, kName);
    if (handle == nullptr || !capi::given(logger, kName, data, "data")) return -2;
    return capi::ffi_call(logger, kName, -1, [&]() -> Result<int32_t> {
        // Decodes in place into the handle's single frame, so each call overwrites the previous
        // frame's contents.
        PELION_TRY_STATUS(handle->frame.update_from_buffer({data, len}));
        PELION_TRY(auto status, handle->recorder.record_frame(handle->frame));
        return static_cast<int32_t>(status.kind);
    });
}

// Takes the handle pointer itself, unlike the other exports. The unique_ptr is made first inside
// the lambda, so the handle is deleted whether finalize succeeds or fails. Returns 1 on success, 0
// on failure and -1 for null. The caller's pointer is then dangling and must not be passed again.
int32_t pelion_recorder_finalize(PelionRecorderHandle* recorder) {
    constexpr const char* kName = "pelion_recorder_finalize";
    if (!capi::given(logger, kName, recorder, "recorder")) return -1;
    return capi::ffi_call(logger, kName, 0, [&]() -> Result<int32_t> {
        std::unique_ptr<PelionRecorderHandle> owned(recorder);
        PELION_TRY_STATUS(std::move(owned->recorder).finalize());
        return 1;
    });
}

// Returns -1 when either pointer level is null; otherwise the recorder's total is cast to int32.
int32_t pelion_recorder_frames_recorded(PelionRecorderHandle* const* recorder) {
    PelionRecorderHandle* handle = handle_of(recorder, "pelion_recorder_frames_recorded");
    return handle == nullptr ? -1 : static_cast<int32_t>(handle->recorder.total_frames());
}

int32_t pelion_recorder_split_count(PelionRecorderHandle* const* recorder) {
    PelionRecorderHandle* handle = handle_of(recorder, "pelion_recorder_split_count");
    return handle == nullptr ? -1 : static_cast<int32_t>(handle->recorder.split_count());
}

}  // extern "C"
