// A running peak dump: its writer (PeaksDumper) on a dedicated thread named "peak-dump-writer",
// the stop flag the client raises and the finished flag the writer raises as its last act,
// after recording why it failed if it did (a write error, a full disk).
//
//   auto started = PeakDumpSession::start(path, add_timestamp, max_frames, max_peaks);
//   if (!started) return std::move(started).error();
//   auto [session, sink] = std::move(*started);
//   control->install(std::move(sink));
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "pipeline/peak_dump_tee.h"

namespace pelion::peak_dump {

// Room in the sink channel, in batches.
inline constexpr std::size_t kSinkCapacity = 2048;

struct PeakDumpStart;

class PeakDumpSession {
  public:
    // Names and creates the file and starts the writer; returns the session and the sending end
    // of the writer's channel, which the client installs in its PeakDumpControl. Fails with the
    // naming, file or thread error; nothing keeps running then.
    static Result<PeakDumpStart> start(const std::filesystem::path& path, bool add_timestamp,
                                       std::optional<std::uint64_t> max_frames,
                                       std::optional<std::uint64_t> max_peaks);

    PeakDumpSession(PeakDumpSession&& other) noexcept = default;
    PeakDumpSession& operator=(PeakDumpSession&& other) noexcept;
    // Finishes the dump (see finish).
    ~PeakDumpSession();

    // Requests a stop and waits for the writer: it ends at the next frame boundary while data
    // flows, within about 100 ms when none does. The session then reads as finished.
    void finish();

    // Asks the writer to end at the next frame boundary (or after 100 ms without data); returns
    // at once.
    void request_stop();
    // True once the writer has ended and closed the file.
    bool is_finished() const;
    // Once finished: why the writer failed (the full error chain), or nothing when it ended as
    // asked. Nothing while it runs.
    std::optional<std::string> error() const;

    const std::filesystem::path& output_path() const { return output_path_; }

  private:
    struct Flags {
        std::atomic<bool> stop{false};
        std::atomic<bool> finished{false};
        std::optional<std::string> error;  // written before `finished`, read after it
    };

    PeakDumpSession(std::filesystem::path output_path, std::shared_ptr<Flags> flags,
                    std::thread thread);

    std::filesystem::path output_path_;
    std::shared_ptr<Flags> flags_;
    std::thread thread_;
};

struct PeakDumpStart {
    PeakDumpSession session;
    pipeline::PeakDumpSink sink;
};

}  // namespace pelion::peak_dump
