/*
 * Decodes and encodes sensor datagrams, each an 11-byte little-endian header, a payload and a
 * 2-byte CRC-16/XMODEM trailer. parse checks the minimum length and the opcode byte, then hands
 * the slice between header and trailer to parse_message_payload and reads the header fields and
 * stored checksum by fixed offsets. parse_message_payload copies variable-length kinds into owned
 * vectors and copies fixed-size kinds byte for byte after an exact size check. Encoding runs the
 * other way: encode_header_and_payload lays out the same offsets in a cleared buffer, then
 * append_crc checksums everything written so far and appends the result.
 */
#include "wire/packet.h"

#include <array>
#include <cstring>

namespace pelion::wire {
namespace {

// Slice-by-8 tables: kCrcTables[k][b] is the register after byte b followed by k zero bytes,
// starting from 0. The receiver checks every stream datagram, so eight bytes go through one step
// of eight independent lookups instead of eight dependent ones.
constexpr std::array<std::array<std::uint16_t, 256>, 8> make_crc_tables() {
    // Table 0 is the plain byte table; each later table adds one more zero byte, so one lookup per
    // table handles a byte sitting k places before the end of an 8-byte block.
    std::array<std::array<std::uint16_t, 256>, 8> tables{};
    for (unsigned i = 0; i < 256; ++i) {
        // The byte enters the high half of the register, and the eight shifts run most significant
        // bit first; for example, byte 1 starts as 0x0100 and ends as 0x1021.
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        tables[0][i] = crc;
    }
    for (std::size_t k = 1; k < tables.size(); ++k)
        for (unsigned i = 0; i < 256; ++i) {
            const std::uint16_t previous = tables[k - 1][i];
            // Pushing one zero byte through means shifting left by 8 and folding the byte that
            // leaves the top back in through table 0.
            tables[k][i] = static_cast<std::uint16_t>((previous << 8) ^ tables[0][previous >> 8]);
        }
    return tables;
}
// Built at compile time, so no lookup ever sees an unfilled table.
constexpr auto kCrcTables = make_crc_tables();

std::uint16_t read_u16(const std::uint8_t* p) {
    // Low byte first: the bytes 0x34, 0x12 read as 0x1234.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
void put_u16(Bytes& out, std::uint16_t v) {
    // Low byte first, the mirror of read_u16, so encoding and parsing agree on every u16 field.
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

template <class T>
Result<MessagePayload> fixed(std::span<const std::uint8_t> payload, const char* name) {
    // Too short and too long are both refused; the error names the kind and both sizes.
    if (payload.size() != sizeof(T))
        return Error::format("Payload size mismatch for {}: expected {} bytes, got {}", name,
                             sizeof(T), payload.size());
    T value;
    // The payload bytes are copied unchanged, so T's in-memory layout is taken as its wire layout.
    std::memcpy(&value, payload.data(), sizeof(T));
    return MessagePayload{std::in_place_type<T>, value};
}

Bytes copy(std::span<const std::uint8_t> payload) {
    // An owned copy, so the decoded record outlives the datagram buffer it came from.
    return Bytes(payload.begin(), payload.end());
}

// The payload bytes of any kind, as they go on the wire.
std::span<const std::uint8_t> payload_bytes(const MessagePayload& message) {
    return std::visit(
        [](const auto& m) -> std::span<const std::uint8_t> {
            // Kinds that carry a `bytes` vector (the request, response and unknown-opcode kinds)
            // emit it unchanged; fixed-size kinds go through as_bytes.
            if constexpr (requires { m.bytes; }) {
                return {m.bytes.data(), m.bytes.size()};
            } else {
                return as_bytes(m);
            }
        },
        message);
}

}  // namespace

Result<Opcode> opcode_from_byte(std::uint8_t byte) {
    // Only the enumerator values of Opcode pass; any other byte, such as 0x0E or 0x81, becomes an
    // error.
    switch (byte) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
        case 0x2C:
        case 0x2D:
        case 0x2E:
        case 0x80:
        case 0x89:
        case 0xAD:
            return static_cast<Opcode>(byte);
        default:
            return Error::format("Invalid opcode: {:#04x}", byte);
    }
}

std::uint16_t crc16_xmodem(std::span<const std::uint8_t> bytes) {
    const auto& t = kCrcTables;
    // Starting from zero with no final XOR, an empty span yields 0.
    std::uint16_t crc = 0;
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    // With zero start and no final XOR, the register folds into the next two bytes.
    for (; left >= 8; p += 8, left -= 8)
        crc = static_cast<std::uint16_t>(
            t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]] ^
            t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    // The 0 to 7 bytes left after the 8-byte blocks go one at a time; a 10-byte input takes one
    // block step and then two single steps.
    for (; left > 0; ++p, --left)
        crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][((crc >> 8) ^ *p) & 0xFF]);
    return crc;
}

Result<MessagePayload> parse_message_payload(Opcode opcode, std::span<const std::uint8_t> payload) {
    // Variable-length kinds accept any length, including zero.
    switch (opcode) {
        case Opcode::ReadRequest:
            return MessagePayload{ReadRequest{copy(payload)}};
        case Opcode::WriteRequest:
            return MessagePayload{WriteRequest{copy(payload)}};
        case Opcode::ResponseMessage:
            return MessagePayload{ResponseMessage{copy(payload)}};
        case Opcode::PeaksMessage:
            return fixed<PeaksMessage>(payload, "PeaksMessage");
        case Opcode::HeartbeatMessage:
            return fixed<HeartbeatMessage>(payload, "HeartbeatMessage");
        case Opcode::SdlCommand:
            return fixed<SdlCommand>(payload, "SdlCommand");
        case Opcode::McuBootimageWrite:
            return fixed<McuBootimageWrite>(payload, "McuBootimageWrite");
        case Opcode::McuBootimageHostread:
            return fixed<McuBootimageHostread>(payload, "McuBootimageHostread");
        case Opcode::QspiMailboxWrite:
            return fixed<QspiMailboxWrite>(payload, "QspiMailboxWrite");
        case Opcode::DebugConfigMailboxWrite:
            return fixed<DebugConfigMailboxWrite>(payload, "DebugConfigMailboxWrite");
        case Opcode::BasaltWhoami:
            return fixed<BasaltWhoami>(payload, "BasaltWhoami");
        default:
            // Every opcode without a listed case keeps its opcode and raw bytes, so encoding it
            // emits the same payload.
            return MessagePayload{UnknownOpcode{opcode, copy(payload)}};
    }
}

Result<BasaltUdpPacket> parse(std::span<const std::uint8_t> datagram) {
    const std::size_t n = datagram.size();
    // 13 bytes is an empty payload plus header and trailer; anything shorter can't hold the fixed
    // fields.
    if (n < kMinDatagramSize)
        return Error::format("Packet too small: expected at least {} bytes, got {}",
                             kMinDatagramSize, n);
    const std::uint8_t* p = datagram.data();
    // The opcode is validated before the payload, so an unknown byte fails without decoding
    // anything.
    PELION_TRY(Opcode opcode, opcode_from_byte(p[0]));
    PELION_TRY(MessagePayload message,
               parse_message_payload(opcode, datagram.subspan(kHeaderSize, n - kMinDatagramSize)));
    return BasaltUdpPacket{
        .message = std::move(message),
        .crc = read_u16(p + n - kCrcSize),
        .opcode = p[0],
        .sequence = read_u16(p + 1),
        .reserved = p[3],
        .word_bits = read_u16(p + 4),
        .target_id = p[6],
        .address = read_u16(p + 7),
        .word_count = read_u16(p + 9),
    };
}

namespace {
void encode_header_and_payload(Bytes& out, std::uint8_t opcode, std::uint16_t sequence,
                               std::uint8_t reserved, std::uint16_t word_bits,
                               std::uint8_t target_id, std::uint16_t address,
                               std::uint16_t word_count, std::span<const std::uint8_t> payload) {
    // Clearing rather than reallocating is what lets encode_into reuse the caller's capacity.
    out.clear();
    // Header, payload and trailer together, so the CRC append doesn't reallocate.
    out.reserve(kMinDatagramSize + payload.size());
    // Field order and widths must match the offsets parse reads: opcode 0, sequence 1..2, reserved
    // 3, word_bits 4..5, target_id 6, address 7..8, word_count 9..10.
    out.push_back(opcode);
    put_u16(out, sequence);
    out.push_back(reserved);
    put_u16(out, word_bits);
    out.push_back(target_id);
    put_u16(out, address);
    put_u16(out, word_count);
    out.insert(out.end(), payload.begin(), payload.end());
}
void append_crc(Bytes& out) {
    // The checksum covers every byte already in `out`, so this must run after the header and
    // payload are in and before anything else is appended.
    put_u16(out, crc16_xmodem(out));
}
}  // namespace

void encode_into(const BasaltUdpPacket& packet, Bytes& out) {
    // The opcode byte comes from packet.opcode, not from whichever alternative `message` holds,
    // and packet.crc is not used.
    encode_header_and_payload(out, packet.opcode, packet.sequence, packet.reserved,
                              packet.word_bits, packet.target_id, packet.address, packet.word_count,
                              payload_bytes(packet.message));
    append_crc(out);
}

Bytes to_bytes(const BasaltUdpPacket& packet) {
    Bytes out;
    encode_into(packet, out);
    return out;
}

Bytes encode_datagram(Opcode opcode, std::uint16_t sequence, std::uint16_t word_bits,
                      std::uint8_t target_id, std::uint16_t address, std::uint16_t word_count,
                      std::span<const std::uint8_t> payload) {
    Bytes out;
    // The reserved byte is always written as 0 here.
    encode_header_and_payload(out, static_cast<std::uint8_t>(opcode), sequence, 0, word_bits,
                              target_id, address, word_count, payload);
    append_crc(out);
    return out;
}

}  // namespace pelion::wire
