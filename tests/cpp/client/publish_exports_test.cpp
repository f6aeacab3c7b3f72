// The publishing setters and the publish counters, called as a C program calls them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "capi/config_handles.h"
#include "pelion_api.h"
#include "support/log_lines.h"

namespace pelion::capi {
namespace {

using pelion::testing::LogLines;

// Frees the handle when the test ends. record() reads the C++ BasaltConfig inside the handle, so a
// test can check what the C setters stored there.
struct Owned {
    Owned() : config(basalt_config_new()) {}
    ~Owned() { basalt_config_free(config); }
    const client::BasaltConfig& record() const { return config->config; }
    BasaltConfig* config;
};

TEST(PublishExports, SetsValidatedSettingsAndClears) {
    Owned owned;
    ASSERT_TRUE(basalt_config_set_publish(owned.config, "lidar/points", "base_link", "sensor", 7));
    ASSERT_TRUE(owned.record().publish.has_value());
    const dds::PublisherConfig& set = *owned.record().publish;
    EXPECT_EQ(set.topic, "lidar/points");
    // dds_topic() puts "rt/" before the stored topic: "lidar/points" becomes "rt/lidar/points",
    // while topic itself is kept as given.
    EXPECT_EQ(set.dds_topic(), "rt/lidar/points");
    EXPECT_EQ(set.frame_id, "base_link");
    EXPECT_EQ(set.qos, dds::PublishQos::Sensor);
    EXPECT_EQ(set.domain, 7u);
    // A second call replaces the first settings. An empty frame_id is accepted, and
    // BASALT_PUBLISH_DOMAIN_FROM_ENV stores no domain at all (nullopt) rather than a number.
    ASSERT_TRUE(basalt_config_set_publish(owned.config, "/p", "", "reliable",
                                          BASALT_PUBLISH_DOMAIN_FROM_ENV));
    EXPECT_EQ(owned.record().publish->domain, std::nullopt);
    // Clearing removes the publish settings as a whole, so the optional is empty rather than
    // holding defaults.
    basalt_config_clear_publish(owned.config);
    EXPECT_FALSE(owned.record().publish.has_value());
}

// Unsetting ROS_DOMAIN_ID first keeps a value from the test's environment from changing any
// outcome below.
TEST(PublishExports, RefusedSettingsChangeNothingAndLogOneLine) {
    ::unsetenv("ROS_DOMAIN_ID");
    Owned owned;
    ASSERT_TRUE(basalt_config_set_publish(owned.config, "/kept", "kept", "reliable", 1));
    // This snapshot is compared after the loop to show that no refused call altered the settings
    // accepted just before.
    const std::string before = owned.record().to_string();
    struct Case {
        const char* topic;
        const char* frame_id;
        const char* qos;
        int32_t domain;
        const char* line;
    };
    // Each case breaks one argument: an unknown QoS word, a topic with a space or a token starting
    // with a digit, a domain above 232 or below -1, or a null or non-UTF-8 string.
    const Case cases[] = {
        {"/p", "f", "fast", 0, "unknown QoS profile 'fast': expected 'reliable' or 'sensor'"},
        {"/bad topic", "f", "reliable", 0,
         "invalid publish.topic '/bad topic': only letters, digits, '_' and '/' may appear, "
         "not ' '"},
        {"/p/7up", "f", "reliable", 0,
         "invalid publish.topic '/p/7up': a token starts with a digit"},
        {"/p", "f", "reliable", 233, "invalid publish.domain 233: DDS domain ids are 0 to 232"},
        {"/p", "f", "reliable", -2,
         "invalid publish domain -2: 0 to 232, or -1 for ROS_DOMAIN_ID"},
        {nullptr, "f", "reliable", 0, "topic is null or not valid UTF-8"},
        {"/p", "\xff", "reliable", 0, "frame_id is null or not valid UTF-8"},
        {"/p", "f", nullptr, 0, "qos is null or not valid UTF-8"},
    };
    LogLines log("error");
    for (const Case& c : cases) {
        // Clearing before each call makes the expected count of one refer to that call alone.
        log.clear();
        EXPECT_FALSE(basalt_config_set_publish(owned.config, c.topic, c.frame_id, c.qos, c.domain));
        ASSERT_EQ(log.lines().size(), 1u) << c.line;
        // Every refusal is logged with the function name as prefix, "basalt_config_set_publish: ",
        // then the reason.
        EXPECT_EQ(log.lines()[0].message, fmt::format("basalt_config_set_publish: {}", c.line));
    }
    EXPECT_EQ(owned.record().to_string(), before);
    // The domain from the environment is checked when it is the one taken.
    ::setenv("ROS_DOMAIN_ID", "300", 1);
    log.clear();
    // With ROS_DOMAIN_ID at 300, the -1 call reads the variable and refuses it because 300 is
    // above 232. The call with an explicit domain 3 succeeds, since the variable is read only when
    // the domain comes from it.
    EXPECT_FALSE(basalt_config_set_publish(owned.config, "/p", "f", "reliable", -1));
    EXPECT_TRUE(basalt_config_set_publish(owned.config, "/p", "f", "reliable", 3));
    ::unsetenv("ROS_DOMAIN_ID");
    // A single line shows that the accepted call with domain 3 logged nothing.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].message,
              "basalt_config_set_publish: invalid publish.domain: ROS_DOMAIN_ID '300' is not a DDS "
              "domain id (0 to 232)");
}

TEST(PublishExports, StatusOnlyWithPublishingConfigured) {
    Owned plain;
    BasaltClientHandle* without = basalt_client_new(plain.config);
    ASSERT_NE(without, nullptr);
    // Pre-filling with 1s shows that a successful call below really writes the zero counters
    // rather than leaving the fields untouched.
    BasaltPublishStatus status{1, 1, 1};
    EXPECT_FALSE(basalt_client_get_publish_status(without, &status));
    basalt_client_free(without);

    Owned publishing;
    ASSERT_TRUE(basalt_config_set_publish(publishing.config, "/p", "f", "reliable", 0));
    BasaltClientHandle* with = basalt_client_new(publishing.config);
    ASSERT_NE(with, nullptr);
    ASSERT_TRUE(basalt_client_get_publish_status(with, &status));  // before start: nothing yet
    EXPECT_EQ(status.frames_sent, 0u);
    EXPECT_EQ(status.frames_dropped, 0u);
    EXPECT_EQ(status.subscribers_matched, 0u);
    // A null output pointer or a null client handle makes the call return false.
    EXPECT_FALSE(basalt_client_get_publish_status(with, nullptr));
    EXPECT_FALSE(basalt_client_get_publish_status(nullptr, &status));
    basalt_client_free(with);
}

}  // namespace
}  // namespace pelion::capi
