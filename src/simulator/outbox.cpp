/*
 * Queues encoded datagrams with their destinations and sends them in batches through sendmmsg.
 * Push-stream datagrams pass through fault injection, which draws from a seeded 64-bit Mersenne
 * Twister and counts each fault it applies. Replies go through add_reply untouched, stream
 * datagrams through add_stream, and flush empties the queue, so callers alternate between adding
 * and flushing. Slots past used_ keep their allocations across flushes and are overwritten by
 * later appends. A held reorder candidate never outlives a flush.
 */
#include "simulator/outbox.h"

#include <cerrno>
#include <utility>

#include "common/logging.h"

namespace pelion::simulator {
namespace {

const log::Logger logger{"basalt_simulator::outbox"};

// Opcodes in the table without a decoder: the host receives and skips them.
constexpr std::uint8_t kUndecodedOpcodes[] = {0x00, 0x08, 0x09, 0x2C, 0x2D, 0x2E, 0x80, 0x89, 0xAD};
constexpr std::size_t kMaxBurst = 1024;  // sendmmsg takes at most UIO_MAXIOV messages

}  // namespace

Status FaultConfig::validate() const {
    const std::pair<const char*, double> rates[] = {
        {"drop_rate", drop_rate},
        {"duplicate_rate", duplicate_rate},
        {"reorder_rate", reorder_rate},
        {"corrupt_checksum_rate", corrupt_checksum_rate},
        {"unknown_opcode_rate", unknown_opcode_rate},
        {"dsp_drop_rate", dsp_drop_rate},
        {"read_drop_rate", read_drop_rate}};
    // The negated range test also rejects NaN, which fails both comparisons.
    for (const auto& [name, rate] : rates)
        if (!(rate >= 0 && rate <= 1))
            return Error::format("{} must be in [0, 1], got {}", name, rate);
    if (read_reply_delay.count() < 0)
        return Error::format("read_reply_delay must not be negative, got {} ms",
                             read_reply_delay.count());
    return {};
}

Outbox::Outbox(std::uint64_t seed) : rng_(seed) {}

Outbox::Entry& Outbox::append(const transport::SocketAddress& to) {
    // Grows the vector only when every slot is in use; otherwise it reuses a slot from an earlier
    // flush, so each caller overwrites the slot's bytes.
    if (used_ == entries_.size()) entries_.emplace_back();
    Entry& entry = entries_[used_++];
    entry.to = to;
    return entry;
}

void Outbox::add_reply(const wire::BasaltUdpPacket& packet, const transport::SocketAddress& to) {
    wire::encode_into(packet, append(to).bytes);
}

void Outbox::add_stream(const wire::BasaltUdpPacket& packet, const transport::SocketAddress& to,
                        const FaultConfig& faults) {
    // The stray datagram is queued ahead of the real one and is kept even when the real one is
    // then dropped.
    if (chance(faults.unknown_opcode_rate)) {
        std::uniform_int_distribution<std::size_t> pick(0, std::size(kUndecodedOpcodes) - 1);
        const std::uint8_t junk[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2, 3};
        append(to).bytes = wire::encode_datagram(
            static_cast<wire::Opcode>(kUndecodedOpcodes[pick(rng_)]), 0, 0, 0, 0, 0, junk);
        ++faults_.unknown_injected;
    }
    const bool dsp = packet.opcode == static_cast<std::uint8_t>(wire::Opcode::PeaksMessage);
    // `||` short-circuits, so the DSP draw happens only for peaks datagrams that escaped the
    // general drop. A dropped datagram leaves any held one still waiting.
    if (chance(faults.drop_rate) || (dsp && chance(faults.dsp_drop_rate))) {
        ++faults_.dropped;
        return;
    }
    Entry& entry = append(to);
    wire::encode_into(packet, entry.bytes);
    if (chance(faults.corrupt_checksum_rate)) {
        // XOR with 0xA5 always changes the last byte.
        entry.bytes.back() ^= 0xA5;
        ++faults_.corrupted;
    }
    std::size_t index = used_ - 1;
    // The new datagram moves into the held slot and the held one moves to the end; any stray
    // queued between them stays put. `index` follows the new datagram so that a duplicate copies
    // it. After a swap, no new hold is drawn.
    if (held_ && held_->opcode == packet.opcode) {
        // Change places with the held datagram of the same stream.
        std::swap(entries_[held_->index], entries_[index]);
        index = held_->index;
        held_.reset();
        ++faults_.reordered;
    } else if (chance(faults.reorder_rate)) {
        held_ = Held{index, packet.opcode};
    } else {
        // A datagram that neither swaps nor is held clears the hold. A hold therefore pairs only
        // with the next stream datagram that is actually queued, and only if that datagram has the
        // same opcode.
        held_.reset();
    }
    // The copy is taken from the datagram's final slot, so it carries any checksum corruption and
    // is queued last.
    if (chance(faults.duplicate_rate)) {
        Entry& copy = append(to);
        copy.bytes = entries_[index].bytes;
        ++faults_.duplicated;
    }
}

void Outbox::flush(int fd) {
    // Held indexes refer to slots that become free once used_ is reset.
    held_.reset();
    std::size_t sent = 0;
    while (sent < used_) {
        const std::size_t count = std::min(used_ - sent, kMaxBurst);
        headers_.resize(count);
        iovecs_.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            Entry& entry = entries_[sent + i];
            // The iovecs point into the entries' buffers, so entries_ must not be resized until
            // sendmmsg has returned.
            iovecs_[i] = {entry.bytes.data(), entry.bytes.size()};
            headers_[i] = {};
            headers_[i].msg_hdr.msg_name = &entry.to.storage;
            headers_[i].msg_hdr.msg_namelen = entry.to.length;
            headers_[i].msg_hdr.msg_iov = &iovecs_[i];
            headers_[i].msg_hdr.msg_iovlen = 1;
        }
        // sendmmsg may send fewer than `count`; the loop resumes after the last datagram sent.
        const int n = ::sendmmsg(fd, headers_.data(), static_cast<unsigned>(count), 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // The first datagram was refused (no route, unreachable group, ...): skip it.
            if (send_errors_++ % 1000 == 0)
                logger.warn("sending to {} failed: {} ({} send errors so far)",
                            entries_[sent].to.to_string(), transport::os_error_text(errno),
                            send_errors_);
            // A zero or failed return skips one datagram. Post-increment logs on the 1st, 1001st,
            // … error, and the count in the log already includes the current error.
            ++sent;
        }
    }
    // Only the count is reset; entries keep their buffers for reuse.
    used_ = 0;
}

}  // namespace pelion::simulator
