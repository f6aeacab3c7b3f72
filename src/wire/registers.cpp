/*
 * Builds register and RAM request datagrams from the static descriptors by mapping descriptor
 * fields onto header fields and passing them to encode_datagram. Register reads and writes always
 * send a word count of 1 with the register address, while RAM transactions send a word offset in
 * the address field and a caller-chosen count. Reads carry no payload; writes validate the payload
 * length first and return an error instead of a datagram when it doesn't fit.
 */
#include "wire/registers.h"

namespace pelion::wire {

Bytes build_register_read(const RegisterDef& reg, std::uint16_t sequence) {
    // A read names one register and carries an empty payload.
    return encode_datagram(Opcode::ReadRequest, sequence, reg.width_bits, reg.target_id,
                           reg.address, 1, {});
}

Result<Bytes> build_register_write(const RegisterDef& reg, std::span<const std::uint8_t> value,
                                   std::uint16_t sequence) {
    // The value must be exactly value_bytes long: a 96-bit register needs 12 bytes, an 8-bit one
    // needs 1.
    if (value.size() != reg.value_bytes())
        return Error::format(
            "build_register_write: value is {} bytes but register is {}-bit ({} bytes)",
            value.size(), reg.width_bits, reg.value_bytes());
    Bytes payload(value.begin(), value.end());
    // Values are least significant byte first, so bits past the width sit in the last byte; a
    // 12-bit register keeps only the low 4 bits of byte 2 (mask 0x0F), while whole-byte widths
    // pass unchanged.
    if (unsigned spare = reg.width_bits % 8; spare != 0 && !payload.empty())
        payload.back() &= static_cast<std::uint8_t>((1u << spare) - 1);
    return encode_datagram(Opcode::WriteRequest, sequence, reg.width_bits, reg.target_id,
                           reg.address, 1, payload);
}

Bytes build_ram_read(const RamDef& ram, std::uint16_t word_offset, std::uint16_t word_count,
                     std::uint16_t sequence) {
    // The word offset goes into the header's address field, and the payload is empty.
    return encode_datagram(Opcode::ReadRequest, sequence, ram.word_bits, ram.target_id, word_offset,
                           word_count, {});
}

Result<Bytes> build_ram_write(const RamDef& ram, std::uint16_t word_offset,
                              std::span<const std::uint8_t> words, std::uint16_t sequence) {
    const std::size_t word_bytes = ram.word_bytes();
    // A zero-width RAM has no words to write; refuse rather than divide by zero.
    if (word_bytes == 0 || words.size() % word_bytes != 0)
        return Error::format("build_ram_write: words length {} is not a multiple of word_bytes {}",
                             words.size(), word_bytes);
    const std::size_t count = words.size() / word_bytes;
    // word_count is a 16-bit header field: 65,536 one-byte words give a count of 65,536 and are
    // refused.
    if (count > 0xFFFF) return Error::format("build_ram_write: word count {} overflows u16", count);
    // The words go out as given, with no masking of unused bits.
    return encode_datagram(Opcode::WriteRequest, sequence, ram.word_bits, ram.target_id,
                           word_offset, static_cast<std::uint16_t>(count), words);
}

}  // namespace pelion::wire
