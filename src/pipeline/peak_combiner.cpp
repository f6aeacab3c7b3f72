#include "pipeline/peak_combiner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <variant>

#include "common/logging.h"

namespace pelion::pipeline {
namespace {

const log::Logger logger{"basalt_pipeline::peak_combiner"};

constexpr std::size_t kMaxNeighbors = kNeighborSlots.size();
// The centre's own partner peak plus one per neighbour.
constexpr std::size_t kMaxCandidates = kMaxNeighbors + 1;
constexpr float kHzPerMps = 1290322.6f;  // 1 / kVelocityPerHz
// Above this anchor beat a synthesised partner is trusted more (pair source 4 instead of 5).
constexpr float kHighBeatHz = 5'000'000.0f;

enum class Side : std::uint8_t { Up, Down };

Side other(Side side) {
    return side == Side::Up ? Side::Down : Side::Up;
}

const PeakResult& peak(const PeakPairBlock& block, Side side, std::size_t channel) {
    return side == Side::Up ? block.up_results[channel] : block.down_results[channel];
}

bool usable(const PeakResult& peak) {
    return peak.drop_code == drop::kValid;
}

// A comparison with NaN is never within.
bool within(float a, float b, float threshold) {
    return std::fabs(a - b) <= threshold;
}

// Radial velocity of a block's own up/down pair on a channel, before the mirror correction.
float pair_velocity(const PeakPairBlock& block, std::size_t channel) {
    return (block.up_results[channel].beat_freq_hz + block.down_results[channel].beat_freq_hz) *
           kVelocityPerHz * 0.5f;
}

// Whether a first attempt with one anchor side failed in a way the other side may fix.
bool worth_other_side(std::uint8_t code) {
    switch (code) {
        case drop::kZeroRange:
        case drop::kNegativeRange:
        case drop::kRangeOutOfBounds:
        case drop::kVelocityOutOfBounds:
        case drop::kNotPaired:
        case drop::kNoPartnerSurvived:
            return true;
        default:
            return false;
    }
}

// How far apart, in Hz, two beat frequencies may be and still agree: fixed when configured,
// otherwise the range and Doppler thresholds in beat units, growing with the beat frequency
// (that is, with range) from their short-range to their reference-range values.
class BeatThreshold {
  public:
    BeatThreshold(const PeakCombineConfig& config, const RdOutlierConfig& rd, float bandwidth_hz)
        : fixed_(config.beat_thresh_hz) {
        const float k = 2.0f * bandwidth_hz / kRangeScale;
        f_ref_ = rd.ref_range_m * k;
        t_min_ = rd.range_thresh_min_m * k + rd.doppler_thresh_min_mps * kHzPerMps;
        t_span_ = rd.range_thresh_max_m * k + rd.doppler_thresh_max_mps * kHzPerMps - t_min_;
        scaled_ = std::isfinite(f_ref_) && f_ref_ > 0.0f;
    }

    float at(float beat_hz) const {
        if (fixed_) return *fixed_;
        if (!scaled_) return t_min_;
        return t_min_ + t_span_ * std::fabs(beat_hz) / f_ref_;
    }

  private:
    std::optional<float> fixed_;
    float f_ref_;
    float t_min_;
    float t_span_;
    bool scaled_;
};

// A possible partner peak: its frequency and the block holding it (a neighbour index, or
// kCenterMember).
struct Candidate {
    float beat_hz;
    std::uint8_t member;
};
constexpr std::uint8_t kCenterMember = kMaxNeighbors;

// A list with fixed room inside itself: the per-channel lists never allocate.
template <class T, std::size_t N>
struct FixedList {
    std::array<T, N> items;
    std::size_t size = 0;

    void push(const T& item) { items[size++] = item; }
    T* begin() { return items.data(); }
    T* end() { return items.data() + size; }
    const T* begin() const { return items.data(); }
    const T* end() const { return items.data() + size; }
};

using Survivors = FixedList<Candidate, kMaxCandidates + 1>;

// The neighbour blocks of the centre that are near enough to vouch for it: adjacent azimuth
// columns and elevation rows within two switch settings.
struct Neighborhood {
    FixedList<const PeakPairBlock*, kMaxNeighbors> blocks;
    // Whether each block's two ramps belong together (only such blocks give partners).
    std::array<bool, kMaxNeighbors + 1> paired{};  // the centre's at kCenterMember
};

bool ramps_paired(const PeakPairBlock& block) {
    return block.up && block.down && twin_block_code(*block.up, *block.down) == drop::kValid;
}

// The combination of one centre block, channel by channel.
class CenterCombiner {
  public:
    CenterCombiner(const PeakPairBlock& center, const Neighborhood& neighbors,
                   const PeakCombineConfig& config, const RdOutlierConfig& rd,
                   const DspParams& params, const sensor::SensorState& state,
                   const BlockGeometry& geometry)
        : center_(center),
          neighbors_(neighbors),
          bandwidth_(chirp_bandwidth(params, state)),
          threshold_(config, rd, bandwidth_),
          required_(config.beat_outlier_removal ? config.cluster_min_size : 0),
          own_pair_source_(config.beat_outlier_removal ? pair_source::kOwnPairConfirmed
                                                       : pair_source::kOwnPairUnchecked),
          params_(params),
          state_(state),
          geometry_(geometry) {}

    InternalPoint point(std::size_t channel) const {
        const std::size_t up = support(Side::Up, channel);
        const std::size_t down = support(Side::Down, channel);
        // Equal support tries the down side first.
        const Side first = up > down ? Side::Up : Side::Down;
        InternalPoint point = try_orientation(first, std::max(up, down), channel);
        if (worth_other_side(point.drop_code))
            point = try_orientation(other(first), std::min(up, down), channel);
        return point;
    }

  private:
    const PeakPairBlock& member(std::uint8_t index) const {
        return index == kCenterMember ? center_ : *neighbors_.blocks.items[index];
    }

    // Neighbours whose peak on this side agrees with the centre's.
    std::size_t support(Side side, std::size_t channel) const {
        const PeakResult& own = peak(center_, side, channel);
        if (!usable(own)) return 0;
        const float theta = threshold_.at(own.beat_freq_hz);
        std::size_t count = 0;
        for (const PeakPairBlock* neighbor : neighbors_.blocks) {
            const PeakResult& p = peak(*neighbor, side, channel);
            count += usable(p) && within(p.beat_freq_hz, own.beat_freq_hz, theta);
        }
        return count;
    }

    InternalPoint try_orientation(Side anchor_side, std::size_t support, std::size_t c) const {
        const PeakResult& anchor = peak(center_, anchor_side, c);
        if (!usable(anchor) || support < required_) return unpaired(c, drop::kNotPaired);
        const Side partner_side = other(anchor_side);
        const float theta = threshold_.at(anchor.beat_freq_hz);

        // Partners offered by the centre itself and by every neighbour that agrees with the
        // anchor; beside them, every neighbour's usable partner peak, which the inlier test
        // counts in.
        FixedList<Candidate, kMaxCandidates + 1> candidates;
        FixedList<Candidate, kMaxNeighbors> partners;
        float lowest = std::numeric_limits<float>::infinity();
        float highest = -std::numeric_limits<float>::infinity();
        const PeakResult& own_partner = peak(center_, partner_side, c);
        const bool own_candidate = usable(own_partner);
        if (own_candidate) {
            candidates.push({own_partner.beat_freq_hz, kCenterMember});
            lowest = highest = own_partner.beat_freq_hz;
        }
        for (std::uint8_t i = 0; i < neighbors_.blocks.size; ++i) {
            const PeakPairBlock& neighbor = *neighbors_.blocks.items[i];
            const PeakResult& partner = peak(neighbor, partner_side, c);
            if (!usable(partner)) continue;
            partners.push({partner.beat_freq_hz, i});
            const PeakResult& a = peak(neighbor, anchor_side, c);
            if (usable(a) && within(a.beat_freq_hz, anchor.beat_freq_hz, theta)) {
                candidates.push({partner.beat_freq_hz, i});
                lowest = std::min(lowest, partner.beat_freq_hz);
                highest = std::max(highest, partner.beat_freq_hz);
            }
        }
        // A candidate survives when its block's ramps belong together and give a positive
        // range, and, with outlier removal, enough other neighbours agree with it.
        const auto survives = [&](const Candidate& candidate) {
            if (!neighbors_.paired[candidate.member]) return false;
            const PeakPairBlock& block = member(candidate.member);
            if (!(block.up_results[c].beat_freq_hz > block.down_results[c].beat_freq_hz))
                return false;
            return required_ == 0 || has_inliers(candidate, partners, theta);
        };
        const auto agrees = [&](float beat_hz) {
            return within(own_partner.beat_freq_hz, beat_hz, theta);
        };

        // The own pair stands when its partner agrees with the median survivor. Agreeing with
        // the lowest and the highest candidate it agrees with every survivor, and when it
        // survives itself there is a median: the usual case (a surface without outliers) needs
        // neither the other candidates' tests nor an ordering.
        if (own_candidate && agrees(lowest) && agrees(highest) && survives(candidates.items[0]))
            return own_pair(c);

        Survivors survivors;
        for (const Candidate& candidate : candidates)
            if (survives(candidate)) survivors.push(candidate);
        if (survivors.size == 0) return unpaired(c, drop::kNoPartnerSurvived);
        const Candidate& median = median_survivor(survivors, c);
        if (own_candidate && agrees(median.beat_hz)) return own_pair(c);

        // The partner the median neighbour's velocity implies.
        const float velocity = pair_velocity(member(median.member), c);
        const float doppler_hz = velocity * kHzPerMps;
        const float range_hz = anchor_side == Side::Up ? anchor.beat_freq_hz - doppler_hz
                                                       : doppler_hz - anchor.beat_freq_hz;
        const PairMeasurement pair{
            .range_m = range_hz * kRangeScale / (2.0f * bandwidth_),
            .radial_vel_mps = velocity,
            .up_power = anchor.power,
            .up_noise = anchor.noise,
            .down_power = anchor.power,
            .down_noise = anchor.noise,
        };
        const std::uint8_t source = std::fabs(anchor.beat_freq_hz) > kHighBeatHz
                                        ? pair_source::kSynthesizedHighBeat
                                        : pair_source::kSynthesizedLowBeat;
        return finish(c, source, drop::kValid, pair);
    }

    // At least `required_` usable partner peaks of other neighbours agree with the candidate.
    bool has_inliers(const Candidate& candidate,
                     const FixedList<Candidate, kMaxNeighbors>& partners, float theta) const {
        std::size_t count = 0;
        for (const Candidate& partner : partners) {
            if (partner.member == candidate.member) continue;
            if (within(partner.beat_hz, candidate.beat_hz, theta) && ++count >= required_)
                return true;
        }
        return false;
    }

    // The middle survivor by frequency, equal frequencies in arrival order; of two middle ones,
    // the one whose block moves slower (the lower one on a tie). Orders the survivors.
    const Candidate& median_survivor(Survivors& survivors, std::size_t c) const {
        for (std::size_t i = 1; i < survivors.size; ++i) {
            const Candidate candidate = survivors.items[i];
            std::size_t at = i;
            for (; at > 0 && survivors.items[at - 1].beat_hz > candidate.beat_hz; --at)
                survivors.items[at] = survivors.items[at - 1];
            survivors.items[at] = candidate;
        }
        const std::size_t n = survivors.size;
        if (n % 2 == 1) return survivors.items[n / 2];
        const Candidate& lower = survivors.items[n / 2 - 1];
        const Candidate& upper = survivors.items[n / 2];
        return std::fabs(pair_velocity(member(upper.member), c)) <
                       std::fabs(pair_velocity(member(lower.member), c))
                   ? upper
                   : lower;
    }

    // The centre's own up/down pair.
    InternalPoint own_pair(std::size_t c) const {
        const PeakResult& up = center_.up_results[c];
        const PeakResult& down = center_.down_results[c];
        const PairMeasurement pair{
            .range_m =
                (up.beat_freq_hz - down.beat_freq_hz) * kRangeScale / (2.0f * bandwidth_) * 0.5f,
            .radial_vel_mps = pair_velocity(center_, c),
            .up_power = up.power,
            .up_noise = up.noise,
            .down_power = down.power,
            .down_noise = down.noise,
        };
        return finish(c, own_pair_source_, drop::kValid, pair);
    }

    InternalPoint unpaired(std::size_t c, std::uint8_t code) const {
        const PeakResult& up = center_.up_results[c];
        const PeakResult& down = center_.down_results[c];
        const PairMeasurement pair{
            .up_power = up.power,
            .up_noise = up.noise,
            .down_power = down.power,
            .down_noise = down.noise,
        };
        return finish(c, pair_source::kNone, code, pair);
    }

    InternalPoint finish(std::size_t c, std::uint8_t source, std::uint8_t code,
                         const PairMeasurement& pair) const {
        return finalize_point(static_cast<std::uint8_t>(c), center_.azimuth_index,
                              center_.elevation_index, geometry_, source, code, params_, pair,
                              state_);
    }

    const PeakPairBlock& center_;
    const Neighborhood& neighbors_;
    float bandwidth_;
    BeatThreshold threshold_;
    std::size_t required_;
    std::uint8_t own_pair_source_;
    const DspParams& params_;
    const sensor::SensorState& state_;
    const BlockGeometry& geometry_;
};

std::string beat_threshold_text(const PeakCombineConfig& config) {
    if (config.beat_thresh_hz)
        return fmt::format("{:.1f}Hz (static override)", *config.beat_thresh_hz);
    return "range-dependent (derived from rd_outlier)";
}

std::string pre_threshold_text(const PeakCombineConfig& config) {
    if (!config.snr_pre_threshold_enabled) return "disabled";
    return fmt::format("enabled (max={:.1f}dB, min={:.1f}dB, slope={:.2e} dB/Hz)",
                       config.snr_pre_threshold_max_db, config.snr_pre_threshold_min_db,
                       config.snr_pre_threshold_slope_db_per_hz);
}

}  // namespace

PeakCombiner::PeakCombiner(const PeakCombineConfig& config, const RdOutlierConfig& rd_outlier)
    : config_(config), rd_outlier_(rd_outlier) {
    logger.info(
        "PeakCombiner: twin_only={}, beat_outlier_removal={}, cluster_min_size={}, "
        "rd_outlier=(range [{:.3f}, {:.3f}]m, doppler [{:.3f}, {:.3f}]m/s, ref_range {:.1f}m), "
        "beat_thresh={}, snr_pre_threshold={}",
        config.twin_only, config.beat_outlier_removal, config.cluster_min_size,
        rd_outlier.range_thresh_min_m, rd_outlier.range_thresh_max_m,
        rd_outlier.doppler_thresh_min_mps, rd_outlier.doppler_thresh_max_mps,
        rd_outlier.ref_range_m, beat_threshold_text(config), pre_threshold_text(config));
}

StageOutput PeakCombiner::process(PointsStreamMessage message, const DspParams& params,
                                  const sensor::SensorState& state, const MirrorVelocityLut& lut,
                                  const MirrorDopplerParams& mirror) {
    const Inputs in{params, state, lut, mirror};
    StageOutput out;
    if (auto* block = std::get_if<PeakPairBlock>(&message)) {
        push_and_process(block, in, out);
    } else if (const auto* dropped = std::get_if<DroppedBlocks>(&message)) {
        // Finish the blocks before the gap without their later neighbours, then keep the gap
        // empty so that blocks on either side of it never vouch for each other.
        for (std::size_t i = 0; i < kWindowDelay; ++i) push_and_process(nullptr, in, out);
        const std::size_t gap = std::min<std::size_t>(dropped->count, kWindowSlots);
        for (std::size_t i = 0; i < gap; ++i) window_.push_empty();
        out.emplace_back(std::move(message));
    } else if (std::holds_alternative<EndOfFrame>(message)) {
        // No block crosses a frame boundary, as a point or as a neighbour.
        for (std::size_t i = 0; i < kWindowDelay && window_.has_pending(); ++i)
            push_and_process(nullptr, in, out);
        window_.clear();
        out.emplace_back(std::move(message));
    } else {
        out.emplace_back(std::move(message));  // points of another producer pass through
    }
    return out;
}

void PeakCombiner::push_and_process(PeakPairBlock* block, const Inputs& in, StageOutput& out) {
    if (block)
        window_.push(std::move(*block));
    else
        window_.push_empty();
    const PeakPairBlock* center = window_.center();
    if (!center) return;
    if (config_.twin_only) {
        out.emplace_back(process_twin_block(*center, in.params, in.state, in.lut, in.mirror));
        return;
    }
    out.emplace_back(combine_center(*center, in));
}

PointsBlock PeakCombiner::combine_center(const PeakPairBlock& center, const Inputs& in) const {
    Neighborhood neighbors;
    for (std::uint8_t slot : kNeighborSlots) {
        const PeakPairBlock* block = window_.at(slot);
        if (!block ||
            std::abs(static_cast<int>(block->azimuth_index) - center.azimuth_index) >= 2 ||
            std::abs(static_cast<int>(block->elevation_index) - center.elevation_index) >= 5)
            continue;
        neighbors.paired[neighbors.blocks.size] = ramps_paired(*block);
        neighbors.blocks.push(block);
    }
    neighbors.paired[kCenterMember] = ramps_paired(center);

    const BlockGeometry geometry =
        BlockGeometry::create(center, in.params, in.state, in.lut, in.mirror);
    const CenterCombiner combiner(center, neighbors, config_, rd_outlier_, in.params, in.state,
                                  geometry);
    PointsBlock out;
    for (std::size_t c = 0; c < wire::kChannels; ++c) out.points[c] = combiner.point(c);
    out.timestamp_seconds = center.timestamp_seconds;
    out.timestamp_nanoseconds = center.timestamp_nanoseconds;
    out.ramp_count = center.ramp_count;
    out.frame_start_toggle = center.frame_start_toggle;
    return out;
}

}  // namespace pelion::pipeline
