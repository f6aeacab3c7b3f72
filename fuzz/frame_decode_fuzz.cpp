// Feeds hostile bytes to the frame and point-group decoders, both as they come and as edits
// of valid messages (random bytes rarely form deep Cap'n Proto structure). Decoding must end
// in a frame or an error; a decoded frame must re-encode, decode again and re-encode to the
// same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "frame/frame.h"
#include "frame/point_group.h"
#include "frame/test_frame.h"

namespace {

using namespace pelion::frame;
using Bytes = std::vector<std::uint8_t>;

Bytes encode(const PelionFrameWrapper& frame) {
    Bytes out(*frame.encoded_size());
    if (!frame.serialize_to_buffer(out).ok()) std::abort();
    return out;
}

void check_frame(std::span<const std::uint8_t> input) {
    PelionFrameWrapper frame;
    if (!frame.update_from_buffer(input).ok()) return;
    // A point takes at least a word of the message.
    if (frame.points.size() > input.size() / 8) std::abort();
    const Bytes first = encode(frame);
    PelionFrameWrapper again;
    if (!again.update_from_buffer(first).ok()) std::abort();
    if (encode(again) != first) std::abort();
}

void check_group(std::span<const std::uint8_t> input) {
    PointGroupWrapper group;
    if (!group.update_from_buffer(input).ok()) return;
    Bytes first(8192);
    const auto size = group.serialize_to_buffer(first);
    if (!size.ok()) std::abort();
    first.resize(*size);
    PointGroupWrapper again;
    if (!again.update_from_buffer(first).ok()) std::abort();
    Bytes second(8192);
    second.resize(*again.serialize_to_buffer(second));
    if (second != first) std::abort();
}

// Valid messages to edit: a small frame with configuration text, and a point group.
const std::vector<Bytes>& templates() {
    static const std::vector<Bytes> messages = [] {
        auto frame = *create_test_frame({.frame_index = 3, .elevations = 2, .azimuths = 3});
        frame.config.set_full_config("{\"mode\": \"fuzz\"}");
        PointGroupWrapper group;
        group.point(5) = frame.points[1];
        Bytes group_bytes(8192);
        group_bytes.resize(*group.serialize_to_buffer(group_bytes));
        return std::vector<Bytes>{encode(frame), group_bytes};
    }();
    return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check_frame(input);
    check_group(input);

    // First byte: template and cut; then (offset, value) pairs overwrite template bytes.
    if (size < 1) return 0;
    Bytes message = templates()[data[0] & 1];
    if (data[0] & 2) message.resize(message.size() - (data[0] >> 2) % message.size());
    for (std::size_t i = 1; i + 2 < size && !message.empty(); i += 3)
        message[(data[i] | data[i + 1] << 8) % message.size()] = data[i + 2];
    check_frame(message);
    check_group(message);
    return 0;
}
