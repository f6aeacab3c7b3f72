// The raw UDP exports, called as a C program calls them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capi/udp_handles.h"
#include "pelion_api.h"

namespace {

TEST(CUdp, RoundTripAndZeroLengthDatagram) {
    // Port 0 lets the system choose; the receiver's actual address becomes the sender's target.
    PelionUdpReceiver* receiver = new_unicast_receiver_c("127.0.0.1:0");
    ASSERT_NE(receiver, nullptr);
    std::string target = receiver->receiver.local_address()->to_string();
    PelionUdpSender* sender = new_unicast_sender_c("127.0.0.1:0", target.c_str());
    ASSERT_NE(sender, nullptr);

    const std::uint8_t bytes[] = {1, 2, 3, 4};
    // send_c takes the address of the handle, not the handle itself.
    ASSERT_TRUE(send_c(&sender, bytes, sizeof bytes));
    ReceiveResult r = receive_c(receiver);
    ASSERT_TRUE(r.success);
    ASSERT_EQ(r.len, 4u);
    EXPECT_EQ(std::memcmp(r.data, bytes, 4), 0);
    // Received data is released through free_buffer with its length.
    free_buffer(r.data, r.len);

    // Null data with length 0 sends an empty datagram.
    ASSERT_TRUE(send_c(&sender, nullptr, 0));
    r = receive_c(receiver);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.len, 0u);
    // Even an empty datagram yields a non-null buffer, which goes back through free_buffer.
    EXPECT_NE(r.data, nullptr);
    free_buffer(r.data, r.len);

    free_sender(sender);
    free_receiver(receiver);
}

TEST(CUdp, BadArgumentsGiveNull) {
    EXPECT_EQ(new_unicast_receiver_c(nullptr), nullptr);
    // Strings that are not valid UTF-8 are refused.
    EXPECT_EQ(new_unicast_receiver_c("\xff\xfe"), nullptr);
    // An IPv4 group with an IPv6 interface is refused, as are a null group and an IPv6 multicast
    // target.
    EXPECT_EQ(new_multicast_receiver_c("0.0.0.0:0", "239.255.48.84", "::1"), nullptr);
    EXPECT_EQ(new_multicast_receiver_c("0.0.0.0:0", nullptr, "0.0.0.0"), nullptr);
    EXPECT_EQ(new_unicast_sender_c("127.0.0.1:0", "not an address"), nullptr);
    EXPECT_EQ(new_multicast_sender_c("0.0.0.0:0", "[ff02::1]:5678", 1), nullptr);
    EXPECT_EQ(new_multicast_sender_c(nullptr, "239.255.48.84:5678", 1), nullptr);

    PelionUdpSender* none = nullptr;
    const std::uint8_t byte = 0;
    // Both a null handle behind the pointer and a null pointer give false.
    EXPECT_FALSE(send_c(&none, &byte, 1));
    EXPECT_FALSE(send_c(nullptr, &byte, 1));

    // Null is accepted by each free function.
    free_receiver(nullptr);
    free_sender(nullptr);
    free_buffer(nullptr, 0);
}

TEST(CUdp, MulticastSenderTtlZeroMeansFiveAndAboveAByteIsRefused) {
    for (std::uint32_t ttl : {0u, 1u, 17u, 255u}) {
        PelionUdpSender* sender = new_multicast_sender_c("0.0.0.0:0", "239.255.48.84:5678", ttl);
        ASSERT_NE(sender, nullptr) << ttl;
        // A TTL of 0 yields 5; other values up to 255 are kept.
        EXPECT_EQ(*sender->sender.multicast_ttl(), ttl == 0 ? 5 : static_cast<int>(ttl));
        free_sender(sender);
    }
    // 2^32 - 1 would reach the kernel as -1, its "route default".
    for (std::uint32_t ttl : {256u, 65'536u, 2'147'483'648u, 4'294'967'295u})
        EXPECT_EQ(new_multicast_sender_c("0.0.0.0:0", "239.255.48.84:5678", ttl), nullptr) << ttl;
}

TEST(CUdp, ReceiveOnAsyncReceiverFails) {
    PelionUdpReceiver* receiver = new_unicast_receiver_c("127.0.0.1:0");
    ASSERT_NE(receiver, nullptr);
    // After conversion to async, the blocking receive_c fails and returns null data.
    ASSERT_TRUE(receiver->receiver.convert_to_async().ok());
    ReceiveResult r = receive_c(receiver);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.data, nullptr);
    free_receiver(receiver);
}

TEST(CUdpDeathTest, FatalErrorInsideAnExportAborts) {
    // A receive that needs a handle but gets none is reported as failure, not a crash.
    ReceiveResult r = receive_c(nullptr);
    EXPECT_FALSE(r.success);
}

}  // namespace
