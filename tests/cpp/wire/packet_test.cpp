/*
 * Tests the wire packet layer: the CRC-16/XMODEM checksum, the opcode table, parsing datagrams
 * into header fields and typed payloads, and re-encoding them. Test datagrams come from two
 * places: the datagram helper, which fills every byte with one value and then sets the opcode, or
 * encode_datagram, which builds one from a payload struct. The parse tests check that each error
 * names the expected size for its opcode, that each opcode lands on its MessagePayload
 * alternative, and that to_bytes gives back a datagram of the same length. A wrong checksum does
 * not stop parsing; the received value is kept, and re-encoding writes a correct one.
 */
#include "wire/packet.h"

#include <gtest/gtest.h>

#include <span>
#include <string_view>
#include <vector>

namespace pelion::wire {
namespace {

// The checksum bytes get the fill value too, so these datagrams usually carry a wrong CRC; they
// parse only because parse does not reject a mismatched checksum. With the 11-byte header and
// 2-byte checksum, opcode 4 with 147 payload bytes gives 160 bytes.
Bytes datagram(std::uint8_t opcode, std::size_t payload_size, std::uint8_t fill = 0xA5) {
    Bytes d(kHeaderSize + payload_size + kCrcSize, fill);
    d[0] = opcode;
    return d;
}

// Views the characters as raw bytes so that text check values can go straight to the checksum.
std::uint16_t crc_of(std::string_view text) {
    return crc16_xmodem({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Published check values of CRC-16/XMODEM.
TEST(Crc16, XmodemCheckValue) {
    EXPECT_EQ(crc_of("123456789"), 0x31C3);
    EXPECT_EQ(crc_of("A"), 0x58E5);
    // Empty input leaves the register at its initial value of 0.
    EXPECT_EQ(crc16_xmodem({}), 0);
}

// The table-driven checksum against the definition computed bit by bit (polynomial 0x1021,
// initial 0, most significant bit first, no reflection, no final XOR), at every length up to a
// few hundred bytes from every alignment, over bytes of every value and over runs of set bits,
// and over a datagram of the largest size.
TEST(Crc16, EqualsTheBitwiseDefinitionAtEveryLengthAndAlignment) {
    // Reference version: each byte is XORed into the top of the 16-bit register, then eight shifts
    // follow, each XORing in 0x1021 when the bit shifted out was set.
    const auto bitwise = [](std::span<const std::uint8_t> bytes) {
        std::uint16_t crc = 0;
        for (const std::uint8_t b : bytes) {
            crc = static_cast<std::uint16_t>(crc ^ (b << 8));
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        return crc;
    };
    // Fixed-seed linear congruential generator, so a failure repeats exactly; only the top byte is
    // kept because the low bits of such a generator cycle with short periods.
    std::vector<std::uint8_t> random(300);
    std::uint32_t state = 12345;
    for (auto& b : random) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    std::vector<std::uint8_t> every_value(300);
    for (std::size_t i = 0; i < every_value.size(); ++i)
        every_value[i] = static_cast<std::uint8_t>(i * 167);  // 167 is odd: all 256 values
    const std::vector<std::uint8_t> ones(300, 0xFF);
    const std::vector<std::uint8_t>* const patterns[] = {&random, &every_value, &ones};
    // Start offsets 0 to 15 exercise each alignment, and the length runs up to the end of the 300
    // bytes, so offset 15 covers lengths 0 to 285.
    for (const auto* data : patterns)
        for (std::size_t offset = 0; offset < 16; ++offset)
            for (std::size_t length = 0; offset + length <= data->size(); ++length) {
                const std::span<const std::uint8_t> bytes(data->data() + offset, length);
                ASSERT_EQ(crc16_xmodem(bytes), bitwise(bytes)) << offset << "+" << length;
            }

    // 65,507 is the largest UDP payload over IPv4: 65,535 minus the 20-byte IP header and the
    // 8-byte UDP header.
    std::vector<std::uint8_t> largest(65'507);
    // Continues the same generator state, so these bytes do not repeat the random pattern above.
    for (auto& b : largest) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    EXPECT_EQ(crc16_xmodem(largest), bitwise(largest));
}

TEST(Opcode, TableAndInvalidBytes) {
    int valid = 0;
    // Counts how many of the 256 byte values opcode_from_byte accepts.
    for (int b = 0; b < 256; ++b) valid += opcode_from_byte(static_cast<std::uint8_t>(b)).ok();
    EXPECT_EQ(valid, 20);
    // The error shows the rejected byte as two lowercase hex digits.
    EXPECT_EQ(opcode_from_byte(14).error().chained(), "Invalid opcode: 0x0e");
    EXPECT_EQ(opcode_from_byte(0xFF).error().chained(), "Invalid opcode: 0xff");
}

TEST(Parse, Errors) {
    struct Case {
        Bytes bytes;
        std::string message;
    };
    // Anything shorter than 13 bytes is rejected on length before its opcode is read; every wrong
    // payload length reports the message type and its fixed size.
    const Case cases[] = {
        {Bytes(12, 1), "Packet too small: expected at least 13 bytes, got 12"},
        {Bytes{}, "Packet too small: expected at least 13 bytes, got 0"},
        {datagram(14, 0), "Invalid opcode: 0x0e"},
        {datagram(5, 279),
         "Payload size mismatch for HeartbeatMessage: expected 280 bytes, got 279"},
        {datagram(4, 148), "Payload size mismatch for PeaksMessage: expected 147 bytes, got 148"},
        {datagram(6, 8), "Payload size mismatch for SdlCommand: expected 9 bytes, got 8"},
        {datagram(7, 0), "Payload size mismatch for McuBootimageWrite: expected 27 bytes, got 0"},
        {datagram(10, 26),
         "Payload size mismatch for McuBootimageHostread: expected 27 bytes, got 26"},
        {datagram(11, 70), "Payload size mismatch for QspiMailboxWrite: expected 69 bytes, got 70"},
        {datagram(12, 1),
         "Payload size mismatch for DebugConfigMailboxWrite: expected 39 bytes, got 1"},
        {datagram(13, 23), "Payload size mismatch for BasaltWhoami: expected 22 bytes, got 23"},
    };
    for (const auto& c : cases) {
        auto result = parse(c.bytes);
        ASSERT_FALSE(result.ok()) << c.message;
        EXPECT_EQ(result.error().chained(), c.message);
    }
}

// Fixed-layout opcodes map to their own alternatives, while opcodes 0, 8, 9 and the high ones all
// land on alternative 11 with payloads of any length, such as 0xAD with 300 bytes.
TEST(Parse, EveryOpcodeDecodesToItsKind) {
    struct Case {
        std::uint8_t opcode;
        std::size_t payload;
        std::size_t index;  // alternative of MessagePayload
    };
    const Case cases[] = {{1, 0, 0},     {2, 5, 1},     {3, 12, 2},    {4, 147, 3},
                          {5, 280, 4},   {6, 9, 5},     {7, 27, 6},    {10, 27, 7},
                          {11, 69, 8},   {12, 39, 9},   {13, 22, 10},  {0, 3, 11},
                          {8, 0, 11},    {9, 1, 11},    {0x2C, 2, 11}, {0x2D, 2, 11},
                          {0x2E, 2, 11}, {0x80, 2, 11}, {0x89, 2, 11}, {0xAD, 300, 11}};
    for (const auto& c : cases) {
        Bytes d = datagram(c.opcode, c.payload);
        auto packet = parse(d);
        ASSERT_TRUE(packet.ok()) << int(c.opcode) << ": " << packet.error().chained();
        EXPECT_EQ(packet->message.index(), c.index) << int(c.opcode);
        // Same length after re-encoding shows the payload was neither cut short nor padded.
        EXPECT_EQ(to_bytes(*packet).size(), d.size());
    }
}

TEST(Parse, MinimalReadRequestIsEmpty) {
    Bytes d = datagram(1, 0);
    auto packet = parse(d);
    ASSERT_TRUE(packet.ok());
    EXPECT_TRUE(std::get<ReadRequest>(packet->message).bytes.empty());
}

TEST(Parse, HeaderFieldsAndPeaksLayout) {
    PeaksMessage peaks{};
    peaks.timestamp.secs = 0x0102030405060708ull;
    peaks.timestamp.nanos = 999;
    peaks.ramp_count = 0xBEEF;
    peaks.laser_waveform_segment = 1;
    peaks.mirror_encoder_count_latched = -1234;
    peaks.switch_setting = 15;
    peaks.frame_start_toggle = 1;
    peaks.peaks[7] = {11, 22, 33, 44, 55};
    // Arguments after the opcode are sequence, word_bits, target_id, address and word_count, as
    // the header checks below confirm.
    Bytes d = encode_datagram(Opcode::PeaksMessage, 0x1234, 0x5566, 0x77, 0x8899, 0xAABB,
                              as_bytes(peaks));
    ASSERT_EQ(d.size(), 11u + 147u + 2u);
    // Spot-check the little-endian wire positions against the table, independently of the struct.
    EXPECT_EQ(d[1], 0x34);
    // The sequence is stored low byte first: 0x1234 becomes 0x34, 0x12.
    EXPECT_EQ(d[2], 0x12);
    EXPECT_EQ(d[11 + 4], 0x08);              // seconds start at payload byte 4
    EXPECT_EQ(d[11 + 12], 0xEF);             // ramp_count
    // The channel entries start at payload byte 19 and are 16 bytes each; the frequency bin is
    // byte 2 of an entry, so 11 + 19 + 112 + 2 = 144.
    EXPECT_EQ(d[11 + 19 + 7 * 16 + 2], 22);  // channel 7 frequency_bin

    auto packet = parse(d);
    ASSERT_TRUE(packet.ok());
    EXPECT_EQ(packet->opcode, 4);
    EXPECT_EQ(packet->sequence, 0x1234);
    EXPECT_EQ(packet->word_bits, 0x5566);
    EXPECT_EQ(packet->target_id, 0x77);
    EXPECT_EQ(packet->address, 0x8899);
    EXPECT_EQ(packet->word_count, 0xAABB);
    const auto& decoded = std::get<PeaksMessage>(packet->message);
    EXPECT_EQ(decoded.timestamp, peaks.timestamp);
    EXPECT_EQ(+decoded.mirror_encoder_count_latched, -1234);
    EXPECT_EQ(+decoded.peaks[7].right_bin_power, 55u);
}

TEST(Parse, WrongChecksumStillParsesAndReencodesCorrectly) {
    Bytes good = encode_datagram(Opcode::SdlCommand, 3, 0, 0, 0, 0,
                                 as_bytes(SdlCommand{5, 20, 450, 0, 60, 2, 1}));
    Bytes bad = good;
    // Corrupts only the high byte of the stored checksum.
    bad[bad.size() - 1] ^= 0xFF;
    auto packet = parse(bad);
    ASSERT_TRUE(packet.ok());
    // The parsed crc is the received value, read little-endian, not a recomputed one.
    EXPECT_EQ(packet->crc,
              static_cast<std::uint16_t>(bad[bad.size() - 2] | (bad[bad.size() - 1] << 8)));
    // to_bytes recomputes the checksum, so the output matches the good datagram.
    EXPECT_EQ(to_bytes(*packet), good);
}

TEST(Heartbeat, FieldOffsetsMatchWireTable) {
    Bytes payload(280, 0);
    payload[4] = 0xFC;  // product_id -4
    payload[42] = 7;    // device_state
    payload[44] = 0xC2;
    payload[45] = 0x01;        // hfov 450
    payload[50] = 3;           // msg_status
    payload[108] = 9;          // total_frame_count
    // The peaks block embedded at payload byte 133 uses the same layout, with ramp_count at its
    // byte 12.
    payload[133 + 12] = 0x10;  // embedded ramp_count
    auto decoded = parse_message_payload(Opcode::HeartbeatMessage, payload);
    ASSERT_TRUE(decoded.ok());
    const auto& hb = std::get<HeartbeatMessage>(*decoded);
    EXPECT_EQ(+hb.product_id, -4);
    EXPECT_EQ(+hb.device_state, 7);
    EXPECT_EQ(+hb.hfov, 450);
    EXPECT_EQ(+hb.total_frame_count, 9u);
    EXPECT_EQ(+hb.dsp_peaks.ramp_count, 0x10);
    // sdl_echo copies device_state, hfov and msg_status into the request fields of an SdlCommand.
    SdlCommand echo = hb.sdl_echo();
    EXPECT_EQ(+echo.req_state, 7);
    EXPECT_EQ(+echo.req_hfov, 450);
    EXPECT_EQ(+echo.msg_status, 3);
}

TEST(Timestamp, ClampsAndConvertsSystemTime) {
    Timestamp t;
    t.nanos = 1'500'000'000;
    t.secs = ~0ull;
    // Nanoseconds above one second clamp to 999,999,999, and seconds above the signed range clamp
    // to INT64_MAX.
    EXPECT_EQ(t.nanoseconds(), 999'999'999u);
    EXPECT_EQ(t.seconds(), INT64_MAX);

    using namespace std::chrono;
    t.set_from_systemtime(
        system_clock::time_point(seconds(1'700'000'000) + nanoseconds(123'456'789)));
    EXPECT_EQ(+t.secs, 1'700'000'000u);
    EXPECT_EQ(+t.nanos, 123'456'789u);
    // A time before the epoch gives an all-zero timestamp instead of a wrapped value.
    t.set_from_systemtime(system_clock::time_point(-seconds(5)));
    EXPECT_EQ(t, Timestamp{});

    // Read as one little-endian 96-bit integer: seconds * 2^32 + nanoseconds.
    Timestamp u{7, 3};
    // The brace order sets nanos to 7 and secs to 3, so nanoseconds fill bytes 0 to 3 and seconds
    // start at byte 4, as in the peaks payload.
    std::uint8_t raw[12];
    std::memcpy(raw, &u, sizeof raw);
    EXPECT_EQ(raw[0], 7);
    EXPECT_EQ(raw[4], 3);
}

}  // namespace
}  // namespace pelion::wire
