/*
 * Starts a peak dump on its own thread and controls it afterwards. start creates the dumper, then
 * a thread that owns it. The session and the thread share one Flags block; the dumper sees only
 * its stop flag, through a pointer that still keeps the whole block alive. The thread records any
 * error and then sets finished with release order. is_finished and error read that flag with
 * acquire order, so a recorded error is complete once it is seen. finish raises stop and joins the
 * thread, and it also runs from the destructor and before a move assignment.
 */
#include "peak_dump/peak_dump_session.h"

#include <pthread.h>

#include <exception>
#include <string>
#include <system_error>

#include "common/logging.h"
#include "peak_dump/peaks_dumper.h"

namespace pelion::peak_dump {

namespace {

const log::Logger logger{"basalt_peaks::peak_dump_session"};

// Linux keeps 15 characters of a thread name: "peak-dump-writer" shows as "peak-dump-write".
void name_this_thread() {
    // On Linux, pthread_setname_np rejects names longer than 15 characters, so the name is cut
    // here rather than left unset.
    std::string name = "peak-dump-writer";
    name.resize(15);
    ::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace

Result<PeakDumpStart> PeakDumpSession::start(const std::filesystem::path& path, bool add_timestamp,
                                             std::optional<std::uint64_t> max_frames,
                                             std::optional<std::uint64_t> max_peaks) {
    auto [sink, source] = pipeline::make_peak_dump_channel(kSinkCapacity);
    auto flags = std::make_shared<Flags>();
    PELION_TRY(PeaksDumper dumper,
               PeaksDumper::create(std::move(source), path, add_timestamp,
                                   {.max_frames = max_frames, .max_peaks = max_peaks},
                                   std::shared_ptr<const std::atomic<bool>>(flags, &flags->stop)));
    // The path is taken before the dumper is moved into the thread, which owns it from then on.
    std::filesystem::path output_path = dumper.output_path();

    std::thread thread;
    try {
        thread = std::thread([flags, dumper = std::move(dumper)]() mutable {
            name_this_thread();
            try {
                // The writer goes (closing the file) before the session reads as finished.
                PeaksDumper writer = std::move(dumper);
                if (Status status = writer.run(); !status) flags->error = status.error().chained();
                logger.info("Peak dump finished: {} peaks written",
                            writer.counters().peaks_written);
            } catch (const std::exception& e) {
                flags->error = e.what();
            } catch (...) {
                flags->error = "unknown exception";
            }
            if (flags->error) logger.error("Peak dump writer failed: {}", *flags->error);
            flags->finished.store(true, std::memory_order_release);
        });
    } catch (const std::system_error& e) {
        // If the thread cannot start, the lambda holding the dumper is destroyed and no writer
        // runs. The sink is dropped along with the error.
        return Error::format("Failed to start the peak-dump writer thread: {}", e.what());
    }
    return PeakDumpStart{
        PeakDumpSession(std::move(output_path), std::move(flags), std::move(thread)),
        std::move(sink)};
}

PeakDumpSession::PeakDumpSession(std::filesystem::path output_path, std::shared_ptr<Flags> flags,
                                 std::thread thread)
    : output_path_(std::move(output_path)), flags_(std::move(flags)), thread_(std::move(thread)) {}

PeakDumpSession& PeakDumpSession::operator=(PeakDumpSession&& other) noexcept {
    if (this != &other) {
        // The current writer is stopped and joined first, because assigning to a joinable
        // std::thread would call std::terminate.
        finish();
        output_path_ = std::move(other.output_path_);
        flags_ = std::move(other.flags_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

PeakDumpSession::~PeakDumpSession() {
    finish();
}

void PeakDumpSession::finish() {
    // A moved-from session, or one already finished, holds no joinable thread. Repeat calls
    // therefore do nothing, and the null flags_ of a moved-from session is never touched.
    if (!thread_.joinable()) return;
    flags_->stop = true;
    thread_.join();
}

void PeakDumpSession::request_stop() {
    if (flags_) flags_->stop = true;
}

bool PeakDumpSession::is_finished() const {
    // A moved-from session has no flags and reads as finished.
    return !flags_ || flags_->finished.load(std::memory_order_acquire);
}

std::optional<std::string> PeakDumpSession::error() const {
    if (!flags_ || !flags_->finished.load(std::memory_order_acquire)) return std::nullopt;
    return flags_->error;
}

}  // namespace pelion::peak_dump
