// A simulated sensor on loopback for the client tests, and the client configuration that reaches
// it: the sensor on a free port of its own choice, its stream sent to a port picked free for the
// client's receiver. Header-only, so that tests of the C library (which link only it) use it too.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>

#include "client/basalt_client.h"
#include "client/basalt_config.h"
#include "frame/frame.h"
#include "simulator/sensor_simulator.h"

namespace pelion::testing {

// A UDP port of 127.0.0.1 that was free a moment ago (the system's choice for port 0).
inline std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    ::close(fd);
    return ntohs(address.sin_port);
}

// True when a socket without address reuse can bind 127.0.0.1:`port` now: no socket of this
// process (reusing or not) holds it.
inline bool udp_port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Threads of this process, from /proc/self/task.
inline std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(tasks);
    }
    return count;
}

// The simulator as the client tests use it: on 127.0.0.1, streaming to a free port, with short
// warm-up and cool-down so that state commands confirm within a few tens of milliseconds.
inline simulator::SimulatorConfig loopback_sensor_config() {
    simulator::SimulatorConfig config;
    config.bind_addr = "127.0.0.1:0";
    config.push_port = free_udp_port();
    config.multicast_interface = "127.0.0.1";
    config.liveness_interval = std::chrono::milliseconds(50);
    config.sdl_timing.warmup_ns = 30'000'000;
    config.sdl_timing.cooldown_ns = 30'000'000;
    return config;
}

// A client configuration for a sensor at `sensor` streaming to `push_port`: unicast to
// 127.0.0.1, or with `multicast_group` multicast on the loopback interface.
inline client::BasaltConfig loopback_client_config(const std::string& sensor,
                                                   std::uint16_t push_port,
                                                   const std::string& multicast_group = {}) {
    client::BasaltConfig config;
    config.receiver.multicast = transport::MulticastReceiverConfig::with_interface(
        (multicast_group.empty() ? "127.0.0.1:" : "0.0.0.0:") + std::to_string(push_port),
        multicast_group.empty() ? "239.255.48.84" : multicast_group, "127.0.0.1");
    // A loaded test machine must not cost ramps to a short queue.
    config.receiver.channel_capacity = 1000;
    config.sdl.target_addr = sensor;
    config.sdl.timeout_sec = 3.0f;
    if (!multicast_group.empty()) config.stream_transport = client::StreamTransport::Multicast;
    return config;
}

// The azimuth range the frame's valid points cover, in degrees.
inline double azimuth_span_deg(const frame::PelionFrameWrapper& frame) {
    double low = 180;
    double high = -180;
    for (const auto& p : frame.points) {
        if (!p.is_valid()) continue;
        const double az = std::atan2(p.y, p.x) * 180 / std::numbers::pi;
        low = std::min(low, az);
        high = std::max(high, az);
    }
    return high - low;
}

// The handle's next frame, polled as a caller does; null after `timeout`.
inline pipeline::SharedFrame next_frame(client::BasaltClientHandle& handle,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
        if (pipeline::SharedFrame frame = handle.try_receive_frame()) return frame;
    }
    return nullptr;
}

}  // namespace pelion::testing
