// Sensor datagrams: the 11-byte header, the opcode table, the decoded record
// and its encoding with the CRC-16/XMODEM trailer.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "common/error.h"
#include "wire/messages.h"

namespace pelion::wire {

// gcc's -Wshadow counts scoped enumerators as shadowing the payload types of the same name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class Opcode : std::uint8_t {
    Unknown0 = 0,
    ReadRequest = 1,
    WriteRequest = 2,
    ResponseMessage = 3,
    PeaksMessage = 4,
    HeartbeatMessage = 5,
    SdlCommand = 6,
    McuBootimageWrite = 7,
    Unknown8 = 8,
    Unknown9 = 9,
    McuBootimageHostread = 10,
    QspiMailboxWrite = 11,
    DebugConfigMailboxWrite = 12,
    BasaltWhoami = 13,
    Unknown2C = 0x2C,
    Unknown2D = 0x2D,
    Unknown2E = 0x2E,
    Unknown80 = 0x80,
    Unknown89 = 0x89,
    UnknownAD = 0xAD,
};
#pragma GCC diagnostic pop

// The opcode for a byte, or "Invalid opcode: 0x.." for bytes outside the table.
Result<Opcode> opcode_from_byte(std::uint8_t byte);

inline constexpr std::size_t kHeaderSize = 11;
inline constexpr std::size_t kCrcSize = 2;
inline constexpr std::size_t kMinDatagramSize = kHeaderSize + kCrcSize;

using Bytes = std::vector<std::uint8_t>;

struct ReadRequest {
    Bytes bytes;
};
struct WriteRequest {
    Bytes bytes;
};
struct ResponseMessage {
    Bytes bytes;
};
struct UnknownOpcode {
    Opcode opcode;
    Bytes bytes;
};

// The decoded payload, one alternative per payload kind.
using MessagePayload =
    std::variant<ReadRequest, WriteRequest, ResponseMessage, PeaksMessage, HeartbeatMessage,
                 SdlCommand, McuBootimageWrite, McuBootimageHostread, QspiMailboxWrite,
                 DebugConfigMailboxWrite, BasaltWhoami, UnknownOpcode>;

// One decoded datagram. It owns its payload bytes.
struct BasaltUdpPacket {
    MessagePayload message;
    std::uint16_t crc = 0;  // as received, or as set by the creator; to_bytes recomputes it
    std::uint8_t opcode = 0;
    std::uint16_t sequence = 0;
    std::uint8_t reserved = 0;
    std::uint16_t word_bits = 0;
    std::uint8_t target_id = 0;
    std::uint16_t address = 0;
    std::uint16_t word_count = 0;
};

// CRC-16/XMODEM: polynomial 0x1021, initial 0, MSB first, no reflection, no final XOR.
std::uint16_t crc16_xmodem(std::span<const std::uint8_t> bytes);

// Decodes the payload of the given opcode; fixed-size kinds must match their size exactly.
Result<MessagePayload> parse_message_payload(Opcode opcode, std::span<const std::uint8_t> payload);

// Decodes one whole datagram. The received checksum is stored, not verified.
Result<BasaltUdpPacket> parse(std::span<const std::uint8_t> datagram);

// Encodes a record; the checksum trailer is always recomputed.
Bytes to_bytes(const BasaltUdpPacket& packet);

// Writes header, payload and checksum into `out` (cleared first); reuses its capacity.
void encode_into(const BasaltUdpPacket& packet, Bytes& out);

// Builds a complete datagram from header fields and payload bytes.
Bytes encode_datagram(Opcode opcode, std::uint16_t sequence, std::uint16_t word_bits,
                      std::uint8_t target_id, std::uint16_t address, std::uint16_t word_count,
                      std::span<const std::uint8_t> payload);

}  // namespace pelion::wire
