// Point groups arrive tens of thousands of times a second, and the Cap'n Proto reader's
// per-field bounds checks and pointer walks cost more than the receive itself. Every producer
// writes the same shape (one segment, near struct pointers), so that shape is read here straight
// from the bytes after checking each pointer; anything else goes to the reader, which then
// decides as it always has.
#include <bit>
#include <cstring>
#include <optional>

#include "frame/capnp_message.h"
#include "frame/proto_convert.h"

namespace pelion::frame {
namespace {

static_assert(std::endian::native == std::endian::little, "wire format is little-endian");

constexpr std::size_t kWordBytes = sizeof(capnp::word);

template <class T>
T load(const std::uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Section sizes of the schema's structs (data words, pointers).
template <class S>
constexpr std::uint16_t kDataWords = S::_capnpPrivate::dataWordSize;
template <class S>
constexpr std::uint16_t kPointers = S::_capnpPrivate::pointerCount;

// The reader charges each struct it reads against its traversal limit. A group reads 44 structs
// (root, header, its timestamp and 4 versions, group header, 4 blocks, 32 points) of at most
// 2 * 65,535 words each, even when pointers share targets, so no group reaches the limit and
// the direct path need not count.
static_assert(44 * 2 * 0xFFFFull < kTraversalLimitWords);

struct StructView {
    const std::uint8_t* data;
    std::uint64_t first_pointer;  // word index in the segment
};

// One segment. follow() accepts only what the reader would accept the same way: a near struct
// pointer whose target lies inside the segment, with sections at least the schema's size (a
// newer producer's larger struct reads the same at these offsets). Null, list, far and
// capability pointers and smaller structs are left to the reader.
class Segment {
  public:
    Segment(const std::uint8_t* words, std::uint64_t count) : words_(words), count_(count) {}

    template <class S>
    std::optional<StructView> follow(std::uint64_t at) const {
        const auto raw = load<std::uint64_t>(words_ + at * kWordBytes);
        if (raw == 0 || (raw & 3) != 0) return std::nullopt;
        const auto data_words = static_cast<std::uint16_t>(raw >> 32);
        const auto pointers = static_cast<std::uint16_t>(raw >> 48);
        if (data_words < kDataWords<S> || pointers < kPointers<S>) return std::nullopt;
        const std::int64_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)) >> 2;
        const std::int64_t target = static_cast<std::int64_t>(at) + 1 + offset;
        const std::uint64_t size = std::uint64_t{data_words} + pointers;
        if (target < 0 || static_cast<std::uint64_t>(target) > count_ ||
            size > count_ - static_cast<std::uint64_t>(target))
            return std::nullopt;
        return StructView{words_ + static_cast<std::uint64_t>(target) * kWordBytes,
                          static_cast<std::uint64_t>(target) + data_words};
    }

  private:
    const std::uint8_t* words_;
    std::uint64_t count_;
};

bool read_version(const Segment& segment, std::uint64_t at, PelionVersionWrapper& version) {
    const auto view = segment.follow<proto::PelionVersion>(at);
    if (!view) return false;
    version.major = view->data[0];
    version.minor = view->data[1];
    version.patch = view->data[2];
    version.set_type_and_release(view->data[3]);
    return true;
}

bool read_header(const Segment& segment, std::uint64_t at, PelionHeaderWrapper& header) {
    const auto view = segment.follow<proto::PelionHeader>(at);
    if (!view) return false;
    const auto message_type = load<std::uint16_t>(view->data);
    if (message_type > static_cast<std::uint16_t>(MessageType::Heartbeat)) return false;
    header.message_type = static_cast<MessageType>(message_type);
    header.device_type = device_type_from_wire(view->data[2]);
    header.frame_index = load<std::uint32_t>(view->data + 4);
    header.device_serial = load<std::uint16_t>(view->data + 8);
    const auto timestamp = segment.follow<proto::Timestamp>(view->first_pointer);
    if (!timestamp) return false;
    header.timestamp_seconds = load<std::int64_t>(timestamp->data);
    header.timestamp_nanoseconds = load<std::int32_t>(timestamp->data + 8);
    return read_version(segment, view->first_pointer + 1, header.proto_version) &&
           read_version(segment, view->first_pointer + 2, header.api_version) &&
           read_version(segment, view->first_pointer + 3, header.firmware_version) &&
           read_version(segment, view->first_pointer + 4, header.hdl_version);
}

}  // namespace

bool decode_point_group_direct(std::span<const std::uint8_t> bytes, PointGroupWrapper& group) {
    // Framing: one segment (count - 1 = 0), its size, then the segment; trailing bytes ignored.
    if (bytes.size() < kWordBytes || load<std::uint32_t>(bytes.data()) != 0) return false;
    const std::uint64_t words = load<std::uint32_t>(bytes.data() + 4);
    if (words == 0 || words > kTraversalLimitWords ||
        (bytes.size() - kWordBytes) / kWordBytes < words)
        return false;
    Segment segment(bytes.data() + kWordBytes, words);

    const auto root = segment.follow<proto::PointGroup>(0);
    if (!root || !read_header(segment, root->first_pointer, group.header)) return false;
    const auto group_header = segment.follow<proto::PointGroupHeader>(root->first_pointer + 1);
    if (!group_header) return false;
    group.group_header.sequence_number = load<std::uint32_t>(group_header->data);
    group.group_header.extra_1 = load<std::uint32_t>(group_header->data + 4);
    group.group_header.extra_2 = load<std::uint32_t>(group_header->data + 8);

    bool out_of_schema = false;
    for (std::size_t b = 0; b < PointGroupWrapper::kBlocks; ++b) {
        const auto block = segment.follow<proto::DataBlock>(root->first_pointer + 2 + b);
        if (!block) return false;
        for (std::size_t p = 0; p < DataBlockWrapper::kPoints; ++p) {
            const auto point = segment.follow<proto::PointData>(block->first_pointer + p);
            if (!point) return false;
            auto& record = group.data_blocks[b].points[p];
            std::memcpy(static_cast<void*>(&record), point->data, PointDataWrapper::kWireBytes);
            out_of_schema |= static_cast<std::uint16_t>(record.drop_reason) >= kDropReasonCount;
        }
    }
    return !out_of_schema;  // the reader reports which value is out of schema
}

Status decode_point_group_with_reader(std::span<const std::uint8_t> bytes,
                                      PointGroupWrapper& group) {
    return read_framed_message<proto::PointGroup>(
        bytes, [&](proto::PointGroup::Reader reader) { return update_from_proto(group, reader); });
}

Status PointGroupWrapper::update_from_buffer(std::span<const std::uint8_t> bytes) {
    if (decode_point_group_direct(bytes, *this)) return {};
    return decode_point_group_with_reader(bytes, *this);
}

}  // namespace pelion::frame
