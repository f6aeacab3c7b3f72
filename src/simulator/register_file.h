// The simulated FPGA's registers and RAMs as the host reaches them with read
// and write requests: the clock registers drive the FpgaClock, the version
// register answers a configured byte, the whitening RAMs keep what was last
// written, and every other register reads back its last written value (zeros
// before any write).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "simulator/fpga_clock.h"
#include "wire/packet.h"
#include "wire/registers.h"

namespace pelion::simulator {

// The addressing fields of a read or write request's header.
struct RegisterAccess {
    std::uint8_t target_id = 0;
    std::uint16_t address = 0;  // register address, or the first word of a RAM access
    std::uint16_t word_bits = 0;
    std::uint16_t word_count = 0;
};

class RegisterFile {
  public:
    explicit RegisterFile(std::uint8_t major_fpga_version);

    // The reply payload of a read: the value least significant byte first, or the RAM words.
    wire::Bytes read(const RegisterAccess& access, const FpgaClock& clock,
                     std::int64_t sensor_now) const;
    void write(const RegisterAccess& access, std::span<const std::uint8_t> payload,
               FpgaClock& clock, std::int64_t sensor_now);

    // True for the targets of the RAMs kept here.
    bool is_ram(std::uint8_t target_id) const { return ram_for(target_id) != nullptr; }
    // The index of the whitening RAM on `target_id` (0 .. 7), if it is one.
    static std::optional<std::size_t> whitening_index(std::uint8_t target_id);
    // network.push_dest_ip: 0 (reply to the last sender) until written.
    std::uint32_t push_dest_ip() const;
    std::span<const std::uint8_t> whitening_ram(std::size_t index) const {
        return whitening_.at(index);
    }

  private:
    using Key = std::pair<std::uint8_t, std::uint16_t>;
    std::vector<std::uint8_t>* ram_for(std::uint8_t target_id);
    const std::vector<std::uint8_t>* ram_for(std::uint8_t target_id) const;

    std::uint8_t major_fpga_;
    std::map<Key, wire::Bytes> registers_;
    std::array<std::vector<std::uint8_t>, wire::rams::kWhiteningRamCount> whitening_;
};

}  // namespace pelion::simulator
