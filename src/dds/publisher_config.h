// Settings of a point-cloud publisher: the ROS 2 topic, the frame_id of its messages, the QoS
// profile and the DDS domain. Read from the `publish` section of the client configuration and
// given by the C and Python setters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/json_reader.h"

namespace pelion::dds {

// The QoS profiles a publisher offers.
enum class PublishQos : std::uint8_t {
    // Reliable, volatile, keep-last: every subscriber matches, reliable or best effort, and
    // reliable ones get lost fragments resent (ROS drivers publish so).
    Reliable = 0,
    // Best effort, volatile, keep-last 5: ROS's SensorDataQoS; a reliable subscriber does not
    // match it.
    Sensor = 1,
};

// "reliable" or "sensor".
std::string_view to_string(PublishQos qos);
// The profile of that name; an error naming the two otherwise.
Result<PublishQos> publish_qos_from_name(std::string_view name);

// The highest DDS domain id: the port numbers of higher domains exceed 65535.
inline constexpr std::uint32_t kMaxDomainId = 232;

struct PublisherConfig {
    std::string topic = "/basalt/points";  // a ROS topic name; relative names are taken from "/"
    std::string frame_id = "basalt";       // header.frame_id of every message
    PublishQos qos = PublishQos::Reliable;
    std::optional<std::uint32_t> domain;  // none: ROS_DOMAIN_ID, else 0

    // The topic is a valid ROS name (letters, digits, '_' and '/' separators, no empty or
    // digit-led token, no trailing '/'), frame_id UTF-8 without NUL, the domain (configured or
    // from ROS_DOMAIN_ID) at most kMaxDomainId.
    Status validate() const;
    // The topic from the root: "/" + a relative topic.
    std::string fully_qualified_topic() const;
    // "rt" + the fully qualified topic: the DDS topic ROS 2 nodes use for it.
    std::string dds_topic() const;
    // The configured domain, else ROS_DOMAIN_ID, else 0.
    Result<std::uint32_t> resolved_domain() const;
    // "PublisherConfig { topic: ..., frame_id: ..., qos: reliable, domain: ... }".
    std::string to_string() const;
};

// Keys `topic`, `frame_id`, `qos` ("reliable" or "sensor") and `domain` (null: from the
// environment); absent keys keep their values. An optional section is present unless null.
Status read_value(const config::Node& node, PublisherConfig& config);
Status read_value(const config::Node& node, std::optional<PublisherConfig>& config);

}  // namespace pelion::dds
