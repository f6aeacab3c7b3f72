#include "receiver/receiver_config.h"

namespace pelion::receiver {
namespace {

Status read_multicast(const config::Node& node, transport::MulticastReceiverConfig& multicast) {
    return config::read_fields(node, "Partial",
                               {config::field("bind_addr", multicast.bind_addr),
                                config::field("group_addr", multicast.group_addr),
                                config::field("interface_addr", multicast.interface_addr)});
}

}  // namespace

Status ReceiverConfig::validate() const {
    if (batch_size < 2)
        return Error::format(
            "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got {}",
            batch_size);
    if (recv_buffer_size < kHeartbeatDatagramSize)
        return Error::format("recv_buffer_size must be at least {} bytes, got {}",
                             kHeartbeatDatagramSize, recv_buffer_size);
    if (channel_capacity == 0)
        return Error::format(
            "channel_capacity must be at least 1 (to avoid mpsc::channel(0) panics), got {}",
            channel_capacity);
    return {};
}

Status read_value(const config::Node& node, ReceiverConfig& config) {
    return config::read_fields(
        node, "ReceiverConfig",
        {config::Field{"multicast",
                       [&](const config::Node& n) { return read_multicast(n, config.multicast); }},
         config::field("batch_size", config.batch_size),
         config::field("recv_buffer_size", config.recv_buffer_size),
         config::field("channel_capacity", config.channel_capacity),
         config::field("use_msg_timestamp", config.use_msg_timestamp)});
}

}  // namespace pelion::receiver
