// Static descriptors of the registers and RAMs the host touches, and the
// builders of register and RAM transactions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "wire/packet.h"

namespace pelion::wire {

// Describes one register; the builders in registers.cpp use address, width_bits and target_id and
// do not check readable or writable.
struct RegisterDef {
    std::string_view name;
    std::string_view block;
    bool readable;
    bool writable;
    std::uint16_t address;
    std::uint16_t width_bits;
    std::uint8_t target_id;

    // Bytes a value of this register occupies on the wire, least significant first.
    std::size_t value_bytes() const { return (width_bits + 7u) / 8u; }
};

// Describes one RAM; the builders don't check an offset or count against depth_words or
// host_readable.
struct RamDef {
    std::string_view name;
    std::string_view block;
    std::uint16_t depth_words;
    std::uint16_t word_bits;
    std::uint8_t target_id;
    bool host_readable;

    // Rounds up to whole bytes: 8 bits give 1, 12 give 2, 0 gives 0, which build_ram_write
    // refuses.
    std::size_t word_bytes() const { return (word_bits + 7u) / 8u; }
};

namespace registers {
// Fields in declaration order: name, block, readable, writable, address, width_bits, target_id.
inline constexpr RegisterDef kPushDestIp{"push_dest_ip", "network", false, true, 0x24E0, 32, 1};
// 96 bits occupy 12 bytes, the size of Timestamp.
inline constexpr RegisterDef kSetSysTime{"set_sys_time", "system_time", false, true, 0x1000, 96, 1};
inline constexpr RegisterDef kInternalSysTime{
    "internal_sys_time", "system_time", true, false, 0x1100, 96, 1};
inline constexpr RegisterDef kTimeOffset{"offset", "system_time", false, true, 0x1200, 96, 1};
inline constexpr RegisterDef kMajorFpga{"major_fpga", "yaml_version", true, false, 0, 8, 1};
}  // namespace registers

namespace rams {
// Sizes kWhiteningFilterWeights, so adding a RAM there also means raising this count.
inline constexpr std::size_t kWhiteningRamCount = 8;
// dsp.whitening_filter_weights_0 .. _7 on targets 15..22: 4096 words of 8 bits each.
inline constexpr std::array<RamDef, kWhiteningRamCount> kWhiteningFilterWeights{{
    {"whitening_filter_weights_0", "dsp", 4096, 8, 15, true},
    {"whitening_filter_weights_1", "dsp", 4096, 8, 16, true},
    {"whitening_filter_weights_2", "dsp", 4096, 8, 17, true},
    {"whitening_filter_weights_3", "dsp", 4096, 8, 18, true},
    {"whitening_filter_weights_4", "dsp", 4096, 8, 19, true},
    {"whitening_filter_weights_5", "dsp", 4096, 8, 20, true},
    {"whitening_filter_weights_6", "dsp", 4096, 8, 21, true},
    {"whitening_filter_weights_7", "dsp", 4096, 8, 22, true},
}};
}  // namespace rams

// Read request with word count 1 and no payload.
Bytes build_register_read(const RegisterDef& reg, std::uint16_t sequence);
// Fails unless the value is exactly reg.value_bytes() long; unused high bits of the last byte are
// cleared.
Result<Bytes> build_register_write(const RegisterDef& reg, std::span<const std::uint8_t> value,
                                   std::uint16_t sequence);
// word_offset becomes the header address; no payload.
Bytes build_ram_read(const RamDef& ram, std::uint16_t word_offset, std::uint16_t word_count,
                     std::uint16_t sequence);
// Fails on a zero word width, a length that isn't whole words, or more than 65,535 words.
Result<Bytes> build_ram_write(const RamDef& ram, std::uint16_t word_offset,
                              std::span<const std::uint8_t> words, std::uint16_t sequence);

}  // namespace pelion::wire
