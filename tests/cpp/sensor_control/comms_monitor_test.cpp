// The window of the last 100 probes and its verdicts.
#include "sensor_control/comms_monitor.h"

#include <gtest/gtest.h>

namespace pelion::sensor_control {
namespace {

// The table pins the thresholds of comms_status_for: nothing sent is Unknown, nothing answered of
// any number sent is NoResponse, any loss at all is Degraded, and a record without loss is Unknown
// below 20 answered and Healthy from 20 on, so the 19/19 and 20/20 rows sit on either side of that
// line.
TEST(CommsStatus, VerdictOnAnsweredOfSent) {
    const struct {
        std::uint32_t answered, sent;
        CommsStatus status;
    } cases[] = {
        {0, 0, CommsStatus::Unknown},      {0, 1, CommsStatus::NoResponse},
        {0, 100, CommsStatus::NoResponse}, {1, 2, CommsStatus::Degraded},
        {99, 100, CommsStatus::Degraded},  {19, 19, CommsStatus::Unknown},
        {20, 20, CommsStatus::Healthy},    {100, 100, CommsStatus::Healthy},
    };
    for (const auto& c : cases)
        EXPECT_EQ(comms_status_for(c.answered, c.sent), c.status) << c.answered << "/" << c.sent;
}

TEST(ProbeWindow, UnknownUntilTwentyAnsweredThenHealthyUpToAHundred) {
    ProbeWindow window;
    EXPECT_EQ(window.health(), CommsHealth{});
    for (int i = 0; i < 19; ++i) window.add(true);
    EXPECT_EQ(window.health(), (CommsHealth{19, 19, CommsStatus::Unknown}));
    window.add(true);
    EXPECT_EQ(window.health(), (CommsHealth{20, 20, CommsStatus::Healthy}));
    // 20 probes plus 130 more makes 150 added, yet both counts stop at 100: the window keeps only
    // the newest hundred probes.
    for (int i = 0; i < 130; ++i) window.add(true);
    EXPECT_EQ(window.health(), (CommsHealth{100, 100, CommsStatus::Healthy}));
}

TEST(ProbeWindow, ALostProbeDegradesUntilItLeavesTheWindow) {
    ProbeWindow window;
    window.add(false);
    EXPECT_EQ(window.health(), (CommsHealth{0, 1, CommsStatus::NoResponse}));
    for (int i = 0; i < 99; ++i) window.add(true);
    EXPECT_EQ(window.health(), (CommsHealth{99, 100, CommsStatus::Degraded}));
    window.add(true);  // the 101st pushes the lost one out
    EXPECT_EQ(window.health(), (CommsHealth{100, 100, CommsStatus::Healthy}));

    window.clear();
    EXPECT_TRUE(window.empty());
    EXPECT_EQ(window.health(), CommsHealth{});
    // 150 lost probes still read 0 of 100, so the cap holds for probes sent as well as for probes
    // answered.
    for (int i = 0; i < 150; ++i) window.add(false);
    EXPECT_EQ(window.health(), (CommsHealth{0, 100, CommsStatus::NoResponse}));
}

}  // namespace
}  // namespace pelion::sensor_control
