/*
 * Checks the simulated FPGA clock's 96-bit register encoding and time arithmetic, and the register
 * file that sits on top of it. Every RegisterFile read and write takes the clock and the current
 * host time, so writes to the set-time and offset registers steer the clock, and later reads of
 * the system-time register report it at the given instant.
 */
#include "simulator/register_file.h"

#include <gtest/gtest.h>

#include <numeric>

namespace pelion::simulator {
namespace {

using wire::Bytes;
namespace regs = wire::registers;

// Describes one word of the register's own width at its target and address.
RegisterAccess access(const wire::RegisterDef& reg) {
    return {reg.target_id, reg.address, reg.width_bits, 1};
}

TEST(FpgaClock, RegisterFormAndCorrections) {
    // 1.5 s is 1 × 2^32 + 500,000,000 in the 96-bit form.
    auto bytes = FpgaClock::to_register(1'500'000'000);
    const Bytes expected = {0x00, 0x65, 0xCD, 0x1D, 0x01, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
    EXPECT_EQ(FpgaClock::time_from_register(bytes), 1'500'000'000);

    // All ones with a low byte of 0xFE is -2 in 96-bit two's complement, so the offset form is
    // signed, while the all-ones time form below saturates instead.
    Bytes minus_two(12, 0xFF);
    minus_two[0] = 0xFE;
    EXPECT_EQ(FpgaClock::offset_from_register(minus_two), -2);
    EXPECT_EQ(FpgaClock::offset_from_register(Bytes{0x10, 0x27, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
              10'000);
    // Seconds beyond the signed 64-bit nanosecond range saturate.
    EXPECT_EQ(FpgaClock::time_from_register(Bytes(12, 0xFF)),
              std::numeric_limits<std::int64_t>::max());

    // The clock reports its loaded time plus the host time elapsed since the reference: 5 s +
    // (1,100 − 100) ns.
    FpgaClock clock(5'000'000'000, 100);
    EXPECT_EQ(clock.now_ns(1'100), 5'000'001'000);
    clock.load(7'000'000'000, 2'000);
    EXPECT_EQ(clock.now_ns(3'000), 7'000'001'000);
    // The offset is applied on top of the loaded time: 7,000,001,000 − 250.
    clock.set_offset(-250);
    EXPECT_EQ(clock.now_ns(3'000), 7'000'000'750);
    clock.set_offset(-8'000'000'000);
    EXPECT_EQ(clock.now_ns(3'000), 0);  // never before the epoch

    const auto stamp = FpgaClock::timestamp(7'000'000'750);
    EXPECT_EQ(+stamp.secs, 7u);
    EXPECT_EQ(+stamp.nanos, 750u);
}

TEST(RegisterFile, ClockRegistersDriveTheClock) {
    RegisterFile registers(1);
    FpgaClock clock(1'000, 0);
    auto read_time = [&](std::int64_t now) {
        return FpgaClock::time_from_register(
            registers.read(access(regs::kInternalSysTime), clock, now));
    };
    // Started at 1,000 ns with reference 0, so at host time 500 the register reads 1,500.
    EXPECT_EQ(read_time(500), 1'500);

    const auto loaded = FpgaClock::to_register(42'000'000'000);
    // Loading at host time 1,000 makes 42 s the clock's time at that instant, so a read 200 ns
    // later gives 42 s + 200.
    registers.write(access(regs::kSetSysTime), loaded, clock, 1'000);
    EXPECT_EQ(read_time(1'200), 42'000'000'200);

    Bytes offset(12, 0xFF);  // -1000 in 96-bit two's complement
    offset[0] = 0x18;
    offset[1] = 0xFC;
    registers.write(access(regs::kTimeOffset), offset, clock, 1'300);
    // The offset also applies to a read stamped 1,200, earlier than the 1,300 write: 42 s + 200 −
    // 1,000.
    EXPECT_EQ(read_time(1'200), 41'999'999'200);
    // Loading the clock keeps the correction.
    registers.write(access(regs::kSetSysTime), loaded, clock, 2'000);
    EXPECT_EQ(read_time(2'000), 41'999'999'000);
}

TEST(RegisterFile, VersionPushDestinationAndOtherRegisters) {
    RegisterFile registers(9);
    FpgaClock clock(0, 0);
    EXPECT_EQ(registers.read(access(regs::kMajorFpga), clock, 0), Bytes{9});

    EXPECT_EQ(registers.push_dest_ip(), 0u);
    registers.write(access(regs::kPushDestIp), Bytes{0x54, 0x30, 0xFF, 0xEF}, clock, 0);
    // The four written bytes are assembled with the first byte least significant.
    EXPECT_EQ(registers.push_dest_ip(), 0xEFFF3054u);

    // Registers without a role read zeros of their width until written, then the value.
    const RegisterAccess other{3, 0x40, 16, 1};
    EXPECT_EQ(registers.read(other, clock, 0), (Bytes{0, 0}));
    registers.write(other, Bytes{0xAB, 0xCD}, clock, 0);
    EXPECT_EQ(registers.read(other, clock, 0), (Bytes{0xAB, 0xCD}));
}

TEST(RegisterFile, WhiteningRamsKeepWhatWasWritten) {
    RegisterFile registers(1);
    FpgaClock clock(0, 0);
    const auto& ram = wire::rams::kWhiteningFilterWeights[5];
    Bytes words(100);
    std::iota(words.begin(), words.end(), 1);
    registers.write({ram.target_id, 4000, 8, 100}, words, clock, 0);  // runs past the end

    const Bytes back = registers.read({ram.target_id, 4000, 8, 100}, clock, 0);
    ASSERT_EQ(back.size(), 100u);
    // The write stops at word 4095, the 96th word from 4000, so the last four bytes are dropped.
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 96, words.begin()));
    EXPECT_EQ(back[96], 0);  // past the last word
    EXPECT_EQ(registers.whitening_ram(5)[4095], 96);
    EXPECT_EQ(registers.whitening_ram(4)[4000], 0);  // each RAM on its own target
    // A read of zero words gives back no bytes.
    EXPECT_EQ(registers.read({ram.target_id, 0, 8, 0}, clock, 0), Bytes{});
}

}  // namespace
}  // namespace pelion::simulator
