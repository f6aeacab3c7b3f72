/*
 * Checks the SDL command helpers: the default command, setters that turn physical values into wire
 * units, the all-or-nothing configure, the linescan builder, the text form, and the validator that
 * checks a command against firmware limits. A setter or configure either changes the command or
 * returns an error and leaves every byte as it was, which the tests prove by comparing whole
 * structs with memcmp. Linescan mode is an HFOV of 0 paired with the frame-rate sentinel, so
 * single setters that would enter or leave it are refused, and only configure switches modes.
 * Warnings go to the log, where LogLines captures them within its scope.
 */
#include "sensor/sdl_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "support/log_lines.h"

namespace pelion::sensor {
namespace {

// NaN must fail every range check; the error text prints it as NaN.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Compares the whole struct byte for byte, so a change to any field is caught.
bool same_bytes(const wire::SdlCommand& a, const wire::SdlCommand& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A linescan command built by configure with an HFOV of 0; the 10 fps given is not stored, because
// the sentinel takes its place.
wire::SdlCommand linescan_command() {
    wire::SdlCommand command = default_sdl_command();
    EXPECT_TRUE(
        configure(command, SdlState::Idle, SdlRampLength::V16_384us, 10.0f, 0.0f, 0.0f, 6.0f).ok());
    return command;
}

TEST(SdlCommand, DefaultCommand) {
    const wire::SdlCommand c = default_sdl_command();
    EXPECT_EQ(c.req_state, 0);
    // The defaults are in wire units: 20 is 10 fps at 0.5 fps per step, 450 is 45 deg at 0.1 deg
    // per step, and 60 is 6 GHz at 0.1 GHz per step.
    EXPECT_EQ(c.req_frame_rate, 20);
    EXPECT_EQ(c.req_hfov, 450);
    EXPECT_EQ(c.req_hfov_center, 0);
    EXPECT_EQ(c.req_ramp_bandwidth, 60);
    EXPECT_EQ(c.req_ramp_length, 2);
    EXPECT_EQ(c.msg_status, 1);
    EXPECT_FALSE(is_linescan(c));
    // A req_state byte of 0 reads as Unknown.
    EXPECT_EQ(req_state(c), SdlState::Unknown);
}

TEST(SdlCommand, SettersQuantiseInSinglePrecision) {
    wire::SdlCommand c = default_sdl_command();
    // The center is stored in 0.1 deg steps: -12.34 is -123.4 steps and rounds to -123.
    ASSERT_TRUE(set_hfov_center_deg(c, -12.34f).ok());
    EXPECT_EQ(c.req_hfov_center, -123);
    ASSERT_TRUE(set_ramp_bandwidth_ghz(c, 6.05f).ok());
    EXPECT_EQ(c.req_ramp_bandwidth, 61);  // 6.05f / 0.1f is exactly 60.5 and rounds away from zero
    ASSERT_TRUE(set_frame_rate_fps(c, 12.25f).ok());
    EXPECT_EQ(c.req_frame_rate, 25);  // 24.5 rounds up
    // 119.96 deg is 1199.6 steps and rounds to 1200, the top of the range.
    ASSERT_TRUE(set_hfov_deg(c, 119.96f).ok());
    EXPECT_EQ(c.req_hfov, 1200);
    // -60 deg is the lower bound and is accepted.
    ASSERT_TRUE(set_hfov_center_deg(c, -60.0f).ok());
    EXPECT_EQ(c.req_hfov_center, -600);
    ASSERT_TRUE(set_req_state(c, SdlState::PointCloud).ok());
    EXPECT_EQ(req_state(c), SdlState::PointCloud);
}

TEST(SdlCommand, SetterRangeErrorsLeaveTheCommandUnchanged) {
    struct Case {
        const char* what;
        Status (*apply)(wire::SdlCommand&);
        const char* message;
    };
    // NaN and infinity fail like any out-of-range value. The linescan cases fail although they lie
    // inside [0, 120]: 0.04 deg is 0.4 steps and rounds to 0, which would give an HFOV of 0
    // without the frame-rate sentinel.
    const Case cases[] = {
        {"fps low", [](wire::SdlCommand& c) { return set_frame_rate_fps(c, 0.5f); },
         "frame_rate 0.5 fps out of valid range [1, 20]"},
        {"fps NaN", [](wire::SdlCommand& c) { return set_frame_rate_fps(c, kNaN); },
         "frame_rate NaN fps out of valid range [1, 20]"},
        {"hfov high", [](wire::SdlCommand& c) { return set_hfov_deg(c, 120.5f); },
         "hfov 120.5 deg out of valid range [0, 120]"},
        {"hfov negative", [](wire::SdlCommand& c) { return set_hfov_deg(c, -1.0f); },
         "hfov -1 deg out of valid range [0, 120]"},
        {"center", [](wire::SdlCommand& c) { return set_hfov_center_deg(c, 60.1f); },
         "hfov_center 60.1 deg out of valid range [-60, 60]"},
        {"center NaN", [](wire::SdlCommand& c) { return set_hfov_center_deg(c, kNaN); },
         "hfov_center NaN deg out of valid range [-60, 60]"},
        {"bandwidth", [](wire::SdlCommand& c) { return set_ramp_bandwidth_ghz(c, 0.4f); },
         "ramp_bandwidth 0.4 GHz out of valid range [0.5, 10]"},
        {"bandwidth inf", [](wire::SdlCommand& c) { return set_ramp_bandwidth_ghz(c, INFINITY); },
         "ramp_bandwidth inf GHz out of valid range [0.5, 10]"},
        {"state", [](wire::SdlCommand& c) { return set_req_state(c, SdlState::Boot); },
         "req_state Boot is not a valid host-requestable state"},
        {"enter linescan", [](wire::SdlCommand& c) { return set_hfov_deg(c, 0.0f); },
         "set_hfov_deg(0) would enter linescan mode (HFOV = 0°); HFOV and the frame-rate sentinel "
         "must change "
         "together — use configure() to switch modes"},
        {"enter linescan by rounding", [](wire::SdlCommand& c) { return set_hfov_deg(c, 0.04f); },
         "set_hfov_deg(0.04) would enter linescan mode (HFOV = 0°); HFOV and the frame-rate "
         "sentinel must change "
         "together — use configure() to switch modes"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh default command and keeps a copy, so a failing call that
        // wrote any byte is caught by same_bytes.
        wire::SdlCommand command = default_sdl_command();
        const wire::SdlCommand before = command;
        Status status = c.apply(command);
        ASSERT_FALSE(status.ok()) << c.what;
        EXPECT_EQ(status.error().chained(), c.message) << c.what;
        EXPECT_TRUE(same_bytes(command, before)) << c.what;
    }
}

TEST(SdlCommand, LinescanFieldsChangeOnlyTogether) {
    wire::SdlCommand c = linescan_command();
    ASSERT_TRUE(is_linescan(c));
    const wire::SdlCommand before = c;

    // In linescan the frame-rate byte holds the sentinel, so any rate given alone is refused.
    Status fps = set_frame_rate_fps(c, 10.0f);
    ASSERT_FALSE(fps.ok());
    EXPECT_EQ(fps.error().chained(),
              "set_frame_rate_fps(10) is invalid in linescan mode (HFOV = 0°): the line rate is "
              "firmware-fixed at "
              "900 fps — use configure() to leave linescan");
    Status hfov = set_hfov_deg(c, 30.0f);
    ASSERT_FALSE(hfov.ok());
    EXPECT_EQ(hfov.error().chained(),
              "set_hfov_deg(30) would leave linescan mode (HFOV = 0°); HFOV and the frame-rate "
              "sentinel must change "
              "together — use configure() to switch modes");
    // Both refusals left every byte as it was.
    EXPECT_TRUE(same_bytes(c, before));
    EXPECT_TRUE(set_hfov_deg(c, 0.0f).ok());  // staying in linescan is fine
    // The center may change alone in linescan, because it does not touch the HFOV and sentinel
    // pair.
    EXPECT_TRUE(set_hfov_center_deg(c, 5.0f).ok());
}

TEST(SdlCommand, ConfigureSetsEverythingOrNothing) {
    wire::SdlCommand c = default_sdl_command();
    // With an HFOV of 0, the 55 fps passes even though it fails the range check when the field is
    // swept (see ConfigureChecksInOrder); req_state 6 is Idle.
    ASSERT_TRUE(
        configure(c, SdlState::Idle, SdlRampLength::V16_384us, 55.0f, 0.0f, 0.0f, 6.0f).ok());
    EXPECT_EQ(c.req_frame_rate, 170);  // linescan ignores the frame rate
    EXPECT_EQ(c.req_hfov, 0);
    EXPECT_EQ(c.req_state, 6);

    // 12.5 fps is byte 25, 30.04 deg is 300.4 steps and rounds to 300, 10 GHz is 100, V8_192us is
    // 1, and PointCloud is 7.
    ASSERT_TRUE(
        configure(c, SdlState::PointCloud, SdlRampLength::V8_192us, 12.5f, 30.04f, -1.25f, 10.0f)
            .ok());
    EXPECT_EQ(c.req_state, 7);
    EXPECT_EQ(c.req_frame_rate, 25);
    EXPECT_EQ(c.req_hfov, 300);
    EXPECT_EQ(c.req_hfov_center, -13);  // -12.5 rounds away from zero
    EXPECT_EQ(c.req_ramp_bandwidth, 100);
    EXPECT_EQ(c.req_ramp_length, 1);
    // msg_status stays 1, the value that configure requires to be already present (see the status
    // cases below).
    EXPECT_EQ(c.msg_status, 1);
}

TEST(SdlCommand, ConfigureChecksInOrder) {
    struct Case {
        const char* what;
        std::uint8_t msg_status;
        SdlState state;
        SdlRampLength ramp;
        float fps, hfov, center, bandwidth;
        const char* message;
    };
    // The checks run in this order: hfov, center, bandwidth, ramp length, the command's existing
    // msg_status, state, and last the frame rate. Each case fixes the fields checked earlier, so
    // the next check is the one that fails.
    const Case cases[] = {
        // The HFOV check comes first even when everything else is wrong too.
        {"hfov", 3, SdlState::Boot, SdlRampLength::Unknown, 0.0f, 121.0f, 61.0f, 0.0f,
         "hfov 121 deg out of valid range [0, 120]"},
        {"center", 3, SdlState::Boot, SdlRampLength::Unknown, 0.0f, 10.0f, -61.0f, 0.0f,
         "hfov_center -61 deg out of valid range [-60, 60]"},
        {"bandwidth", 3, SdlState::Boot, SdlRampLength::Unknown, 0.0f, 10.0f, 0.0f, 10.5f,
         "ramp_bandwidth 10.5 GHz out of valid range [0.5, 10]"},
        {"ramp length", 3, SdlState::Boot, SdlRampLength::Unknown, 0.0f, 10.0f, 0.0f, 6.0f,
         "ramp_length Unknown is not valid, must be V8_192us or V16_384us"},
        {"status named", 3, SdlState::Boot, SdlRampLength::V16_384us, 0.0f, 10.0f, 0.0f, 6.0f,
         "msg_status SDLSuccessfullyApplied is not a valid host-writable value, must be "
         "MessageReadyForMCU"},
        {"status unnamed", 9, SdlState::Boot, SdlRampLength::V16_384us, 0.0f, 10.0f, 0.0f, 6.0f,
         "msg_status 9 is not a recognized value"},
        {"state", 1, SdlState::Boot, SdlRampLength::V16_384us, 0.0f, 10.0f, 0.0f, 6.0f,
         "req_state Boot is not a valid host-requestable state"},
        {"frame rate", 1, SdlState::Idle, SdlRampLength::V16_384us, 55.0f, 10.0f, 0.0f, 6.0f,
         "frame_rate 55 fps out of valid range [1, 20]"},
        {"frame rate NaN", 1, SdlState::Idle, SdlRampLength::V16_384us, kNaN, 10.0f, 0.0f, 6.0f,
         "frame_rate NaN fps out of valid range [1, 20]"},
    };
    for (const auto& c : cases) {
        wire::SdlCommand command = default_sdl_command();
        // configure checks the msg_status already in the command, not a value passed in, so each
        // case plants it before the call.
        command.msg_status = c.msg_status;
        const wire::SdlCommand before = command;
        Status status = configure(command, c.state, c.ramp, c.fps, c.hfov, c.center, c.bandwidth);
        ASSERT_FALSE(status.ok()) << c.what;
        EXPECT_EQ(status.error().chained(), c.message) << c.what;
        EXPECT_TRUE(same_bytes(command, before)) << c.what;
    }
}

TEST(SdlCommand, LinescanBuilder) {
    // The builder's result passes is_linescan, and 7.5 GHz is stored as 75.
    auto c = linescan(SdlState::PointCloud, SdlRampLength::V16_384us, 0.0f, 7.5f);
    ASSERT_TRUE(c);
    EXPECT_TRUE(is_linescan(*c));
    EXPECT_EQ(c->req_state, 7);
    EXPECT_EQ(c->req_ramp_bandwidth, 75);
    auto bad = linescan(SdlState::PointCloud, SdlRampLength::V16_384us, 0.0f, 11.0f);
    ASSERT_FALSE(bad);
    // Its errors carry the same text as configure's range checks.
    EXPECT_EQ(bad.error().chained(), "ramp_bandwidth 11 GHz out of valid range [0.5, 10]");
}

TEST(SdlCommand, TextForm) {
    wire::SdlCommand c = default_sdl_command();
    // The text form prints physical units: byte 25 as 12.5 fps and 61 as 6.1 GHz.
    ASSERT_TRUE(
        configure(c, SdlState::PointCloud, SdlRampLength::V16_384us, 12.5f, 30.0f, 0.0f, 6.1f));
    EXPECT_EQ(to_string(c),
              "SdlCommand { req_state: PointCloud, req_frame_rate: 12.5 fps, req_hfov: 30 deg, "
              "req_hfov_center: 0 deg, req_ramp_bandwidth: 6.1 GHz, req_ramp_length: 16.384 μs, "
              "msg_status: MessageReadyForMCU }");
    // In linescan the sentinel prints as 900 fps, and a center of -123 steps prints as -12.3 deg.
    c = linescan_command();
    c.req_hfov_center = -123;
    EXPECT_EQ(to_string(c),
              "SdlCommand { req_state: Idle, req_frame_rate: 900 fps, req_hfov: 0 deg, "
              "req_hfov_center: -12.3 deg, req_ramp_bandwidth: 6 GHz, req_ramp_length: 16.384 μs, "
              "msg_status: MessageReadyForMCU }");
}

TEST(SdlCommand, ARateBetweenStepsIsRoundedWithAWarningNamingTheRateApplied) {
    struct Case {
        const char* what;
        Status (*apply)(wire::SdlCommand&);
        std::uint8_t frame_rate;  // the byte stored
        const char* warning;      // nothing when the rate is a step
    };
    // 10.3 fps is 20.6 steps and rounds to 21, which is 10.5 fps; 7.2 fps is 14.4 steps and rounds
    // to 14, which is 7 fps. A rate already on a step logs nothing. With an HFOV of 0 the sentinel
    // replaces the rate, so nothing is rounded or logged.
    const Case cases[] = {
        {"setter, 10.3 fps", [](wire::SdlCommand& c) { return set_frame_rate_fps(c, 10.3f); }, 21,
         "frame_rate 10.3 fps is not a multiple of 0.5 fps: 10.5 fps applied"},
        {"configure, 7.2 fps",
         [](wire::SdlCommand& c) {
             return configure(c, SdlState::PointCloud, SdlRampLength::V16_384us, 7.2f, 45.0f, 0.0f,
                              6.0f);
         },
         14, "frame_rate 7.2 fps is not a multiple of 0.5 fps: 7 fps applied"},
        {"setter, a step", [](wire::SdlCommand& c) { return set_frame_rate_fps(c, 12.5f); }, 25,
         nullptr},
        {"configure, a static line ignores the rate",
         [](wire::SdlCommand& c) {
             return configure(c, SdlState::PointCloud, SdlRampLength::V16_384us, 10.3f, 0.0f, 0.0f,
                              6.0f);
         },
         kLinescanFrameRateSentinel, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new capture, so it sees only its own log lines.
        pelion::testing::LogLines logs;
        wire::SdlCommand command = default_sdl_command();
        ASSERT_TRUE(c.apply(command).ok());
        EXPECT_EQ(command.req_frame_rate, c.frame_rate);
        if (c.warning) {
            EXPECT_EQ(logs.lines(), (std::vector<pelion::testing::LogLine>{
                                        {log::Level::Warn, "basalt_sdl::sdl_command", c.warning}}));
        } else {
            EXPECT_TRUE(logs.lines().empty());
        }
    }
}

TEST(SdlCommand, ValidationAgainstFirmwareLimits) {
    struct Case {
        const char* what;
        wire::SdlCommand command;
        std::optional<SdlStatus> status;  // nothing: accepted
        const char* log;                  // the warning, when rejected
    };
    // Builds a raw command in wire units with state 7 (PointCloud), bandwidth 60 and msg_status 1
    // fixed; the rate is in 0.5 fps steps, hfov and center in 0.1 deg steps.
    auto cmd = [](std::uint8_t rate, std::uint16_t hfov, std::int16_t center = 0,
                  std::uint8_t ramp = 2) {
        return wire::SdlCommand{7, rate, hfov, center, 60, ramp, 1};
    };
    // Both edges are accepted: 120 deg at 10 fps and 100 deg at 20 fps. Ramp byte 1 prints as
    // Some(V8_192us) and the unnamed byte 3 as None. A nonzero center is refused both with a swept
    // field and in linescan.
    const Case cases[] = {
        {"120 deg at 10 fps", cmd(20, 1200), std::nullopt, nullptr},
        {"100 deg at 20 fps", cmd(40, 1000), std::nullopt, nullptr},
        {"linescan", cmd(170, 0), std::nullopt, nullptr},
        {"8.192 us ramps", cmd(20, 450, 0, 1), SdlStatus::InvalidParameter,
         "SDL validation failed: ramp_length must be V16_384us, got Some(V8_192us)"},
        {"unnamed ramp length", cmd(20, 450, 0, 3), SdlStatus::InvalidParameter,
         "SDL validation failed: ramp_length must be V16_384us, got None"},
        {"centre with a swept field", cmd(20, 450, 25), SdlStatus::InvalidParameter,
         "SDL validation failed: hfov_center 2.5 deg requires hfov == 0 (static-line mode), got "
         "hfov 45 deg"},
        {"steered linescan", cmd(170, 0, -50), SdlStatus::InvalidParameter,
         "SDL validation failed: linescan beam steering (hfov_center -5 deg) is temporarily "
         "unsupported by firmware (MCU v2.5.0 / FPGA v1.3.3); use a 0° center"},
        {"sentinel without linescan", cmd(170, 450), SdlStatus::InvalidParameter,
         "SDL validation failed: hfov and the linescan frame-rate sentinel (170) must agree (both "
         "for linescan, neither for swept); got hfov 45 deg, req_frame_rate 170"},
        {"linescan without sentinel", cmd(20, 0), SdlStatus::InvalidParameter,
         "SDL validation failed: hfov and the linescan frame-rate sentinel (170) must agree (both "
         "for linescan, neither for swept); got hfov 0 deg, req_frame_rate 20"},
        {"0.5 fps", cmd(1, 450), SdlStatus::InvalidParameter,
         "SDL validation failed: frame rate 0.5 fps out of supported range [1, 20]"},
        {"20.5 fps", cmd(41, 450), SdlStatus::InvalidParameter,
         "SDL validation failed: frame rate 20.5 fps out of supported range [1, 20]"},
        {"119 deg at 20 fps", cmd(40, 1190), SdlStatus::FovFpsError,
         "SDL validation failed: hfov 119 deg exceeds the 100 deg cap at 20 fps"},
        {"113.1 deg at 15 fps", cmd(30, 1131), SdlStatus::FovFpsError,
         "SDL validation failed: hfov 113.1 deg exceeds the 111 deg cap at 15 fps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pelion::testing::LogLines logs;
        // validate_sdl_command answers nullopt for an accepted command, otherwise the status, and
        // logs one warning: the reason after "SDL validation failed: ".
        EXPECT_EQ(validate_sdl_command(c.command), c.status);
        if (c.log) {
            EXPECT_EQ(logs.lines(), (std::vector<pelion::testing::LogLine>{
                                        {log::Level::Warn, "basalt_sdl::sdl_command", c.log}}));
        } else {
            EXPECT_TRUE(logs.lines().empty());
        }
    }
    // The check itself logs nothing and gives the same verdict with its reason.
    pelion::testing::LogLines quiet;
    // check_sdl_command returns the status and the bare reason without logging: 120 deg at byte 40
    // (20 fps) exceeds the 100 deg cap, while the same field at byte 20 (10 fps) passes.
    const auto rejection = check_sdl_command(cmd(40, 1200));
    ASSERT_TRUE(rejection.has_value());
    EXPECT_EQ(rejection->status, SdlStatus::FovFpsError);
    EXPECT_EQ(rejection->reason, "hfov 120 deg exceeds the 100 deg cap at 20 fps");
    EXPECT_FALSE(check_sdl_command(cmd(20, 1200)).has_value());
    EXPECT_TRUE(quiet.lines().empty());
    // The cap in whole degrees from 11 fps up.
    const int caps[] = {120, 118, 116, 113, 111, 109, 107, 104, 102, 100};
    // fov_cap_deg takes the rate byte, so fps is doubled. The cap falls from 120 deg at 11 fps to
    // 100 deg at 20 fps, and 15 fps gives the 111 deg seen in the 113.1 deg case.
    for (int fps = 11; fps <= 20; ++fps)
        EXPECT_EQ(fov_cap_deg(static_cast<std::uint8_t>(2 * fps)), caps[fps - 11]) << fps;
}

}  // namespace
}  // namespace pelion::sensor
