/*
 * Builds UDP receivers and moves datagrams from the kernel into caller buffers. create picks
 * unicast or multicast from the config variant, binds a UdpSocket and enlarges its receive buffer.
 * For multicast it also joins the group and keeps the ip_mreq, so leave_group can drop it on move
 * or destruction. The async receives need convert_to_async first: they try recv or recvmmsg and,
 * when nothing is queued, poll the socket together with the stop signal's descriptor.
 */
#include "transport/udp_receiver.h"

#include <poll.h>

#include <cerrno>
#include <new>

#include "common/logging.h"

namespace pelion::transport {
namespace {
const log::Logger logger{"udp_base::udp_receiver"};

// Asks for at least kMinReceiveBufferBytes of kernel buffer, so that a stream rides out the
// moments its reader is not scheduled, and logs what the kernel granted.
Status enlarge_receive_buffer(UdpSocket& socket) {
    PELION_TRY(int previous, socket.get_option(SOL_SOCKET, SO_RCVBUF));
    // Never asks for less than the socket already has.
    const int requested = previous > kMinReceiveBufferBytes ? previous : kMinReceiveBufferBytes;
    PELION_TRY_STATUS(socket.set_option(SOL_SOCKET, SO_RCVBUF, requested, "SO_RCVBUF"));
    PELION_TRY(int granted, socket.get_option(SOL_SOCKET, SO_RCVBUF));
    // Linux doubles what it grants for bookkeeping; less than double means it capped the request.
    if (static_cast<long long>(granted) < 2LL * requested) {
        logger.warn(
            "OS capped the UDP receive buffer: granted {} bytes for a {} byte request. A small "
            "buffer makes "
            "burst packet loss more likely under scheduling hiccups; raise net.core.rmem_max on "
            "Linux "
            "(kern.ipc.maxsockbuf on macOS) to allow the full request.",
            granted, requested);
    } else {
        logger.info("Kernel receive buffer size increased from {} -> {} (requested {})", previous,
                    granted, requested);
    }
    return {};
}

// The bytes of `count` buffers of `capacity` bytes; a product beyond the address space cannot be
// allocated and is refused as such instead of wrapping around.
std::size_t checked_storage_size(std::size_t count, std::size_t capacity) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, capacity, &bytes)) throw std::bad_array_new_length();
    return bytes;
}

}  // namespace

bool address_in_use(const Error& error) {
    // Matches by text, so it holds only while the bind failure is built from os_error_text(errno),
    // as UdpSocket::bind builds it.
    return error.root_cause() == os_error_text(EADDRINUSE);
}

DatagramBatch::DatagramBatch(std::size_t max_datagrams, std::size_t datagram_capacity)
    : capacity_(datagram_capacity),
      storage_(std::make_unique_for_overwrite<std::uint8_t[]>(
          checked_storage_size(max_datagrams, datagram_capacity))),
      lengths_(max_datagrams),
      iovecs_(max_datagrams),
      headers_(max_datagrams) {
    // Slot i is the slice starting at i * capacity; with capacity 65507, slot 2 starts at byte
    // 131014. A zeroed header leaves msg_name null, so sender addresses are not collected. The
    // batch cannot be copied, and a move keeps each vector's heap buffer, so the iovec pointers
    // stay valid.
    for (std::size_t i = 0; i < max_datagrams; ++i) {
        iovecs_[i] = {storage_.get() + i * capacity_, capacity_};
        headers_[i] = {};
        headers_[i].msg_hdr.msg_iov = &iovecs_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
    }
}

Result<UdpReceiver> UdpReceiver::create(const UdpReceiverConfig& config) {
    if (const auto* multicast = std::get_if<MulticastReceiverConfig>(&config))
        return create_multicast(*multicast);
    // Unicast sets no reuse option, so a second bind of the same address and port fails with
    // EADDRINUSE, which address_in_use recognises.
    const auto& unicast = std::get<UnicastReceiverConfig>(config);
    logger.info("Starting unicast receiver");
    logger.info("Binding to {}", unicast.bind_addr);
    PELION_TRY(UdpSocket socket, UdpSocket::bind_resolved(unicast.bind_addr));
    PELION_TRY_STATUS(enlarge_receive_buffer(socket));
    return UdpReceiver(std::move(socket));
}

Result<UdpReceiver> UdpReceiver::create_multicast(const MulticastReceiverConfig& config) {
    // All three strings are parsed before any socket is opened, so bad text fails with no side
    // effects.
    PELION_TRY(in_addr group, parse_multicast_group(config.group_addr));
    PELION_TRY(in_addr interface, parse_ipv4(config.interface_addr));
    PELION_TRY(SocketAddress bind_address, parse_socket_address(config.bind_addr));
    if (bind_address.family() != AF_INET)
        return invalid_socket_address(config.bind_addr, "a multicast receiver binds to IPv4");

    PELION_TRY(UdpSocket socket, UdpSocket::open(AF_INET));
    // Reuse options are set before bind, where they take effect, so several receivers can bind the
    // group port.
    PELION_TRY_STATUS(socket.set_option(SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"));
    PELION_TRY_STATUS(socket.set_option(SOL_SOCKET, SO_REUSEPORT, 1, "SO_REUSEPORT"));

    PELION_TRY_STATUS(enlarge_receive_buffer(socket));

    // Linux hands a socket bound to the wildcard address the datagrams of every group that
    // any socket on the host joined on its port; only the group joined here is wanted.
    PELION_TRY_STATUS(socket.set_option(IPPROTO_IP, IP_MULTICAST_ALL, 0, "IP_MULTICAST_ALL"));
    PELION_TRY_STATUS(socket.bind(bind_address));
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    membership.imr_interface = interface;
    // On this failure, UdpSocket's destructor closes the bound socket as the function returns.
    if (::setsockopt(socket.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) !=
        0)
        return Error(os_error_text(errno))
            .context(fmt::format("cannot join multicast group {} on interface {}",
                                 config.group_addr, config.interface_addr));
    return UdpReceiver(std::move(socket), membership);
}

UdpReceiver& UdpReceiver::operator=(UdpReceiver&& other) noexcept {
    if (this != &other) {
        // The group this receiver joined is dropped while its own socket is still open, before
        // that socket is replaced.
        leave_group();
        socket_ = std::move(other.socket_);
        // Clearing other's membership keeps its destructor from dropping the group now owned here.
        membership_ = std::exchange(other.membership_, std::nullopt);
    }
    return *this;
}

UdpReceiver::~UdpReceiver() {
    // The body runs before socket_ is destroyed, so the drop goes out on the still-open
    // descriptor.
    leave_group();
}

void UdpReceiver::leave_group() {
    // A receiver moved from by the default move constructor keeps its optional but has descriptor
    // -1, and this check skips it. A failed drop is ignored; the membership is forgotten either
    // way.
    if (membership_ && socket_.fd() >= 0)
        (void)::setsockopt(socket_.fd(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &*membership_,
                           sizeof *membership_);
    membership_.reset();
}

Status UdpReceiver::convert_to_async() {
    if (is_async()) return {};
    // The socket moves to a new descriptor, so a value taken from native_handle before this call
    // no longer names it.
    PELION_TRY_STATUS(socket_.convert_to_async());
    logger.info("Converted receiver to async mode");
    return {};
}

Status UdpReceiver::wait_readable(const runtime::StopSignal& stop) {
    // Waits with no timeout until the socket or the stop descriptor is readable. Returning on stop
    // lets the caller's loop see stop_requested and end.
    pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) return Error(os_error_text(errno));
    }
    return {};
}

Result<std::optional<std::size_t>> UdpReceiver::receive_into_async(
    std::span<std::uint8_t> buffer, const runtime::StopSignal& stop) {
    if (!is_async()) return Error("Socket is in sync mode. Call convert_to_async first");
    // Try first: under load a datagram is usually waiting and the poll is saved.
    while (!stop.stop_requested()) {
        // A datagram longer than buffer is cut to buffer.size(). A zero-length datagram returns 0,
        // which is distinct from the empty optional a stop returns.
        ssize_t n = ::recv(socket_.fd(), buffer.data(), buffer.size(), 0);
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(os_error_text(errno));
        PELION_TRY_STATUS(wait_readable(stop));
    }
    return std::optional<std::size_t>();
}

Result<std::size_t> UdpReceiver::receive_available(DatagramBatch& batch) {
    if (!is_async()) return Error("Socket is in sync mode. Call convert_to_async first");
    // Reset first, so a failed or empty call leaves the batch reporting no datagrams.
    batch.count_ = 0;
    for (;;) {
        int n = ::recvmmsg(socket_.fd(), batch.headers_.data(),
                           static_cast<unsigned>(batch.max_datagrams()), 0, nullptr);
        if (n > 0) {
            // Copying msg_len into lengths_ lets operator[] return exactly the received bytes of
            // each slot.
            for (int i = 0; i < n; ++i) batch.lengths_[i] = batch.headers_[i].msg_len;
            batch.count_ = static_cast<std::size_t>(n);
            return batch.count_;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error(os_error_text(errno));
        return std::size_t{0};
    }
}

Result<std::size_t> UdpReceiver::receive_many_async(DatagramBatch& batch,
                                                    const runtime::StopSignal& stop) {
    while (!stop.stop_requested()) {
        PELION_TRY(std::size_t received, receive_available(batch));
        if (received > 0) return received;
        PELION_TRY_STATUS(wait_readable(stop));
    }
    return std::size_t{0};
}

Result<std::size_t> UdpReceiver::receive_blocking(std::span<std::uint8_t> buffer) {
    if (is_async()) return Error("Socket is in async mode");
    for (;;) {
        // There is no stop check: the loop returns only when a datagram arrives or recv fails with
        // an error other than EINTR.
        ssize_t n = ::recv(socket_.fd(), buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error(os_error_text(errno));
    }
}

}  // namespace pelion::transport
