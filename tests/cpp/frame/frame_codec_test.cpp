// Encoding and decoding frames and point groups: byte identity with the Cap'n Proto library,
// round trips, buffer handling, the decoder's validations and its behaviour on hostile bytes.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/capnp_message.h"
#include "frame/frame.h"
#include "frame/point_group.h"
#include "frame/proto_convert.h"
#include "frame/test_frame.h"

namespace pelion::frame {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The Cap'n Proto library's own encoding: default message builder, library framing.
Bytes library_encode(const PelionFrameWrapper& frame) {
    // The builder's default first-segment size and growth decide where each object lands, so the
    // encoder under test must match this layout to produce the same bytes.
    capnp::MallocMessageBuilder message;
    to_proto_builder(frame, message.initRoot<proto::PelionFrame>());
    const auto words = capnp::messageToFlatArray(message);
    const auto bytes = words.asBytes();
    return Bytes(bytes.begin(), bytes.end());
}

// Sizes the buffer with encoded_size and serializes into it, then requires that exactly that many
// bytes were written. The EXPECT on size flags a sizing failure before *size is used.
Bytes encode(const PelionFrameWrapper& frame) {
    const auto size = frame.encoded_size();
    EXPECT_TRUE(size.ok());
    Bytes out(*size);
    const auto written = frame.serialize_to_buffer(out);
    EXPECT_TRUE(written.ok()) << written.error().chained();
    EXPECT_EQ(*written, out.size());
    return out;
}

// Points and config text are the two variable-size parts, so their counts are the parameters.
// Every other header field is filled either from rng or with fixed enum and version values.
PelionFrameWrapper random_frame(std::mt19937& rng, std::size_t points, std::size_t text_bytes) {
    std::uniform_int_distribution<std::uint32_t> u32;
    std::uniform_real_distribution<float> real(-100.0f, 100.0f);
    PelionFrameWrapper frame;
    auto& h = frame.header;
    // Shifting a 32-bit draw left by 20 fills bits 20 to 51 of the 64-bit timestamp, so the high
    // bytes are exercised too.
    h.timestamp_seconds = static_cast<std::int64_t>(u32(rng)) << 20;
    h.timestamp_nanoseconds = static_cast<std::int32_t>(u32(rng) % 1'000'000'000);
    h.frame_index = u32(rng);
    h.message_type = MessageType::PelionFrame;
    h.device_serial = static_cast<std::uint16_t>(u32(rng));
    h.device_type = DeviceType::Basalt;
    h.proto_version = kProtoVersion;
    h.api_version = kApiVersion;
    h.firmware_version = {VersionType::Firmware, ReleaseType::Beta, 3, 14, 15};
    h.hdl_version = {VersionType::Hdl, ReleaseType::Legacy, 9, 2, 6};
    // Only lowercase letters are used, so the text is always valid UTF-8 and decodes back.
    for (std::size_t i = 0; i < text_bytes; ++i)
        frame.config.full_config.push_back(static_cast<char>('a' + u32(rng) % 26));
    frame.points.resize(points);
    for (auto& p : frame.points) {
        p.nanosecs_since_frame = static_cast<std::int32_t>(u32(rng));
        // The mask keeps only the low 28 bits of the index.
        p.point_index = u32(rng) & 0x0FFFFFFF;
        p.x = real(rng);
        p.y = real(rng);
        p.z = real(rng);
        p.radial_vel = real(rng);
        p.snr_linear = real(rng);
        p.calibrated_reflectance = real(rng);
        p.noise_mean_estimate = real(rng);
        p.min_ramp_snr = real(rng);
        // The modulo keeps every reason inside the schema's count, because the decoder refuses
        // reasons outside it.
        p.drop_reason = static_cast<DropReason>(u32(rng) % kDropReasonCount);
    }
    return frame;
}

// --- Encoding -------------------------------------------------------------------------------

TEST(FrameEncode, ByteIdenticalToTheLibraryEncoderAcrossSegmentLayouts) {
    // The first segment holds 1,024 words; 18 go to the fixed objects and the text. Point
    // counts and text lengths around those edges move the points list and the text into
    // further segments (and back into the first one's leftover space).
    struct Case {
        std::size_t points;
        std::size_t text_bytes;
    };
    // A text takes its bytes plus one terminating byte, rounded up to whole words: 7 bytes fill
    // one word and 8 spill into a second. 23040 points is the full test frame's count, and the
    // other pairs sit one step on either side of a segment edge.
    const Case cases[] = {
        {0, 0},     {1, 0},      {1, 7},      {1, 8},      {167, 0},   {168, 0},
        {166, 8},   {167, 8},    {0, 8047},   {0, 8048},   {3, 8000},  {1, 9000},
        {20, 9000}, {500, 9000}, {10, 20000}, {4000, 100}, {23040, 0}, {23040, 30000},
    };
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        const auto frame = random_frame(rng, c.points, c.text_bytes);
        EXPECT_EQ(encode(frame), library_encode(frame))
            << c.points << " points, " << c.text_bytes << " text bytes";
    }
    // About a third of the random frames carry up to 20,000 text bytes. ASSERT stops at the first
    // mismatch instead of logging up to 300.
    for (int i = 0; i < 300; ++i) {
        const std::size_t points = rng() % 600;
        const std::size_t text = rng() % 3 == 0 ? rng() % 20000 : rng() % 200;
        const auto frame = random_frame(rng, points, text);
        ASSERT_EQ(encode(frame), library_encode(frame))
            << points << " points, " << text << " text bytes";
    }
}

// Each point's 42 bytes of fields round up to six words, which is 48 bytes. The header, config and
// framing together must stay under 512 bytes.
TEST(FrameEncode, FullFrameEncodesAs48BytesPerPointPlusAFixedPart) {
    const auto frame = create_test_frame({});
    ASSERT_TRUE(frame.ok());
    const auto size = frame->encoded_size();
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(frame->points.size(), 23040u);
    EXPECT_GT(*size, 23040u * 48);
    EXPECT_LT(*size, 23040u * 48 + 512);
}

// Buffers are pre-filled with a marker byte, so any write into a refused buffer, or past size in a
// larger one, changes the comparison. serialize_to_buffer therefore writes only the first size
// bytes and writes nothing when it fails.
TEST(FrameEncode, ShortBufferFailsAndStaysUntouchedExactBufferSucceeds) {
    std::mt19937 rng(1);
    const auto frame = random_frame(rng, 300, 40);
    const std::size_t size = *frame.encoded_size();

    Bytes shorter(size - 1, 0xAB);
    const auto failed = frame.serialize_to_buffer(shorter);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chained(), "Buffer too small");
    EXPECT_EQ(shorter, Bytes(size - 1, 0xAB));

    Bytes empty;
    EXPECT_FALSE(frame.serialize_to_buffer(empty).ok());

    Bytes exact(size, 0xAB);
    const auto written = frame.serialize_to_buffer(exact);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, size);
    EXPECT_EQ(exact, library_encode(frame));

    // A larger buffer keeps its tail.
    Bytes larger(size + 5, 0xCD);
    ASSERT_TRUE(frame.serialize_to_buffer(larger).ok());
    EXPECT_EQ(Bytes(larger.begin() + size, larger.end()), Bytes(5, 0xCD));
}

// --- Round trips ----------------------------------------------------------------------------

TEST(FrameDecode, RoundTripsFramesOfEveryShape) {
    // 168 points and 9,000 text bytes (1,126 words) each need more than the first segment, so the
    // grid covers one-segment and multi-segment messages.
    std::mt19937 rng(3);
    for (std::size_t points : {0u, 1u, 168u, 5000u}) {
        for (std::size_t text : {0u, 13u, 9000u}) {
            const auto frame = random_frame(rng, points, text);
            PelionFrameWrapper decoded;
            const auto status = decoded.update_from_buffer(encode(frame));
            ASSERT_TRUE(status.ok()) << status.error().chained();
            EXPECT_EQ(decoded, frame);
        }
    }
}

// Decoding replaces everything the target held: the three points set beforehand are gone.
TEST(FrameDecode, EmptyFrameRoundTripsAndNonUtf8TextIsRefused) {
    const PelionFrameWrapper empty;
    PelionFrameWrapper decoded;
    decoded.points.resize(3);
    ASSERT_TRUE(decoded.update_from_buffer(encode(empty)).ok());
    EXPECT_EQ(decoded, empty);

    PelionFrameWrapper text;
    text.config.set_full_config("{\"name\": \"B\xC3\xA4r\"}");  // UTF-8 umlaut
    ASSERT_TRUE(decoded.update_from_buffer(encode(text)).ok());
    EXPECT_EQ(decoded.config.full_config, text.config.full_config);

    // Encoding carries the text as it is and succeeds. The UTF-8 check happens only in
    // update_from_buffer.
    text.config.set_full_config("bad \xC3\x28 byte");
    const auto status = decoded.update_from_buffer(encode(text));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chained(), "Configuration text is not valid UTF-8");
}

// Decoding 1,500 points into a wrapper that held 2,000 keeps the same storage, so shrinking a
// reused frame does not reallocate.
TEST(FrameDecode, ReusesThePointStorageOfTheFrameItOverwrites) {
    std::mt19937 rng(5);
    PelionFrameWrapper decoded;
    ASSERT_TRUE(decoded.update_from_buffer(encode(random_frame(rng, 2000, 0))).ok());
    const auto* storage = decoded.points.data();
    const auto smaller = random_frame(rng, 1500, 0);
    ASSERT_TRUE(decoded.update_from_buffer(encode(smaller)).ok());
    EXPECT_EQ(decoded.points.data(), storage);
    EXPECT_EQ(decoded, smaller);
}

// point(i) indexes across data_blocks in order. Block 2, point 3 is point 19, which means eight
// points per block (2 × 8 + 3).
TEST(PointGroupCodec, RoundTripsInBlockOrderAndDecodesNullBlocksAsZeroPoints) {
    PointGroupWrapper group;
    group.header.message_type = MessageType::PointGroup;
    group.header.frame_index = 77;
    group.header.proto_version = kProtoVersion;
    group.group_header = {1234, 5, 6};
    for (std::size_t i = 0; i < PointGroupWrapper::kPoints; ++i) {
        group.point(i).nanosecs_since_frame = static_cast<std::int32_t>(i * 16384);
        group.point(i).x = static_cast<float>(i);
        group.point(i).drop_reason = DropReason::Success;
    }
    Bytes buffer(4096);
    const auto size = group.serialize_to_buffer(buffer);
    ASSERT_TRUE(size.ok());
    buffer.resize(*size);
    PointGroupWrapper decoded;
    ASSERT_TRUE(decoded.update_from_buffer(buffer).ok());
    EXPECT_EQ(decoded, group);
    EXPECT_EQ(decoded.data_blocks[2].points[3].x, 19.0f);  // block 2, point 3 = point 19

    // A producer that leaves out blocks: their points read as zero records.
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<proto::PointGroup>();
    // Only the group header and DataBlock1's point 4 are set, which is point(12) by the same count
    // (1 × 8 + 4). The absent header and blocks must decode to default values.
    root.initGroupHeader().setSequenceNumber(9);
    root.initDataBlock1().initPoint4().setX(2.5f);
    const auto words = capnp::messageToFlatArray(message);
    ASSERT_TRUE(decoded.update_from_buffer(words.asBytes()).ok());
    EXPECT_EQ(decoded.group_header.sequence_number, 9u);
    EXPECT_EQ(decoded.point(12).x, 2.5f);
    EXPECT_EQ(decoded.point(0), PointDataWrapper{});
    EXPECT_EQ(decoded.header, PelionHeaderWrapper{});

    // A point group refuses a short buffer in the same way and leaves it unchanged.
    Bytes too_small(*size - 1, 0xEE);
    EXPECT_EQ(group.serialize_to_buffer(too_small).error().chained(), "Buffer too small");
    EXPECT_EQ(too_small, Bytes(*size - 1, 0xEE));
}

// --- Header and point validation ------------------------------------------------------------

// A one-point frame whose header fields are set raw through the generated builder.
template <class Edit>
Bytes frame_with(Edit edit) {
    // Starts from an empty wrapper's encoding, then initHeader replaces the header with an
    // all-zero one before the edit sets fields. The single point starts with a SUCCESS drop
    // reason, so point checks pass unless the edit changes it.
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<proto::PelionFrame>();
    to_proto_builder(PelionFrameWrapper{}, root);
    auto header = root.initHeader();
    auto point = root.initPoints(1)[0];
    point.setDropReason(proto::DropReason::SUCCESS);
    edit(header, point);
    const auto words = capnp::messageToFlatArray(message);
    return Bytes(words.asBytes().begin(), words.asBytes().end());
}

TEST(FrameDecode, MapsUnknownDeviceAndVersionBytesAndRefusesOutOfSchemaEnums) {
    PelionFrameWrapper frame;
    struct DeviceCase {
        std::uint8_t byte;
        const char* id;
    };
    for (const auto& c : {DeviceCase{7, "\?\?\?-042"}, DeviceCase{255, "SIM-042"},
                          DeviceCase{3, "BSL-042"}, DeviceCase{0, "\?\?\?-042"}}) {
        ASSERT_TRUE(frame
                        .update_from_buffer(frame_with([&](auto header, auto) {
                            header.setDeviceType(c.byte);
                            header.setDeviceSerial(42);
                        }))
                        .ok());
        EXPECT_EQ(frame.header.device_id(), c.id) << int{c.byte};
    }

    struct VersionCase {
        std::uint8_t byte;
        VersionType type;
        ReleaseType release;
    };
    const VersionCase versions[] = {
        {0x17, VersionType::Proto, ReleaseType::Legacy},
        {0x5A, VersionType::Unknown, ReleaseType::Unset},
        {0x25, VersionType::Api, ReleaseType::Release},
        {0x4F, VersionType::Hdl, ReleaseType::Unset},
        {0xF3, VersionType::Unknown, ReleaseType::Beta},
    };
    // Each typeAndRelease byte maps to a version type and a release type. Parts the wrapper does
    // not recognize become Unknown or Unset instead of an error, and major is still read.
    for (const auto& c : versions) {
        ASSERT_TRUE(frame
                        .update_from_buffer(frame_with([&](auto header, auto) {
                            auto v = header.initFirmwareVersion();
                            v.setMajor(1);
                            v.setTypeAndRelease(c.byte);
                        }))
                        .ok());
        EXPECT_EQ(frame.header.firmware_version.version_type, c.type) << int{c.byte};
        EXPECT_EQ(frame.header.firmware_version.release_type, c.release) << int{c.byte};
        EXPECT_EQ(frame.header.firmware_version.major, 1);
    }

    // 3 is accepted and 4 refused for the message type, and 21 is accepted and 22 refused for the
    // drop reason. This pins each range's edge from both sides, and the message names the raw
    // number.
    EXPECT_TRUE(frame
                    .update_from_buffer(frame_with([](auto header, auto) {
                        header.setMessageType(static_cast<proto::MessageType>(3));
                    }))
                    .ok());
    const auto bad_type = frame.update_from_buffer(frame_with(
        [](auto header, auto) { header.setMessageType(static_cast<proto::MessageType>(4)); }));
    ASSERT_FALSE(bad_type.ok());
    EXPECT_EQ(bad_type.error().chained(), "Message type 4 not in schema");

    EXPECT_TRUE(frame
                    .update_from_buffer(frame_with([](auto, auto point) {
                        point.setDropReason(static_cast<proto::DropReason>(21));
                    }))
                    .ok());
    const auto bad_reason = frame.update_from_buffer(frame_with(
        [](auto, auto point) { point.setDropReason(static_cast<proto::DropReason>(22)); }));
    ASSERT_FALSE(bad_reason.ok());
    EXPECT_EQ(bad_reason.error().chained(), "Drop reason 22 not in schema");
}

// --- Raw messages ---------------------------------------------------------------------------

std::uint64_t struct_ptr(std::int32_t offset, std::uint16_t data_words, std::uint16_t pointers) {
    // Packs a Cap'n Proto struct pointer: tag 0 in the low two bits, and the signed word offset
    // from the next word in bits 2 to 31. Data words go in bits 32 to 47 and the pointer count in
    // bits 48 to 63. For example, struct_ptr(0, 0, 3) is a root whose struct starts right after it
    // and holds three pointers.
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset)) << 2) |
           std::uint64_t{data_words} << 32 | std::uint64_t{pointers} << 48;
}
std::uint64_t list_ptr(std::int32_t offset, unsigned element_size, std::uint32_t count) {
    // Packs a list pointer: tag 1, the offset in bits 2 to 31, the element-size code in bits 32 to
    // 34 and the count in bits 35 to 63. With code 7 the count is in words, and the list starts
    // with a tag word made by struct_ptr whose offset field holds the element count.
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset)) << 2 | 1) |
           (std::uint64_t{element_size} | std::uint64_t{count} << 3) << 32;
}
std::uint64_t far_ptr(std::uint32_t pad_word, std::uint32_t segment) {
    // Packs a far pointer: tag 2, bit 2 left clear, the landing-pad word in bits 3 to 31 and the
    // segment number in the high 32 bits.
    return (std::uint64_t{pad_word} << 3 | 2) | std::uint64_t{segment} << 32;
}

// Segments with the stream framing.
Bytes framed(const std::vector<std::vector<std::uint64_t>>& segments) {
    // The table starts with the segment count minus one, followed by each segment's size in words.
    // For one segment of n words this is {0, n}.
    std::vector<std::uint32_t> table = {static_cast<std::uint32_t>(segments.size() - 1)};
    for (const auto& s : segments) table.push_back(static_cast<std::uint32_t>(s.size()));
    // An odd number of 32-bit entries gets a zero pad, so the segments start on an 8-byte
    // boundary.
    if (table.size() % 2) table.push_back(0);
    Bytes out(table.size() * 4);
    std::memcpy(out.data(), table.data(), out.size());
    for (const auto& s : segments) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
        out.insert(out.end(), p, p + s.size() * 8);
    }
    return out;
}

TEST(FrameDecode, OlderAndNewerProducersAndNullPointersReadAsDefaults) {
    // Root frame with a null header, a null config and two points of one data word each.
    const std::uint64_t older_point = 5 | std::uint64_t{0x00123007} << 32;
    // Word 0 is the root, words 1 to 3 are its three pointers (two null), and word 4 is the list's
    // tag: two elements, one data word each. Each element's low half is 5 and its high half is the
    // point index. The rest of the point reads as zero, so the drop reason is Unset.
    const auto older = framed({{struct_ptr(0, 0, 3), 0, 0, list_ptr(0, 7, 2), struct_ptr(2, 1, 0),
                                older_point, older_point}});
    PelionFrameWrapper frame;
    ASSERT_TRUE(frame.update_from_buffer(older).ok());
    EXPECT_EQ(frame.header, PelionHeaderWrapper{});
    EXPECT_EQ(frame.header.device_id(), "\?\?\?-000");
    EXPECT_EQ(frame.header.proto_version.to_string(), "0.0.0");
    EXPECT_EQ(frame.config.full_config, "");
    ASSERT_EQ(frame.points.size(), 2u);
    EXPECT_EQ(frame.points[1].nanosecs_since_frame, 5);
    EXPECT_EQ(frame.points[1].point_index, 0x00123007u);
    EXPECT_EQ(frame.points[1].x, 0.0f);
    EXPECT_EQ(frame.points[1].drop_reason, DropReason::Unset);

    // Newer producers: points with seven data words, with and without an extra pointer. The
    // known 42 bytes are read, the rest is skipped, and the drop reason is still checked.
    for (std::uint16_t pointers : {0, 1}) {
        for (std::uint64_t second_reason : {1, 22}) {
            const std::uint16_t words = 7 + pointers;
            // Each element has 7 + pointers words, and the list pointer counts words, so two
            // elements take 2 × words.
            std::vector<std::uint64_t> segment = {
                struct_ptr(0, 0, 3), 0, 0, list_ptr(0, 7, 2u * words), struct_ptr(2, 7, pointers)};
            for (std::uint64_t reason : {std::uint64_t{1}, second_reason}) {
                // Word 0 gives nanosecs 10 for reason 1. Word 5 puts the reason in bytes 40 and
                // 41, the last of the 42 known bytes, and sets bytes 46 and 47, which lie beyond
                // them. Word 6 is an unknown all-ones data word, and word 7 is a null pointer.
                const std::uint64_t element[8] = {
                    9 + reason, 0, 0, 0, 0, reason | 0xFFFF000000000000, ~std::uint64_t{0}, 0};
                segment.insert(segment.end(), element, element + words);
            }
            const auto status = frame.update_from_buffer(framed({segment}));
            SCOPED_TRACE(pointers);
            if (second_reason == 22) {
                ASSERT_FALSE(status.ok());
                EXPECT_EQ(status.error().chained(), "Drop reason 22 not in schema");
                continue;
            }
            ASSERT_TRUE(status.ok()) << status.error().chained();
            ASSERT_EQ(frame.points.size(), 2u);
            EXPECT_EQ(frame.points[1].nanosecs_since_frame, 10);
            EXPECT_TRUE(frame.points[1].is_valid());
        }
    }
}

TEST(FrameDecode, KeepingValidPointsDropsTheOthersInOrderAndStillChecksThem) {
    std::mt19937 rng(7);
    PelionFrameWrapper decoded;
    // Even indices are forced to Success so that roughly half the points are kept. Reusing one
    // decoded frame across sizes, including zero, also checks that nothing from a larger frame is
    // left behind.
    for (std::size_t points : {5000u, 0u, 37u, 4000u}) {  // one frame reused across sizes
        auto frame = random_frame(rng, points, 0);
        for (std::size_t i = 0; i < points; i += 2)
            frame.points[i].drop_reason = DropReason::Success;
        auto expected = frame;
        std::erase_if(expected.points, [](const auto& p) { return !p.is_valid(); });
        ASSERT_TRUE(decoded.update_from_buffer(encode(frame), KeepPoints::Valid).ok());
        EXPECT_EQ(decoded, expected);
    }

    // An out-of-schema reason fails also when its point would be left out; the first one named.
    auto bad = random_frame(rng, 100, 0);
    bad.points[10].drop_reason = static_cast<DropReason>(23);
    bad.points[20].drop_reason = static_cast<DropReason>(22);
    for (auto keep : {KeepPoints::All, KeepPoints::Valid}) {
        const auto status = decoded.update_from_buffer(encode(bad), keep);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().chained(), "Drop reason 23 not in schema");
    }

    // Elements with a pointer go one by one: same selection.
    std::vector<std::uint64_t> segment = {struct_ptr(0, 0, 3), 0, 0, list_ptr(0, 7, 3 * 7),
                                          struct_ptr(3, 6, 1)};
    for (std::uint64_t i = 0; i < 3; ++i) {
        const std::uint64_t reason = i == 1 ? 5 : 1;
        const std::uint64_t element[7] = {i, 0, 0, 0, 0, reason, 0};
        segment.insert(segment.end(), element, element + 7);
    }
    for (auto keep : {KeepPoints::All, KeepPoints::Valid}) {
        ASSERT_TRUE(decoded.update_from_buffer(framed({segment}), keep).ok());
        std::vector<std::int32_t> seen;
        for (const auto& p : decoded.points) seen.push_back(p.nanosecs_since_frame);
        EXPECT_EQ(seen, (keep == KeepPoints::All ? std::vector<std::int32_t>{0, 1, 2}
                                                 : std::vector<std::int32_t>{0, 2}));
    }
}

TEST(FrameDecode, FramingErrorsAndReaderLimits) {
    const auto valid = encode(*create_test_frame({.elevations = 2, .azimuths = 3}));
    PelionFrameWrapper frame;
    ASSERT_TRUE(frame.update_from_buffer(valid).ok());

    struct Case {
        const char* what;
        Bytes bytes;
        const char* error;  // expected start of the message
    };
    // 511 in the first entry means 512 segments. Their table is 513 entries padded to 514, which
    // is 2,056 bytes, exactly the buffer's size.
    Bytes too_many(8 + 512 * 4, 0);
    too_many[0] = 0xFF;  // 511 + 1 = 512 segments
    too_many[1] = 0x01;
    Bytes huge_count = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};  // 2^32 segments
    Bytes too_large = {0, 0, 0, 0, 0x01, 0x00, 0x80, 0x00};   // 8,388,609 words announced
    // Cases with an empty expected prefix accept any error message, since only the refusal matters
    // for them.
    const std::vector<Case> cases = {
        {"empty", {}, "Message ends prematurely in segment table"},
        {"three bytes", {0, 0, 0}, "Message ends prematurely in segment table"},
        {"cut table", {1, 0, 0, 0, 1, 0, 0, 0}, "Message ends prematurely in segment table"},
        {"512 segments", too_many, "Message has too many segments"},
        {"2^32 segments", huge_count, "Message has too many segments"},
        {"over the traversal limit", too_large, "Message is too large"},
        {"cut segment", Bytes(valid.begin(), valid.end() - 8), "Message ends prematurely"},
        {"empty segment", framed({{}}), ""},
        {"far pointer to a missing segment", framed({{far_ptr(0, 5)}}), ""},
        {"far pointer past its segment", framed({{far_ptr(100, 0)}}), ""},
        {"struct beyond the segment", framed({{struct_ptr(1000, 0, 3)}}), ""},
        {"list claiming 2^29 words",
         framed({{struct_ptr(0, 0, 3), 0, 0, list_ptr(0, 7, (1u << 29) - 1)}}), ""},
        {"text without terminator",
         framed({{struct_ptr(0, 0, 3), 0, struct_ptr(1, 0, 1), 0, list_ptr(0, 2, 3), 0x616161}}),
         ""},
        // 2^28 zero-sized elements: no data, but each costs a word of the traversal limit.
        {"zero-sized elements beyond the limit",
         framed({{struct_ptr(0, 0, 3), 0, 0, list_ptr(0, 7, 0), std::uint64_t{1} << 30}}), ""},
        // The root points at itself as the header's timestamp and so on: fails or reads zeros.
    };
    for (const auto& c : cases) {
        const auto status = frame.update_from_buffer(c.bytes);
        ASSERT_FALSE(status.ok()) << c.what;
        // rfind(prefix, 0) == 0 checks that the message starts with the expected text.
        EXPECT_EQ(status.error().chained().rfind(c.error, 0), 0u)
            << c.what << ": " << status.error().chained();
    }

    // 511 segments are accepted.
    std::vector<std::vector<std::uint64_t>> segments(511);
    // 511 segments give a 512-entry table that needs no pad. Only the first segment has content: a
    // root with three null pointers.
    segments[0] = {struct_ptr(0, 0, 3), 0, 0, 0};
    EXPECT_TRUE(frame.update_from_buffer(framed(segments)).ok());
    // Trailing bytes after the message are ignored.
    Bytes trailing = valid;
    trailing.resize(valid.size() + 11, 0x77);
    EXPECT_TRUE(frame.update_from_buffer(trailing).ok());
}

// The reader charges an element of no size one word, and a byte element a byte: points whose
// elements carry less than a word would make a short message decode into a huge frame.
TEST(FrameDecode, PointListsOfElementsSmallerThanAWordAreRefused) {
    // Each case stays under 128 bytes while claiming up to 8,000,000 points. The capacity check
    // below confirms that no storage was sized from the claim.
    constexpr std::uint32_t kClaimed = 8'000'000;
    struct Case {
        const char* what;
        Bytes bytes;
        std::size_t element_bytes;
    };
    const std::vector<Case> cases = {
        {"inline composite of empty structs",
         framed({{struct_ptr(0, 0, 3), 0, 0, list_ptr(0, 7, 0),
                  static_cast<std::uint64_t>(kClaimed) << 2}}),
         0},
        {"void list", framed({{struct_ptr(0, 0, 3), 0, 0, list_ptr(0, 0, kClaimed)}}), 0},
        {"byte list", framed({{struct_ptr(0, 0, 3), 0, 0, list_ptr(0, 2, 16), 0x0101, 0x0101}}), 1},
        {"four-byte list", framed({{struct_ptr(0, 0, 3), 0, 0, list_ptr(0, 4, 2), 0x0100000005}}),
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LT(c.bytes.size(), 128u);
        PelionFrameWrapper frame;
        const auto status = frame.update_from_buffer(c.bytes);
        ASSERT_FALSE(status.ok()) << frame.points.size() << " points decoded";
        EXPECT_NE(status.error().chained().find(fmt::format(
                      "with {} bytes each: a point takes at least a word", c.element_bytes)),
                  std::string::npos)
            << status.error().chained();
        EXPECT_LT(frame.points.capacity(), 1024u);
    }

    // One word per element is the smallest accepted shape: 8 bytes in, one point out.
    const auto words = framed({{struct_ptr(0, 0, 3), 0, 0, list_ptr(0, 5, 2), 7, 9}});
    PelionFrameWrapper frame;
    ASSERT_TRUE(frame.update_from_buffer(words).ok());
    ASSERT_EQ(frame.points.size(), 2u);
    EXPECT_EQ(frame.points[0].nanosecs_since_frame, 7);
}

TEST(FrameDecode, ReaderErrorsBelowTheRootBecomeErrorValues) {
    // A valid root whose header pointer leaves the segment: update_from_proto reports it.
    const std::vector<std::uint64_t> words = {struct_ptr(0, 0, 3), struct_ptr(500, 2, 5), 0, 0};
    const kj::ArrayPtr<const capnp::word> segment(
        reinterpret_cast<const capnp::word*>(words.data()), words.size());
    capnp::SegmentArrayMessageReader reader(kj::arrayPtr(&segment, 1));
    PelionFrameWrapper frame;
    const auto status = update_from_proto(frame, reader.getRoot<proto::PelionFrame>());
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().chained().find("out-of-bounds"), std::string::npos)
        << status.error().chained();
}

TEST(FrameDecode, PointerLoopsEndInAnErrorOrDefaults) {
    // The root refers to itself: its pointer section is the root pointer, which then reads
    // as header, as the header's timestamp, and so on, a bounded number of times.
    PelionFrameWrapper frame;
    // An offset of -1 from the word after the root points back at word 0, so the root's first
    // pointer is the root pointer itself. The test only requires that decoding ends and that, if
    // it succeeds, no points appear.
    const auto self = framed({{struct_ptr(-1, 0, 3), 0, 0}});
    const auto status = frame.update_from_buffer(self);
    if (status.ok()) {
        EXPECT_TRUE(frame.points.empty());
    }

    // Far pointers that bounce between two segments.
    const auto bounce = framed({{far_ptr(0, 1)}, {far_ptr(0, 0)}});
    EXPECT_FALSE(frame.update_from_buffer(bounce).ok());
}

}  // namespace
}  // namespace pelion::frame
