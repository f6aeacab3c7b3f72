// Datagrams waiting to leave the simulated sensor, sent in bursts with one
// system call, and the network faults injected into the push stream on the
// way: drops, duplicates, swapped neighbours, broken checksums and stray
// datagrams with opcodes the host does not decode.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "common/error.h"
#include "transport/socket_address.h"
#include "wire/packet.h"

namespace pelion::simulator {

// Rates are probabilities per push-stream datagram (peaks and heartbeats), 0 to 1. The switches
// after them act on register traffic and state commands.
struct FaultConfig {
    double drop_rate = 0;
    double duplicate_rate = 0;
    double reorder_rate = 0;  // the datagram changes places with the next one of its stream
    double corrupt_checksum_rate = 0;
    double unknown_opcode_rate = 0;  // a stray datagram with an undecoded opcode goes first
    // PeaksMessage datagrams alone are lost at this rate; heartbeats still arrive.
    double dsp_drop_rate = 0;
    bool stop_answering_reads = false;
    // Probability per read request that it goes unanswered, 0 to 1.
    double read_drop_rate = 0;
    // Replies to reads leave this much host time late.
    std::chrono::milliseconds read_reply_delay{0};
    // RAM writes land with the lowest bit of their first word flipped.
    bool corrupt_ram_writes = false;
    // Every state command is rejected with this msg_status instead of being judged.
    std::optional<std::uint8_t> reject_commands_with;
    // Heartbeats echo a ramp bandwidth one step (0.1 GHz) above the one the sensor runs.
    bool echo_wrong_configuration = false;

    // The first rate outside [0, 1] or a negative delay, as an error.
    Status validate() const;
};

struct FaultCounters {
    std::uint64_t dropped = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t unknown_injected = 0;
};

class Outbox {
  public:
    explicit Outbox(std::uint64_t seed);

    // Encodes a push-stream datagram and queues it, subject to the faults.
    void add_stream(const wire::BasaltUdpPacket& packet, const transport::SocketAddress& to,
                    const FaultConfig& faults);
    // Encodes a reply and queues it unchanged.
    void add_reply(const wire::BasaltUdpPacket& packet, const transport::SocketAddress& to);
    std::size_t size() const { return used_; }

    // Sends everything queued on `fd`; a datagram the kernel refuses is skipped and counted.
    void flush(int fd);

    const FaultCounters& faults() const { return faults_; }
    std::uint64_t send_errors() const { return send_errors_; }

  private:
    struct Entry {
        wire::Bytes bytes;
        transport::SocketAddress to;
    };
    Entry& append(const transport::SocketAddress& to);
    bool chance(double rate) { return rate > 0 && uniform_(rng_) < rate; }

    std::vector<Entry> entries_;
    std::size_t used_ = 0;
    // A datagram waiting to change places with the next one, if that is of the same stream.
    struct Held {
        std::size_t index;
        std::uint8_t opcode;
    };
    std::optional<Held> held_;
    std::vector<mmsghdr> headers_;
    std::vector<iovec> iovecs_;
    std::mt19937_64 rng_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    FaultCounters faults_;
    std::uint64_t send_errors_ = 0;
};

}  // namespace pelion::simulator
