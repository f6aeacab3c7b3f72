// Drives the points client's stream logic (decode, noise filter, frame assembly, hand-out) with
// hostile datagrams. Each input is a sequence of datagrams, each either raw bytes or a valid
// encoded point group with bytes flipped and its length cut, so that mutations reach past the
// framing into the struct readers, the filter and the frame boundaries. Every datagram is also
// decoded by the direct point-group decoder and by the Cap'n Proto reader: where the direct one
// decides, the reader must accept and give the same bits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_input.h"
#include "frame/point_group.h"
#include "frame/proto_convert.h"
#include "frame/version.h"
#include "points_client/frame_reassembler.h"
#include "points_client/single_point_noise_filter.h"

namespace {

using namespace pelion;

std::vector<std::uint8_t> template_group() {
    frame::PointGroupWrapper group;
    group.header.message_type = frame::MessageType::PointGroup;
    group.header.frame_index = 1;
    group.header.proto_version = frame::kProtoVersion;
    for (std::size_t i = 0; i < frame::PointGroupWrapper::kPoints; ++i) {
        group.point(i).x = 10.0f + static_cast<float>(i % 3);
        group.point(i).drop_reason = frame::DropReason::Success;
    }
    std::vector<std::uint8_t> bytes(8192);
    bytes.resize(*group.serialize_to_buffer(bytes));
    return bytes;
}

void check_decoders_agree(std::span<const std::uint8_t> datagram) {
    static frame::PointGroupWrapper direct;
    static frame::PointGroupWrapper reader;
    if (!frame::decode_point_group_direct(datagram, direct)) return;
    if (!frame::decode_point_group_with_reader(datagram, reader).ok()) std::abort();
    if (!(direct.header == reader.header) || !(direct.group_header == reader.group_header))
        std::abort();
    for (std::size_t i = 0; i < frame::PointGroupWrapper::kPoints; ++i) {
        if (std::memcmp(&direct.point(i), &reader.point(i), frame::PointDataWrapper::kWireBytes))
            std::abort();
    }
}

using fuzz::Input;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> kTemplate = template_group();
    // Made once: the tracker's histograms only gather statistics and the hand-out buffer's
    // content is never read, so neither carries anything from one input to the next that could
    // change what the code under test does; building them per input cost most of its time.
    static auto timing = points_client::TimingTracker::for_point_groups(true);
    static std::vector<std::uint8_t> out(1 << 16);
    points_client::LatestFrameSlot slot;
    points_client::PointGroupCounters counters;
    points_client::FrameReassembler reassembler(
        std::make_unique<points_client::SinglePointNoiseFilter>(),
        {.filter_points = (size % 2) == 0, .use_msg_stamps = true, .track_timing = true}, slot,
        counters, timing);

    Input in{data, size};
    std::vector<std::uint8_t> datagram;
    frame::PelionFrameWrapper taken;
    while (!in.done()) {
        const std::uint8_t kind = in.byte();
        if (kind & 1) {
            // Raw: the next (kind >> 1) * 8 bytes.
            datagram.clear();
            for (std::size_t n = (kind >> 1) * 8u; n > 0 && !in.done(); --n)
                datagram.push_back(in.byte());
        } else {
            // The template with up to 15 bytes replaced, cut to a length of the input's choice.
            datagram = kTemplate;
            for (int n = kind >> 4; n > 0; --n) {
                const std::size_t where = (in.byte() << 8 | in.byte()) % datagram.size();
                datagram[where] = in.byte();
            }
            if (kind & 2) datagram.resize((in.byte() << 8 | in.byte()) % (datagram.size() + 1));
        }
        check_decoders_agree(datagram);
        reassembler.on_datagram(datagram, points_client::Receipt::now());
        if (kind & 4) (void)slot.move_latest_into(out);
        if (kind & 8) (void)slot.try_update_latest(taken);
    }
    if (counters.processed.load() < slot.frames_read()) std::abort();  // a frame needs groups
    return 0;
}
