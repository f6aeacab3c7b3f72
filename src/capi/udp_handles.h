// What the opaque raw-UDP handles of the C interface hold.
#pragma once

#include "transport/udp_receiver.h"
#include "transport/udp_sender.h"

struct PelionUdpReceiver {
    pelion::transport::UdpReceiver receiver;
};

struct PelionUdpSender {
    pelion::transport::UdpSender sender;
};
