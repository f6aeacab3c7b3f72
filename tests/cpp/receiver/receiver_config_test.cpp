/*
 * Checks ReceiverConfig's defaults and the limits enforced by validate(), loading of the config
 * from JSON through config::read_document, and the wrap-aware gap counter count_drops_with_max.
 * The validation table shows that validate() reports only the first rule broken. Rules are checked
 * in this order: batch size, then buffer size, then channel capacity, then capacity times batch
 * size. The JSON cases cover partial objects merged over the defaults, the array form of
 * multicast, and the exact wording of parse errors with field path and position. The gap cases
 * treat a sequence as running up to a given maximum and then wrapping to zero.
 */
#include "receiver/receiver_config.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "receiver/sequence_gap.h"

namespace pelion::receiver {
namespace {

TEST(ReceiverConfig, Defaults) {
    const ReceiverConfig c;
    EXPECT_EQ(c.multicast.bind_addr, "0.0.0.0:5678");
    EXPECT_EQ(c.multicast.group_addr, "239.255.48.84");
    EXPECT_EQ(c.multicast.interface_addr, "192.168.1.100");
    EXPECT_EQ(c.batch_size, 32u);
    EXPECT_EQ(c.recv_buffer_size, 4096u);
    EXPECT_EQ(c.channel_capacity, 10u);
    EXPECT_TRUE(c.use_msg_timestamp);
    // A default-constructed config must already pass validate(), so the defaults above are a
    // usable configuration on their own.
    EXPECT_TRUE(c.validate().ok());
}

TEST(ReceiverConfig, ValidationRulesInOrder) {
    struct Case {
        std::size_t batch, buffer, capacity;
        const char* message;  // empty: valid
    };
    // The first four rows start with every limit broken and repair one per row, so each message
    // shows which rule validate() checks next. The rows after them pair a value just past a limit
    // with the largest value still accepted.
    const Case cases[] = {
        {1, 292, 0,
         "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1"},
        {2, 292, 0, "recv_buffer_size must be at least 293 bytes, got 292"},
        {2, 293, 0,
         "channel_capacity must be at least 1 (to avoid mpsc::channel(0) panics), got 0"},
        {2, 293, 1, ""},
        {0, 4096, 10,
         "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 0"},
        // Sizes beyond what can be used.
        {65'537, 4096, 10,
         "batch_size must be at most 65536 (a batch leaves at every heartbeat, and a frame has "
         "at most 65536 ramps), got 65537"},
        {std::size_t{1} << 40, 4096, 10,
         "batch_size must be at most 65536 (a batch leaves at every heartbeat, and a frame has "
         "at most 65536 ramps), got 1099511627776"},
        {32, 65'508, 10,
         "recv_buffer_size must be at most 65507 bytes (the largest UDP datagram), got 65508"},
        // 64 buffers of this size would wrap around to 512 bytes.
        {32, (std::size_t{1} << 58) + 8, 10,
         "recv_buffer_size must be at most 65507 bytes (the largest UDP datagram), got "
         "288230376151711752"},
        {32, 1'000'000'000, 10,
         "recv_buffer_size must be at most 65507 bytes (the largest UDP datagram), got "
         "1000000000"},
        {2, 293, 524'289,
         "channel_capacity * batch_size must be at most 1048576 queued items (about 17 s of the "
         "sensor's full-rate stream), got 524289 * 2"},
        {32, 4096, std::numeric_limits<std::size_t>::max(),
         "channel_capacity * batch_size must be at most 1048576 queued items (about 17 s of the "
         "sensor's full-rate stream), got 18446744073709551615 * 32"},
        // The largest usable values.
        {65'536, 65'507, 16, ""},
        {2, 293, 524'288, ""},
    };
    // Each case starts from the defaults and overrides only the three sized fields, so the
    // addresses and use_msg_timestamp stay at values that pass.
    for (const auto& c : cases) {
        ReceiverConfig config;
        config.batch_size = c.batch;
        config.recv_buffer_size = c.buffer;
        config.channel_capacity = c.capacity;
        Status status = config.validate();
        // An empty message marks a case that must pass; its error text is printed only if it
        // unexpectedly fails.
        if (*c.message == '\0') {
            EXPECT_TRUE(status.ok()) << status.error().chained();
        } else {
            // ASSERT stops this case on an unexpected pass, so error() is only read from a failed
            // status.
            ASSERT_FALSE(status.ok()) << c.message;
            EXPECT_EQ(status.error().chained(), c.message);
        }
    }
}

TEST(ReceiverConfig, ReadsJsonWithPartialMulticast) {
    // Only group_addr is given inside multicast, so the other two addresses keep their defaults: a
    // nested object is merged field by field, not replaced.
    auto config = config::read_document<ReceiverConfig>(
        R"({"multicast": {"group_addr": "239.1.2.3"}, "batch_size": 64, "use_msg_timestamp": false})");
    ASSERT_TRUE(config.ok()) << config.error().chained();
    EXPECT_EQ(config->multicast.bind_addr, "0.0.0.0:5678");
    EXPECT_EQ(config->multicast.group_addr, "239.1.2.3");
    EXPECT_EQ(config->multicast.interface_addr, "192.168.1.100");
    EXPECT_EQ(config->batch_size, 64u);
    EXPECT_EQ(config->recv_buffer_size, 4096u);
    EXPECT_FALSE(config->use_msg_timestamp);

    // multicast as an array is read by position as bind, group and interface address. The buffer
    // size and capacity given here are the smallest that validate() accepts with batch size 2.
    auto all = config::read_document<ReceiverConfig>(
        R"({"multicast": ["1.2.3.4:9", "239.0.0.1", "10.0.0.2"], "recv_buffer_size": 293, "channel_capacity": 1})");
    ASSERT_TRUE(all.ok()) << all.error().chained();
    EXPECT_EQ(all->multicast.bind_addr, "1.2.3.4:9");
    EXPECT_EQ(all->multicast.interface_addr, "10.0.0.2");
    EXPECT_EQ(all->recv_buffer_size, 293u);
    EXPECT_EQ(all->channel_capacity, 1u);
}

TEST(ReceiverConfig, RefusesUnknownKeysAndWrongTypes) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Errors inside multicast are prefixed with the field path, such as multicast or
    // multicast.group_addr. Each message ends with the line and column where parsing stopped.
    const Case cases[] = {
        {R"({"batchsize": 2})",
         "unknown field `batchsize`, expected one of `multicast`, `batch_size`, "
         "`recv_buffer_size`, "
         "`channel_capacity`, `use_msg_timestamp` at line 1, column 15"},
        {R"({"multicast": {"port": 1}})",
         "multicast: unknown field `port`, expected one of `bind_addr`, `group_addr`, "
         "`interface_addr` at line 1, column 24"},
        {R"({"multicast": {"bind_addr": "a", "bind_addr": "b"}})",
         "multicast: duplicate field `bind_addr` at line 1, column 44"},
        {R"({"batch_size": -2})",
         "batch_size: invalid type: integer `-2`, expected a non-negative integer at line 1, "
         "column 17"},
        {R"({"multicast": {"group_addr": 1}})",
         "multicast.group_addr: invalid type: integer `1`, expected a string at line 1, column 30"},
    };
    for (const auto& c : cases) {
        auto config = config::read_document<ReceiverConfig>(c.text);
        ASSERT_FALSE(config.ok()) << c.text;
        EXPECT_EQ(config.error().chained(), c.message);
    }
}

TEST(CountDropsWithMax, WrapAwareGaps) {
    struct Case {
        std::uint16_t previous, current, max;
        std::optional<std::uint16_t> gap;  // nothing: unchanged
    };
    // The gap is how many values were skipped between previous and current, with max followed by
    // 0; nullopt means the value repeated. Example: 9 to 1 with max 10 skips 10 and 0, giving 2.
    // From 0 to 65535, everything from 1 to 65534 is skipped.
    const Case cases[] = {
        {5, 5, 10, std::nullopt},
        {5, 6, 10, 0},
        {5, 8, 10, 2},
        {9, 1, 10, 2},
        {10, 0, 10, 0},
        {65535, 0, 65535, 0},
        {65535, 65534, 65535, 65534},
        {0, 65535, 65535, 65534},
    };
    for (const auto& c : cases) {
        auto gap = count_drops_with_max(c.previous, c.current, c.max);
        ASSERT_TRUE(gap.ok()) << c.previous << "->" << c.current;
        EXPECT_EQ(*gap, c.gap) << c.previous << "->" << c.current;
    }
    // A value above max is refused as an error rather than counted, whether it is the previous or
    // the current value.
    EXPECT_EQ(count_drops_with_max(11, 1, 10).error().chained(),
              "previous value 11 exceeds max 10");
    EXPECT_EQ(count_drops_with_max(1, 11, 10).error().chained(), "current value 11 exceeds max 10");
}

}  // namespace
}  // namespace pelion::receiver
