/*
 * Keeps latency and inter-arrival histograms whose counters are relaxed atomics, so one thread can
 * record while another reads. Each Histogram holds its atomics behind a unique_ptr, which keeps
 * the Histogram movable. record() updates count, min, max and sum, then adds to one bin or to the
 * below-range or above-range count. TimingTracker sets the bin bounds, drops negative latencies,
 * and derives arrival gaps from an atomic exchange of the previous receipt time. log_summary
 * prints both histograms only when the tracker is enabled.
 */
#include "points_client/timing_tracker.h"

#include <limits>

#include "common/logging.h"

namespace pelion::points_client {
namespace {

const log::Logger logger{"timing_tracker::timing_tracker"};

// When the exchange fails, compare_exchange_weak reloads `seen`, and the loop stops once `value`
// is no longer smaller. With min 7, recording 5 stores 5; recording 9 leaves the loop at once.
void update_min(std::atomic<std::uint64_t>& min, std::uint64_t value) {
    std::uint64_t seen = min.load(std::memory_order_relaxed);
    while (value < seen && !min.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

void update_max(std::atomic<std::uint64_t>& max, std::uint64_t value) {
    std::uint64_t seen = max.load(std::memory_order_relaxed);
    while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

struct Histogram::Counters {
    // Every bin is stored as 0 explicitly, so no bin starts at an unspecified value.
    explicit Counters(std::size_t bin_count) : bins(new std::atomic<std::uint64_t>[bin_count]) {
        for (std::size_t i = 0; i < bin_count; ++i) bins[i].store(0, std::memory_order_relaxed);
    }
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> min{std::numeric_limits<std::uint64_t>::max()};
    std::atomic<std::uint64_t> max{0};
    std::atomic<std::uint64_t> sum{0};
    std::atomic<std::uint64_t> below_range{0};
    std::atomic<std::uint64_t> above_range{0};
    std::unique_ptr<std::atomic<std::uint64_t>[]> bins;
};

// The bin count rounds up: lower 0, upper 500, width 30 gives 16 full bins plus 1 partial, so 17.
// The last bin then reaches 510, and values from 500 to 509 go into it rather than into
// above_range.
Histogram::Histogram(std::uint64_t lower, std::uint64_t upper, std::uint64_t width)
    : lower_(lower),
      upper_(upper),
      width_(width),
      bin_count_(
          static_cast<std::size_t>((upper - lower) / width + ((upper - lower) % width != 0))),
      counters_(std::make_unique<Counters>(bin_count_)) {}

Histogram::Histogram(Histogram&&) noexcept = default;
Histogram& Histogram::operator=(Histogram&&) noexcept = default;
Histogram::~Histogram() = default;

Result<Histogram> Histogram::create(std::uint64_t lower, std::uint64_t upper, std::uint64_t width) {
    // These checks keep the constructor from dividing by zero and from underflowing upper - lower.
    if (width == 0) return Error("Bin size must be positive");
    if (lower >= upper) return Error("Max must be greater than min");
    return Histogram(lower, upper, width);
}

void Histogram::record(std::uint64_t value) {
    Counters& c = *counters_;
    c.count.fetch_add(1, std::memory_order_relaxed);
    update_min(c.min, value);
    update_max(c.max, value);
    c.sum.fetch_add(value, std::memory_order_relaxed);
    // Values below `lower` still count toward count, min, max and sum.
    if (value < lower_) {
        c.below_range.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // With lower 0 and width 200, the value 450 falls in bin 2; 5000 gives bin 25, which is not
    // below a count of 25, so it counts as above range.
    const std::uint64_t bin = (value - lower_) / width_;
    if (bin < bin_count_)
        c.bins[bin].fetch_add(1, std::memory_order_relaxed);
    else
        c.above_range.fetch_add(1, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
    const Counters& c = *counters_;
    Snapshot s;
    s.count = c.count.load(std::memory_order_relaxed);
    s.min = c.min.load(std::memory_order_relaxed);
    s.max = c.max.load(std::memory_order_relaxed);
    s.sum = c.sum.load(std::memory_order_relaxed);
    s.below_range = c.below_range.load(std::memory_order_relaxed);
    s.above_range = c.above_range.load(std::memory_order_relaxed);
    s.bins.resize(bin_count_);
    for (std::size_t i = 0; i < bin_count_; ++i)
        s.bins[i] = c.bins[i].load(std::memory_order_relaxed);
    return s;
}

TimingTracker::TimingTracker(std::string name, bool enabled, Histogram latency,
                             Histogram inter_arrival)
    : name_(std::move(name)),
      enabled_(enabled),
      start_(std::chrono::steady_clock::now()),
      previous_receipt_us_(std::make_unique<std::atomic<std::uint64_t>>(0)),
      latency_(std::move(latency)),
      inter_arrival_(std::move(inter_arrival)) {}

TimingTracker TimingTracker::for_point_groups(bool enabled) {
    // Fine bins when timing was asked for; coarse ones (never filled) otherwise.
    struct Bounds {
        std::uint64_t lower, upper, width;
    };
    // Enabled gives 25 latency bins of 200 µs and 20 arrival bins of 25 µs. All four bound sets
    // have a positive width and lower < upper, so dereferencing create()'s results below is sound.
    const Bounds latency = enabled ? Bounds{0, 5000, 200} : Bounds{0, 50000, 100};
    const Bounds arrival = enabled ? Bounds{0, 500, 25} : Bounds{0, 1000, 1};
    return TimingTracker("PointsClient - PointGroup stream", enabled,
                         *Histogram::create(latency.lower, latency.upper, latency.width),
                         *Histogram::create(arrival.lower, arrival.upper, arrival.width));
}

void TimingTracker::record_latency(std::int64_t latency_us) {
    // A negative latency is discarded and counted nowhere.
    if (latency_us >= 0) latency_.record(static_cast<std::uint64_t>(latency_us));
}

void TimingTracker::record_arrival(std::chrono::steady_clock::time_point receipt) {
    const auto since_start =
        std::chrono::duration_cast<std::chrono::microseconds>(receipt - start_).count();
    // A receipt earlier than start_ is clamped to 0 µs.
    const auto now_us = static_cast<std::uint64_t>(since_start < 0 ? 0 : since_start);
    const std::uint64_t previous =
        previous_receipt_us_->exchange(now_us, std::memory_order_relaxed);
    // A previous value of 0 means there was no receipt yet, and a receipt exactly at start_ is
    // treated the same way. A gap that is not positive is recorded as 0.
    if (previous != 0) inter_arrival_.record(now_us > previous ? now_us - previous : 0);
}

void TimingTracker::log_summary() const {
    if (!enabled_) return;
    for (const auto& [label, histogram] :
         {std::pair{"latency", &latency_}, {"inter-arrival", &inter_arrival_}}) {
        const auto s = histogram->snapshot();
        // A histogram with no samples prints a short line instead of its UINT64_MAX minimum.
        if (s.count == 0) {
            logger.info("{} {}: no samples", name_, label);
            continue;
        }
        logger.info(
            "{} {}: {} samples, min {} us, mean {:.1f} us, max {} us ({} below {} us, {} "
            "at or above {} us)",
            name_, label, s.count, s.min, s.mean(), s.max, s.below_range, histogram->lower(),
            s.above_range, histogram->upper());
    }
}

}  // namespace pelion::points_client
