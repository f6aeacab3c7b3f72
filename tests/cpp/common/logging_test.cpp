/*
 * Tests the log filter and logger front end. max_level_for picks a target's level from a
 * comma-separated spec of bare levels and target=level directives, and filter_problems explains
 * directives that would do nothing. CaptureForTesting sends records that pass a spec to a callback
 * while it is in scope. Also covered: one_line folding line breaks, init_pelion_logging refusing a
 * second call, and LogThrottle admitting a burst per interval.
 */
#include "common/logging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/log_throttle.h"

namespace pelion::log {
namespace {

TEST(LogFilter, LongestPathPrefixWins) {
    struct Case {
        std::string_view spec;
        std::string_view target;
        Level expected;
    };
    // A bare level sets the default wherever it stands, as "basalt_pipeline=debug,warn" still
    // gives Warn to basalt_client. A bare target name gives it Trace, level words ignore case, and
    // the longer matching prefix wins. A directive whose level is not a level word is skipped,
    // leaving the default.
    const Case cases[] = {
        {"", "basalt_client::basalt_client", Level::Info},
        {"warn", "basalt_client::basalt_client", Level::Warn},
        {"off", "basalt_pipeline::peak_combiner", Level::Off},
        {"warn,basalt_pipeline=debug", "basalt_pipeline::peak_combiner", Level::Debug},
        {"warn,basalt_pipeline=debug", "basalt_client::basalt_client", Level::Warn},
        {"basalt_pipeline=debug,warn", "basalt_client", Level::Warn},
        // Prefixes match whole path segments only.
        {"basalt_pipe=trace", "basalt_pipeline::peak_combiner", Level::Info},
        {"basalt_pipeline=error,basalt_pipeline::peak_combiner=trace",
         "basalt_pipeline::peak_combiner", Level::Trace},
        {"basalt_pipeline=error,basalt_pipeline::peak_combiner=trace",
         "basalt_pipeline::subscription", Level::Error},
        {"basalt_receiver", "basalt_receiver::receiver", Level::Trace},
        {"WARN,udp_base=Debug", "udp_base::udp_receiver", Level::Debug},
        {"udp_base=loud", "udp_base::udp_receiver", Level::Info},  // malformed directive skipped
    };
    // The third argument is the level used when the spec sets none for the target, as the empty
    // spec shows by returning Info.
    for (const auto& c : cases)
        EXPECT_EQ(max_level_for(c.spec, c.target, Level::Info), c.expected)
            << c.spec << " / " << c.target;
}

struct Record {
    Level level;
    std::string target;
    std::string message;
};

TEST(Logger, CapturedRecordsCarryTargetAndRespectFilter) {
    static const Logger combiner{"basalt_pipeline::peak_combiner"};
    static const Logger client{"basalt_client::basalt_client"};
    std::vector<Record> records;
    {
        // Under "warn,basalt_pipeline=debug" the combiner's debug line passes and its trace is
        // dropped, while the client's info is dropped and its warn passes, leaving two records in
        // call order.
        CaptureForTesting capture(
            [&](Level l, std::string_view t, std::string_view m) {
                records.push_back({l, std::string(t), std::string(m)});
            },
            "warn,basalt_pipeline=debug");
        combiner.debug("pairs {}", 3);
        combiner.trace("hidden");
        client.info("hidden too");
        client.warn("queue full");
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "basalt_pipeline::peak_combiner");
    EXPECT_EQ(records[0].message, "pairs 3");
    EXPECT_EQ(records[1].level, Level::Warn);
    EXPECT_EQ(records[1].message, "queue full");
}

TEST(LogFilter, ProblemsNameTheDirectiveThatDoesNothing) {
    // This logger's target is what lets filter_problems accept "udp_base" and
    // "udp_base::udp_receiver" below, and report a path one segment deeper as naming no logger.
    static const Logger receiver{"udp_base::udp_receiver"};
    struct Case {
        std::string_view spec;
        std::vector<std::string> problems;
    };
    // Spaces and empty entries between commas raise no problem, and a spec with several faults
    // gets one message per faulty directive, in spec order.
    const Case cases[] = {
        {"", {}},
        {"warn, udp_base=debug,,udp_base::udp_receiver", {}},
        {"off", {}},
        {"bogus",
         {"'bogus' is neither a level (trace, debug, info, warn, error, off) nor a logging "
          "target"}},
        {"info,udp_bas=debug",
         {"'udp_bas=debug': no logger has the target 'udp_bas' or one below it"}},
        {"udp_base::udp_receiver::deeper=warn",
         {"'udp_base::udp_receiver::deeper=warn': no logger has the target "
          "'udp_base::udp_receiver::deeper' or one below it"}},
        {"udp_base=loud, =debug",
         {"'udp_base=loud' has no level word (trace, debug, info, warn, error, off) after '='",
          "'=debug' names no target"}},
    };
    for (const auto& c : cases) EXPECT_EQ(filter_problems(c.spec), c.problems) << c.spec;
    EXPECT_EQ(receiver.target(), "udp_base::udp_receiver");
}

TEST(LogLine, LineBreaksFoldIntoOneLine) {
    struct Case {
        std::string_view message;
        std::string_view line;
    };
    // Whitespace around a line break folds into one space: "run.pleo \n    Frames" becomes
    // "run.pleo Frames". Breaks at either end are dropped, and leading spaces with no break stay
    // as they are.
    const Case cases[] = {
        {"plain", "plain"},
        {"\nReceived SIGINT (Ctrl+C)", "Received SIGINT (Ctrl+C)"},
        {"done\r\n", "done"},
        {"config:\nRecorderConfig {\n  Output: run.pleo \n    Frames: unlimited\n}",
         "config: RecorderConfig { Output: run.pleo Frames: unlimited }"},
        {"a\r\n\r\n\tb", "a b"},
        {"\n\n", ""},
        {"  indented stays", "  indented stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(one_line(c.message), c.line) << c.message;
}

// The first call is expected to succeed, which holds only if nothing earlier in the same process
// has called init_pelion_logging.
TEST(Logger, InitOnlyOnce) {
    auto first = init_pelion_logging();
    EXPECT_TRUE(first.ok());
    auto second = init_pelion_logging();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().chained(),
              "Logging has already been initialized. Call init_pelion_logging() only once.");
}

// A throttle lets `burst` through per interval and counts what it held back for the next one.
TEST(LogThrottle, LetsABurstThroughPerIntervalAndCountsWhatItHeldBack) {
    using namespace std::chrono_literals;
    // Steps are offsets from a fixed time point passed to admit, so the outcome does not depend on
    // the real clock.
    const LogThrottle::Clock::time_point t0{1h};
    LogThrottle throttle(2, 10s);
    struct Step {
        std::chrono::milliseconds at;
        bool admitted;
        std::uint64_t held;  // reported when admitted
    };
    // With 2 per 10s, the calls at 0 and 1 ms pass and those at 2 and 9999 ms are held (2). At
    // 10000 ms a new window admits and reports 2, 10001 ms passes with 0, and 10002 ms is held
    // (1). That one is reported at 60000 ms.
    const Step steps[] = {
        {0ms, true, 0},     {1ms, true, 0},      {2ms, false, 0}, {9'999ms, false, 0},
        {10'000ms, true, 2}, {10'001ms, true, 0}, {10'002ms, false, 0},
        {60'000ms, true, 1},  // a long quiet time: a new window, and the one held back is told
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        // Starting held at 99 makes the check below fail if an admitting call left it unwritten;
        // on a refusal its value is not checked.
        std::uint64_t held = 99;
        EXPECT_EQ(throttle.admit(held, t0 + step.at), step.admitted);
        if (step.admitted) {
            EXPECT_EQ(held, step.held);
        }
    }
}

}  // namespace
}  // namespace pelion::log
