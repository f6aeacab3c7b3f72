/*
 * Implements the two ends of a batch channel, the control handoff and the tee that copies raw
 * batches into a bounded shared receiver::BatchQueue. make_peak_dump_channel puts one queue behind
 * both ends, and closing either end closes that queue for both. A client installs a sink in
 * PeakDumpControl under its mutex and raises an atomic flag. The tee's poll_control sees the flag
 * and takes the sink; forward then offers each batch without waiting and counts sent and dropped
 * messages until the session ends with a log report.
 */
#include "pipeline/peak_dump_tee.h"

#include "common/logging.h"

namespace pelion::pipeline {

namespace {
const log::Logger logger{"basalt_pipeline::peak_dump_tee"};
}  // namespace

// ---- channel ----------------------------------------------------------------------------

std::pair<PeakDumpSink, PeakDumpSource> make_peak_dump_channel(std::size_t capacity) {
    auto queue = std::make_shared<receiver::BatchQueue>(capacity);
    return {PeakDumpSink(queue), PeakDumpSource(queue)};
}

// Assigning over a live sink first closes its channel, just as destroying it would, so that
// channel's receiver sees it closed.
PeakDumpSink& PeakDumpSink::operator=(PeakDumpSink&& other) noexcept {
    if (this != &other) {
        close();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

// Closes the shared queue for both ends, then drops this end's reference; a second call does
// nothing because queue_ is already null.
void PeakDumpSink::close() {
    if (queue_) queue_->close();
    queue_.reset();
}

PeakDumpSink::Offer PeakDumpSink::offer(const receiver::ReceiverBatch& batch) {
    if (!queue_) return Offer::Closed;
    if (queue_->try_push_with([&] { return batch; })) return Offer::Sent;
    // Closing is permanent, so a refusal on an open queue means it was full.
    return queue_->closed() ? Offer::Closed : Offer::Full;
}

PeakDumpSource& PeakDumpSource::operator=(PeakDumpSource&& other) noexcept {
    if (this != &other) {
        close();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

void PeakDumpSource::close() {
    if (queue_) queue_->close();
    queue_.reset();
}

std::optional<receiver::ReceiverBatch> PeakDumpSource::receive_for(
    std::chrono::milliseconds timeout) {
    if (!queue_) return std::nullopt;
    return queue_->pop_for(timeout);
}

// A null queue also counts as closed, so receive_for returning nullopt while closed() is false
// means the timeout expired.
bool PeakDumpSource::closed() const {
    return !queue_ || queue_->drained();
}

// ---- control ----------------------------------------------------------------------------

void PeakDumpControl::install(PeakDumpSink sink) {
    PeakDumpSink replaced;
    {
        std::lock_guard lock(mutex_);
        replaced = std::move(pending_);
        pending_ = std::move(sink);
        // The flag is raised while the mutex is held, so take_if_changed, which clears it under
        // the same mutex, can never lose an install that races with it.
        changed_.store(true, std::memory_order_release);
    }
    // `replaced` closes here, outside the lock.
}

void PeakDumpControl::clear() {
    PeakDumpSink cleared;
    {
        std::lock_guard lock(mutex_);
        // Lowering the flag first means the tee's next poll takes nothing; `cleared` closes the
        // pending channel when it goes out of scope after the unlock.
        changed_.store(false, std::memory_order_release);
        cleared = std::move(pending_);
    }
}

std::optional<PeakDumpSink> PeakDumpControl::take_if_changed() {
    if (!changed_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    changed_.store(false, std::memory_order_relaxed);
    // An empty pending sink, for example one installed empty, returns nullopt, so the tee keeps
    // its current sink.
    if (!pending_) return std::nullopt;
    return std::move(pending_);
}

// ---- tee --------------------------------------------------------------------------------

PeakDumpTee::PeakDumpTee(std::shared_ptr<PeakDumpControl> control) : control_(std::move(control)) {}

PeakDumpTee& PeakDumpTee::operator=(PeakDumpTee&& other) noexcept {
    if (this != &other) {
        // The current session is reported and closed before the other tee's sink and counters are
        // adopted.
        if (sink_) end_session();
        control_ = std::move(other.control_);
        sink_ = std::move(other.sink_);
        forwarded_ = other.forwarded_;
        dropped_ = other.dropped_;
        full_reported_ = other.full_reported_;
    }
    return *this;
}

PeakDumpTee::~PeakDumpTee() {
    if (sink_) end_session();
}

void PeakDumpTee::poll_control() {
    std::optional<PeakDumpSink> taken = control_->take_if_changed();
    if (!taken) return;
    if (sink_) end_session();
    // Counters restart with each new sink, so every end-of-session report covers one sink only.
    forwarded_ = 0;
    dropped_ = 0;
    full_reported_ = false;
    sink_ = std::move(*taken);
}

void PeakDumpTee::forward(const receiver::ReceiverBatch& batch) {
    if (!sink_) return;
    switch (sink_.offer(batch)) {
        case PeakDumpSink::Offer::Sent:
            // Counts messages through batch.size(), not batches; clearing full_reported_ lets the
            // next full spell warn once more.
            forwarded_ += batch.size();
            full_reported_ = false;
            break;
        case PeakDumpSink::Offer::Full:
            dropped_ += batch.size();
            if (!full_reported_) {
                full_reported_ = true;
                logger.warn("peak-dump sink full; dropping batches until the writer catches up");
            }
            break;
        case PeakDumpSink::Offer::Closed:
            // After a Closed offer the tee holds no sink, so later forward calls return at once
            // until poll_control takes a new one.
            end_session();
            break;
    }
}

void PeakDumpTee::end_session() {
    // Emptying the sink runs its destructor, which closes the channel; the counters are kept for
    // the report and reset only in poll_control.
    sink_ = PeakDumpSink();
    if (dropped_ > 0) {
        logger.warn("peak dump session ended: {} messages forwarded, {} DROPPED to backpressure",
                    forwarded_, dropped_);
    } else {
        logger.info("peak dump session ended: {} messages forwarded, none dropped", forwarded_);
    }
}

}  // namespace pelion::pipeline
