/*
 * Validates the receiver's settings and reads them, and the stream transport, from configuration
 * nodes. validate checks the sizes one by one and returns the first violation it finds, ending
 * with the bound on the items the queue may hold. read_value fills a ReceiverConfig through
 * config::read_fields, with the multicast section read by its own field reader into the config's
 * multicast settings.
 */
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
    if (batch_size > kMaxBatchSize)
        return Error::format(
            "batch_size must be at most {} (a batch leaves at every heartbeat, and a frame has at "
            "most {} ramps), got {}",
            kMaxBatchSize, kMaxBatchSize, batch_size);
    if (recv_buffer_size < kHeartbeatDatagramSize)
        return Error::format("recv_buffer_size must be at least {} bytes, got {}",
                             kHeartbeatDatagramSize, recv_buffer_size);
    if (recv_buffer_size > transport::kMaxDatagramBytes)
        return Error::format(
            "recv_buffer_size must be at most {} bytes (the largest UDP datagram), got {}",
            transport::kMaxDatagramBytes, recv_buffer_size);
    if (channel_capacity == 0)
        return Error::format(
            "channel_capacity must be at least 1 (to avoid mpsc::channel(0) panics), got {}",
            channel_capacity);
    // Compared by division: batch_size is at least 2 here, and no product can wrap around.
    if (channel_capacity > kMaxQueuedItems / batch_size)
        return Error::format(
            "channel_capacity * batch_size must be at most {} queued items (about 17 s of the "
            "sensor's full-rate stream), got {} * {}",
            kMaxQueuedItems, channel_capacity, batch_size);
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

Status read_value(const config::Node& node, StreamTransport& transport) {
    // Index 0 is "unicast"; any other index read here becomes Multicast.
    std::size_t index = 0;
    PELION_TRY_STATUS(config::read_unit_variant(node, {"unicast", "multicast"}, index));
    transport = index == 0 ? StreamTransport::Unicast : StreamTransport::Multicast;
    return {};
}

}  // namespace pelion::receiver
