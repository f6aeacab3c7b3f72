/*
 * These tests drive the receiver over loopback. A LoopbackReceiver creates it, starts its task on
 * a runtime with a BatchQueue, and aims a UDP sender at the address it bound. Datagrams are built
 * with encode_datagram around peaks or heartbeat payloads. Popped batches are rendered as
 * "D<ramp>"/"H<frame>" strings for comparison. Drop counters come from generate_drops_report,
 * polled through report_when because the thread updates them after it queues a batch. Log lines
 * are captured by a LogLines member declared first, so it is destroyed last. Further tests call
 * the batch-recycling helpers and log_summary directly.
 */
#include "receiver/basalt_receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_lines.h"
#include "transport/udp_sender.h"
#include "wire/packet.h"

namespace pelion::receiver {
namespace {

using namespace std::chrono_literals;
using pelion::testing::LogLines;

// Every record carries the same sensor timestamp {500, 1000}. The ramp number goes into
// ramp_count, which is what describe prints after "D".
wire::PeaksMessage peaks(std::uint16_t ramp) {
    wire::PeaksMessage m{};
    m.timestamp = wire::Timestamp{500, 1'000};
    m.ramp_count = ramp;
    m.switch_setting = 3;
    m.peaks[0].frequency_bin = ramp;
    return m;
}

// The sequence argument is the per-stream number the receiver checks for gaps, duplicates and late
// arrivals.
wire::Bytes dsp_datagram(std::uint16_t sequence, std::uint16_t ramp) {
    const wire::PeaksMessage m = peaks(ramp);
    return wire::encode_datagram(wire::Opcode::PeaksMessage, sequence, 0, 0, 0, 0,
                                 wire::as_bytes(m));
}

// total_frame_count is the frame printed after "H". The embedded peaks arrive as the item after
// it, with embedded_ramp as its ramp. The tests read frame_rate 20 as 10 fps and 1 as 0.5 fps.
wire::Bytes heartbeat_datagram(std::uint16_t sequence, std::uint64_t frame, std::uint8_t frame_rate,
                               std::uint16_t embedded_ramp = 0) {
    wire::HeartbeatMessage hb{};
    hb.serial_number = 5;
    hb.product_id = 4;
    hb.device_state = 7;
    hb.frame_rate = frame_rate;
    hb.hfov = 450;
    hb.total_frame_count = frame;
    hb.dsp_peaks = peaks(embedded_ramp);
    hb.dsp_peaks.frame_start_toggle = 1;
    return wire::encode_datagram(wire::Opcode::HeartbeatMessage, sequence, 0, 0, 0, 0,
                                 wire::as_bytes(hb));
}

// Port 0 lets the system choose the receive port, which is read back through local_address. The
// multicast group is joined on the loopback interface. batch_size caps how many items one batch
// may hold.
ReceiverConfig loopback_config(std::size_t batch_size) {
    ReceiverConfig config;
    config.multicast = transport::MulticastReceiverConfig::with_interface(
        "127.0.0.1:0", "239.255.48.85", "127.0.0.1");
    config.batch_size = batch_size;
    config.recv_buffer_size = 293;  // exactly a heartbeat
    return config;
}

// What arrived at the pipeline, one string per item: "D<ramp>" or "H<frame>".
std::vector<std::string> describe(const ReceiverBatch& batch) {
    std::vector<std::string> items;
    for (const auto& item : batch) {
        // Any item that is not peaks is taken as the raw sensor state of a heartbeat.
        if (auto* dsp = std::get_if<wire::PeaksMessage>(&item))
            items.push_back("D" + std::to_string(dsp->ramp_count));
        else
            items.push_back(
                "H" +
                std::to_string(std::get<sensor::SensorStateRawV1>(item).last_heartbeat_frame));
    }
    return items;
}

using Items = std::vector<std::string>;

// A started receiver on loopback with a sender aimed at it. The log recorder outlives the receiver.
class LoopbackReceiver {
  public:
    // Failures use EXPECT, so they are recorded and construction goes on to the next step.
    explicit LoopbackReceiver(ReceiverConfig config, std::size_t capacity = 16)
        : queue(std::make_shared<BatchQueue>(capacity)) {
        auto created = BasaltReceiver::create(std::move(config));
        EXPECT_TRUE(created.ok());
        receiver.emplace(std::move(*created));
        // The address is read only after start, since a failed start leaves local_address empty,
        // as StartFailureStartsNothing shows.
        Status started = receiver->start_receiver_task(runtime, queue);
        EXPECT_TRUE(started.ok()) << started.error().chained();
        auto to = receiver->local_address();
        EXPECT_TRUE(to.has_value());
        // The sender binds its own free loopback port and sends unicast straight to the receiver.
        auto made = transport::UdpSender::create(
            transport::UnicastSenderConfig{"127.0.0.1:0", to->to_string()});
        EXPECT_TRUE(made.ok());
        sender.emplace(std::move(*made));
    }

    // ASSERT here returns from send only; the test itself carries on.
    void send(const wire::Bytes& datagram) { ASSERT_TRUE(sender->send(datagram).ok()); }

    // After 5 s without a batch this returns "(nothing)", so the comparison fails with a readable
    // value. Each batch is also checked against the configured batch size.
    Items next() {
        auto batch = queue->pop_for(5s);
        if (!batch) return {"(nothing)"};
        EXPECT_LE(batch->size(), receiver->config().batch_size);
        return describe(*batch);
    }

    // Waits until `done` holds for the drops report (the thread updates counters after receipt).
    template <class Pred>
    BasaltReceiverDropsReport report_when(Pred done) {
        // Polls every millisecond for up to 5 s. It returns the last report even if done never
        // held, so the caller's expectations show the real counts.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        auto report = receiver->generate_drops_report();
        while (!done(report) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            report = receiver->generate_drops_report();
        }
        return report;
    }

    LogLines log;
    runtime::TaskRuntime runtime;
    std::shared_ptr<BatchQueue> queue;
    std::optional<BasaltReceiver> receiver;
    std::optional<transport::UdpSender> sender;
};

// Trace: 65534 sets the reference; 65535 and then 0 wrap with no loss; the second 0 is a
// duplicate; 3 skips 1 and 2. A batch size of 4 fills with the first four records, leaving D5
// waiting.
TEST(BasaltReceiver, CountsGapsDuplicatesAndWrapsPerStream) {
    LoopbackReceiver rx(loopback_config(4));
    for (auto [sequence, ramp] :
         {std::pair<int, int>{65534, 1}, {65535, 2}, {0, 3}, {0, 4}, {3, 5}})
        rx.send(
            dsp_datagram(static_cast<std::uint16_t>(sequence), static_cast<std::uint16_t>(ramp)));
    EXPECT_EQ(rx.next(), (Items{"D1", "D2", "D3", "D4"}));  // the duplicate is forwarded too

    // Heartbeats: the records before one travel ahead of it; each heartbeat is a batch of its own.
    rx.send(heartbeat_datagram(7, 100, 20, 0));
    // The waiting D5 goes out alone before the heartbeat. The heartbeat's batch is its raw state
    // plus its embedded peaks, here ramp 0.
    EXPECT_EQ(rx.next(), (Items{"D5"}));
    EXPECT_EQ(rx.next(), (Items{"H100", "D0"}));
    // Sequence 7 again is a heartbeat duplicate, yet it is still forwarded.
    rx.send(heartbeat_datagram(7, 100, 20, 0));
    EXPECT_EQ(rx.next(), (Items{"H100", "D0"}));
    // Sequence 9 skips 8, which is one heartbeat drop.
    rx.send(heartbeat_datagram(9, 101, 20, 0));
    EXPECT_EQ(rx.next(), (Items{"H101", "D0"}));

    auto report = rx.receiver->generate_drops_report();
    // The DSP ratio is 2 dropped / (3 + 2) = 0.4. The heartbeat ratio is 1 / (1 + 1) = 0.5.
    EXPECT_EQ(report.dsp_received, 3u);  // the first record only sets the reference
    EXPECT_EQ(report.dsp_dropped, 2u);
    EXPECT_EQ(report.dsp_duplicates, 1u);
    EXPECT_EQ(report.heartbeat_received, 1u);
    EXPECT_EQ(report.heartbeat_dropped, 1u);
    EXPECT_EQ(report.heartbeat_duplicates, 1u);
    EXPECT_EQ(report.backpressure_dropped, 0u);
    EXPECT_FLOAT_EQ(report.dsp_drop_ratio, 0.4f);
    EXPECT_FLOAT_EQ(report.heartbeat_drop_ratio, 0.5f);

    // The warnings appear in the order the events happened.
    EXPECT_EQ(rx.log.messages(log::Level::Warn),
              (std::vector<std::string>{"DSP duplicate sequence ID: 0",
                                        "DSP sequence drop detected: 0 -> 3 (2 dropped)",
                                        "Heartbeat duplicate sequence ID: 7",
                                        "Heartbeat sequence drop detected: 7 -> 9 (1 dropped)"}));
}

// Late arrivals take back the drop their gap counted; a repeat of any recent number is a
// duplicate; only records in order and repeats of the newest go on to the pipeline. A heartbeat
// whose frame counter goes back (a restarted sensor) restarts the numbering of both streams
// without counting the jump as a loss.
TEST(BasaltReceiver, LateArrivalsRepeatsAndRestartedNumbering) {
    // With batch size 64 only the heartbeat flushes. Trace: 12 counts 11 as dropped; the late 11
    // takes that back; the repeat of 12, the newest, is forwarded as a duplicate; the second 11 is
    // a duplicate and held back; 14 counts 13 as dropped; the late 13 takes it back; the second 13
    // is a duplicate.
    LoopbackReceiver rx(loopback_config(64));
    for (int sequence : {10, 12, 11, 12, 11, 14, 13, 13})
        rx.send(dsp_datagram(static_cast<std::uint16_t>(sequence),
                             static_cast<std::uint16_t>(sequence)));
    rx.send(heartbeat_datagram(20, 30, 20));
    EXPECT_EQ(rx.next(), (Items{"D10", "D12", "D12", "D14"}));
    EXPECT_EQ(rx.next(), (Items{"H30", "D0"}));
    // The batch can arrive before the counters for the last records are updated, so this waits for
    // them.
    auto report = rx.report_when([](const auto& r) { return r.dsp_duplicates >= 3; });
    EXPECT_EQ(report.dsp_received, 4u);  // 11 .. 14
    EXPECT_EQ(report.dsp_dropped, 0u);
    EXPECT_EQ(report.dsp_reordered, 2u);
    EXPECT_EQ(report.dsp_duplicates, 3u);
    EXPECT_TRUE(rx.log.has("DSP sequence ID 11 arrived late (after 12)"));

    // Far behind without a restart heartbeat: the numbering started over, nothing is counted.
    rx.send(dsp_datagram(5000, 1));
    rx.send(dsp_datagram(4000, 1));
    rx.send(dsp_datagram(4001, 1));
    report = rx.report_when([](const auto& r) { return r.dsp_received >= 6; });
    EXPECT_EQ(report.dsp_received, 6u);
    EXPECT_EQ(report.dsp_dropped, 4985u);  // 15 .. 4999
    EXPECT_TRUE(rx.log.has("DSP sequence restarted: 5000 -> 4000"));

    // Sequence 21 follows 20. The heartbeat whose frame falls from 31 to 1 restarts both streams,
    // so its sequence 0 counts as neither a drop nor a duplicate.
    rx.send(heartbeat_datagram(21, 31, 20));
    rx.send(heartbeat_datagram(0, 1, 20));  // restarted: counters and sequences from zero
    rx.send(dsp_datagram(0, 1));
    // After the restart, 0 sets the new reference and 2 adds one drop, giving 4986 in all.
    rx.send(dsp_datagram(2, 1));
    report = rx.report_when([](const auto& r) { return r.dsp_received >= 7; });
    EXPECT_EQ(report.heartbeat_received, 1u);
    EXPECT_EQ(report.heartbeat_dropped + report.heartbeat_duplicates, 0u);
    EXPECT_EQ(report.dsp_received, 7u);
    EXPECT_EQ(report.dsp_dropped, 4986u);  // 1
    EXPECT_TRUE(rx.log.has("Sensor frame counter went back (31 -> 1): sequence tracking restarts"));
}

// Datagrams that are not part of the stream and stream records with a damaged checksum are
// counted; the records are kept all the same.
TEST(BasaltReceiver, CountsSkippedDatagramsAndChecksumMismatches) {
    // The Unknown2C datagram counts as foreign and the 0x99 one as undecodable. Flipping bits in
    // the last byte of record 1 makes it count as a checksum mismatch, yet it is still forwarded
    // as D1.
    LoopbackReceiver rx(loopback_config(2));
    const std::uint8_t opaque[5] = {1, 2, 3, 4, 5};
    rx.send(wire::encode_datagram(wire::Opcode::Unknown2C, 1, 0, 0, 0, 0, opaque));
    wire::Bytes undecodable(20, 0);
    undecodable[0] = 0x99;
    rx.send(undecodable);
    wire::Bytes damaged = dsp_datagram(1, 1);
    damaged.back() ^= 0x5A;
    rx.send(damaged);
    rx.send(dsp_datagram(2, 2));
    EXPECT_EQ(rx.next(), (Items{"D1", "D2"}));
    const auto report = rx.receiver->generate_drops_report();
    EXPECT_EQ(report.foreign, 1u);
    EXPECT_EQ(report.undecodable, 1u);
    EXPECT_EQ(report.checksum_mismatches, 1u);
    EXPECT_TRUE(rx.log.has("Checksum mismatch in a stream datagram (total: 1)"));
}

// A single heartbeat yields exactly two items: the raw state first, then the embedded peaks with
// ramp 9. Both frame fields come from total_frame_count, and device_state shows up as sdl.state.
TEST(BasaltReceiver, HeartbeatCarriesTheDecodedRawState) {
    LoopbackReceiver rx(loopback_config(32));
    rx.send(heartbeat_datagram(1, 42, 20, 9));
    auto batch = rx.queue->pop_for(5s);
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->size(), 2u);
    const auto& raw = std::get<sensor::SensorStateRawV1>((*batch)[0]);
    EXPECT_EQ(raw.last_heartbeat_frame, 42u);
    EXPECT_EQ(raw.total_frame_count, 42u);
    EXPECT_EQ(raw.serial_number, 5u);
    EXPECT_EQ(raw.sdl.state, 7);
    EXPECT_EQ(raw.frame_start_toggle, 1);
    EXPECT_EQ(raw.timestamp, (wire::Timestamp{500, 1'000}));  // sensor time kept by default
    EXPECT_EQ(std::get<wire::PeaksMessage>((*batch)[1]).ramp_count, 9);
}

// Only the first four datagrams log a warning. The Unknown2C, SdlCommand and ReadRequest datagrams
// are skipped without one. Record 10 sets the reference, so only 11 counts as received.
TEST(BasaltReceiver, BadAndForeignDatagramsAreSkipped) {
    LoopbackReceiver rx(loopback_config(2));
    rx.send({});
    wire::Bytes bad_opcode(20, 0);
    bad_opcode[0] = 0x99;
    rx.send(bad_opcode);
    const std::uint8_t short_payload[10] = {};
    rx.send(wire::encode_datagram(wire::Opcode::PeaksMessage, 1, 0, 0, 0, 0, short_payload));
    // Longer than the receive buffer: cut to 293 bytes, then refused by the decoder.
    const std::uint8_t long_payload[387] = {};
    // Cut to the 293-byte buffer, the payload left after the 13-byte header is 280 bytes, the size
    // the warning reports.
    rx.send(wire::encode_datagram(wire::Opcode::PeaksMessage, 1, 0, 0, 0, 0, long_payload));
    // Decodable, but not part of the push stream.
    const std::uint8_t opaque[5] = {1, 2, 3, 4, 5};
    rx.send(wire::encode_datagram(wire::Opcode::Unknown2C, 1, 0, 0, 0, 0, opaque));
    const wire::SdlCommand command{};
    rx.send(
        wire::encode_datagram(wire::Opcode::SdlCommand, 1, 8, 1, 0, 9, wire::as_bytes(command)));
    rx.send(wire::encode_datagram(wire::Opcode::ReadRequest, 1, 32, 1, 0x10, 1, opaque));

    rx.send(dsp_datagram(10, 1));
    rx.send(dsp_datagram(11, 2));
    EXPECT_EQ(rx.next(), (Items{"D1", "D2"}));
    EXPECT_TRUE(rx.receiver->task_running());

    EXPECT_EQ(
        rx.log.messages(log::Level::Warn),
        (std::vector<std::string>{
            "Dropping packet with opcode 0x00: Packet too small: expected at least 13 bytes, got 0",
            "Dropping packet with opcode 0x99: Invalid opcode: 0x99",
            "Dropping packet with opcode 0x04: Payload size mismatch for PeaksMessage: expected "
            "147 bytes, got 10",
            "Dropping packet with opcode 0x04: Payload size mismatch for PeaksMessage: expected "
            "147 bytes, got 280",
        }));
    auto report = rx.receiver->generate_drops_report();
    EXPECT_EQ(report.dsp_received, 1u);
    EXPECT_EQ(report.heartbeat_received + report.heartbeat_dropped + report.heartbeat_duplicates,
              0u);
}

// At 10 fps a frame has 5792 ramps, numbered 0 to 5791. So 5790 waits and 5791 flushes both
// records, well short of the batch size of 32.
TEST(BasaltReceiver, LastRampOfAFrameFlushesAtOnce) {
    LoopbackReceiver rx(loopback_config(32));
    rx.send(heartbeat_datagram(1, 1, 20));  // 10 fps: 5792 records per frame
    EXPECT_EQ(rx.next(), (Items{"H1", "D0"}));
    rx.send(dsp_datagram(1, 5790));
    rx.send(dsp_datagram(2, 5791));
    EXPECT_EQ(rx.next(), (Items{"D5790", "D5791"}));

    // Frame-rate byte 0 stores 0, which disables the rule silently.
    rx.send(heartbeat_datagram(2, 2, 0));
    EXPECT_EQ(rx.next(), (Items{"H2", "D0"}));
    // With the rule off, 65535 and 7 wait until the next heartbeat flushes them.
    rx.send(dsp_datagram(3, 65535));
    rx.send(dsp_datagram(4, 7));
    rx.send(
        heartbeat_datagram(3, 3, 1));  // 0.5 fps: 121760 records, more than a ramp counter holds
    EXPECT_EQ(rx.next(), (Items{"D65535", "D7"}));
    EXPECT_EQ(rx.next(), (Items{"H3", "D0"}));
    // The rule is still off, so 5791 does not flush. The next heartbeat, with frame_rate 20, sends
    // both records and turns the rule back on.
    rx.send(dsp_datagram(5, 5791));
    rx.send(dsp_datagram(6, 65535));
    rx.send(heartbeat_datagram(4, 4, 20));
    EXPECT_EQ(rx.next(), (Items{"D5791", "D65535"}));
    EXPECT_EQ(rx.next(), (Items{"H4", "D0"}));

    EXPECT_EQ(
        rx.log.messages(log::Level::Warn),
        (std::vector<std::string>{
            "compute_peaks_per_frame=121760 exceeds u16::MAX, disabling flush-on-last-ramp"}));
}

// A batch size of 2 sends full pairs at once. The odd fifth record waits until the heartbeat
// flushes it.
TEST(BasaltReceiver, SmallestBatchSendsEverySecondRecord) {
    LoopbackReceiver rx(loopback_config(2));
    for (std::uint16_t i = 1; i <= 5; ++i) rx.send(dsp_datagram(i, i));
    EXPECT_EQ(rx.next(), (Items{"D1", "D2"}));
    EXPECT_EQ(rx.next(), (Items{"D3", "D4"}));
    rx.send(heartbeat_datagram(1, 9, 20));
    EXPECT_EQ(rx.next(), (Items{"D5"}));
    EXPECT_EQ(rx.next(), (Items{"H9", "D0"}));
}

// The batches the pipeline gets are the ones claimed at the start, handed round again: none is
// allocated while the stream runs, whether the queue takes a batch or is full and drops it.
TEST(BasaltReceiver, BatchesGoRoundInsteadOfBeingAllocated) {
    // claim_batches leaves capacity + 2 spares: one more than the queue can hold, plus one more.
    // Their buffer addresses are recorded and the spares are returned, so every later batch can be
    // traced back to this claim.
    constexpr std::size_t kBatchSize = 4;
    BatchQueue queue(2);
    claim_batches(queue, kBatchSize);
    std::vector<ReceiverBatch> spares;
    while (auto spare = queue.take_spare()) spares.push_back(std::move(*spare));
    ASSERT_EQ(spares.size(), queue.capacity() + 2);
    std::set<const ReceiverMessage*> claimed;
    for (ReceiverBatch& spare : spares) {
        EXPECT_GE(spare.capacity(), kBatchSize);
        claimed.insert(spare.data());
        queue.recycle(std::move(spare));
    }

    std::atomic<std::uint64_t> dropped{0};
    bool dropping = false;
    // The loop keeps one batch being filled at all times, apart from those in the queue.
    ReceiverBatch filling = next_batch(queue, kBatchSize);
    for (std::uint16_t round = 0; round < 20; ++round) {
        // Three batches a round for a queue of two: the third finds it full.
        for (std::uint16_t i = 0; i < 3; ++i) {
            filling.emplace_back(peaks(i));
            EXPECT_FALSE(flush_batch(filling, kBatchSize, queue, dropped, dropping));
            EXPECT_TRUE(filling.empty());
            EXPECT_TRUE(claimed.contains(filling.data()));
        }
        while (auto batch = queue.try_pop()) {
            EXPECT_TRUE(claimed.contains(batch->data()));
            queue.recycle(std::move(*batch));
        }
    }
    // One batch is dropped in each of the 20 rounds, since the third flush finds the queue full.
    EXPECT_EQ(dropped.load(), 20u);
    EXPECT_EQ(queue.spares(), queue.capacity() + 1);  // the last one is being filled

    // A queue deeper than the claim is claimed in part.
    BatchQueue deep(100'000);
    claim_batches(deep, 32);
    EXPECT_GT(deep.spares(), 100u);
    EXPECT_LE(deep.spares() * 32 * sizeof(ReceiverMessage), kClaimedQueueBytes);
}

TEST(BasaltReceiver, HostTimestampsReplaceSensorTimeWhenAsked) {
    ReceiverConfig config = loopback_config(2);
    // With use_msg_timestamp off, host time replaces the sensor's {500, 1000}. The raw state and
    // the embedded peaks get the same value, and it lies between the before and after clocks.
    config.use_msg_timestamp = false;
    LoopbackReceiver rx(config);
    const auto before = std::chrono::system_clock::now();
    rx.send(heartbeat_datagram(1, 1, 20));
    auto batch = rx.queue->pop_for(5s);
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(batch.has_value());
    auto seconds = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    const auto& raw = std::get<sensor::SensorStateRawV1>((*batch)[0]);
    const auto& embedded = std::get<wire::PeaksMessage>((*batch)[1]);
    EXPECT_EQ(raw.timestamp, embedded.timestamp);
    EXPECT_GE(embedded.timestamp.seconds(), seconds(before));
    EXPECT_LE(embedded.timestamp.seconds(), seconds(after));

    rx.send(dsp_datagram(1, 1));
    rx.send(dsp_datagram(2, 2));
    batch = rx.queue->pop_for(5s);
    ASSERT_TRUE(batch.has_value());
    for (const auto& item : *batch)
        EXPECT_GE(std::get<wire::PeaksMessage>(item).timestamp.seconds(), seconds(before));
}

TEST(BasaltReceiver, FullQueueDropsBatchesWithThrottledWarningAndClosedQueueEndsTheThread) {
    // A queue capacity of 1 that nothing pops means every batch after the first is lost. expected
    // is sequence − 1 because the first record only sets the reference.
    LoopbackReceiver rx(loopback_config(2), /*capacity=*/1);
    std::uint16_t sequence = 0;
    auto send_batches = [&](int batches) {
        for (int i = 0; i < batches; ++i)
            for (int j = 0; j < 2; ++j, ++sequence) rx.send(dsp_datagram(sequence, sequence));
    };
    // The first batch fills the queue; the next 501 (1002 records) are lost. Pace the sender so
    // the socket buffer never overflows.
    send_batches(1);
    for (int round = 0; round < 501 / 50 + 1; ++round) {
        const int batches = std::min(50, 501 - round * 50);
        send_batches(batches);
        const std::uint64_t expected = static_cast<std::uint64_t>(sequence) - 1;
        auto report = rx.report_when(
            [&](const auto& r) { return r.dsp_received + r.dsp_duplicates >= expected; });
        ASSERT_EQ(report.dsp_received, expected);
    }
    auto report = rx.report_when([](const auto& r) { return r.backpressure_dropped >= 1002; });
    EXPECT_EQ(report.backpressure_dropped, 1002u);
    EXPECT_EQ(report.dsp_dropped, 0u);
    // The warning is throttled: of the 501 lost batches only the first and the one at total 1000
    // are logged. No sequence gaps occur, so dsp_dropped stays 0.
    EXPECT_EQ(rx.log.messages(log::Level::Warn),
              (std::vector<std::string>{"Dropped 2 batch due to backpressure (total: 2)",
                                        "Dropped 2 batch due to backpressure (total: 1000)"}));
    EXPECT_EQ(rx.next(), (Items{"D0", "D1"}));  // the batch that fitted

    // Closing the queue makes the next flush fail, which ends the thread. The wait loop gives it
    // up to 5 s.
    rx.queue->close();
    send_batches(1);
    for (int i = 0; i < 5000 && rx.receiver->task_running(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(rx.receiver->task_running());
    EXPECT_TRUE(
        rx.log.has("Downstream channel closed while sending batch - shutting down receiver"));
    EXPECT_TRUE(rx.log.has("Receiver loop exiting cleanly due to downstream disconnect"));
    // Counters outlive the thread.
    EXPECT_EQ(rx.receiver->generate_drops_report().backpressure_dropped, 1002u);
}

TEST(BasaltReceiver, ReleaseLogsTheSummaryAndStopsPromptly) {
    // Held in a unique_ptr so that only the receiver can be reset while the log recorder stays
    // alive.
    auto rx = std::make_unique<LoopbackReceiver>(loopback_config(4));
    rx->send(dsp_datagram(1, 1));
    // 1 then 3 gives one received and one dropped, hence 1 / 2 and 50% in the summary.
    rx->send(dsp_datagram(3, 2));
    rx->report_when([](const auto& r) { return r.dsp_received == 1; });
    const LogLines& log = rx->log;
    const auto before = log.lines().size();
    rx->receiver.reset();  // thread blocked in its receive: must wake up and end
    auto lines = log.lines();
    std::vector<std::string> summary;
    for (std::size_t i = before; i < lines.size(); ++i) summary.push_back(lines[i].message);
    EXPECT_EQ(summary, (std::vector<std::string>{
                           "BasaltReceiver shutting down",
                           "Total received DSP messages: 1",
                           "Total received Heartbeat messages: 0",
                           "No backpressure drops",
                           "DSP dropped (UDP): 1 / 2 [50.000000000%]",
                           "No DSP duplicates",
                           "No Heartbeat UDP drops",
                           "No Heartbeat duplicates",
                       }));
}

// The summary is built only from the report fields; the ratios are given directly. The DSP
// denominator is 999998 + 2, and 2e-6 prints as 0.0002%. The heartbeat denominator is 3 + 1,
// giving 25%. Lines from index 2 on must be warnings.
TEST(BasaltReceiver, SummaryLinesForEveryLoss) {
    LogLines log;
    BasaltReceiverDropsReport report;
    report.dsp_received = 999'998;
    report.dsp_dropped = 2;
    report.dsp_duplicates = 3;
    report.backpressure_dropped = 64;
    report.heartbeat_received = 3;
    report.heartbeat_dropped = 1;
    report.heartbeat_duplicates = 4;
    report.dsp_drop_ratio = 2e-6f;
    report.heartbeat_drop_ratio = 0.25f;
    report.log_summary();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].message, "Total received DSP messages: 999998");
    EXPECT_EQ(lines[1].message, "Total received Heartbeat messages: 3");
    EXPECT_EQ(lines[2].message, "Dropped (backpressure): 64");
    EXPECT_EQ(lines[3].message, "DSP dropped (UDP): 2 / 1000000 [0.000200000%]");
    EXPECT_EQ(lines[4].message, "DSP duplicates: 3");
    EXPECT_EQ(lines[5].message, "Heartbeat dropped (UDP): 1 / 4 [25.000000000%]");
    EXPECT_EQ(lines[6].message, "Heartbeat duplicates: 4");
    for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(lines[i].level, log::Level::Warn) << i;
}

// A bad bind address passes create but fails at start. Afterwards no task runs and no address is
// bound.
TEST(BasaltReceiver, StartFailureStartsNothing) {
    ReceiverConfig config = loopback_config(2);
    config.multicast.bind_addr = "not-an-address";
    auto receiver = BasaltReceiver::create(config);
    ASSERT_TRUE(receiver.ok());
    runtime::TaskRuntime runtime;
    Status started = receiver->start_receiver_task(runtime, std::make_shared<BatchQueue>(1));
    EXPECT_FALSE(started.ok());
    EXPECT_FALSE(receiver->task_running());
    EXPECT_FALSE(receiver->local_address().has_value());

    // A batch size of 1 is refused as early as create.
    config.batch_size = 1;
    EXPECT_FALSE(BasaltReceiver::create(config).ok());
}

}  // namespace
}  // namespace pelion::receiver
