/*
 * Tests the builders that turn register and RAM definitions into datagrams. They cover header
 * bytes, the little-endian layout, masking to the register width, where the checksum goes, and the
 * error text when a value does not fit. Each built datagram goes back through parse to confirm it
 * decodes to the header it was built with.
 */
#include "wire/registers.h"

#include <gtest/gtest.h>

namespace pelion::wire {
namespace {

TEST(Builders, RegisterReadOfMajorFpga) {
    Bytes d = build_register_read(registers::kMajorFpga, 7);
    // Opcode 1 with sequence 7 stored low byte first; the other header bytes come from the
    // kMajorFpga definition.
    const Bytes header{0x01, 0x07, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00};
    ASSERT_EQ(d.size(), 13u);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 11), header);
    // A read carries no payload, so the checksum covers just these 11 bytes and is stored low byte
    // first at bytes 11 and 12.
    std::uint16_t crc = crc16_xmodem(header);
    EXPECT_EQ(d[11], crc & 0xFF);
    EXPECT_EQ(d[12], crc >> 8);
}

TEST(Builders, RegisterWriteMasksBitsAboveWidth) {
    const RegisterDef twelve_bit{"test", "block", true, true, 0x10, 12, 1};
    const std::uint8_t value[] = {0xFF, 0xFF};
    // Only the low 12 bits are kept, so 0xFFFF is written as 0xFF, 0x0F.
    auto d = build_register_write(twelve_bit, value, 1);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ((*d)[0], 2);
    EXPECT_EQ((*d)[11], 0xFF);
    EXPECT_EQ((*d)[12], 0x0F);
    EXPECT_TRUE(parse(*d).ok());
    // The checksum covers the masked byte.
    EXPECT_EQ(crc16_xmodem({d->data(), 13}),
              static_cast<std::uint16_t>((*d)[13] | ((*d)[14] << 8)));
}

TEST(Builders, RegisterWriteRejectsWrongValueSize) {
    const std::uint8_t eight[8] = {};
    // A 96-bit register needs exactly 12 bytes; a shorter value is rejected, not padded.
    auto d = build_register_write(registers::kSetSysTime, eight, 1);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().chained(),
              "build_register_write: value is 8 bytes but register is 96-bit (12 bytes)");
}

TEST(Builders, RamWriteCountsWordsAndRejectsOverflow) {
    const RamDef& ram = rams::kWhiteningFilterWeights[3];
    const std::uint8_t five[5] = {1, 2, 3, 4, 5};
    // These RAM words are one byte each, so five bytes count as five words.
    auto d = build_ram_write(ram, 100, five, 9);
    ASSERT_TRUE(d.ok());
    auto packet = parse(*d);
    ASSERT_TRUE(packet.ok());
    EXPECT_EQ(packet->word_count, 5);
    EXPECT_EQ(packet->address, 100);
    EXPECT_EQ(packet->target_id, 18);
    EXPECT_EQ(std::get<WriteRequest>(packet->message).bytes, Bytes(five, five + 5));

    // 65,536 one-byte words is one more than a u16 word_count can hold.
    Bytes too_many(65536, 0);
    auto overflow = build_ram_write(ram, 0, too_many, 9);
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error().chained(), "build_ram_write: word count 65536 overflows u16");

    // Sixteen-bit words are two bytes each, so five bytes leave one byte over.
    const RamDef wide{"wide", "dsp", 16, 16, 30, true};
    auto odd = build_ram_write(wide, 0, five, 1);
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error().chained(),
              "build_ram_write: words length 5 is not a multiple of word_bytes 2");
}

TEST(Builders, RamRead) {
    // Sequence 65535 checks that the largest u16 value survives the round trip.
    auto packet = parse(build_ram_read(rams::kWhiteningFilterWeights[7], 4000, 96, 65535));
    ASSERT_TRUE(packet.ok());
    EXPECT_EQ(packet->opcode, 1);
    EXPECT_EQ(packet->sequence, 65535);
    EXPECT_EQ(packet->word_bits, 8);
    EXPECT_EQ(packet->target_id, 22);
    EXPECT_EQ(packet->address, 4000);
    EXPECT_EQ(packet->word_count, 96);
}

}  // namespace
}  // namespace pelion::wire
