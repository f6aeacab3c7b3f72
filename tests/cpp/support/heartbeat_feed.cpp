/*
 * Connects a library receiver to a batch queue, and runs a thread that pops batches and stores
 * each SensorStateRawV1 item into the shared state. For each stored item the thread also counts it
 * and wakes waiters. The destructor stops and joins the popping thread before it stops the
 * receiver. The 20 ms pop timeout limits how long the thread takes to notice stop_.
 */
#include "support/heartbeat_feed.h"

#include <cstdlib>

#include "support/port_of.h"

namespace pelion::testing {
namespace {

receiver::BasaltReceiver make_receiver() {
    receiver::ReceiverConfig config;
    // Unicast datagrams reach the socket bound to every address; the group is never used.
    config.multicast = transport::MulticastReceiverConfig::with_interface(
        "0.0.0.0:0", "239.255.48.97", "127.0.0.1");
    config.channel_capacity = 1000;
    auto receiver = receiver::BasaltReceiver::create(config);
    // Aborts rather than returning a feed without a receiver.
    if (!receiver) std::abort();
    return std::move(*receiver);
}

}  // namespace

HeartbeatFeed::HeartbeatFeed()
    : receiver_(make_receiver()),
      queue_(std::make_shared<receiver::BatchQueue>(receiver_.config().channel_capacity)) {
    // The receiver task must be running before the port is read, because binding to port 0 only
    // settles the port then.
    if (!receiver_.start_receiver_task(runtime_, queue_)) std::abort();
    const auto address = *receiver_.local_address();
    port_ = port_of(address);
    thread_ = std::thread([this] { run(); });
}

HeartbeatFeed::~HeartbeatFeed() {
    stop_ = true;
    thread_.join();
    receiver_.stop();
}

void HeartbeatFeed::run() {
    while (!stop_) {
        auto batch = queue_->pop_for(std::chrono::milliseconds(20));
        if (!batch) continue;
        for (const auto& item : *batch) {
            if (const auto* raw = std::get_if<sensor::SensorStateRawV1>(&item)) {
                state_.store(*raw);
                ++heartbeats_;
                // The notify comes after both the store and the count, so a woken waiter already
                // sees this heartbeat in state() and heartbeats().
                stored_.notify();
            }
        }
    }
}

}  // namespace pelion::testing
