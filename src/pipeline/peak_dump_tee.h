// The peak-dump tee: the pipeline offers every raw batch, before any processing, to a sink that
// a client installed through the shared PeakDumpControl (a peak dump's writer, or a calibration
// capturing batches). The sink is a bounded queue of whole batches; a full sink loses batches
// and never stalls the pipeline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "receiver/basalt_receiver.h"

namespace pelion::pipeline {

class PeakDumpSink;
class PeakDumpSource;

// A channel of raw batches with room for `capacity` batches (at least 1):
//   auto [sink, source] = make_peak_dump_channel(2048);
std::pair<PeakDumpSink, PeakDumpSource> make_peak_dump_channel(std::size_t capacity);

// The sending end of a batch channel. Releasing it closes the channel: the receiving end gets
// the batches already queued and then sees the channel closed. An empty (default or moved-from)
// sink is connected to nothing.
class PeakDumpSink {
  public:
    enum class Offer {
        Sent,    // a copy of the batch is queued
        Full,    // no place free; nothing was copied
        Closed,  // the receiving end is gone (or the sink is empty)
    };

    PeakDumpSink() = default;
    PeakDumpSink(PeakDumpSink&&) noexcept = default;
    PeakDumpSink& operator=(PeakDumpSink&& other) noexcept;
    ~PeakDumpSink() { close(); }

    // Never waits; the batch is copied only when a place was free.
    Offer offer(const receiver::ReceiverBatch& batch);

    explicit operator bool() const { return queue_ != nullptr; }

  private:
    friend std::pair<PeakDumpSink, PeakDumpSource> make_peak_dump_channel(std::size_t capacity);
    explicit PeakDumpSink(std::shared_ptr<receiver::BatchQueue> queue) : queue_(std::move(queue)) {}
    void close();

    std::shared_ptr<receiver::BatchQueue> queue_;
};

// The receiving end. Releasing it closes the channel: the sending end's next offer reports
// Closed.
class PeakDumpSource {
  public:
    PeakDumpSource(PeakDumpSource&&) noexcept = default;
    PeakDumpSource& operator=(PeakDumpSource&& other) noexcept;
    ~PeakDumpSource() { close(); }

    // Waits up to `timeout` for the next batch; nothing after the timeout or once the channel
    // is closed and drained (tell the two apart with `closed`).
    std::optional<receiver::ReceiverBatch> receive_for(std::chrono::milliseconds timeout);

    // True once the sending end is gone and every batch it sent has been received.
    bool closed() const;

  private:
    friend std::pair<PeakDumpSink, PeakDumpSource> make_peak_dump_channel(std::size_t capacity);
    explicit PeakDumpSource(std::shared_ptr<receiver::BatchQueue> queue)
        : queue_(std::move(queue)) {}
    void close();

    std::shared_ptr<receiver::BatchQueue> queue_;
};

// The switch through which a client hands a sink to the pipeline's tee. The tee reads the
// changed flag without locking on every batch and takes the mutex only when it is set.
class PeakDumpControl {
  public:
    PeakDumpControl() = default;
    PeakDumpControl(const PeakDumpControl&) = delete;
    PeakDumpControl& operator=(const PeakDumpControl&) = delete;

    // Makes `sink` the pending sink, which the tee takes up at its next batch; a pending sink
    // the tee has not taken yet is released (its receiving end sees the channel closed).
    void install(PeakDumpSink sink);

    // Releases the pending sink, if any. A sink the tee already took stays in use until its
    // receiving end is released.
    void clear();

  private:
    friend class PeakDumpTee;
    // The pending sink, if the control changed since the last call; lock-free otherwise.
    std::optional<PeakDumpSink> take_if_changed();

    std::mutex mutex_;
    PeakDumpSink pending_;
    std::atomic<bool> changed_{false};
};

// The pipeline's side: at the start of every batch, poll_control and then forward. Logs a
// report of the current sink ("peak dump session ended: ...") when the sink's receiving end is
// gone, when a new sink replaces it, and when the tee is released.
class PeakDumpTee {
  public:
    explicit PeakDumpTee(std::shared_ptr<PeakDumpControl> control);
    PeakDumpTee(PeakDumpTee&&) noexcept = default;
    PeakDumpTee& operator=(PeakDumpTee&& other) noexcept;
    ~PeakDumpTee();

    // Takes up a newly installed sink, ending the current one.
    void poll_control();

    // Offers a copy of `batch` to the current sink without waiting. A full sink drops the batch
    // (counted in messages; one warning until a batch gets through again).
    void forward(const receiver::ReceiverBatch& batch);

    bool has_sink() const { return static_cast<bool>(sink_); }

  private:
    void end_session();

    std::shared_ptr<PeakDumpControl> control_;
    PeakDumpSink sink_;
    std::uint64_t forwarded_ = 0;  // messages queued to the current sink
    std::uint64_t dropped_ = 0;    // messages lost to a full sink
    bool full_reported_ = false;
};

}  // namespace pelion::pipeline
