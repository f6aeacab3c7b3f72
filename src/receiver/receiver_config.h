// Settings of the sensor stream receiver: socket set-up, batching and the
// queue to the pipeline. Read from the `receiver` section of the client
// configuration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "config/json_reader.h"
#include "transport/udp_receiver.h"

namespace pelion::receiver {

// The size of a heartbeat datagram, the largest the sensor streams.
inline constexpr std::size_t kHeartbeatDatagramSize = 293;
// A batch leaves at every heartbeat, and a frame has at most 65,536 ramps: a larger batch never
// fills.
inline constexpr std::size_t kMaxBatchSize = 65'536;
// The most items the queue to the pipeline may hold (channel_capacity * batch_size): about 17 s
// of the sensor's full-rate stream (some 61,000 datagrams a second). Frames that late are of no
// use to a live client, and a stalled pipeline must not take the host's memory with it.
inline constexpr std::size_t kMaxQueuedItems = 1 << 20;

// How the sensor delivers its push stream; a primary client writes the choice to the sensor.
enum class StreamTransport : std::uint8_t {
    Unicast = 0,    // to this client only: its receiver owns the port
    Multicast = 1,  // to the receiver's multicast group, so that several clients can watch
};

struct ReceiverConfig {
    // Joined on the sensor network's host interface unless configured otherwise.
    transport::MulticastReceiverConfig multicast =
        transport::MulticastReceiverConfig::with_interface("0.0.0.0:5678", "239.255.48.84",
                                                           "192.168.1.100");
    std::size_t batch_size = 32;          // items per batch handed to the pipeline
    std::size_t recv_buffer_size = 4096;  // bytes one datagram is received into
    std::size_t channel_capacity = 10;    // batches the queue to the pipeline holds
    bool use_msg_timestamp = true;        // false: stamp records with the host's time of receipt

    // Every size within what can be used: batch_size 2..65536, recv_buffer_size 293..65507 (a
    // UDP datagram is at most 65,507 bytes), channel_capacity at least 1 and channel_capacity *
    // batch_size at most kMaxQueuedItems.
    Status validate() const;
};

// Keys `multicast` (object with `bind_addr`, `group_addr`, `interface_addr`), `batch_size`,
// `recv_buffer_size`, `channel_capacity`, `use_msg_timestamp`; absent keys keep their values.
Status read_value(const config::Node& node, ReceiverConfig& config);
// "unicast" or "multicast", also as {"unicast": null}.
Status read_value(const config::Node& node, StreamTransport& transport);

}  // namespace pelion::receiver
