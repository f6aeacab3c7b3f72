// The register actor against the simulated sensor over loopback: answered,
// lost and late reads, writes, the full queue, bulk RAM writes with
// read-back, and callers or owners that give up in the middle.
#include "sensor_control/register_io.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "simulator/sensor_simulator.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/port_of.h"
#include "transport/udp_socket.h"

namespace pelion::sensor_control {
namespace {

using namespace std::chrono_literals;
using log::Level;
using pelion::testing::eventually;
using pelion::testing::LogLines;
using pelion::testing::port_of;
using wire::Bytes;

// Log target under which the actor's lines are matched in the LogLines checks.
constexpr const char* kTarget = "basalt_register_io::register_io";
// A 16-bit register, two bytes a value, that the tests write and read back; the wrong-width case
// below gets its "16-bit (2 bytes)" wording from this definition.
const wire::RegisterDef kScratch{"scratch", "test", true, true, 0x40, 16, 3};

class RegisterIoTest : public ::testing::Test {
  protected:
    // The simulator binds port 0 so the system picks a free port, and the actor is then aimed at
    // whatever address the simulator reports.
    void SetUp() override {
        simulator::SimulatorConfig config;
        config.bind_addr = "127.0.0.1:0";
        // The liveness heartbeats go to a socket nobody reads.
        config.push_port = port_of(*sink_.local_address());
        config.initial.req_state = simulator::sdl::kIdle;
        sim_ = std::make_unique<simulator::SensorSimulator>(config);
        ASSERT_TRUE(sim_->start());
        // The actor's own socket also binds port 0 on loopback; spawn_on runs it on runtime_,
        // which the fixture keeps until teardown.
        auto actor =
            RegisterIoActor::spawn_on(runtime_, "127.0.0.1:0", sim_->address().to_string());
        ASSERT_TRUE(actor);
        actor_.emplace(std::move(*actor));
    }

    // The handle every test sends through; it is valid only after SetUp has emplaced actor_, and
    // one test moves it away to drop the last handle.
    const RegisterIoHandle& io() const { return actor_->handle; }

    // The packets of a kind the sensor received, in order.
    template <class Kind>
    std::vector<wire::BasaltUdpPacket> received() const {
        // Datagrams the simulator could not parse have no packet and are skipped; the rest keep
        // the order the sensor received them in.
        std::vector<wire::BasaltUdpPacket> out;
        for (const auto& d : sim_->received())
            if (d.packet && std::holds_alternative<Kind>(d.packet->message))
                out.push_back(*d.packet);
        return out;
    }
    // A retry resends the same datagram with the same sequence, so this count is the number of
    // attempts one transaction made.
    std::size_t reads_with(std::uint16_t sequence) const {
        std::size_t n = 0;
        for (const auto& p : received<wire::ReadRequest>()) n += p.sequence == sequence;
        return n;
    }

    // logs_ is declared first, so it is constructed before and destroyed after the runtime and the
    // actor and can see every line they log.
    LogLines logs_;
    // Dereferenced without a check: the fixture assumes binding a loopback port cannot fail.
    transport::UdpSocket sink_ = *transport::UdpSocket::bind_resolved("127.0.0.1:0");
    std::unique_ptr<simulator::SensorSimulator> sim_;
    runtime::TaskRuntime runtime_;
    std::optional<RegisterIoActor> actor_;
};

// Wall-clock nanoseconds since the epoch, the scale the tests expect a timed read's t_send_ns and
// t_recv_ns to use, since they compare the stamps with this value.
std::uint64_t wall_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

TEST_F(RegisterIoTest, ReadsAndWritesAnswered) {
    const Bytes value{0x34, 0x12};
    ASSERT_TRUE(io().write(kScratch, value));
    auto read = io().read_once(kScratch);
    ASSERT_TRUE(read) << read.error().chained();
    EXPECT_EQ(*read, value);

    // before and after bracket the whole call, so both stamps must lie inside it, with the send no
    // later than the receive.
    const std::uint64_t before = wall_ns();
    auto timed = io().read_timed(wire::registers::kMajorFpga);
    const std::uint64_t after = wall_ns();
    ASSERT_TRUE(timed) << timed.error().chained();
    EXPECT_EQ(timed->value, Bytes{1});
    EXPECT_LE(before, timed->t_send_ns);
    EXPECT_LE(timed->t_send_ns, timed->t_recv_ns);
    EXPECT_LE(timed->t_recv_ns, after);

    // Every request took the next sequence number, starting at 1.
    const auto writes = received<wire::WriteRequest>();
    const auto reads = received<wire::ReadRequest>();
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(reads.size(), 2u);
    // Numbering is shared by writes and reads: the write took 1, read_once 2 and read_timed 3.
    EXPECT_EQ(writes[0].sequence, 1);
    EXPECT_EQ(reads[0].sequence, 2);
    EXPECT_EQ(reads[1].sequence, 3);

    // A value of the wrong width never reaches the wire.
    auto wrong = io().write(kScratch, Bytes{1, 2, 3});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().chained(),
              "build_register_write: value is 3 bytes but register is 16-bit (2 bytes)");
    // Still a single write on the sensor's side: the rejected value was refused before anything
    // was sent.
    EXPECT_EQ(received<wire::WriteRequest>().size(), 1u);
}

// With the simulator set not to answer, each call must run out all its attempts: read_once makes
// 1, read_timed and ram_read make 10. The calls run in table order, so their sequences are 1, 2
// and 3.
TEST_F(RegisterIoTest, LostRepliesAreRetriedThenFail) {
    sim_->set_faults({.stop_answering_reads = true});
    struct Case {
        const char* what;
        std::function<Status()> call;
        std::uint16_t sequence;
        std::size_t attempts;
        const char* message;
    };
    const wire::RamDef& ram = wire::rams::kWhiteningFilterWeights[0];
    const Case cases[] = {
        {"read_once", [&] { return Status(io().read_once(kScratch).error()); }, 1, 1,
         "no ResponseMessage for seq 1 after 1 attempt"},
        {"read_timed", [&] { return Status(io().read_timed(kScratch).error()); }, 2, 10,
         "no ResponseMessage for seq 2 after 10 attempts"},
        {"ram_read", [&] { return Status(io().ram_read(ram, 0, 16).error()); }, 3, 10,
         "no ResponseMessage for seq 3 after 10 attempts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        const Status status = c.call();
        // Only a lower bound: at 50 ms an attempt, ten attempts take at least 500 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - started, c.attempts * kAttemptTimeout);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().chained(), c.message);
        // The same datagram, sent once per attempt.
        EXPECT_EQ(reads_with(c.sequence), c.attempts);
    }
}

TEST_F(RegisterIoTest, LateRepliesCountOnlyForTheirOwnTransaction) {
    ASSERT_TRUE(io().write(kScratch, Bytes{7, 0}));  // sequence 1
    // 80 ms is longer than the 50 ms an attempt waits, so every reply comes too late for the
    // attempt that asked for it.
    sim_->set_faults({.read_reply_delay = 80ms});
    // One attempt is over before its reply comes.
    auto gave_up = io().read_once(wire::registers::kMajorFpga);  // sequence 2
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error().chained(), "no ResponseMessage for seq 2 after 1 attempt");
    // The stale reply arrives while the next transaction waits, and is ignored; that one
    // succeeds on a later attempt with the reply to its own datagram, sent again unchanged.
    const std::uint64_t asked = wall_ns();
    // Seq 3's first reply is due 80 ms after its first send, but that attempt ends at 50 ms; the
    // reply lands during the second attempt, which was sent about 50 ms after asking. The reply is
    // accepted because its sequence matches, which is why t_send_ns comes out at least 50 ms after
    // asked.
    auto timed = io().read_timed(kScratch);  // sequence 3
    ASSERT_TRUE(timed) << timed.error().chained();
    EXPECT_EQ(timed->value, (Bytes{7, 0}));
    EXPECT_GE(reads_with(3), 2u);
    // Stamped at the send of a later attempt, not the first.
    EXPECT_GE(timed->t_send_ns, asked + 50'000'000u);
}

TEST_F(RegisterIoTest, RawSendFailsOnAFullQueue) {
    sim_->set_faults({.stop_answering_reads = true});
    // Keeps the actor busy for 10 × 50 ms.
    std::thread busy([&] { EXPECT_FALSE(io().read_timed(wire::registers::kMajorFpga)); });
    // Waits until the busy read has gone out, so the actor is tied up in it and cannot drain the
    // queue while the test fills it.
    ASSERT_TRUE(eventually([&] { return reads_with(1) > 0; }));

    // The datagram carries sequence 500; send_raw sends bytes as given, so that sequence reaches
    // the sensor unchanged.
    const Bytes datagram = *wire::build_register_write(kScratch, Bytes{1, 0}, 500);
    // Exactly the capacity fits; the next send must be refused without blocking.
    for (std::size_t i = 0; i < kRequestQueueCapacity; ++i) ASSERT_TRUE(io().send_raw(datagram));
    auto full = io().send_raw(datagram);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().chained(), "register-io request queue full");
    EXPECT_TRUE(logs_.has({Level::Warn, kTarget,
                           "register-io: request queue full, dropping raw send (SDL will retry)"}));
    // Returns once the busy read has run out all ten of its attempts.
    busy.join();

    // Everything queued is sent as given once the actor is free again.
    sim_->set_faults({});
    // A read that succeeds shows the actor is serving again; the raw writes still queued are then
    // sent, and the simulator counts them.
    ASSERT_TRUE(io().read_once(wire::registers::kMajorFpga));
    ASSERT_TRUE(eventually([&] { return sim_->stats().writes == kRequestQueueCapacity; }));
    for (const auto& p : received<wire::WriteRequest>()) EXPECT_EQ(p.sequence, 500);
}

// The callback forms, as the tasks on a loop use them: nothing waits for the answer, which comes
// once, and a request given up or past its deadline stops being resent at once.
TEST_F(RegisterIoTest, AsyncRequestsAnswerTheirCallbackOnce) {
    // The callbacks may run on a thread other than the test's, so appending and counting both take
    // the mutex.
    struct Answers {
        std::mutex mutex;
        std::vector<Result<TimedRead>> got;
        std::function<void(Result<TimedRead>)> callback() {
            return [this](Result<TimedRead> answer) {
                std::lock_guard lock(mutex);
                got.push_back(std::move(answer));
            };
        }
        std::size_t count() {
            std::lock_guard lock(mutex);
            return got.size();
        }
    };
    // The latest time_point stands for no deadline: only the attempt count ends such a read.
    const auto no_deadline = std::chrono::steady_clock::time_point::max();

    Answers written, read;
    io().write_async(kScratch, Bytes{0x21, 0x43}, written.callback());
    io().read_async(kScratch, 1, no_deadline, read.callback());
    ASSERT_TRUE(eventually([&] { return read.count() == 1; }));
    // Only the read is waited for; the write was queued first, and the test expects it to have
    // been answered by the time the read was.
    ASSERT_EQ(written.count(), 1u);
    ASSERT_TRUE(written.got[0]);
    ASSERT_TRUE(read.got[0]) << read.got[0].error().chained();
    EXPECT_EQ(read.got[0]->value, (Bytes{0x21, 0x43}));

    // Silent sensor: a deadline of 120 ms answers the read after at most 3 of its 10 attempts.
    sim_->set_faults({.stop_answering_reads = true});
    Answers late;
    // Sequence 3, after the write (1) and the read (2). Attempts start about 0, 50 and 100 ms in,
    // so at most three go out before the 120 ms deadline passes.
    io().read_async(kScratch, kReadAttempts, std::chrono::steady_clock::now() + 120ms,
                    late.callback());  // sequence 3
    ASSERT_TRUE(eventually([&] { return late.count() == 1; }));
    ASSERT_FALSE(late.got[0]);
    EXPECT_EQ(late.got[0].error().chained(), kDeadlinePassed);
    EXPECT_GE(reads_with(3), 1u);
    EXPECT_LE(reads_with(3), 3u);

    // Cancelled after its first attempt: never answered, never resent, and the next request is
    // served at once.
    Answers cancelled;
    // The returned PendingRequest is the only way to cancel this read; it stays in scope until the
    // checks below have run.
    const PendingRequest pending =
        io().read_async(kScratch, kReadAttempts, no_deadline, cancelled.callback());  // seq 4
    // Cancelling only after the first attempt is seen makes sure the request really was in flight.
    ASSERT_TRUE(eventually([&] { return reads_with(4) == 1; }));
    pending.cancel();
    sim_->set_faults({});
    // Succeeds only if the cancelled read no longer holds the actor, and seq 4 staying at one
    // attempt shows it was never resent.
    ASSERT_TRUE(io().read_once(kScratch));  // sequence 5
    EXPECT_EQ(reads_with(4), 1u);
    EXPECT_EQ(cancelled.count(), 0u);

    // An actor that has ended answers at once, on the caller's thread.
    actor_->end();
    // answered_on is set inside the callback, so reading it right after read_async returns shows
    // the callback ran on this thread before the call came back.
    std::optional<std::thread::id> answered_on;
    io().read_async(kScratch, 1, no_deadline, [&](Result<TimedRead> answer) {
        EXPECT_EQ(answer.error().chained(), kActorNotRunning);
        answered_on = std::this_thread::get_id();
    });
    EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST_F(RegisterIoTest, BulkRamWriteVerifiedByReadBack) {
    const wire::RamDef& ram = wire::rams::kWhiteningFilterWeights[2];
    Bytes weights(4096);
    // A fixed seed gives the same pseudo-random weights on every run.
    std::mt19937 rng(11);
    for (auto& w : weights) w = static_cast<std::uint8_t>(rng());
    ASSERT_TRUE(io().ram_write_bulk(ram, weights, true));
    EXPECT_EQ(sim_->whitening_ram(2), weights);

    // Three chunks, each read back before the next is written.
    struct Step {
        bool write;
        std::uint16_t offset;
        std::uint16_t words;
    };
    // The 4096 bytes are split into 1459 + 1459 + 1178 words, so a word of this RAM is one byte.
    // 1472 − 1459 leaves 13, the least size the packet parser accepts, so a full chunk fills
    // exactly the 1472-byte limit checked below.
    const Step expected[] = {{true, 0, 1459},     {false, 0, 1459},   {true, 1459, 1459},
                             {false, 1459, 1459}, {true, 2918, 1178}, {false, 2918, 1178}};
    // All six datagrams the sensor received are checked, so nothing else was sent during the bulk
    // write.
    const auto got = sim_->received();
    ASSERT_EQ(got.size(), std::size(expected));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& p = *got[i].packet;
        EXPECT_EQ(std::holds_alternative<wire::WriteRequest>(p.message), expected[i].write);
        EXPECT_EQ(p.target_id, ram.target_id);
        EXPECT_EQ(p.address, expected[i].offset);
        EXPECT_EQ(p.word_count, expected[i].words);
        if (expected[i].write) {
            EXPECT_LE(got[i].bytes.size(), 1472u);
        }
    }
    // The whole RAM in one read: a reply larger than the usual 4096-byte buffer arrives whole.
    auto whole = io().ram_read(ram, 0, 4096);
    ASSERT_TRUE(whole) << whole.error().chained();
    EXPECT_EQ(*whole, weights);
}

TEST_F(RegisterIoTest, BulkRamWriteThatDoesNotLandFails) {
    // The simulator alters the RAM writes it receives, so the first read-back already differs from
    // what was sent.
    sim_->set_faults({.corrupt_ram_writes = true});
    const wire::RamDef& ram = wire::rams::kWhiteningFilterWeights[4];
    const Bytes weights(4096, 0x5A);
    auto status = io().ram_write_bulk(ram, weights, true);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().chained(),
              "ram_write_bulk: read-back mismatch on RAM whitening_filter_weights_4 at word offset "
              "0 (1459 words): the write did not land as sent");
    // Nothing after the first chunk was written.
    EXPECT_EQ(received<wire::WriteRequest>().size(), 1u);
    // Unverified, the same write reports success: writes are not acknowledged.
    EXPECT_TRUE(io().ram_write_bulk(ram, weights, false));
}

TEST_F(RegisterIoTest, BulkRamWriteArguments) {
    struct Case {
        const char* what;
        wire::RamDef ram;
        std::size_t bytes;
        const char* message;  // nullptr: succeeds
    };
    // The last field decides read access: the write_only RAM, with it false, is skipped for
    // verification according to the log line below. In the overflow case, 70 000 one-byte words go
    // out in 1459-word chunks; after 45 chunks the next offset is 45 × 1459 = 65655, past 65535,
    // so the write fails with 45 chunks already sent.
    const Case cases[] = {
        {"zero-width words",
         {"no_width", "dsp", 16, 0, 40, true},
         4,
         "ram_write_bulk: RAM no_width has zero-width words"},
        {"partial word",
         {"wide", "dsp", 16, 12, 41, true},
         3,
         "ram_write_bulk: words length 3 is not a multiple of RAM wide word size 2"},
        {"offset beyond 16 bits",
         {"deep", "dsp", 65535, 8, 42, false},
         70'000,
         "ram_write_bulk: word offset 65655 overflows u16 (RAM deep)"},
        {"verify without read access", {"write_only", "dsp", 64, 8, 43, false}, 64, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Verification is requested in every case; the first two cases fail before anything is
        // sent.
        auto status = io().ram_write_bulk(c.ram, Bytes(c.bytes, 1), true);
        if (c.message) {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().chained(), c.message);
        } else {
            EXPECT_TRUE(status);
        }
    }
    EXPECT_TRUE(logs_.has({Level::Debug, kTarget,
                           "ram_write_bulk: read-back verify requested but RAM write_only is not "
                           "host-readable; skipping verification"}));
    // 45 chunks before the offset overflowed, one for the write-only RAM; nothing was read.
    ASSERT_TRUE(eventually([&] { return sim_->stats().writes == 46; }));
    EXPECT_TRUE(received<wire::ReadRequest>().empty());
}

TEST(ReadBackMatches, ComparesOnlyTheBitsOfEachWord) {
    struct Case {
        const char* what;
        Bytes written;
        Bytes read;
        std::uint16_t word_bits;
        bool matches;
    };
    // 12-bit words take two bytes: the first byte is compared whole, and only the low 4 bits (12 −
    // 8) of the second byte count. So 0x0C against 0xFC matches and 0x0C against 0x0D does not.
    // Lengths that differ never match, even when the extra byte is zero.
    const Case cases[] = {
        {"bytes equal", {1, 2, 3}, {1, 2, 3}, 8, true},
        {"a byte differs", {1, 2, 3}, {1, 2, 4}, 8, false},
        {"lengths differ", {1, 2}, {1, 2, 0}, 8, false},
        {"12-bit words: high nibble ignored",
         {0xAB, 0x0C, 0x01, 0x02},
         {0xAB, 0xFC, 0x01, 0xF2},
         12,
         true},
        {"12-bit words: low nibble compared", {0xAB, 0x0C}, {0xAB, 0x0D}, 12, false},
        {"12-bit words: first byte compared whole", {0xAB, 0x0C}, {0x2B, 0x0C}, 12, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Bytes per word are the bits rounded up to whole bytes: 12 bits give 2, 8 bits give 1.
        EXPECT_EQ(read_back_matches(c.written, c.read, c.word_bits, (c.word_bits + 7u) / 8u),
                  c.matches);
    }
}

TEST_F(RegisterIoTest, CallerThatGivesUpEndsTheTransaction) {
    struct Case {
        const char* what;
        bool by_deadline;
        const char* message;
    };
    const Case cases[] = {{"deadline", true, kDeadlinePassed},
                          {"stop signal", false, kStopRequested}};
    // Each case uses two transactions, the abandoned read and the one waiting behind it, so the
    // sequences run 1 and 2, then 3 and 4.
    std::uint16_t sequence = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set again on each pass, because the pass before cleared it so its waiting read could be
        // answered.
        sim_->set_faults({.stop_answering_reads = true});
        runtime::StopSignal stop;
        const WaitLimit limit =
            c.by_deadline ? WaitLimit::within(120ms) : WaitLimit::until_stopped(stop);
        std::optional<Result<TimedRead>> abandoned;
        std::thread caller([&] { abandoned.emplace(io().read_timed(kScratch, limit)); });
        const std::uint16_t abandoned_sequence = sequence++;
        // Waiting for a second attempt makes sure the caller gives up in the middle of retrying,
        // not before the first send.
        ASSERT_TRUE(eventually([&] { return reads_with(abandoned_sequence) >= 2; }));
        // A request waiting behind it, answered once the sensor answers again.
        std::optional<Result<TimedRead>> next;
        // Queued behind the abandoned read, so it gets the next sequence number and can go out
        // only once the actor lets go of that read.
        std::thread waiting([&] { next.emplace(io().read_timed(wire::registers::kMajorFpga)); });
        const std::uint16_t next_sequence = sequence++;
        // The deadline case needs no action: its 120 ms limit runs out on its own.
        if (!c.by_deadline) stop.request_stop();
        caller.join();
        // Cleared only after the caller has returned, so the abandoned read cannot be answered and
        // must end by giving up.
        sim_->set_faults({});
        waiting.join();
        ASSERT_FALSE(*abandoned);
        EXPECT_EQ(abandoned->error().chained(), c.message);
        ASSERT_TRUE(*next) << next->error().chained();
        EXPECT_EQ((*next)->value, Bytes{1});
        // The abandoned read stopped being resent: its ten attempts did not all go out, and the
        // next request went out after it.
        EXPECT_LT(reads_with(abandoned_sequence), 10u);
        EXPECT_GE(reads_with(next_sequence), 1u);
    }
}

TEST_F(RegisterIoTest, AbortedActorFailsWhatItHasNotAnswered) {
    sim_->set_faults({.stop_answering_reads = true});
    std::optional<Result<TimedRead>> in_flight;
    std::thread caller([&] { in_flight.emplace(io().read_timed(kScratch)); });
    ASSERT_TRUE(eventually([&] { return reads_with(1) >= 1; }));
    // Ended while the read is still being retried; the blocked caller must be released with an
    // error instead of waiting out all ten attempts.
    actor_->end();
    caller.join();
    ASSERT_FALSE(*in_flight);
    EXPECT_EQ(in_flight->error().chained(), kActorNotRunning);
    EXPECT_LT(reads_with(1), 10u);
    ASSERT_TRUE(eventually([&] { return actor_->ended(); }));
    // After the actor ends, both the typed and the raw forms are refused at once with the same
    // error.
    EXPECT_EQ(io().read_once(kScratch).error().chained(), kActorNotRunning);
    EXPECT_EQ(io().send_raw(Bytes{1, 2, 3}).error().chained(), kActorNotRunning);
}

TEST_F(RegisterIoTest, ActorEndsWhenItsLastHandleGoesAfterServingTheQueue) {
    const Bytes datagram = *wire::build_register_write(kScratch, Bytes{9, 0}, 900);
    {
        // Moving the handle into a scope-local clone leaves that clone as the only handle, so the
        // actor's end depends on the clone's lifetime.
        const RegisterIoHandle clone = std::move(actor_->handle);
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(clone.send_raw(datagram));
    }
    ASSERT_TRUE(eventually([&] { return actor_->ended(); }));
    EXPECT_TRUE(
        logs_.has({Level::Debug, kTarget, "register-io actor stopped: all handles dropped"}));
    // The 20 writes queued before the last handle went are still sent: the actor serves its queue
    // before it stops.
    ASSERT_TRUE(eventually([&] { return sim_->stats().writes == 20; }));
}

// A scripted peer instead of the simulator, for replies no sensor should send.
TEST(RegisterIoMatching, OnlyTheResponseWithTheRequestsSequenceCounts) {
    LogLines logs;
    // A plain socket stands in for the sensor, so the test can hand-craft each reply the actor
    // receives.
    auto peer = transport::UdpSocket::bind_resolved("127.0.0.1:0");
    ASSERT_TRUE(peer);
    runtime::TaskRuntime runtime;
    auto actor = RegisterIoActor::spawn(runtime, peer->local_address()->to_string());
    ASSERT_TRUE(actor);
    std::optional<Result<Bytes>> read;
    std::thread caller([&] { read.emplace(actor->handle.read_once(kScratch)); });

    std::uint8_t buffer[2048];
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    pollfd ready{peer->fd(), POLLIN, 0};
    // Waits up to 5 s for the actor's first request; its sequence is needed to build the replies.
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    const ssize_t n = ::recvfrom(peer->fd(), buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    ASSERT_GT(n, 0);
    auto request = wire::parse({buffer, static_cast<std::size_t>(n)});
    ASSERT_TRUE(request);
    const std::uint16_t seq = request->sequence;
    auto reply = [&](wire::Opcode opcode, std::uint16_t sequence, Bytes payload) {
        const Bytes d = wire::encode_datagram(opcode, sequence, 16, 3, 0x40, 1, payload);
        ::sendto(peer->fd(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 from_length);
    };
    // Three bytes are shorter than the parser's 13-byte minimum, so this datagram must be skipped
    // and logged.
    const Bytes junk{1, 2, 3};
    ::sendto(peer->fd(), junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&from),
             from_length);
    // The three replies each differ from the request in one way only, with distinct payloads: the
    // wrong sequence, the wrong opcode, then the only exact match, whose 0x22 0x11 must be the
    // value returned.
    reply(wire::Opcode::ResponseMessage, static_cast<std::uint16_t>(seq + 1), {0xEE, 0xEE});
    reply(wire::Opcode::ReadRequest, seq, {0xDD, 0xDD});
    reply(wire::Opcode::ResponseMessage, seq, {0x22, 0x11});
    caller.join();
    ASSERT_TRUE(*read) << read->error().chained();
    EXPECT_EQ(**read, (Bytes{0x22, 0x11}));
    EXPECT_TRUE(logs.has({Level::Debug, kTarget,
                          "transact: skipping unparsable packet: Packet too small: expected at "
                          "least 13 bytes, got 3"}));

    // A raw datagram the kernel refuses is logged, and the actor goes on.
    ASSERT_TRUE(actor->handle.send_raw(Bytes(70'000, 0)));
    ASSERT_TRUE(eventually([&] {
        return logs.has(
            {Level::Warn, kTarget, "register-io: raw send failed: Message too long (os error 90)"});
    }));
}

TEST(RegisterIoSetup, NoSensorAtTheTargetIsALostReply) {
    std::string target;
    {
        // The socket is closed at the end of this scope, leaving a loopback port with nobody
        // listening on it.
        auto closed = transport::UdpSocket::bind_resolved("127.0.0.1:0");
        ASSERT_TRUE(closed);
        target = closed->local_address()->to_string();
    }
    runtime::TaskRuntime runtime;
    auto actor = RegisterIoActor::spawn(runtime, target);
    ASSERT_TRUE(actor);
    // The port-unreachable reports of loopback are not errors of the transaction.
    EXPECT_EQ(actor->handle.read_once(kScratch).error().chained(),
              "no ResponseMessage for seq 1 after 1 attempt");
    // The second read times out the same way, so the actor kept working after the first
    // port-unreachable report.
    EXPECT_EQ(actor->handle.read_once(kScratch).error().chained(),
              "no ResponseMessage for seq 2 after 1 attempt");
    // A write succeeds even with nobody listening, because writes are not acknowledged.
    EXPECT_TRUE(actor->handle.write(kScratch, Bytes{1, 0}));
}

TEST(RegisterIoSetup, SocketThatCannotOpenDisablesTheActor) {
    LogLines logs;
    runtime::TaskRuntime runtime;
    // Port 99999 is out of range, yet spawn_on still returns an actor; it logs the error, ends at
    // once, and fails every call after that.
    auto actor = RegisterIoActor::spawn_on(runtime, "127.0.0.1:99999", "127.0.0.1:1234");
    ASSERT_TRUE(actor);
    ASSERT_TRUE(eventually([&] { return actor->ended(); }));
    EXPECT_TRUE(logs.has({Level::Error, kTarget,
                          "register-IO actor disabled: cannot open socket 127.0.0.1:99999 -> "
                          "127.0.0.1:1234: invalid socket address syntax: \"127.0.0.1:99999\" (the "
                          "port must be a number from 0 to 65535)"}));
    EXPECT_EQ(actor->handle.read_once(kScratch).error().chained(), kActorNotRunning);
    EXPECT_EQ(actor->handle.write(kScratch, Bytes{1, 0}).error().chained(), kActorNotRunning);
}

}  // namespace
}  // namespace pelion::sensor_control
