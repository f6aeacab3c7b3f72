// Frames lost whole, counted from the sensor's frame counter: sequences of heartbeats and
// publications as the pipeline sees them.
#include "pipeline/missed_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace pelion::pipeline {
namespace {

// One batch: optionally a heartbeat, and the pipeline's published total after it.
struct Batch {
    std::optional<std::uint64_t> heartbeat;  // the frame counter it carries
    std::uint64_t published;
    bool streaming = true;
};

struct MissedCase {
    const char* name;
    std::vector<Batch> batches;
    std::uint64_t missed;
};

class MissedFramesCases : public ::testing::TestWithParam<MissedCase> {};

TEST_P(MissedFramesCases, CountsWhatTheSensorMadeLessWhatWasPublished) {
    MissedFrames tally;
    for (const Batch& batch : GetParam().batches) {
        if (batch.heartbeat) tally.on_heartbeat(*batch.heartbeat, batch.streaming);
        tally.settle(batch.published);
    }
    EXPECT_EQ(tally.missed(), GetParam().missed);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, MissedFramesCases,
    ::testing::Values(
        MissedCase{"EveryFrameDelivered", {{10, 0}, {{}, 1}, {11, 1}, {{}, 2}, {12, 2}}, 0},
        // A frame's end seen only with the next frame's first ramp, in the heartbeat's batch.
        MissedCase{"FrameEndInTheHeartbeatsBatch", {{10, 0}, {11, 1}, {12, 2}}, 0},
        MissedCase{"ThreeFramesLostWithTheirHeartbeats", {{10, 0}, {{}, 1}, {14, 1}}, 3},
        MissedCase{"AFirstHeartbeatOnlySetsTheReference", {{1000, 0}}, 0},
        MissedCase{"RepeatedHeartbeatsMakeNoFrames", {{10, 0}, {10, 0}, {10, 0}}, 0},
        // A state change moves the counter without a frame.
        MissedCase{"NoFramesWhileTheSensorDoesNotStream",
                   {{10, 0, false}, {11, 0}, {{}, 1}, {12, 1}},
                   0},
        MissedCase{"ACounterThatGoesBackAddsNothing",
                   {{100, 0}, {101, 1}, {1, 2}, {2, 3}, {6, 3}},
                   4},
        // A frame split in two is no credit against a later loss.
        MissedCase{"ExtraFramesAreNoCredit", {{10, 0}, {11, 2}, {14, 3}}, 2},
        // Frames published between heartbeats belong to frames not yet counted as made.
        MissedCase{"OnlyHeartbeatBatchesSettle", {{10, 0}, {{}, 1}, {{}, 1}, {12, 1}}, 1}),
    [](const ::testing::TestParamInfo<MissedCase>& param) { return param.param.name; });

}  // namespace
}  // namespace pelion::pipeline
