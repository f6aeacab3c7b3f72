/*
 * Turns address text into kernel socket addresses and back. split_host_port and parse_port check
 * the "ip:port" or "[ipv6]:port" form. parse_socket_address fills a sockaddr_in or sockaddr_in6
 * from a literal host, and resolve_socket_address falls back to getaddrinfo for names, writing the
 * parsed port into each result. Every failure comes back as an Error whose text names the input.
 */
#include "transport/socket_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <charconv>
#include <cstring>

namespace pelion::transport {
namespace {

constexpr std::string_view kHostPortForm = "expected ip:port or [ipv6]:port";

// from_chars rejects a sign and reports 99999 as out of range for uint16_t. It also stops at the
// first non-digit, so "80x" leaves end short of the text and fails; an empty port fails too.
Result<std::uint16_t> parse_port(std::string_view address, std::string_view text) {
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return invalid_socket_address(address, "the port must be a number from 0 to 65535");
    return port;
}

// Splits "host:port" / "[v6]:port"; host comes back without brackets.
Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
    std::string_view host;
    std::string_view port;
    // In the bracketed form the host runs from after '[' up to the "]:" pair, so "[::1]:80" gives
    // host "::1" and port "80".
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return invalid_socket_address(text, kHostPortForm);
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos ||
            text.substr(0, colon).find(':') != std::string_view::npos)
            return invalid_socket_address(text, kHostPortForm);
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    PELION_TRY(std::uint16_t p, parse_port(text, port));
    return std::pair{std::string(host), p};
}

}  // namespace

Error invalid_socket_address(std::string_view text, std::string_view reason) {
    return Error::format("invalid socket address syntax: \"{}\" ({})", text, reason);
}

// Produces "<message> (os error <code>)". address_in_use compares against this exact text.
std::string os_error_text(int code) {
    char buffer[256];
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, code);
}

SocketAddress SocketAddress::from_ipv4(in_addr address, std::uint16_t port) {
    SocketAddress out;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_addr = address;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return out;
}

std::string SocketAddress::to_string() const {
    char host[INET6_ADDRSTRLEN] = {};
    // Any family other than AF_INET is read as sockaddr_in6 and printed in brackets, e.g.
    // "[::1]:80".
    if (family() == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        return fmt::format("{}:{}", host, ntohs(v4->sin_port));
    }
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(v6->sin6_port));
}

Result<in_addr> parse_ipv4(std::string_view text) {
    // inet_pton accepts exactly the dotted-quad form; copy for the terminating NUL.
    std::string copy(text);
    in_addr out{};
    if (copy.size() > 15 || inet_pton(AF_INET, copy.c_str(), &out) != 1)
        return Error::format("invalid IPv4 address syntax: \"{}\"", text);
    return out;
}

Result<in_addr> parse_multicast_group(std::string_view text) {
    PELION_TRY(in_addr group, parse_ipv4(text));
    // IN_MULTICAST tests the top bits of a host-order value, so s_addr, held in network order, is
    // converted first.
    if (!IN_MULTICAST(ntohl(group.s_addr)))
        return Error::format("{} is not a multicast group address (224.0.0.0 to 239.255.255.255)",
                             text);
    return group;
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
    PELION_TRY(auto host_port, split_host_port(text));
    SocketAddress out;
    if (in_addr v4{}; inet_pton(AF_INET, host_port.first.c_str(), &v4) == 1)
        return SocketAddress::from_ipv4(v4, host_port.second);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (inet_pton(AF_INET6, host_port.first.c_str(), &v6->sin6_addr) != 1)
        return invalid_socket_address(text, "the host must be an IPv4 or IPv6 address");
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(host_port.second);
    out.length = sizeof(sockaddr_in6);
    return out;
}

Result<std::vector<SocketAddress>> resolve_socket_address(std::string_view text) {
    // Literals skip the resolver. When the literal parse fails, the text is split again so that a
    // syntax error is reported before any lookup.
    if (auto literal = parse_socket_address(text)) return std::vector<SocketAddress>{*literal};
    PELION_TRY(auto host_port, split_host_port(text));
    addrinfo hints{};
    // SOCK_DGRAM limits the results to one entry per address rather than one per socket type. No
    // service is passed, so each entry carries port 0 until it is patched below.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host_port.first.c_str(), nullptr, &hints, &list);
    if (rc != 0)
        return Error::format("cannot resolve \"{}\": {}", host_port.first, gai_strerror(rc));
    std::vector<SocketAddress> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        SocketAddress address;
        std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
        address.length = ai->ai_addrlen;
        auto port = htons(host_port.second);
        if (address.family() == AF_INET)
            reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = port;
        else
            reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = port;
        out.push_back(address);
    }
    freeaddrinfo(list);
    if (out.empty())
        return Error::format("\"{}\" could not resolve to any addresses", host_port.first);
    return out;
}

}  // namespace pelion::transport
