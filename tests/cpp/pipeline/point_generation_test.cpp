/*
 * Tests for the point-generation stage at three levels. process_peak turns one raw peak record
 * into a beat frequency, power, noise and drop code. PeakPairBlock::create and process_twin_block
 * gather the eight peaks of an up ramp and a down ramp into one block. process_peak_pair and
 * finalize_point turn each channel's pair into range, radial velocity, angles, SNR and
 * reflectance. The Sensor fixture holds a sensor state, DSP parameters, mirror table and mirror
 * Doppler parameters that tests change between calls. Most tests are tables of cases whose
 * expected drop codes also fix which check wins when several fail.
 */
#include "pipeline/point_generation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace pelion::pipeline {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Thirty degrees in radians; the elevation tests put row 0 at +kFov/2 and row 254 at −kFov/2.
constexpr float kFov = 30.0f * 0.017453292f;

// Takes the bin first, then the left, centre and right powers, and reorders them into the record's
// aggregate order with noise first. The cases below show raw noise 768 coming back from
// process_peak as noise 1.0 and 1536 as 2.0.
wire::PeakRecord peak(std::uint16_t bin, std::uint32_t left, std::uint32_t center,
                      std::uint32_t right, std::uint16_t noise = 768) {
    return wire::PeakRecord{noise, bin, left, center, right};
}
// Symmetric around its bin (interpolation offset 0), power ≈ 4000 over noise 1.
wire::PeakRecord sharp(std::uint16_t bin) {
    return peak(bin, 1000, 4000, 1000);
}

// The cases of the SNR test work out the default threshold: a 13 dB ceiling falling by 0.6 dB per
// MHz to a 10 dB floor. kNoThreshold turns the check off, so an otherwise valid peak keeps code 1.
constexpr SnrPreThreshold kDefaultThreshold{};
constexpr SnrPreThreshold kNoThreshold{.enabled = false};

TEST(ProcessPeak, InterpolationFrequencyAndCodes) {
    struct Case {
        const char* what;
        wire::PeakRecord record;
        float frequency, power, noise;
        std::uint8_t code;
    };
    // Bins map to frequency at 61035.156 Hz each, and bins from 2048 up are shifted down by 2.5e8
    // Hz to negative frequencies. The codes seen here are 1 for a usable peak, 2 for zero centre
    // power, 3 for zero noise, 4 for bins 0 and 1, 5 for a bin past 4095 (frequency left at 0),
    // and 6 when interpolation fails.
    const Case cases[] = {
        // δ = 0.5 ln(1/2) / ln(1·2/16) = 1/6, power = exp(ln 4000 + ln(2)/24).
        {"interpolated", peak(100, 1000, 4000, 2000, 1536), 100.1666667f * 61035.156f, 4117.207f,
         2.0f, 1},
        {"symmetric", sharp(100), 100 * 61035.156f, 4000.0f, 1.0f, 1},
        {"flat: δ is NaN", peak(100, 1000, 1000, 1000), 100 * 61035.156f, 1000.0f, 1.0f, 6},
        {"edge bin 2047", sharp(2047), 1.2493897e8f, 4000.0f, 1.0f, 1},
        {"first negative bin", sharp(2048), -1.25e8f, 4000.0f, 1.0f, 1},
        {"last bin", sharp(4095), 4095 * 61035.156f - 2.5e8f, 4000.0f, 1.0f, 1},
        {"bin beyond the spectrum", sharp(5000), 0.0f, 4000.0f, 1.0f, 5},
        {"zero centre power", peak(100, 1000, 0, 1000), 100 * 61035.156f, 0.0f, 1.0f, 2},
        {"zero noise", peak(100, 1000, 4000, 1000, 0), 100 * 61035.156f, 4000.0f, 0.0f, 3},
        {"bin 1", sharp(1), 61035.156f, 4000.0f, 1.0f, 4},
        {"bin 0", sharp(0), 0.0f, 4000.0f, 1.0f, 4},
        // A missing side bin gives ln 0: no interpolation, and a flat peak stays at code 2
        // before 6.
        {"zero left power", peak(100, 0, 4000, 1000), 100 * 61035.156f, 4000.0f, 1.0f, 6},
        {"zero power everywhere", peak(100, 0, 0, 0), 100 * 61035.156f, 0.0f, 1.0f, 2},
    };
    // The tolerances are relative, so an expected frequency or power of 0 must match exactly, as
    // for bins 0 and 5000 and the zero-power cases.
    for (const auto& c : cases) {
        const PeakResult r = process_peak(c.record, kDefaultThreshold);
        EXPECT_NEAR(r.beat_freq_hz, c.frequency, std::fabs(c.frequency) * 1e-6f) << c.what;
        EXPECT_NEAR(r.power, c.power, c.power * 1e-5f) << c.what;
        EXPECT_EQ(r.noise, c.noise) << c.what;
        EXPECT_EQ(r.drop_code, c.code) << c.what;
    }
}

TEST(ProcessPeak, SnrPreThresholdFallsWithFrequencyDownToItsFloor) {
    struct Case {
        std::uint16_t bin;
        std::uint32_t center;
        SnrPreThreshold threshold;
        std::uint8_t code;
    };
    // Each record is symmetric with raw noise 768, so the power is the centre value over noise 1.0
    // and the SNR is 10·log10(center): 18 gives 12.55 dB and 17 gives 12.30 dB. Code 14 marks a
    // peak whose SNR is not above the threshold.
    const Case cases[] = {
        // Bin 16 is 0.977 MHz: the threshold is 13 - 0.586 = 12.41 dB.
        {16, 18, kDefaultThreshold, 1},   // 12.55 dB
        {16, 17, kDefaultThreshold, 14},  // 12.30 dB
        // Bin 164 is 10.01 MHz: 13 - 6.01 dB is below the 10 dB floor.
        {164, 11, kDefaultThreshold, 1},  // 10.41 dB
        {164, 9, kDefaultThreshold, 14},  // 9.54 dB
        {164, 9, kNoThreshold, 1},
        // Negative frequencies count by magnitude: bin 4080 is -0.977 MHz.
        {4080, 17, kDefaultThreshold, 14},
        {4080, 18, kDefaultThreshold, 1},
        {16, 18, SnrPreThreshold{.max_db = 13.0f, .min_db = 10.0f, .slope_db_per_hz = 0.0f}, 14},
    };
    // In the last case a zero slope keeps the threshold at its 13 dB maximum at every frequency,
    // so the bin-16 peak that passes by default is dropped.
    for (const auto& c : cases) {
        const PeakResult r = process_peak(peak(c.bin, 1, c.center, 1), c.threshold);
        EXPECT_EQ(r.drop_code, c.code) << c.bin << " " << c.center;
    }
    // The pre-threshold only judges otherwise valid peaks.
    EXPECT_EQ(process_peak(peak(1, 1, 2, 1), kDefaultThreshold).drop_code, 4);
}

// The threshold decides as the logarithm does even a hair's breadth from a peak's SNR, at every
// scale and mantissa (the pre-threshold avoids the logarithm away from the threshold).
TEST(ProcessPeak, SnrPreThresholdDecidesAsTheLogarithmNextToThePeak) {
    // Centres grow by a factor of 1.37 from 2 to just under 4e9, staying within uint32 while
    // crossing many powers of two, and each centre is tried with three noise values.
    for (double center = 2.0; center < 4e9; center *= 1.37) {
        for (std::uint16_t noise : {1, 768, 50000}) {
            const wire::PeakRecord record =
                peak(100, 1, static_cast<std::uint32_t>(center), 1, noise);
            // The reference dB comes from the same record with the threshold off, so its power and
            // noise match what the thresholded call sees.
            const PeakResult plain = process_peak(record, kNoThreshold);
            const float db = 10.0f * std::log10(plain.power / plain.noise);
            // Thresholds one float step either side of the SNR, equal to it, and 0.005 dB and 0.2
            // dB away must give code 1 only when the SNR is strictly above. A peak exactly at the
            // threshold is dropped.
            for (const float t : {std::nextafter(db, -kInf), db, std::nextafter(db, kInf),
                                  db - 0.005f, db + 0.005f, db - 0.2f, db + 0.2f}) {
                // An equal maximum and floor with a zero slope make the threshold exactly t at any
                // frequency.
                const SnrPreThreshold threshold{.max_db = t, .min_db = t, .slope_db_per_hz = 0.0f};
                EXPECT_EQ(process_peak(record, threshold).drop_code, db > t ? 1 : 14)
                    << center << "/" << noise << " at " << t << " dB";
            }
        }
    }
}

// Builds one ramp's message with all eight peaks sharp at the same bin, switch setting 3, encoder
// 0 and toggle 0. The timestamp's first field reads back as nanoseconds and the second as seconds.
// Tests use segment 0 for the up ramp and 1 for the down ramp, with the down ramp count one above
// the up count.
wire::PeaksMessage ramp(std::uint16_t count, std::uint8_t segment, std::uint16_t bin) {
    wire::PeaksMessage m{};
    m.timestamp = wire::Timestamp{11, 7};
    m.ramp_count = count;
    m.laser_waveform_segment = segment;
    m.mirror_encoder_count_latched = 0;
    m.switch_setting = 3;
    m.frame_start_toggle = 0;
    for (auto& p : m.peaks) p = sharp(bin);
    return m;
}

TEST(PeakPairBlock, HeaderFromTheRampsPresent) {
    // Ramp count 64 gives column 64/32 = 2 in a forward frame, and switch setting 5 gives
    // elevation index 2·5 = 10 for channel 0.
    wire::PeaksMessage up = ramp(64, 0, 33);
    up.switch_setting = 5;
    const PeakPairBlock both =
        PeakPairBlock::create(up, ramp(65, 1, 4080), 5792, kDefaultThreshold);
    EXPECT_EQ(both.ramp_count, 64);
    EXPECT_EQ(both.azimuth_index, 2);
    EXPECT_EQ(both.elevation_index, 10);
    EXPECT_EQ(both.timestamp_seconds, 7);
    EXPECT_EQ(both.timestamp_nanoseconds, 11u);
    EXPECT_EQ(both.up_results[0].drop_code, 1);
    EXPECT_NEAR(both.down_results[7].beat_freq_hz, -976560.0f, 1.0f);
    ASSERT_TRUE(both.up && both.down);

    // Without a down ramp the down results are placeholders with code 2 and zero frequency, power
    // and noise, while the header still comes from the up ramp.
    const PeakPairBlock up_only = PeakPairBlock::create(up, std::nullopt, 5792, kDefaultThreshold);
    EXPECT_EQ(up_only.ramp_count, 64);
    for (const auto& r : up_only.down_results) {
        EXPECT_EQ(r.drop_code, 2);
        EXPECT_EQ(r.power, 0.0f);
        EXPECT_EQ(r.noise, 0.0f);
        EXPECT_EQ(r.beat_freq_hz, 0.0f);
    }
    // With only a down ramp the header's ramp count is the down count less one (7 gives 6), and a
    // down count of 0 stays 0 instead of wrapping.
    EXPECT_EQ(
        PeakPairBlock::create(std::nullopt, ramp(7, 1, 33), 5792, kDefaultThreshold).ramp_count, 6);
    EXPECT_EQ(
        PeakPairBlock::create(std::nullopt, ramp(0, 1, 33), 5792, kDefaultThreshold).ramp_count, 0);

    const PeakPairBlock empty =
        PeakPairBlock::create(std::nullopt, std::nullopt, 5792, kDefaultThreshold);
    EXPECT_EQ(empty.ramp_count, 0);
    EXPECT_EQ(empty.timestamp_seconds, 0);
    EXPECT_EQ(empty.elevation_index, 0);

    // mark_all_dropped overwrites the code of all sixteen results, up and down.
    PeakPairBlock marked = both;
    marked.mark_all_dropped(9);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(marked.up_results[i].drop_code, 9);
        EXPECT_EQ(marked.down_results[i].drop_code, 9);
    }
}

TEST(PeakPairBlock, AzimuthColumnRunsBackwardsInCounterClockwiseFrames) {
    struct Case {
        std::uint16_t ramp_count;
        std::uint8_t toggle;
        std::uint32_t peaks_per_frame;
        std::uint16_t index;
    };
    // The forward column is ramp_count/32. Toggle 1 counts backwards from peaks_per_frame/32 − 1:
    // 5792/32 = 181 columns, so ramp 0 gives 180, ramp 64 gives 178 and ramp 5791 gives 0. Ramp
    // 6000, and ramp 100 with 16 peaks per frame, would fall below 0 and are held at 0. With
    // peaks_per_frame 0 or 65536, or toggle 0 or 2, the forward column is kept, e.g. 65535/32 =
    // 2047.
    const Case cases[] = {
        {0, 1, 5792, 180},    {5791, 1, 5792, 0},     {5791, 0, 5792, 180}, {64, 1, 5792, 178},
        {5791, 1, 0, 180},    {5791, 1, 65536, 180},  {100, 1, 16, 0},      {6000, 1, 5792, 0},
        {5791, 2, 5792, 180}, {65535, 0, 5792, 2047},
    };
    for (const auto& c : cases) {
        wire::PeaksMessage up = ramp(c.ramp_count, 0, 33);
        up.frame_start_toggle = c.toggle;
        EXPECT_EQ(PeakPairBlock::create(up, std::nullopt, c.peaks_per_frame, kDefaultThreshold)
                      .azimuth_index,
                  c.index)
            << c.ramp_count << " " << int(c.toggle) << " " << c.peaks_per_frame;
        // The free function must agree with the header that create builds.
        EXPECT_EQ(azimuth_index_for(c.ramp_count, c.toggle, c.peaks_per_frame), c.index);
    }
}

// A sensor state with a 1 GHz chirp, no datum offset, no encoder correction and uncalibrated
// reflectance.
struct Sensor {
    // Starts from the state decoded from a default raw V1 record; the constructor then overrides
    // the fields the expected numbers depend on.
    sensor::SensorState state = sensor::from_raw(sensor::SensorStateRawV1{});
    DspParams params;
    MirrorVelocityLut lut;  // zero table: no mirror correction
    MirrorDopplerParams mirror;

    Sensor() {
        state.calibration.chirp_bandwidth_hz = 1e9f;
        for (float& r : state.calibration.reflectance_poly_coeffs) r = 0.0f;
        state.peaks_per_frame = 5792;
    }

    // Runs process_peak_pair on the fixture's current members, so a test can change state, params,
    // lut or mirror between calls and see the effect.
    std::array<InternalPoint, 8> twin(const wire::PeaksMessage& up,
                                      const wire::PeaksMessage& down) const {
        return process_peak_pair(up, down, params, state, lut, mirror);
    }
    // The default pair has consecutive ramp counts 10 and 11, segments 0 and 1, and matching
    // switch setting, encoder and toggle, with the up beat at bin 33 and the down beat at bin
    // 4080.
    std::array<InternalPoint, 8> twin() const { return twin(ramp(10, 0, 33), ramp(11, 1, 4080)); }
};

// Up beat at bin 33 (2.014 MHz), down beat at bin 4080 (-0.977 MHz), 1 GHz chirp:
// range = 2990720 × 4911.7993 / 2e9 × 0.5 = 3.672454 m, velocity = 1037600 × 3.875e-7 = 0.40207
// m/s.
constexpr float kRange = 3.672454f;
constexpr float kVelocity = 0.40207005f;

TEST(ProcessPeakPair, RangeVelocityAnglesAndReflectanceOfAValidPair) {
    Sensor setup;
    const auto points = setup.twin();
    // Ramp 10 gives column 10/32 = 0, and switch setting 3 puts channel i on row 6 + 32·i. With
    // encoder count 0 the default calibration yields an azimuth of exactly 0.
    for (std::size_t i = 0; i < 8; ++i) {
        const InternalPoint& p = points[i];
        EXPECT_EQ(p.drop_code, 1) << i;
        EXPECT_EQ(p.pair_source, 1) << i;
        EXPECT_NEAR(p.range_m, kRange, 1e-5f) << i;
        EXPECT_NEAR(p.radial_vel_mps, kVelocity, 1e-6f) << i;
        EXPECT_EQ(p.azimuth_rad, 0.0f) << i;
        EXPECT_EQ(p.azimuth_index, 0) << i;
        EXPECT_EQ(p.elevation_index, 6 + 32 * i) << i;
        EXPECT_NEAR(p.snr_linear, 4000.0f, 0.01f) << i;
        EXPECT_NEAR(p.calibrated_reflectance, 47.319725f, 1e-4f) << i;  // 10·log10(range² × SNR)
    }
    // Elevation is kFov/2 − row·kFov/254; row 6 gives 0.2618 − 0.0124 = 0.2494 rad.
    EXPECT_NEAR(points[0].elevation_rad, 0.24943092f, 1e-7f);  // row 6 of 254 over 30°
    EXPECT_NEAR(points[1].elevation_rad, 0.18346572f, 1e-7f);

    // Rows 0 and 254 sit at the edges of the vertical field of view.
    wire::PeaksMessage up = ramp(10, 0, 33), down = ramp(11, 1, 4080);
    // Switch setting 15 puts channel 7 on row 30 + 32·7 = 254, and setting 0 puts channel 0 on row
    // 0.
    up.switch_setting = down.switch_setting = 15;
    EXPECT_EQ(setup.twin(up, down)[7].elevation_index, 254);
    EXPECT_NEAR(setup.twin(up, down)[7].elevation_rad, -kFov / 2, 1e-6f);
    up.switch_setting = down.switch_setting = 0;
    EXPECT_EQ(setup.twin(up, down)[0].elevation_index, 0);
    EXPECT_FLOAT_EQ(setup.twin(up, down)[0].elevation_rad, kFov / 2);

    // The datum offset moves the range; the configured bandwidth overrides the calibrated one.
    setup.state.calibration.datum_delta_x_m = 0.025f;
    EXPECT_NEAR(setup.twin()[3].range_m, kRange - 0.025f, 1e-5f);
    // Doubling the bandwidth halves the beat-derived range before the datum offset is subtracted,
    // so the result is kRange/2 − 0.025 and not (kRange − 0.025)/2.
    setup.params.bandwidth_hz = 2e9f;
    EXPECT_NEAR(setup.twin()[3].range_m, kRange / 2 - 0.025f, 1e-5f);
}

TEST(ProcessPeakPair, BlockChecksInOrder) {
    struct Case {
        const char* what;
        void (*change)(wire::PeaksMessage& up, wire::PeaksMessage& down);
        std::uint8_t code;
    };
    // Each case breaks the block check it names, or two at once to show which code comes first:
    // segment mismatch 11 before ramp-count mismatch 8, and switch-setting mismatch 9 before
    // encoder mismatch 10. The down count must be the up count plus one modulo 65536, so 65535
    // followed by 0 passes. An up toggle of 2 also gives 10, and a block code replaces the peak's
    // own code 2.
    const Case cases[] = {
        {"valid", [](wire::PeaksMessage&, wire::PeaksMessage&) {}, 1},
        {"down segment",
         [](wire::PeaksMessage&, wire::PeaksMessage& d) { d.laser_waveform_segment = 0; }, 11},
        {"up segment before ramp count",
         [](wire::PeaksMessage& u, wire::PeaksMessage& d) {
             u.laser_waveform_segment = 1;
             d.ramp_count = 99;
         },
         11},
        {"ramp count", [](wire::PeaksMessage&, wire::PeaksMessage& d) { d.ramp_count = 12; }, 8},
        {"ramp count wraps",
         [](wire::PeaksMessage& u, wire::PeaksMessage& d) {
             u.ramp_count = 65535;
             d.ramp_count = 0;
         },
         1},
        {"switch setting before encoder",
         [](wire::PeaksMessage&, wire::PeaksMessage& d) {
             d.switch_setting = 4;
             d.mirror_encoder_count_latched = 5;
         },
         9},
        {"encoder",
         [](wire::PeaksMessage&, wire::PeaksMessage& d) { d.mirror_encoder_count_latched = 5; },
         10},
        {"scan direction",
         [](wire::PeaksMessage& u, wire::PeaksMessage&) { u.frame_start_toggle = 2; }, 10},
        {"block code beats peak codes",
         [](wire::PeaksMessage& u, wire::PeaksMessage& d) {
             d.ramp_count = 3;
             u.peaks[0] = peak(33, 1, 0, 1);
         },
         8},
    };
    Sensor setup;
    for (const auto& c : cases) {
        wire::PeaksMessage up = ramp(10, 0, 33), down = ramp(11, 1, 4080);
        c.change(up, down);
        // A block-level code lands on all eight channels alike.
        for (const auto& p : setup.twin(up, down)) EXPECT_EQ(p.drop_code, c.code) << c.what;
    }
}

TEST(ProcessPeakPair, ChannelCodes) {
    Sensor setup;
    wire::PeaksMessage up = ramp(10, 0, 33), down = ramp(11, 1, 4080);
    down.peaks[0] = sharp(33);                        // equal beats
    up.peaks[1] = sharp(4000);                        // up below down
    up.peaks[2] = peak(40, 1000, 0, 1000);            // up peak without power
    down.peaks[3] = peak(4080, 1000, 4000, 1000, 0);  // down peak without noise
    up.peaks[4] = peak(40, 1000, 0, 1000);            // both bad: the up code wins
    down.peaks[4] = peak(4080, 1000, 4000, 1000, 0);
    up.peaks[5] = peak(33, 1000, 1000, 1000);  // flat up peak: interpolation failed
    const auto points = setup.twin(up, down);
    // Peak codes pass straight through to the channel (2, 3, 6), with the up side's code first
    // when both sides fail. Equal beats give 12 and a zero range, and an up beat below the down
    // beat gives 13 and a negative range; only channels 6 and 7 stay valid.
    const std::uint8_t expected[8] = {12, 13, 2, 3, 2, 6, 1, 1};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(points[i].drop_code, expected[i]) << i;
    EXPECT_EQ(points[0].range_m, 0.0f);
    EXPECT_LT(points[1].range_m, 0.0f);
    // SNR is summed power over summed noise: (4000 + 4000) / (1 + 0) = 8000.
    EXPECT_NEAR(points[3].snr_linear, 8000.0f, 0.1f);  // the noise of one side is enough
}

TEST(ProcessPeakPair, UnusableBandwidthInvalidatesEveryChannel) {
    Sensor setup;
    const float unusable[] = {0.0f, -1e9f, kNaN, kInf};
    // Zero, negative, NaN and infinite calibrated bandwidths each give code 25 on every channel
    // while range_m stays finite. Setting params.bandwidth_hz makes the pair valid again, and
    // reset() restores the calibrated value for the next pass.
    for (float b : unusable) {
        setup.state.calibration.chirp_bandwidth_hz = b;
        for (const auto& p : setup.twin()) {
            EXPECT_EQ(p.drop_code, 25) << b;
            EXPECT_TRUE(std::isfinite(p.range_m)) << b;
        }
        setup.params.bandwidth_hz = 1e9f;  // a configured bandwidth replaces the calibrated one
        EXPECT_EQ(setup.twin()[0].drop_code, 1) << b;
        setup.params.bandwidth_hz.reset();
    }
}

TEST(ProcessPeakPair, ScanDirectionAndAzimuth) {
    Sensor setup;
    wire::PeaksMessage up = ramp(64, 0, 33), down = ramp(65, 1, 4080);
    // Toggle 1 on both ramps reverses the column: 180 − 64/32 = 178. An up toggle of 2 falls back
    // to the forward column 2 and drops the channels with code 10.
    up.frame_start_toggle = down.frame_start_toggle = 1;
    EXPECT_EQ(setup.twin(up, down)[0].azimuth_index, 178);
    up.frame_start_toggle = 2;
    EXPECT_EQ(setup.twin(up, down)[0].azimuth_index, 2);
    EXPECT_EQ(setup.twin(up, down)[0].drop_code, 10);

    // Azimuth from the encoder through offset and eccentricity polynomial.
    up = ramp(64, 0, 33);
    down = ramp(65, 1, 4080);
    // Both ramps latch the same encoder count; a mismatch would give the block code 10 instead of
    // an azimuth.
    up.mirror_encoder_count_latched = down.mirror_encoder_count_latched = 1000;
    setup.state.calibration.encoder_azimuth_offset = -2;
    EXPECT_NEAR(setup.twin(up, down)[0].azimuth_rad, 0.0349764f, 1e-7f);  // 2 × 1.002° in radians
    setup.state.calibration.encoder_azimuth_offset = 0;
    const float coeffs[6] = {0.5f, -0.25f, 0.001f, 0.0f, 2.0f, -1.0f};
    std::copy(coeffs, coeffs + 6, setup.state.calibration.encoder_eccentricity_coeffs);
    EXPECT_NEAR(setup.twin(up, down)[0].azimuth_rad, 0.07857472f, 1e-7f);  // 2 × (1 + 1.251)°

    // A non-finite eccentricity coefficient makes the azimuth unusable: code 20, with azimuth_rad
    // reported as 0.
    setup.state.calibration.encoder_eccentricity_coeffs[0] = kInf;
    const auto points = setup.twin(up, down);
    EXPECT_EQ(points[0].drop_code, 20);
    EXPECT_EQ(points[0].azimuth_rad, 0.0f);
}

TEST(ProcessPeakPair, BoundsFirstMatchWins) {
    struct Case {
        const char* what;
        PointBounds bounds;
        std::uint8_t code;
    };
    const Case cases[] = {
        {"none", {}, 1},
        {"range exactly at max is inside", {.range_min = kRange, .range_max = kRange}, 1},
        {"range max", {.range_max = 3.6f}, 17},
        {"range min", {.range_min = 3.7f}, 17},
        {"doppler max", {.doppler_max = 0.4f}, 18},
        {"doppler min", {.doppler_min = 0.5f}, 18},
        {"azimuth", {.azimuth_min = 0.01f}, 15},
        {"azimuth max", {.azimuth_max = -0.01f}, 15},
        {"elevation", {.elevation_max = 0.2f}, 16},
        {"range before doppler", {.range_max = 1.0f, .doppler_max = 0.1f}, 17},
        {"doppler before azimuth", {.doppler_max = 0.1f, .azimuth_min = 1.0f}, 18},
        {"azimuth before elevation", {.azimuth_min = 1.0f, .elevation_min = 1.0f}, 15},
    };
    // Cases run in order on one fixture, and each replaces all the bounds. Fields left out are
    // unset, so {} accepts everything, and range bounds are inclusive since kRange at both ends
    // passes. Channel 0 has velocity 0.402, azimuth 0 and elevation 0.249, so each named bound
    // fails. When several fail, range (17) is reported before Doppler (18), Doppler before azimuth
    // (15), and azimuth before elevation (16).
    Sensor setup;
    for (const auto& c : cases) {
        setup.params.bounds = c.bounds;
        EXPECT_EQ(setup.twin()[0].drop_code, c.code) << c.what;
    }
    // Invalid points keep their first reason.
    setup.params.bounds = PointBounds{.range_max = 1.0f};
    wire::PeaksMessage up = ramp(10, 0, 33), down = ramp(11, 1, 4080);
    // Channel 0's up peak has no power, so code 2 stands even though the range bound would also
    // fail.
    up.peaks[0] = peak(40, 1000, 0, 1000);
    EXPECT_EQ(setup.twin(up, down)[0].drop_code, 2);
}

TEST(ProcessPeakPair, CalibratedReflectance) {
    Sensor setup;
    auto& poly = setup.state.calibration.reflectance_poly_coeffs;
    poly[2] = 1.0f;  // P(d) = d²
    setup.state.calibration.reflectance_channel_scales[2] = 0.5f;
    // Once the polynomial counts as calibrated, the SNR is divided by P(range) instead of
    // multiplied by range², which takes channel 0 from 47.3 dB to 23.75 dB. Channel 3's value is
    // 3.01 dB higher, i.e. divided by 0.5, and the scaling leaves it valid.
    auto points = setup.twin();
    EXPECT_NEAR(points[0].calibrated_reflectance, 23.752373f, 1e-4f);  // 10·log10(SNR / d² × 0.8)
    EXPECT_NEAR(points[3].calibrated_reflectance, 26.762672f, 1e-4f);  // channel 3 scaled by 0.5
    EXPECT_EQ(points[3].drop_code, 1);

    poly[2] = 0.0009f;  // every coefficient below 0.001: treated as uncalibrated
    EXPECT_NEAR(setup.twin()[0].calibrated_reflectance, 47.319725f, 1e-4f);

    poly[0] = -1.0f;  // P = -1: not a usable calibration
    points = setup.twin();
    // A negative polynomial value is reported with code 20, the same code as an unusable azimuth,
    // and a reflectance of −infinity.
    EXPECT_EQ(points[0].drop_code, 20);
    EXPECT_EQ(points[0].calibrated_reflectance, -kInf);
}

TEST(ProcessPeakPair, MirrorMotionCorrection) {
    Sensor setup;
    // build_from_params returns a result that must be checked with ok() before it is dereferenced.
    auto lut = MirrorVelocityLut::build_from_params(10.0f, 120.0f, 0.0f);
    ASSERT_TRUE(lut.ok());
    setup.lut = *lut;
    // At encoder 0 the geometry factor is 2·(k + a1) = -0.007 and the mirror turns at 1333.77 °/s:
    // 1333.7749 × 0.008726646 × -0.0070000016 = -0.0814757 m/s in counter-clockwise frames.
    constexpr float kMirror = -0.08147569f;
    wire::PeaksMessage up = ramp(10, 0, 33), down = ramp(11, 1, 4080);
    up.frame_start_toggle = down.frame_start_toggle = 1;
    // In frames with toggle 1 the mirror term is subtracted from the measured velocity; the
    // default pair has toggle 0 and adds it.
    EXPECT_NEAR(setup.twin(up, down)[0].radial_vel_mps, kVelocity - kMirror, 1e-6f);
    EXPECT_NEAR(setup.twin()[0].radial_vel_mps, kVelocity + kMirror,
                1e-6f);  // clockwise: opposite sign

    // a0 is added to the mirror term and vel_corr_factor scales the sum; factors of 0 and NaN both
    // leave the velocity uncorrected.
    setup.mirror.a0 = 0.01f;
    EXPECT_NEAR(setup.twin(up, down)[0].radial_vel_mps, kVelocity - (0.01f + kMirror), 1e-6f);
    setup.params.vel_corr_factor = 0.5f;
    EXPECT_NEAR(setup.twin(up, down)[0].radial_vel_mps, kVelocity - 0.5f * (0.01f + kMirror),
                1e-6f);
    setup.params.vel_corr_factor = 0.0f;
    EXPECT_NEAR(setup.twin(up, down)[0].radial_vel_mps, kVelocity, 1e-7f);
    setup.params.vel_corr_factor = kNaN;
    EXPECT_NEAR(setup.twin(up, down)[0].radial_vel_mps, kVelocity, 1e-7f);

    // Beyond the turnaround there is no table value and so no correction.
    setup.params.vel_corr_factor = 1.0f;
    up.mirror_encoder_count_latched = down.mirror_encoder_count_latched = -32000;
    EXPECT_NEAR(setup.twin(up, down)[0].radial_vel_mps, kVelocity, 1e-7f);
}

TEST(MirrorDopplerParams, FromCalibration) {
    sensor::SensorState state = sensor::from_raw(sensor::SensorStateRawV1{});
    MirrorDopplerParams p = MirrorDopplerParams::from_state(state);
    EXPECT_EQ(p.a0, 0.0f);
    EXPECT_EQ(p.a1, -0.014884420f);
    state.calibration.doppler_calibration_mirror_bias = -250e-6f;
    state.calibration.doppler_calibration_mirror_offset = 3500e-6f;
    p = MirrorDopplerParams::from_state(state);
    // a0 is the mirror bias as given, and a1 is −0.011384419 minus the mirror offset; an offset of
    // 3500e-6 lands within a float step of the default-state a1.
    EXPECT_EQ(p.a0, -250e-6f);
    EXPECT_EQ(p.a1, -0.011384419f - 3500e-6f);
    // An offset of 1e-10 yields the default-state a1, not about −0.011384419, so an offset this
    // close to zero is not used as given.
    state.calibration.doppler_calibration_mirror_offset = 1e-10f;
    EXPECT_EQ(MirrorDopplerParams::from_state(state).a1, -0.014884420f);
}

TEST(TwinBlock, MissingPartnerGivesPlaceholders) {
    Sensor setup;
    wire::PeaksMessage up = ramp(64, 0, 33);
    up.switch_setting = 2;
    const PeakPairBlock block = PeakPairBlock::create(up, std::nullopt, 5792, kDefaultThreshold);
    const PointsBlock out =
        process_twin_block(block, setup.params, setup.state, setup.lut, setup.mirror);
    EXPECT_EQ(out.ramp_count, 64);
    EXPECT_EQ(out.timestamp_seconds, 7);
    EXPECT_EQ(out.timestamp_nanoseconds, 11u);
    // Switch setting 2 puts channel i on row 4 + 32·i. Without a down ramp each channel becomes a
    // placeholder with code 21, pair_source 0 and zero range and velocity, but keeps the header
    // geometry and the up peak's SNR.
    for (std::size_t i = 0; i < 8; ++i) {
        const InternalPoint& p = out.points[i];
        EXPECT_EQ(p.drop_code, 21) << i;
        EXPECT_EQ(p.pair_source, 0) << i;
        EXPECT_EQ(p.range_m, 0.0f) << i;
        EXPECT_EQ(p.radial_vel_mps, 0.0f) << i;
        EXPECT_EQ(p.azimuth_index, 2) << i;
        EXPECT_EQ(p.elevation_index, 4 + 32 * i) << i;
        EXPECT_NEAR(p.snr_linear, 4000.0f, 0.01f) << i;  // the up peak's power over its noise
    }

    const PeakPairBlock pair =
        PeakPairBlock::create(ramp(10, 0, 33), ramp(11, 1, 4080), 5792, kDefaultThreshold);
    const PointsBlock paired =
        process_twin_block(pair, setup.params, setup.state, setup.lut, setup.mirror);
    // With both ramps the same path yields measured points; channel 5 stands as one example.
    EXPECT_EQ(paired.points[5].drop_code, 1);
    EXPECT_NEAR(paired.points[5].range_m, kRange, 1e-5f);
}

TEST(FinalizePoint, CodesInOrder) {
    struct Case {
        const char* what;
        std::uint8_t code_in;
        float range;
        float bandwidth;  // calibrated chirp bandwidth
        bool toggle_valid, azimuth_valid;
        std::uint8_t code;
    };
    // The case varies the incoming code, range, calibrated bandwidth and validity flags, with
    // azimuth index 40 and row base 6 held fixed. The precedence runs: an unusable bandwidth (25)
    // overrides even an incoming code; an incoming code other than 1 is kept; then zero or
    // non-finite range gives 12, negative range 13, invalid toggle 10 and invalid azimuth 20.
    // range_m must come out finite even for NaN or infinite input.
    const Case cases[] = {
        {"valid", 1, 10.0f, 1e9f, true, true, 1},
        {"bandwidth beats everything", 22, -1.0f, 0.0f, false, false, 25},
        {"code passed in", 22, 10.0f, 1e9f, false, false, 22},
        {"zero range", 1, 0.0f, 1e9f, true, true, 12},
        {"NaN range", 1, kNaN, 1e9f, true, true, 12},
        {"infinite range", 1, kInf, 1e9f, true, true, 12},
        {"negative range", 1, -0.5f, 1e9f, true, true, 13},
        {"scan direction before azimuth", 1, 10.0f, 1e9f, false, false, 10},
        {"azimuth", 1, 10.0f, 1e9f, true, false, 20},
    };
    Sensor setup;
    for (const auto& c : cases) {
        setup.state.calibration.chirp_bandwidth_hz = c.bandwidth;
        BlockGeometry geometry;
        geometry.toggle_valid = c.toggle_valid;
        geometry.azimuth_valid = c.azimuth_valid;
        const PairMeasurement pair{
            .range_m = c.range, .radial_vel_mps = 1.0f, .up_power = 10.0f, .up_noise = 1.0f};
        const InternalPoint p =
            finalize_point(2, 40, 6, geometry, 4, c.code_in, setup.params, pair, setup.state);
        EXPECT_EQ(p.drop_code, c.code) << c.what;
        EXPECT_TRUE(std::isfinite(p.range_m)) << c.what;
    }
}

TEST(FinalizePoint, CompletesAMeasuredPair) {
    Sensor setup;
    setup.state.calibration.datum_delta_x_m = 0.025f;
    setup.params.bounds.doppler_max = 1.0f;
    BlockGeometry geometry;
    geometry.toggle_valid = geometry.azimuth_valid = true;
    geometry.azimuth_rad = 0.1f;
    geometry.mirror_velocity_valid = true;
    geometry.mirror_velocity = -0.25f;
    // SNR is (30 + 10) / (1 + 3) = 10, and the range loses the 0.025 m datum offset: 2 − 0.025 =
    // 1.975. The reflectance uses this corrected range.
    const PairMeasurement pair{.range_m = 2.0f,
                               .radial_vel_mps = 0.5f,
                               .up_power = 30.0f,
                               .up_noise = 1.0f,
                               .down_power = 10.0f,
                               .down_noise = 3.0f};
    const InternalPoint p =
        finalize_point(5, 77, 30, geometry, 5, 1, setup.params, pair, setup.state);
    EXPECT_EQ(p.drop_code, 1);
    EXPECT_FLOAT_EQ(p.range_m, 1.975f);
    // The geometry's mirror velocity is subtracted: 0.5 − (−0.25) = 0.75, within doppler_max 1.0.
    EXPECT_FLOAT_EQ(p.radial_vel_mps, 0.75f);
    EXPECT_EQ(p.azimuth_rad, 0.1f);
    EXPECT_EQ(p.azimuth_index, 77);
    EXPECT_EQ(p.elevation_index, 190);  // 30 + 32·5
    EXPECT_NEAR(p.elevation_rad, kFov / 2 - kFov / 254 * 190, 1e-7f);
    EXPECT_EQ(p.snr_linear, 10.0f);  // (30 + 10) / (1 + 3)
    EXPECT_NEAR(p.calibrated_reflectance, 10.0f * std::log10(1.975f * 1.975f * 10.0f), 1e-5f);
    EXPECT_EQ(p.pair_source, 5);

    // The corrected velocity is what the bounds see.
    geometry.mirror_velocity = -0.6f;
    // 0.5 − (−0.6) = 1.1 exceeds doppler_max 1.0, giving code 18.
    EXPECT_EQ(finalize_point(5, 77, 30, geometry, 5, 1, setup.params, pair, setup.state).drop_code,
              18);

    // No noise at all: SNR 0 and reflectance minus infinity rather than NaN.
    const InternalPoint silent =
        finalize_point(0, 0, 0, geometry, 0, 21, setup.params, PairMeasurement{}, setup.state);
    EXPECT_EQ(silent.snr_linear, 0.0f);
    EXPECT_EQ(silent.calibrated_reflectance, -kInf);
    // The incoming code 21 survives even though a zero range would otherwise give 12, because a
    // code other than 1 is kept.
    EXPECT_EQ(silent.drop_code, 21);
}

}  // namespace
}  // namespace pelion::pipeline
