// Settings of the sensor stream receiver: socket set-up, batching and the
// queue to the pipeline. Read from the `receiver` section of the client
// configuration.
#pragma once

#include <cstddef>

#include "common/error.h"
#include "config/json_reader.h"
#include "transport/udp_receiver.h"

namespace pelion::receiver {

// The size of a heartbeat datagram, the largest the sensor streams.
inline constexpr std::size_t kHeartbeatDatagramSize = 293;

struct ReceiverConfig {
    // Joined on the sensor network's host interface unless configured otherwise.
    transport::MulticastReceiverConfig multicast =
        transport::MulticastReceiverConfig::with_interface("0.0.0.0:5678", "239.255.48.84",
                                                           "192.168.1.100");
    std::size_t batch_size = 32;          // items per batch handed to the pipeline
    std::size_t recv_buffer_size = 4096;  // bytes one datagram is received into
    std::size_t channel_capacity = 10;    // batches the queue to the pipeline holds
    bool use_msg_timestamp = true;        // false: stamp records with the host's time of receipt

    Status validate() const;
};

// Keys `multicast` (object with `bind_addr`, `group_addr`, `interface_addr`), `batch_size`,
// `recv_buffer_size`, `channel_capacity`, `use_msg_timestamp`; absent keys keep their values.
Status read_value(const config::Node& node, ReceiverConfig& config);

}  // namespace pelion::receiver
