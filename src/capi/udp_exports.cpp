// Raw UDP sender and receiver for C callers.
#include <cstdlib>
#include <memory>

#include "capi/ffi_boundary.h"
#include "capi/udp_handles.h"
#include "pelion_api.h"

using namespace pelion;
using namespace pelion::transport;

// The C side reads ReceiveResult as data pointer at 0, length at 8 and success flag at 16, 24
// bytes in all. This keeps the struct in step with that layout.
static_assert(sizeof(ReceiveResult) == 24 && offsetof(ReceiveResult, len) == 8 &&
              offsetof(ReceiveResult, success) == 16);

namespace {
const log::Logger logger{"udp_base::cbind"};

// Stands in for the data of a zero-length datagram: non-null, never dereferenced, never freed.
std::uint8_t g_empty_datagram;
}  // namespace

extern "C" {

// The caller owns the returned wrapper and releases it with free_receiver. A null result means
// bind_addr was missing or the receiver could not be created.
PelionUdpReceiver* new_unicast_receiver_c(const char* bind_addr) {
    return capi::ffi_call(
        logger, "new_unicast_receiver_c", static_cast<PelionUdpReceiver*>(nullptr),
        [&]() -> Result<PelionUdpReceiver*> {
            PELION_TRY(auto bind, capi::require_text(bind_addr, "bind_addr"));
            PELION_TRY(auto receiver,
                       UdpReceiver::create(UnicastReceiverConfig{std::string(bind)}));
            return new PelionUdpReceiver{std::move(receiver)};
        });
}

// The socket is created for the given group and joined on interface_addr. Any missing address
// gives null.
PelionUdpReceiver* new_multicast_receiver_c(const char* bind_addr, const char* group_addr,
                                            const char* interface_addr) {
    return capi::ffi_call(
        logger, "new_multicast_receiver_c", static_cast<PelionUdpReceiver*>(nullptr),
        [&]() -> Result<PelionUdpReceiver*> {
            PELION_TRY(auto bind, capi::require_text(bind_addr, "bind_addr"));
            PELION_TRY(auto group, capi::require_text(group_addr, "group_addr"));
            PELION_TRY(auto interface, capi::require_text(interface_addr, "interface_addr"));
            PELION_TRY(auto receiver,
                       UdpReceiver::create(MulticastReceiverConfig::with_interface(
                           std::string(bind), std::string(group), std::string(interface))));
            return new PelionUdpReceiver{std::move(receiver)};
        });
}

// Blocks until one datagram arrives, receiving into a stack buffer of kMaxDatagramBytes. It then
// copies just the received length into malloc'd memory, which the caller must give back with
// free_buffer using the same length. A null receiver or a failure gives {nullptr, 0, false}.
ReceiveResult receive_c(PelionUdpReceiver* receiver) {
    return capi::ffi_call(
        logger, "receive_c", ReceiveResult{nullptr, 0, false}, [&]() -> Result<ReceiveResult> {
            PELION_TRY(auto* handle, capi::require(receiver, "receiver"));
            std::uint8_t buffer[kMaxDatagramBytes];
            PELION_TRY(std::size_t length, handle->receiver.receive_blocking(buffer));
            // A zero-length datagram gets a non-null pointer with length 0, so it differs from the
            // failure result. free_buffer skips length 0, so this static byte never reaches free.
            if (length == 0) return ReceiveResult{&g_empty_datagram, 0, true};
            // malloc pairs with the std::free in free_buffer. If allocation fails, the error turns
            // the result into the failure value.
            auto* data = static_cast<std::uint8_t*>(std::malloc(length));
            if (data == nullptr) return Error("out of memory");
            std::memcpy(data, buffer, length);
            return ReceiveResult{data, length, true};
        });
}

// Null covers a failed receive, and length 0 covers the shared empty-datagram byte. Any other
// pointer must come from receive_c.
void free_buffer(std::uint8_t* data, std::size_t len) {
    if (data == nullptr || len == 0) return;
    std::free(data);
}

// A null receiver is accepted, since deleting null does nothing.
void free_receiver(PelionUdpReceiver* receiver) {
    capi::ffi_call_void([&] { delete receiver; });
}

// Both bind and target addresses are required. The caller releases the result with free_sender.
PelionUdpSender* new_unicast_sender_c(const char* bind_addr, const char* target_addr) {
    return capi::ffi_call(logger, "new_unicast_sender_c", static_cast<PelionUdpSender*>(nullptr),
                          [&]() -> Result<PelionUdpSender*> {
                              PELION_TRY(auto bind, capi::require_text(bind_addr, "bind_addr"));
                              PELION_TRY(auto target,
                                         capi::require_text(target_addr, "target_addr"));
                              PELION_TRY(auto sender, UdpSender::create(UnicastSenderConfig{
                                                          std::string(bind), std::string(target)}));
                              return new PelionUdpSender{std::move(sender)};
                          });
}

// ttl is passed through MulticastSenderConfig::ttl_or_default before it reaches the config.
PelionUdpSender* new_multicast_sender_c(const char* bind_addr, const char* group_addr,
                                        std::uint32_t ttl) {
    return capi::ffi_call(logger, "new_multicast_sender_c", static_cast<PelionUdpSender*>(nullptr),
                          [&]() -> Result<PelionUdpSender*> {
                              PELION_TRY(auto bind, capi::require_text(bind_addr, "bind_addr"));
                              PELION_TRY(auto group, capi::require_text(group_addr, "group_addr"));
                              PELION_TRY(auto sender,
                                         UdpSender::create(MulticastSenderConfig{
                                             std::string(bind), std::string(group),
                                             MulticastSenderConfig::ttl_or_default(ttl)}));
                              return new PelionUdpSender{std::move(sender)};
                          });
}

// Like the recorder exports, this takes a pointer to the handle pointer, and both levels must be
// set. Returns true only when send succeeds; the byte count is discarded.
bool send_c(PelionUdpSender* const* handle_ref, const std::uint8_t* data, std::size_t len) {
    return capi::ffi_call(logger, "send_c", false, [&]() -> Result<bool> {
        PELION_TRY(auto* ref, capi::require(handle_ref, "handle_ref"));
        PELION_TRY(auto* handle, capi::require(*ref, "sender"));
        // Null data is allowed only with len 0, so (nullptr, 0) sends an empty datagram while
        // (nullptr, 5) is an error.
        if (data == nullptr && len != 0) return Error("data is null");
        PELION_TRY([[maybe_unused]] std::size_t sent, handle->sender.send({data, len}));
        return true;
    });
}

void free_sender(PelionUdpSender* sender) {
    capi::ffi_call_void([&] { delete sender; });
}

}  // extern "C"
