// The points-client exports, called as a C program calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capi/points_client_handles.h"
#include "pelion_api.h"
#include "point_group_fixture.h"
#include "points_client/point_group_streamer.h"

namespace {

using namespace pelion;
using namespace pelion::points_client::testing;
using namespace std::chrono_literals;

// Every call gets one unusable argument. Each must return a handle with both parts null, and
// free_points_client must accept such a handle.
TEST(CPointsClient, BadArgumentsGiveANullHandle) {
    const PointsClientHandle handles[] = {
        new_unicast_points_client_c(nullptr, true, false),
        new_unicast_points_client_c("\xff\xfe", true, false),
        new_unicast_points_client_c("127.0.0.1:99999", true, false),
        new_multicast_points_client_c("0.0.0.0:0", nullptr, "127.0.0.1", true, false),
        new_multicast_points_client_c("0.0.0.0:0", "239.255.48.95", "::1", true, false),
        new_multicast_points_client_c("0.0.0.0:0", "239.255.48.95", "127.0.0.1\xff", true, false),
    };
    for (const auto& h : handles) {
        EXPECT_EQ(h.client, nullptr);
        EXPECT_EQ(h.runtime, nullptr);
        free_points_client(h);
    }
}

TEST(CPointsClient, NullPartsAreRefusedOrSkipped) {
    std::uint8_t buffer[64];
    // move_latest_into_c returns -1 for a null handle, a handle with null parts, or a null buffer.
    // It returns 0 when no frame is ready.
    EXPECT_EQ(move_latest_into_c(nullptr, buffer, sizeof buffer), -1);
    const PointsClientHandle empty{nullptr, nullptr};
    EXPECT_EQ(move_latest_into_c(&empty, buffer, sizeof buffer), -1);

    PointsClientHandle h =
        new_multicast_points_client_c("0.0.0.0:0", "239.255.48.95", "127.0.0.1", false, true);
    ASSERT_NE(h.client, nullptr);
    ASSERT_NE(h.runtime, nullptr);
    EXPECT_EQ(move_latest_into_c(&h, nullptr, 10), -1);
    EXPECT_EQ(move_latest_into_c(&h, buffer, sizeof buffer), 0);  // nothing yet
    // Each part is freed on its own, with the other part left null in that handle.
    free_points_client(PointsClientHandle{h.client, nullptr});
    free_points_client(PointsClientHandle{nullptr, h.runtime});
}

TEST(CPointsClient, FrameOneByteTooLargeForTheBufferIsOfferedAgain) {
    PointsClientHandle h = new_unicast_points_client_c("127.0.0.1:0", true, true);
    ASSERT_NE(h.client, nullptr);
    const auto address = *h.client->client->local_address();
    auto streamer = points_client::PointGroupStreamer::create(
        {transport::UnicastSenderConfig{"127.0.0.1:0", address.to_string()}});
    ASSERT_TRUE(streamer.ok());

    // Frame 1 (two groups) is complete once frame 2 starts; frame 0 is the partial first frame.
    frame::PelionFrameWrapper source;
    // Sixty-four points fill two groups per frame, so three frames send six groups in total; the
    // loop below waits for that count.
    source.points.assign(64, point_at(4.0f));
    runtime::StopSignal stop;
    for (std::uint32_t index : {0u, 1u, 2u}) {
        source.header.frame_index = index;
        ASSERT_TRUE(streamer->send_frame(source, stop).ok());
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The test polls for up to five seconds until the client has counted all six groups.
    while (h.client->client->drops_report().total_point_groups < 6 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);

    frame::PelionFrameWrapper expected = source;
    expected.header.frame_index = 1;
    // The exact encoded size of the reassembled frame 1 is computed from a copy of the source
    // frame with the same points.
    const auto size = static_cast<std::int32_t>(*expected.encoded_size());
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
    // A buffer one byte too small returns 0 and leaves the frame in place. The exact size then
    // returns the byte count.
    EXPECT_EQ(move_latest_into_c(&h, buffer.data(), buffer.size() - 1), 0);
    EXPECT_EQ(move_latest_into_c(&h, buffer.data(), buffer.size()), size);
    frame::PelionFrameWrapper decoded;
    ASSERT_TRUE(decoded.update_from_buffer(buffer).ok());
    EXPECT_EQ(decoded.header.frame_index, 1u);
    EXPECT_EQ(decoded.points, expected.points);
    // A frame can be taken only once.
    EXPECT_EQ(move_latest_into_c(&h, buffer.data(), buffer.size()), 0);  // already taken
    free_points_client(h);
}

}  // namespace
