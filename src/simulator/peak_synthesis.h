// Spectral peaks as the sensor's FPGA reports them, synthesised from a
// physical return so that the host's point formulas give the return back.
//
// Beat frequencies. The host computes, from the up-chirp beat Q and the
// down-chirp beat R with chirp bandwidth B,
//     range    = ((Q − R) · 4911.7993 / (2B)) · 0.5 − datum_x
//     velocity = (Q + R) · 7.75e-7 · 0.5 − mirror_velocity
// so a surface at range d moving at v (positive receding), seen through a
// mirror that adds m, gives
//     f_r = (d + datum_x) · 2B / 4911.7993,  f_d = (v + m) / 7.75e-7,
//     Q = f_d + f_r,  R = f_d − f_r.
//
// Peak bins. The spectrum has 4096 bins of 250 MHz / 4096 = 61035.15625 Hz;
// bins 0..2047 hold 0..+125 MHz, bins 2048..4095 hold −125..0 MHz. A beat f
// sits at the fractional bin β = f / 61035.15625 (+ 4096 when negative). The
// host interpolates log-parabolically over the three bins around the peak:
// with l, c, r the logarithms of the left, centre and right powers,
//     δ = 0.5 (l − r) / (l − 2c + r),  power = exp(c − 0.25 (l − r) δ).
// A peak whose log-power is a parabola, ln P(x) = ln A − a (x − β)², gives
// exactly δ = β − b and power = A for the centre bin b = round(β), so the bins
// are written as A·e^{−a(1+δ)²}, A·e^{−aδ²}, A·e^{−a(1−δ)²}.
//
// Signal to noise. The host reads noise = noise_mean_estimate / 768 and
// SNR = power / noise, so A = SNR · noise_mean_estimate / 768.
#pragma once

#include <cstdint>
#include <optional>
#include <random>

#include "wire/messages.h"

namespace pelion::simulator {

inline constexpr double kSpectrumBins = 4096;
inline constexpr double kBinHz = 250e6 / kSpectrumBins;
inline constexpr double kRangeScale = 4911.7993;   // speed of light × 16.384 µs ramp, metres
inline constexpr double kVelocityScale = 7.75e-7;  // half the laser wavelength, metres
inline constexpr double kNoiseScale = 768;

struct BeatPair {
    double up_hz;
    double down_hz;
};

// The up- and down-chirp beat frequencies of a return at `range_m` (the datum offset already
// added) with total radial velocity `velocity_mps` (mirror Doppler already added).
BeatPair beat_frequencies(double range_m, double velocity_mps, double bandwidth_hz);

// The fractional bin of a beat frequency; nothing outside the ±125 MHz band.
std::optional<double> fractional_bin(double beat_hz);

struct PeakShape {
    // a in ln P(x) = ln A − a (x − β)²: how fast power falls off beside the peak bin.
    double curvature = 0.7;
};

// A peak at fractional bin `bin` (2 ≤ bin < 4094) with linear SNR `snr` over `noise_mean`.
wire::PeakRecord synthesize_peak(double bin, double snr, std::uint16_t noise_mean,
                                 const PeakShape& shape);

// What the peak finder reports when no return stands above the noise: the strongest noise bin.
wire::PeakRecord noise_peak(std::mt19937_64& rng, std::uint16_t noise_mean);

}  // namespace pelion::simulator
