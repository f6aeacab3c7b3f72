/*
 * Plays a recording back one frame at a time, optionally paced to the recorded timestamps divided
 * by a rate, and optionally looping at the end of the file. The first frame delivered after open
 * or a loop pairs its timestamp with a clock reading. Before each read, pace sleeps until the
 * frame the reader currently holds is due relative to that pair. Invalid frames are skipped with a
 * warning, and end of file either ends playback or rewinds, unless a rewind has just produced no
 * frame.
 */
#include "recording/pelion_playback.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pelion::recording {

namespace {
constexpr double kLongestWaitNs = 1e18;  // about 31 years
}  // namespace

PelionPlayback::PelionPlayback(PlaybackOptions options, Clock clock)
    : options_(options),
      clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)),
      reader_(options.filter_points) {}

Result<PelionPlayback> PelionPlayback::create(PlaybackOptions options, Clock clock) {
    // A zero rate turns every delay into an infinite wait, and NaN makes every wait comparison
    // false.
    if (options.rate && (*options.rate == 0.0 || std::isnan(*options.rate)))
        return Error::format(
            "Invalid playback rate {}: use a non-zero speed factor (1.0 = real time), or no rate "
            "for no pacing",
            *options.rate);
    return PelionPlayback(options, std::move(clock));
}

Status PelionPlayback::open(const std::filesystem::path& path) {
    PELION_TRY_STATUS(reader_.open_file(path));
    reference_.reset();
    looped_without_frame_ = false;
    return {};
}

Status PelionPlayback::reset() {
    PELION_TRY_STATUS(reader_.reset());
    looped_without_frame_ = false;
    return {};
}

void PelionPlayback::close() {
    reader_.close();
    reference_.reset();
    looped_without_frame_ = false;
}

Status PelionPlayback::pace(const Sleep& sleep) const {
    if (!options_.rate || !reference_) return {};
    const std::uint64_t now_ns = reader_.current_timestamp_ns();
    if (now_ns < reference_->timestamp_ns) return {};
    // With rate 2, a frame 4 s after the reference, with 1.5 s already elapsed, is due at 2 s and
    // gets a 0.5 s sleep.
    const double due_ns = static_cast<double>(now_ns - reference_->timestamp_ns) / *options_.rate;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - reference_->delivered);
    const double wait_ns = due_ns - static_cast<double>(elapsed.count());
    if (!(wait_ns > 0.0)) return {};
    // Bounded so that the conversion cannot overflow (a tiny rate).
    return sleep(std::chrono::nanoseconds(
        static_cast<std::int64_t>(std::ceil(std::min(wait_ns, kLongestWaitNs)))));
}

Result<const frame::PelionFrameWrapper*> PelionPlayback::next(const Sleep& sleep) {
    while (true) {
        PELION_TRY_STATUS(pace(sleep));
        const std::optional<FrameReadError> error = reader_.next_frame();
        if (!error) {
            if (options_.rate && !reference_)
                reference_ = PacingReference{reader_.current_timestamp_ns(), clock_()};
            looped_without_frame_ = false;
            return &reader_.current_frame();
        }
        switch (error->kind()) {
            case FrameReadError::Kind::InvalidFrame:
                std::fprintf(stderr, "Warning: Skipping invalid frame: %s\n",
                             error->message().c_str());
                continue;
            case FrameReadError::Kind::EndOfFile:
                // looped_without_frame_ stays set until a frame is returned, so a file with no
                // readable frame ends after one rewind instead of looping forever.
                if (!options_.loopback || looped_without_frame_) return nullptr;
                PELION_TRY_STATUS(reader_.reset());
                reference_.reset();
                looped_without_frame_ = true;
                continue;
            default:
                return Error::format("Error: {}", error->debug_string());
        }
    }
}

}  // namespace pelion::recording
