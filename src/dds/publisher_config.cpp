/*
 * Checks a publisher's settings, resolves its topic and domain, and reads it from configuration
 * JSON. validate() applies the ROS 2 topic-name rules through topic_fault and checks frame_id. It
 * then checks the domain twice: as configured, and as resolve_domain() finds it, so a bad
 * ROS_DOMAIN_ID fails validation instead of failing later in create(). dds_topic() builds on
 * fully_qualified_topic(), which adds "/" in front of relative names. The read_value overloads
 * give config::read_fields one callback per key, so keys missing from the section leave their
 * fields as they were.
 */
#include "dds/publisher_config.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "common/utf8.h"

namespace pelion::dds {
namespace {

// The longest fully qualified topic ROS 2 accepts.
constexpr std::size_t kMaxTopicLength = 247;

bool is_alnum_or_underscore(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Relative names resolve against the root namespace, as for a node without one.
std::string fully_qualified(std::string_view topic) {
    // Example: "points" becomes "/points", while "/a/b" is returned unchanged.
    return topic.starts_with('/') ? std::string(topic) : "/" + std::string(topic);
}

// The rules of ROS 2 full topic names; the first one broken, or nothing.
std::optional<std::string> topic_fault(std::string_view topic) {
    if (topic.empty()) return "it is empty";
    // These are checked on the raw topic so that they get their own message rather than the
    // generic character error.
    if (topic.starts_with('~') || topic.find('{') != std::string_view::npos)
        return "private names and substitutions need a node";
    const std::string name = fully_qualified(topic);
    // The limit applies to the qualified name, so a relative topic of exactly 247 characters fails
    // because of the '/' added in front.
    if (name.size() > kMaxTopicLength)
        return fmt::format("it is longer than {} characters", kMaxTopicLength);
    if (name.ends_with('/')) return "it ends with '/'";
    // The loop starts at 1 because name[0] is always the '/' that fully_qualified guarantees, and
    // each step compares a character with the one before it. Example: "/a//b" fails at its second
    // '/', and "/scan/2d" fails at the '2'.
    for (std::size_t i = 1; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '/' && name[i - 1] == '/') return "it holds an empty token ('//')";
        if (c != '/' && !is_alnum_or_underscore(c))
            return fmt::format("only letters, digits, '_' and '/' may appear, not {:?}", c);
        if (name[i - 1] == '/' && c >= '0' && c <= '9') return "a token starts with a digit";
    }
    return std::nullopt;
}

Result<std::uint32_t> domain_of(std::string_view text, std::string_view source) {
    std::uint32_t value = 0;
    // from_chars accepts no sign and no leading spaces, and the end check rejects trailing text.
    // So "12" gives 12, while "12x", " 7" and "-1" fail, and "233" fails the range check.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > kMaxDomainId)
        return Error::format("{} '{}' is not a DDS domain id (0 to {})", source, text,
                             kMaxDomainId);
    return value;
}

}  // namespace

std::string_view to_string(PublishQos qos) {
    return qos == PublishQos::Sensor ? "sensor" : "reliable";
}

Result<PublishQos> publish_qos_from_name(std::string_view name) {
    if (name == "reliable") return PublishQos::Reliable;
    if (name == "sensor") return PublishQos::Sensor;
    return Error::format("unknown QoS profile '{}': expected 'reliable' or 'sensor'", name);
}

Status PublisherConfig::validate() const {
    if (const auto fault = topic_fault(topic))
        return Error::format("invalid publish.topic '{}': {}", topic, *fault);
    if (!is_valid_utf8(frame_id) || frame_id.find('\0') != std::string::npos)
        return Error("invalid publish.frame_id: it must be UTF-8 text without NUL characters");
    if (domain && *domain > kMaxDomainId)
        return Error::format("invalid publish.domain {}: DDS domain ids are 0 to {}", *domain,
                             kMaxDomainId);
    // With a configured domain this adds nothing, since resolved_domain returns that domain; its
    // work is to parse ROS_DOMAIN_ID when no domain is set.
    if (auto resolved = resolved_domain(); !resolved)
        return std::move(resolved).error().context("invalid publish.domain");
    return {};
}

std::string PublisherConfig::fully_qualified_topic() const {
    return fully_qualified(topic);
}

std::string PublisherConfig::dds_topic() const {
    return "rt" + fully_qualified_topic();
}

Result<std::uint32_t> PublisherConfig::resolved_domain() const {
    if (domain) return *domain;
    const char* environment = std::getenv("ROS_DOMAIN_ID");
    // An unset or empty ROS_DOMAIN_ID means domain 0; any other value must parse in full through
    // domain_of.
    if (environment == nullptr || *environment == '\0') return 0u;
    return domain_of(environment, "ROS_DOMAIN_ID");
}

std::string PublisherConfig::to_string() const {
    return fmt::format("PublisherConfig {{ topic: {:?}, frame_id: {:?}, qos: {}, domain: {} }}",
                       topic, frame_id, dds::to_string(qos),
                       domain ? fmt::to_string(*domain) : std::string("from ROS_DOMAIN_ID"));
}

namespace {

// Wrapping a reference in its own type makes the field callbacks below pick the read_value
// overloads of this file for these two keys.
struct QosField {
    PublishQos& qos;
};
struct DomainField {
    std::optional<std::uint32_t>& domain;
};

Status read_value(const config::Node& node, QosField field) {
    if (!node.json.is_string()) return config::type_error(node, "a QoS profile name");
    // get_ref is valid here because is_string was checked just above. An unknown name fails at
    // this node, with the error that lists both profile names chained to it.
    auto qos = publish_qos_from_name(node.json.get_ref<const std::string&>());
    if (!qos) return node.fail(qos.error().chained());
    field.qos = *qos;
    return {};
}

Status read_value(const config::Node& node, DomainField field) {
    // JSON null clears a configured domain, so resolved_domain falls back to ROS_DOMAIN_ID or 0.
    if (node.json.is_null()) {
        field.domain.reset();
        return {};
    }
    // The value is read into 64 bits and range-checked before it is narrowed, so the cast below
    // cannot lose bits.
    std::uint64_t value = 0;
    PELION_TRY_STATUS(config::read_value(node, value));
    if (value > kMaxDomainId)
        return node.fail(fmt::format("DDS domain ids are 0 to {}, not {}", kMaxDomainId, value));
    field.domain = static_cast<std::uint32_t>(value);
    return {};
}

}  // namespace

Status read_value(const config::Node& node, PublisherConfig& c) {
    return config::read_fields(
        node, "PublisherConfig",
        {config::field("topic", c.topic), config::field("frame_id", c.frame_id),
         config::Field{"qos",
                       [&](const config::Node& n) { return read_value(n, QosField{c.qos}); }},
         config::Field{"domain", [&](const config::Node& n) {
                           return read_value(n, DomainField{c.domain});
                       }}});
}

Status read_value(const config::Node& node, std::optional<PublisherConfig>& config) {
    if (node.json.is_null()) {
        config.reset();
        return {};
    }
    // Reading starts from the current value, or from the defaults when there is none, so a partial
    // section overrides only its own keys. config changes only after a read succeeds, so a failing
    // section leaves it as it was.
    PublisherConfig read = config.value_or(PublisherConfig{});
    PELION_TRY_STATUS(read_value(node, read));
    config = std::move(read);
    return {};
}

}  // namespace pelion::dds
