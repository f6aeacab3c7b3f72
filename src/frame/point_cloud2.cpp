// The PointCloud2 encoder. Everything before the point data depends only on frame_id and the
// fixed field layout, so the encoder writes that prefix, converts the points straight into the
// caller's buffer in one pass (counting them on the way), and patches the counts in last. The
// field table is made once per process. This file is compiled without errno-setting math, so
// the range's square root stays one instruction.
#include "frame/point_cloud2.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/utf8.h"

namespace pelion::frame {
namespace {

static_assert(std::endian::native == std::endian::little, "CDR is written little-endian");

constexpr std::uint8_t kUint16 = 4;
constexpr std::uint8_t kFloat32 = 7;

constexpr std::array<PointCloud2Field, 13> kFields = {{
    {"x", 0, kFloat32},
    {"y", 4, kFloat32},
    {"z", 8, kFloat32},
    {"radial_vel", 12, kFloat32},
    {"snr", 16, kFloat32},
    {"intensity", 20, kFloat32},
    {"noise_mean_estimate", 24, kFloat32},
    {"min_ramp_snr", 28, kFloat32},
    {"time", 32, kFloat32},
    {"range", 36, kFloat32},
    {"ring", 40, kUint16},
    {"azimuth_idx", 42, kUint16},
    {"drop_reason", 44, kUint16},
}};

// x up to min_ramp_snr lie in the point record in the same order, so they move as one block.
constexpr std::size_t kBlockBytes = 32;
static_assert(offsetof(PointDataWrapper, min_ramp_snr) + 4 - offsetof(PointDataWrapper, x) ==
              kBlockBytes);

// Encapsulation: CDR little-endian, no options.
constexpr std::array<std::uint8_t, 4> kEncapsulation = {0x00, 0x01, 0x00, 0x00};
constexpr std::uint64_t kMaxPoints =
    std::numeric_limits<std::uint32_t>::max() / kPointCloud2PointStep;

constexpr std::size_t align4(std::size_t offset) {
    return (offset + 3) & ~std::size_t{3};
}

// Appends CDR values to a byte vector; alignment is relative to the vector's start, which lies
// on a 4-byte boundary of the message wherever the vector is placed.
class CdrAppender {
  public:
    void u32(std::uint32_t value) {
        pad();
        append(&value, 4);
    }
    void u8(std::uint8_t value) { append(&value, 1); }
    void string(std::string_view text) {
        u32(static_cast<std::uint32_t>(text.size() + 1));
        append(text.data(), text.size());
        u8(0);
    }
    std::vector<std::uint8_t> take() && { return std::move(bytes_); }

  private:
    void pad() { bytes_.resize(align4(bytes_.size()), 0); }
    void append(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    std::vector<std::uint8_t> bytes_;
};

// fields, is_bigendian and point_step: the same bytes in every message.
const std::vector<std::uint8_t>& field_table() {
    static const std::vector<std::uint8_t> table = [] {
        CdrAppender cdr;
        cdr.u32(kFields.size());
        for (const auto& field : kFields) {
            cdr.string(field.name);
            cdr.u32(field.offset);
            cdr.u8(field.datatype);
            cdr.u32(1);  // count
        }
        cdr.u8(0);  // is_bigendian
        cdr.u32(kPointCloud2PointStep);
        return std::move(cdr).take();
    }();
    return table;
}

// Byte offsets of the parts that follow frame_id.
struct Layout {
    std::size_t height;  // then width, the field table, row_step and the data length
    std::size_t data;    // the first point

    static Layout of(std::string_view frame_id) {
        const std::size_t height = align4(kEncapsulation.size() + 8 + 4 + frame_id.size() + 1);
        return {height, height + 8 + field_table().size() + 8};
    }
    // The whole message for `points` points.
    std::size_t size(std::size_t points) const { return data + points * kPointCloud2PointStep + 1; }
};

Result<Layout> check(const PelionFrameWrapper& frame, std::string_view frame_id) {
    const auto& header = frame.header;
    if (header.timestamp_seconds < std::numeric_limits<std::int32_t>::min() ||
        header.timestamp_seconds > std::numeric_limits<std::int32_t>::max() ||
        header.timestamp_nanoseconds < 0 || header.timestamp_nanoseconds > 999'999'999)
        return Error::format(
            "frame time {} s + {} ns is not a ROS time (whole seconds within int32, "
            "nanoseconds 0 to 999999999)",
            header.timestamp_seconds, header.timestamp_nanoseconds);
    if (!is_valid_utf8(frame_id) || frame_id.find('\0') != std::string_view::npos)
        return Error("frame_id must be UTF-8 text without NUL characters");
    if (frame.points.size() > kMaxPoints)
        return Error::format("a PointCloud2 holds at most {} points, the frame has {}", kMaxPoints,
                             frame.points.size());
    return Layout::of(frame_id);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
    std::memcpy(at, &value, 4);
}

// All three coordinates finite: a NaN or infinite one would have every consumer skip the point,
// which is what a cloud that says it is dense promises they need not do.
inline bool finite_xyz(const PointDataWrapper& p) {
    constexpr std::uint32_t kExponent = 0x7F800000;
    return (std::bit_cast<std::uint32_t>(p.x) & kExponent) != kExponent &&
           (std::bit_cast<std::uint32_t>(p.y) & kExponent) != kExponent &&
           (std::bit_cast<std::uint32_t>(p.z) & kExponent) != kExponent;
}

// One point record as its 48 message bytes.
inline void convert(const PointDataWrapper& p, std::uint8_t* out) {
    std::memcpy(out, &p.x, kBlockBytes);
    const float time = static_cast<float>(static_cast<double>(p.nanosecs_since_frame) * 1e-9);
    const float range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    const std::uint32_t indices = (p.point_index & 0xFFF) | (p.point_index >> 12) << 16;
    const std::uint32_t drop = static_cast<std::uint16_t>(p.drop_reason);
    std::memcpy(out + 32, &time, 4);
    std::memcpy(out + 36, &range, 4);
    std::memcpy(out + 40, &indices, 4);
    std::memcpy(out + 44, &drop, 4);
}

}  // namespace

std::span<const PointCloud2Field> point_cloud2_fields() {
    return kFields;
}

Result<std::size_t> point_cloud2_capacity(const PelionFrameWrapper& frame,
                                          std::string_view frame_id) {
    PELION_TRY(const Layout layout, check(frame, frame_id));
    return layout.size(frame.points.size());
}

Result<std::size_t> point_cloud2_size(const PelionFrameWrapper& frame,
                                      const PointCloud2Options& options) {
    PELION_TRY(const Layout layout, check(frame, options.frame_id));
    return layout.size(options.all_points ? frame.points.size() : frame.count_valid_points());
}

Result<std::size_t> encode_point_cloud2(const PelionFrameWrapper& frame,
                                        const PointCloud2Options& options,
                                        std::span<std::uint8_t> out) {
    PELION_TRY(const Layout layout, check(frame, options.frame_id));
    // Room for every point needs no count; anything shorter is checked against the exact size.
    if (out.size() < layout.size(frame.points.size()) &&
        out.size() < layout.size(options.all_points ? frame.points.size()
                                                    : frame.count_valid_points()))
        return Error("Buffer too small");

    std::uint8_t* const base = out.data();
    std::memcpy(base, kEncapsulation.data(), kEncapsulation.size());
    put_u32(base + 4, static_cast<std::uint32_t>(frame.header.timestamp_seconds));
    put_u32(base + 8, static_cast<std::uint32_t>(frame.header.timestamp_nanoseconds));
    put_u32(base + 12, static_cast<std::uint32_t>(options.frame_id.size() + 1));
    std::memcpy(base + 16, options.frame_id.data(), options.frame_id.size());
    std::memset(base + 16 + options.frame_id.size(), 0,
                layout.height - 16 - options.frame_id.size());  // NUL and padding
    put_u32(base + layout.height, 1);                           // height
    const auto& table = field_table();
    std::memcpy(base + layout.height + 8, table.data(), table.size());

    std::uint8_t* point = base + layout.data;
    bool dense = true;
    if (options.all_points) {
        for (const auto& p : frame.points) {
            convert(p, point);
            dense = dense && p.is_valid() && finite_xyz(p);
            point += kPointCloud2PointStep;
        }
    } else {
        for (const auto& p : frame.points) {
            if (!p.is_valid()) continue;
            convert(p, point);
            dense = dense && finite_xyz(p);
            point += kPointCloud2PointStep;
        }
    }
    const auto data_bytes = static_cast<std::uint32_t>(point - (base + layout.data));
    put_u32(base + layout.height + 4, data_bytes / kPointCloud2PointStep);  // width
    put_u32(base + layout.data - 8, data_bytes);                           // row_step
    put_u32(base + layout.data - 4, data_bytes);                           // data length
    *point = dense ? 1 : 0;                                                 // is_dense
    return static_cast<std::size_t>(point + 1 - base);
}

}  // namespace pelion::frame
