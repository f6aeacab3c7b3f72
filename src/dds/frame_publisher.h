// Publishes frames as ROS 2 sensor_msgs/msg/PointCloud2 messages over DDS, the way ROS 2 nodes
// exchange them, so that a stock ROS 2 node (or any DDS reader declaring the type) on any host
// of the network subscribes with nothing of this library installed there.
//
// The engine is Eclipse Cyclone DDS; without it at build time create() fails. The DDS topic is
// "rt" + the ROS topic, the type sensor_msgs::msg::dds_::PointCloud2_ without XTypes type
// information (as ROS 2's own middlewares publish; it also keeps peers with newer type-lookup
// code from reaching code in older Cyclone releases that they crash), and the writer announces
// the type hash ROS 2 Iron and later compare in its USER_DATA. Each frame is encoded once,
// straight into the sample Cyclone sends from; CYCLONEDDS_URI configures Cyclone as usual.
//
// Threads: publish() from one thread at a time; status() from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "dds/publisher_config.h"
#include "frame/frame.h"

namespace pelion::dds {

// The announced type hash of sensor_msgs/msg/PointCloud2.
inline constexpr const char* kPointCloud2TypeHash =
    "RIHS01_9198cabf7da3796ae6fe19c4cb3bdd3525492988c70522628af5daa124bae2b5";
inline constexpr const char* kPointCloud2TypeName = "sensor_msgs::msg::dds_::PointCloud2_";
// Samples a reliable writer keeps for retransmission, and a sensor-data writer keeps at all.
inline constexpr std::int32_t kHistoryDepth = 5;

struct PublisherStatus {
    std::uint64_t frames_sent = 0;
    std::uint64_t frames_dropped = 0;      // could not be encoded or written, or lost upstream
    std::uint32_t subscribers_matched = 0;  // readers currently matched
};

// True when this library was built with Cyclone DDS.
bool publishing_available();

class FramePublisher {
  public:
    // Joins the domain and creates the participant, topic and writer. Fails on an invalid
    // configuration, or when Cyclone cannot start (a bad CYCLONEDDS_URI, no usable interface).
    static Result<std::unique_ptr<FramePublisher>> create(const PublisherConfig& config);

    virtual ~FramePublisher() = default;

    // Encodes the frame's valid points and writes them. A frame the message cannot carry or the
    // writer refuses (a reliable reader that holds the writer's history full past the blocking
    // time) counts as dropped and fails.
    virtual Status publish(const frame::PelionFrameWrapper& frame) = 0;
    // Frames lost before they reached publish(), counted with the dropped ones.
    virtual void count_dropped(std::uint64_t frames) = 0;
    virtual PublisherStatus status() const = 0;
    virtual const PublisherConfig& config() const = 0;
};

}  // namespace pelion::dds
