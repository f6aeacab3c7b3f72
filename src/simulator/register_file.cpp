/*
 * Dispatches each register read or write by target and address. The live clock-time register goes
 * through FpgaClock, the version register answers the constructor's byte, whitening-RAM targets
 * address byte vectors sized from the wire RAM table, and every other address is stored in a map
 * keyed by target and address. Writes to the clock-setting registers are applied to the clock and
 * also stored in the map.
 */
#include "simulator/register_file.h"

#include <algorithm>

namespace pelion::simulator {
namespace {

bool is(const RegisterAccess& access, const wire::RegisterDef& reg) {
    return access.target_id == reg.target_id && access.address == reg.address;
}

// Rounds up to whole bytes: 12 bits gives 2 bytes, and 0 bits gives 0.
std::size_t word_bytes(const RegisterAccess& access) {
    return (access.word_bits + 7u) / 8u;
}

}  // namespace

RegisterFile::RegisterFile(std::uint8_t major_fpga_version) : major_fpga_(major_fpga_version) {
    // Slot i matches table entry i, the same order whitening_index searches, and starts
    // zero-filled.
    for (std::size_t i = 0; i < whitening_.size(); ++i)
        whitening_[i].assign(wire::rams::kWhiteningFilterWeights[i].depth_words, 0);
}

std::vector<std::uint8_t>* RegisterFile::ram_for(std::uint8_t target_id) {
    // Delegates to the const overload so the lookup exists only once.
    return const_cast<std::vector<std::uint8_t>*>(std::as_const(*this).ram_for(target_id));
}

const std::vector<std::uint8_t>* RegisterFile::ram_for(std::uint8_t target_id) const {
    const auto index = whitening_index(target_id);
    return index ? &whitening_[*index] : nullptr;
}

// A linear search in which the first matching target wins.
std::optional<std::size_t> RegisterFile::whitening_index(std::uint8_t target_id) {
    for (std::size_t i = 0; i < wire::rams::kWhiteningFilterWeights.size(); ++i)
        if (wire::rams::kWhiteningFilterWeights[i].target_id == target_id) return i;
    return std::nullopt;
}

wire::Bytes RegisterFile::read(const RegisterAccess& access, const FpgaClock& clock,
                               std::int64_t sensor_now) const {
    using namespace wire::registers;
    // Computed live and never stored, and checked before the RAMs and the map.
    if (is(access, kInternalSysTime)) {
        auto value = FpgaClock::to_register(clock.now_ns(sensor_now));
        return {value.begin(), value.end()};
    }
    if (is(access, kMajorFpga)) return {major_fpga_};
    if (const auto* ram = ram_for(access.target_id)) {
        // Whitening RAMs hold one byte per word; words past the end read as zero.
        wire::Bytes words(access.word_count, 0);
        for (std::size_t i = 0; i < words.size() && access.address + i < ram->size(); ++i)
            words[i] = (*ram)[access.address + i];
        return words;
    }
    // A word count of 0 reads as one word; 32-bit words with count 0 give 4 bytes.
    const std::size_t length = word_bytes(access) * std::max<std::uint16_t>(access.word_count, 1);
    wire::Bytes value(length, 0);
    // The stored value is cut to the requested length or zero-padded up to it.
    if (auto it = registers_.find({access.target_id, access.address}); it != registers_.end())
        std::copy_n(it->second.begin(), std::min(length, it->second.size()), value.begin());
    return value;
}

void RegisterFile::write(const RegisterAccess& access, std::span<const std::uint8_t> payload,
                         FpgaClock& clock, std::int64_t sensor_now) {
    using namespace wire::registers;
    if (auto* ram = ram_for(access.target_id)) {
        // Bytes past the RAM's depth are ignored.
        for (std::size_t i = 0; i < payload.size() && access.address + i < ram->size(); ++i)
            (*ram)[access.address + i] = payload[i];
        return;
    }
    // The loaded time takes effect from the current sensor time, and a new offset replaces the old
    // one.
    if (is(access, kSetSysTime)) clock.load(FpgaClock::time_from_register(payload), sensor_now);
    if (is(access, kTimeOffset)) clock.set_offset(FpgaClock::offset_from_register(payload));
    // Replaces the whole stored value, whatever its previous length.
    registers_[{access.target_id, access.address}].assign(payload.begin(), payload.end());
}

std::uint32_t RegisterFile::push_dest_ip() const {
    auto it = registers_.find(
        {wire::registers::kPushDestIp.target_id, wire::registers::kPushDestIp.address});
    if (it == registers_.end()) return 0;
    std::uint32_t value = 0;
    // Takes up to 4 bytes, least significant first: {0x04, 0x03, 0x02, 0x01} gives 0x01020304.
    for (std::size_t i = std::min<std::size_t>(it->second.size(), 4); i-- > 0;)
        value = (value << 8) | it->second[i];
    return value;
}

}  // namespace pelion::simulator
