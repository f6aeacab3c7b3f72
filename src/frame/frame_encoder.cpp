// The frame encoder. It writes, in one pass straight into the caller's buffer, exactly the
// bytes the Cap'n Proto message builder produces for to_proto_builder(frame) with a first
// segment of 1,024 words and heuristic growth, then the stream framing (the tests compare
// the two byte for byte). The builder would fill zeroed segments first and copy them out
// afterwards; frames are large, so that costs three passes instead of one.
#include <array>
#include <bit>
#include <cstring>

#include "frame/frame.h"

namespace pelion::frame {
namespace {

static_assert(std::endian::native == std::endian::little, "wire format is little-endian");

constexpr std::uint64_t kWordBytes = 8;
constexpr std::uint64_t kFirstSegmentWords = 1024;
constexpr std::uint64_t kMaxSegmentWords = (std::uint64_t{1} << 29) - 1;
constexpr std::uint64_t kMaxListElements = (std::uint64_t{1} << 29) - 1;
constexpr std::uint64_t kPointWords = 6;
// Allocations per frame are fixed (root pointer and ten objects), so are the segments.
constexpr std::size_t kMaxSegments = 12;

enum Kind : std::uint64_t { kStruct = 0, kList = 1, kFar = 2 };
enum ElementSize : std::uint64_t { kByte = 2, kInlineComposite = 7 };

// Where an object lands: its first word in a segment, after a landing pad when it did not
// fit in the segment of the pointer that refers to it.
struct Place {
    std::uint32_t segment = 0;
    std::uint64_t word = 0;
    bool far = false;
};

// The builder's allocation rules: an object goes into the segment holding its pointer when
// it fits; otherwise object plus landing pad go into the most recently added segment, or
// into a new one of max(needed, words allocated so far) words (the first holds 1,024).
class ArenaPlan {
  public:
    ArenaPlan() { add_segment(1); }

    Result<Place> allocate(std::uint32_t ref_segment, std::uint64_t words) {
        if (free_words(ref_segment) >= words) return take(ref_segment, words, false);
        const std::uint64_t with_pad = words + 1;
        if (with_pad > kMaxSegmentWords) return Error("Frame too large to encode");
        if (free_words(newest_) < with_pad) {
            if (count_ == kMaxSegments) return Error("Frame too large to encode");
            add_segment(with_pad);
        }
        return take(newest_, with_pad, true);
    }

    std::size_t segment_count() const { return count_; }
    std::uint64_t used(std::size_t segment) const { return used_[segment]; }

  private:
    std::uint64_t free_words(std::uint32_t segment) const {
        return capacity_[segment] - used_[segment];
    }
    Place take(std::uint32_t segment, std::uint64_t words, bool far) {
        Place place{segment, used_[segment] + (far ? 1 : 0), far};
        used_[segment] += words;
        return place;
    }
    void add_segment(std::uint64_t minimum) {
        const std::uint64_t size = std::max(minimum, next_size_);
        next_size_ = count_ == 0 ? size : std::min(next_size_ + size, kMaxSegmentWords);
        capacity_[count_] = size;
        used_[count_] = 0;
        newest_ = static_cast<std::uint32_t>(count_++);
    }

    std::array<std::uint64_t, kMaxSegments> capacity_{};
    std::array<std::uint64_t, kMaxSegments> used_{};
    std::size_t count_ = 0;
    std::uint32_t newest_ = 0;
    std::uint64_t next_size_ = kFirstSegmentWords;
};

// Every object of the encoded frame, in the builder's allocation order.
struct FrameLayout {
    Place frame, header, timestamp, config, text, points;
    std::array<Place, 4> versions;
    std::uint64_t text_bytes = 0;  // with the NUL terminator
    std::uint64_t point_count = 0;
    std::size_t segment_count = 0;
    std::array<std::uint64_t, kMaxSegments> segment_words{};
    std::array<std::uint64_t, kMaxSegments> segment_offset{};  // in bytes, from the message start
    std::uint64_t total_bytes = 0;

    std::uint8_t* at(std::uint8_t* out, std::uint32_t segment, std::uint64_t word) const {
        return out + segment_offset[segment] + word * kWordBytes;
    }
};

Result<FrameLayout> plan(const PelionFrameWrapper& frame) {
    FrameLayout layout;
    layout.text_bytes = frame.config.full_config.size() + 1;
    layout.point_count = frame.points.size();
    if (layout.text_bytes > kMaxListElements || layout.point_count * kPointWords > kMaxListElements)
        return Error("Frame too large to encode");

    ArenaPlan arena;
    PELION_TRY(const Place root, arena.allocate(0, 1));
    PELION_TRY(layout.frame, arena.allocate(root.segment, 3));
    PELION_TRY(layout.header, arena.allocate(layout.frame.segment, 7));
    PELION_TRY(layout.timestamp, arena.allocate(layout.header.segment, 2));
    for (auto& version : layout.versions) {
        PELION_TRY(version, arena.allocate(layout.header.segment, 1));
    }
    PELION_TRY(layout.config, arena.allocate(layout.frame.segment, 1));
    PELION_TRY(layout.text, arena.allocate(layout.config.segment,
                                           (layout.text_bytes + kWordBytes - 1) / kWordBytes));
    PELION_TRY(layout.points,
               arena.allocate(layout.frame.segment, 1 + layout.point_count * kPointWords));

    layout.segment_count = arena.segment_count();
    std::uint64_t offset = (layout.segment_count + 2) / 2 * kWordBytes;  // segment table
    for (std::size_t i = 0; i < layout.segment_count; ++i) {
        layout.segment_words[i] = arena.used(i);
        layout.segment_offset[i] = offset;
        offset += arena.used(i) * kWordBytes;
    }
    layout.total_bytes = offset;
    return layout;
}

void put_u64(std::uint8_t* p, std::uint64_t value) {
    std::memcpy(p, &value, sizeof value);
}
void put_u32(std::uint8_t* p, std::uint32_t value) {
    std::memcpy(p, &value, sizeof value);
}
void put_u16(std::uint8_t* p, std::uint16_t value) {
    std::memcpy(p, &value, sizeof value);
}

// Writes the pointer at (segment, word) to `target`: a near pointer, or a far pointer to the
// landing pad that precedes the target in its segment.
void link(const FrameLayout& layout, std::uint8_t* out, std::uint32_t segment, std::uint64_t word,
          const Place& target, Kind kind, std::uint64_t upper) {
    if (!target.far) {
        const std::uint64_t offset = target.word - word - 1;
        put_u64(layout.at(out, segment, word), (offset << 2 | kind) | upper << 32);
        return;
    }
    put_u64(layout.at(out, segment, word),
            ((target.word - 1) << 3 | kFar) | std::uint64_t{target.segment} << 32);
    put_u64(layout.at(out, target.segment, target.word - 1), kind | upper << 32);
}

std::uint64_t struct_size(std::uint64_t data_words, std::uint64_t pointers) {
    return data_words | pointers << 16;
}

void write_version(std::uint8_t* p, const PelionVersionWrapper& version) {
    p[0] = version.major;
    p[1] = version.minor;
    p[2] = version.patch;
    p[3] = version.type_and_release();
}

void write(const PelionFrameWrapper& frame, const FrameLayout& layout, std::uint8_t* out) {
    // Zero everything but the point elements, which are written whole.
    std::uint8_t* points_begin = layout.at(out, layout.points.segment, layout.points.word + 1);
    std::uint8_t* points_end = points_begin + layout.point_count * kPointWords * kWordBytes;
    std::memset(out, 0, static_cast<std::size_t>(points_begin - out));
    std::memset(points_end, 0, static_cast<std::size_t>(out + layout.total_bytes - points_end));

    put_u32(out, static_cast<std::uint32_t>(layout.segment_count - 1));
    for (std::size_t i = 0; i < layout.segment_count; ++i)
        put_u32(out + 4 + 4 * i, static_cast<std::uint32_t>(layout.segment_words[i]));

    link(layout, out, 0, 0, layout.frame, kStruct, struct_size(0, 3));
    const auto& f = layout.frame;
    link(layout, out, f.segment, f.word, layout.header, kStruct, struct_size(2, 5));
    link(layout, out, f.segment, f.word + 1, layout.config, kStruct, struct_size(0, 1));
    link(layout, out, f.segment, f.word + 2, layout.points, kList,
         kInlineComposite | layout.point_count * kPointWords << 3);

    const auto& h = layout.header;
    const auto& header = frame.header;
    std::uint8_t* data = layout.at(out, h.segment, h.word);
    put_u16(data, static_cast<std::uint16_t>(header.message_type));
    data[2] = static_cast<std::uint8_t>(header.device_type);
    put_u32(data + 4, header.frame_index);
    put_u16(data + 8, header.device_serial);
    link(layout, out, h.segment, h.word + 2, layout.timestamp, kStruct, struct_size(2, 0));
    std::uint8_t* timestamp = layout.at(out, layout.timestamp.segment, layout.timestamp.word);
    put_u64(timestamp, static_cast<std::uint64_t>(header.timestamp_seconds));
    put_u32(timestamp + 8, static_cast<std::uint32_t>(header.timestamp_nanoseconds));
    const std::array<const PelionVersionWrapper*, 4> versions = {
        &header.proto_version, &header.api_version, &header.firmware_version, &header.hdl_version};
    for (std::size_t i = 0; i < versions.size(); ++i) {
        const auto& v = layout.versions[i];
        link(layout, out, h.segment, h.word + 3 + i, v, kStruct, struct_size(1, 0));
        write_version(layout.at(out, v.segment, v.word), *versions[i]);
    }

    const auto& c = layout.config;
    link(layout, out, c.segment, c.word, layout.text, kList, kByte | layout.text_bytes << 3);
    const auto& text = frame.config.full_config;
    if (!text.empty())
        std::memcpy(layout.at(out, layout.text.segment, layout.text.word), text.data(),
                    text.size());

    // The list tag holds the element count where a struct pointer holds its offset.
    const auto& p = layout.points;
    put_u64(layout.at(out, p.segment, p.word), layout.point_count << 2 | struct_size(kPointWords, 0)
                                                                             << 32);
    std::uint8_t* element = layout.at(out, p.segment, p.word + 1);
    for (const auto& point : frame.points) {
        // Bytes 0-39 are the fields up to min_ramp_snr; the last word holds the drop reason
        // followed by the six unused bytes.
        std::memcpy(element, &point, 40);
        put_u64(element + 40, static_cast<std::uint16_t>(point.drop_reason));
        element += kPointWords * kWordBytes;
    }
}

}  // namespace

Result<std::size_t> PelionFrameWrapper::encoded_size() const {
    PELION_TRY(const auto layout, plan(*this));
    return static_cast<std::size_t>(layout.total_bytes);
}

Result<std::size_t> PelionFrameWrapper::serialize_to_buffer(std::span<std::uint8_t> buffer) const {
    PELION_TRY(const auto layout, plan(*this));
    if (buffer.size() < layout.total_bytes) return Error("Buffer too small");
    write(*this, layout, buffer.data());
    return static_cast<std::size_t>(layout.total_bytes);
}

}  // namespace pelion::frame
