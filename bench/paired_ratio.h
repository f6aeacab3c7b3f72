// A figure measured against its reference on a noisy machine: the two run alternately in one
// loop (reference, measured, reference, measured...), each pair gives one ratio, and the figure
// is the median of those ratios with its spread. Load that comes and goes then moves both sides
// of a pair alike instead of favouring whichever side ran during a quiet spell.
//
// Counters reported (read by bench/report.py, which builds the summary table):
//   ratio       median over pairs of reference time / measured time (1 = as fast as the
//               reference, below 1 = slower)
//   ratio_p10,  10th and 90th percentile of the per-pair ratios: the spread
//   ratio_p90
//   pairs       how many pairs were timed
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace pelion::bench {

class PairedRatio {
  public:
    using Clock = std::chrono::steady_clock;

    // Times `reference` then `measured` once each and records their ratio; returns the measured
    // side's seconds (for State::SetIterationTime).
    template <class Reference, class Measured>
    double time_pair(Reference&& reference, Measured&& measured) {
        auto start = Clock::now();
        reference();
        const double reference_seconds = seconds_since(start);
        start = Clock::now();
        measured();
        const double measured_seconds = seconds_since(start);
        add(reference_seconds, measured_seconds);
        return measured_seconds;
    }

    // Records a pair timed elsewhere.
    void add(double reference_seconds, double measured_seconds) {
        reference_total_ += reference_seconds;
        measured_total_ += measured_seconds;
        references_.push_back(reference_seconds);
        measurements_.push_back(measured_seconds);
        if (measured_seconds > 0) ratios_.push_back(reference_seconds / measured_seconds);
    }

    std::size_t count() const { return references_.size(); }
    double reference_seconds() const { return reference_total_; }
    double measured_seconds() const { return measured_total_; }

    // The q-quantile (0..1) of the per-pair ratios; 0 before any pair.
    double quantile(double q) const { return quantile_of(ratios_, q); }
    double median_reference_seconds() const { return quantile_of(references_, 0.5); }
    double median_measured_seconds() const { return quantile_of(measurements_, 0.5); }

    void report(benchmark::State& state) const {
        state.counters["ratio"] = quantile(0.5);
        state.counters["ratio_p10"] = quantile(0.1);
        state.counters["ratio_p90"] = quantile(0.9);
        state.counters["pairs"] = static_cast<double>(ratios_.size());
    }

  private:
    static double quantile_of(std::vector<double> values, double q) {
        if (values.empty()) return 0;
        const auto k = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
        std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
        return values[k];
    }
    static double seconds_since(Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    std::vector<double> ratios_;
    std::vector<double> references_;
    std::vector<double> measurements_;
    double reference_total_ = 0;
    double measured_total_ = 0;
};

// For figures that time one event per iteration (a command, a stop): `measure` is the iteration,
// `reference` runs between iterations, untimed; each returns its own duration in seconds, or
// nothing when it failed. Reports the median durations in milliseconds under the given names
// beside the paired-ratio counters.
template <class Measure, class Reference>
void time_alternately(benchmark::State& state, const char* name, Measure measure,
                      const char* reference_name, Reference reference) {
    PairedRatio pairs;
    for (auto _ : state) {
        const auto value = measure();
        if (!value) return state.SkipWithError("measurement failed");
        state.SetIterationTime(*value);
        state.PauseTiming();
        const auto ref = reference();
        if (!ref) return state.SkipWithError("reference failed");
        pairs.add(*ref, *value);
        state.ResumeTiming();
    }
    state.counters[name] = 1e3 * pairs.median_measured_seconds();
    state.counters[reference_name] = 1e3 * pairs.median_reference_seconds();
    pairs.report(state);
}

}  // namespace pelion::bench
