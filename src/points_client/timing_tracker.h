// Latency and inter-arrival statistics of a datagram stream, in microseconds, gathered by the
// receiving thread with relaxed atomics and readable from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace pelion::points_client {

// Fixed-width bins over [lower, upper), plus below- and above-range counts and running totals.
class Histogram {
  public:
    // Fails with "Bin size must be positive" for width 0 and "Max must be greater than min" for
    // lower >= upper.
    static Result<Histogram> create(std::uint64_t lower, std::uint64_t upper, std::uint64_t width);
    Histogram(Histogram&&) noexcept;
    Histogram& operator=(Histogram&&) noexcept;
    ~Histogram();

    void record(std::uint64_t value);

    struct Snapshot {
        std::uint64_t count = 0;
        std::uint64_t min = 0;  // UINT64_MAX while count is 0
        std::uint64_t max = 0;
        std::uint64_t sum = 0;
        std::uint64_t below_range = 0;
        std::uint64_t above_range = 0;
        std::vector<std::uint64_t> bins;
        double mean() const { return count == 0 ? 0.0 : static_cast<double>(sum) / count; }
    };
    // Each counter read on its own: not a consistent cut while values are being recorded.
    Snapshot snapshot() const;

    std::uint64_t lower() const { return lower_; }
    std::uint64_t upper() const { return upper_; }
    std::uint64_t width() const { return width_; }
    std::size_t bin_count() const { return bin_count_; }

  private:
    struct Counters;
    Histogram(std::uint64_t lower, std::uint64_t upper, std::uint64_t width);

    std::uint64_t lower_;
    std::uint64_t upper_;
    std::uint64_t width_;
    std::size_t bin_count_;
    std::unique_ptr<Counters> counters_;
};

class TimingTracker {
  public:
    // The tracker of the points client's stream ("PointsClient - PointGroup stream"); when
    // `enabled` is false nothing is recorded.
    static TimingTracker for_point_groups(bool enabled);

    bool enabled() const { return enabled_; }
    const std::string& name() const { return name_; }

    // Receipt minus send time, when not negative.
    void record_latency(std::int64_t latency_us);
    // The receipt of one datagram: records the gap to the previous receipt.
    void record_arrival(std::chrono::steady_clock::time_point receipt);

    const Histogram& latency() const { return latency_; }
    const Histogram& inter_arrival() const { return inter_arrival_; }

    // One Info line per histogram (count, min, mean, max, out of range) when enabled.
    void log_summary() const;

  private:
    TimingTracker(std::string name, bool enabled, Histogram latency, Histogram inter_arrival);

    std::string name_;
    bool enabled_;
    std::chrono::steady_clock::time_point start_;
    // Receipt of the previous datagram in microseconds since start_; 0 = none yet.
    std::unique_ptr<std::atomic<std::uint64_t>> previous_receipt_us_;
    Histogram latency_;
    Histogram inter_arrival_;
};

}  // namespace pelion::points_client
