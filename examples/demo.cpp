// Datagram round trip over loopback: builds sensor datagrams, sends them through
// the library's UDP sender, receives them with its receiver and decodes them.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <variant>

#include "common/logging.h"
#include "transport/udp_receiver.h"
#include "transport/udp_sender.h"
#include "wire/packet.h"
#include "wire/registers.h"

using namespace pelion;

namespace {

wire::Bytes peaks_datagram(std::uint16_t sequence, std::uint16_t ramp) {
    wire::PeaksMessage peaks{};
    peaks.timestamp.set_from_systemtime(std::chrono::system_clock::now());
    peaks.ramp_count = ramp;
    peaks.laser_waveform_segment = ramp % 2;
    for (std::size_t c = 0; c < wire::kChannels; ++c)
        peaks.peaks[c] = {100, static_cast<std::uint16_t>(200 + c), 1000, 4000, 1500};
    return wire::encode_datagram(wire::Opcode::PeaksMessage, sequence, 0, 0, 0, 0,
                                 wire::as_bytes(peaks));
}

int run() {
    if (auto status = log::init_pelion_logging(); !status)
        fmt::print(stderr, "{}\n", status.error().chained());
    auto receiver = transport::UdpReceiver::create(transport::UnicastReceiverConfig{"127.0.0.1:0"});
    if (!receiver) return fmt::print(stderr, "receiver: {}\n", receiver.error().chained()), 1;
    auto local = receiver->local_address();
    if (!local || !receiver->convert_to_async()) return 1;
    auto sender = transport::UdpSender::create(
        transport::UnicastSenderConfig{"127.0.0.1:0", local->to_string()});
    if (!sender) return fmt::print(stderr, "sender: {}\n", sender.error().chained()), 1;

    std::vector<wire::Bytes> datagrams;
    datagrams.push_back(wire::build_register_read(wire::registers::kMajorFpga, 7));
    wire::HeartbeatMessage heartbeat{};
    heartbeat.serial_number = 5;
    heartbeat.product_id = 4;
    heartbeat.total_frame_count = 1;
    datagrams.push_back(wire::encode_datagram(wire::Opcode::HeartbeatMessage, 0, 0, 0, 0, 0,
                                              wire::as_bytes(heartbeat)));
    for (std::uint16_t ramp = 1; ramp <= 4; ++ramp)
        datagrams.push_back(peaks_datagram(ramp - 1, ramp));

    fmt::print("Sending {} sensor datagrams to {}\n", datagrams.size(), local->to_string());
    for (const auto& d : datagrams)
        if (!sender->send(d)) return 1;

    runtime::StopSignal stop;
    transport::DatagramBatch batch(16, 1500);
    std::size_t received = 0;
    while (received < datagrams.size()) {
        auto n = receiver->receive_many_async(batch, stop);
        if (!n) return fmt::print(stderr, "receive: {}\n", n.error().chained()), 1;
        for (std::size_t i = 0; i < *n; ++i, ++received) {
            auto packet = wire::parse(batch[i]);
            if (!packet) {
                fmt::print("  undecodable: {}\n", packet.error().chained());
                continue;
            }
            std::visit(
                [&](const auto& m) {
                    using T = std::decay_t<decltype(m)>;
                    if constexpr (std::is_same_v<T, wire::PeaksMessage>) {
                        fmt::print(
                            "  PeaksMessage      seq {:>3}  ramp {:>3}  segment {}  ch0 bin {}  "
                            "crc {:#06x}\n",
                            packet->sequence, +m.ramp_count, +m.laser_waveform_segment,
                            +m.peaks[0].frequency_bin, packet->crc);
                    } else if constexpr (std::is_same_v<T, wire::HeartbeatMessage>) {
                        fmt::print(
                            "  HeartbeatMessage  seq {:>3}  serial {}  product {}  frames {}\n",
                            packet->sequence, +m.serial_number, +m.product_id,
                            +m.total_frame_count);
                    } else if constexpr (std::is_same_v<T, wire::ReadRequest>) {
                        fmt::print(
                            "  ReadRequest       seq {:>3}  address {:#06x}  width {} bits\n",
                            packet->sequence, packet->address, packet->word_bits);
                    }
                },
                packet->message);
        }
    }
    fmt::print("Round trip complete: {} datagrams sent, received and decoded.\n", received);
    return 0;
}

}  // namespace

int main() {
    return run();
}
