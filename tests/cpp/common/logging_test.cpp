#include "common/logging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelion::log {
namespace {

TEST(LogFilter, LongestPathPrefixWins) {
    struct Case {
        std::string_view spec;
        std::string_view target;
        Level expected;
    };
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

TEST(Logger, InitOnlyOnce) {
    auto first = init_pelion_logging();
    EXPECT_TRUE(first.ok());
    auto second = init_pelion_logging();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().chained(),
              "Logging has already been initialized. Call init_logging() only once.");
}

}  // namespace
}  // namespace pelion::log
