// Frame-by-frame playback as an iteration: optional pacing at a multiple of the recorded
// speed, looping at the end of the file, and invalid records skipped with a warning on
// standard error. The Python PelionPlayback class is a skin over this.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/error.h"
#include "recording/pelion_playback_base.h"

namespace pelion::recording {

struct PlaybackOptions {
    std::optional<double> rate;  // speed factor; absent: as fast as possible; 1.0: real time
    bool loopback = false;       // rewind at the end of the file
    bool filter_points = true;   // drop invalid points from every frame
};

class PelionPlayback {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Waits for the given time; an error ends the iteration with that error.
    using Sleep = std::function<Status(std::chrono::nanoseconds)>;

    // A rate of 0 (an infinite wait per frame) or NaN fails. A negative rate never waits.
    static Result<PelionPlayback> create(PlaybackOptions options, Clock clock = {});

    // Opens a file and forgets the pacing reference.
    Status open(const std::filesystem::path& path);
    // Rewinds; the pacing reference stays, so the new pass waits until it is due again.
    Status reset();
    void close();

    // The next frame, or null when the iteration ends. With loopback the file is rewound at
    // its end; a whole pass that yields no frame ends the iteration instead of spinning.
    // Errors: "Error: <FrameReadError>" for a failed read, or the rewind's error.
    Result<const frame::PelionFrameWrapper*> next(const Sleep& sleep);

    const PlaybackOptions& options() const { return options_; }
    const PelionPlaybackBase& reader() const { return reader_; }

  private:
    struct PacingReference {
        std::uint64_t timestamp_ns;
        std::chrono::steady_clock::time_point delivered;
    };

    PelionPlayback(PlaybackOptions options, Clock clock);
    Status pace(const Sleep& sleep) const;

    PlaybackOptions options_;
    Clock clock_;
    PelionPlaybackBase reader_;
    std::optional<PacingReference> reference_;
    bool looped_without_frame_ = false;  // rewound at the end and no frame since
};

}  // namespace pelion::recording
