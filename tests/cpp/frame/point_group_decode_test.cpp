// The direct point-group decoder against the Cap'n Proto reader: on every input where the direct
// path decides, both must agree bit for bit; everything else must fall back to the reader.
#include <capnp/message.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "frame/capnp_message.h"
#include "frame/proto_convert.h"

namespace pelion::frame {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Equal field by field, floats by their bits (NaNs included).
::testing::AssertionResult same_bits(const PointGroupWrapper& a, const PointGroupWrapper& b) {
    // Headers and group headers are compared with ==, but points are compared by their kWireBytes
    // with memcmp, so NaN payloads must match bit for bit where float == would always fail.
    if (!(a.header == b.header)) return ::testing::AssertionFailure() << "headers differ";
    if (!(a.group_header == b.group_header))
        return ::testing::AssertionFailure() << "group headers differ";
    for (std::size_t i = 0; i < PointGroupWrapper::kPoints; ++i) {
        if (std::memcmp(&a.point(i), &b.point(i), PointDataWrapper::kWireBytes) != 0)
            return ::testing::AssertionFailure() << "point " << i << " differs";
    }
    return ::testing::AssertionSuccess();
}

// Decodes `bytes` both ways and through update_from_buffer. Returns whether the direct path
// decided; a mismatch is a test failure.
bool check_agree(std::span<const std::uint8_t> bytes, const char* what) {
    PointGroupWrapper direct;
    PointGroupWrapper reader;
    PointGroupWrapper combined;
    // The direct decoder only reports whether it decided; the reader returns a Status carrying the
    // error text.
    const bool decided = decode_point_group_direct(bytes, direct);
    const Status read = decode_point_group_with_reader(bytes, reader);
    // update_from_buffer must accept exactly what the reader accepts and, when it does, give the
    // reader's result, whichever path it took inside.
    const Status updated = combined.update_from_buffer(bytes);
    EXPECT_EQ(updated.ok(), read.ok()) << what;
    if (read.ok()) {
        EXPECT_TRUE(same_bits(combined, reader)) << what;
    }
    // If the direct path decided, the reader must accept the same bytes and agree bit for bit.
    if (decided) {
        EXPECT_TRUE(read.ok()) << what << ": direct decoded what the reader refuses: "
                               << read.error().chained();
        if (read.ok()) {
            EXPECT_TRUE(same_bits(direct, reader)) << what;
        }
    }
    return decided;
}

std::uint32_t random_bits(std::mt19937& rng) {
    return static_cast<std::uint32_t>(rng());
}

// A group with every field random, float fields as raw bits (NaNs, infinities, denormals).
PointGroupWrapper random_group(std::mt19937& rng) {
    PointGroupWrapper group;
    // Only message types 0 to 3 are produced, because 4 is out of schema (see the test at the
    // end).
    group.header.message_type = static_cast<MessageType>(rng() % 4);
    group.header.device_type = device_type_from_wire(static_cast<std::uint8_t>(rng()));
    group.header.frame_index = random_bits(rng);
    group.header.device_serial = static_cast<std::uint16_t>(rng());
    group.header.timestamp_seconds = static_cast<std::int64_t>(std::uint64_t{rng()} << 32 | rng());
    group.header.timestamp_nanoseconds = static_cast<std::int32_t>(rng());
    for (auto* version : {&group.header.proto_version, &group.header.api_version,
                          &group.header.firmware_version, &group.header.hdl_version}) {
        version->major = static_cast<std::uint8_t>(rng());
        version->minor = static_cast<std::uint8_t>(rng());
        version->patch = static_cast<std::uint8_t>(rng());
        version->set_type_and_release(static_cast<std::uint8_t>(rng()));
    }
    group.group_header = {random_bits(rng), random_bits(rng), random_bits(rng)};
    for (std::size_t i = 0; i < PointGroupWrapper::kPoints; ++i) {
        auto& p = group.point(i);
        // The first 40 bytes of each point get raw random bits, so float fields can hold NaNs,
        // infinities and denormals.
        const std::array<std::uint32_t, 10> words = {
            random_bits(rng), random_bits(rng), random_bits(rng), random_bits(rng),
            random_bits(rng), random_bits(rng), random_bits(rng), random_bits(rng),
            random_bits(rng), random_bits(rng)};
        std::memcpy(static_cast<void*>(&p), words.data(), sizeof words);
        // Every seventh point, starting with point 0, gets a quiet NaN in x.
        if (i % 7 == 0) p.x = std::numeric_limits<float>::quiet_NaN();
        // The drop reason is overwritten with an in-schema value, since random bits could be out
        // of range.
        p.drop_reason = static_cast<DropReason>(rng() % kDropReasonCount);
    }
    return group;
}

// Encodes into an 8192-byte buffer, then shrinks it to the length serialize_to_buffer returns.
Bytes encode(const PointGroupWrapper& group) {
    Bytes bytes(8192);
    bytes.resize(*group.serialize_to_buffer(bytes));
    return bytes;
}

// Section sizes of each struct a hand-laid message uses, and where its structs go.
struct Layout {
    // The defaults are the schema's sizes. The root's 6 pointers are the header, the group header
    // and the point blocks, and the 44 structs are the root, header, timestamp, 4 versions, group
    // header, 4 blocks and 32 points.
    std::uint16_t root_pointers = 6;
    std::uint16_t header_data = 2, header_pointers = 5;
    std::uint16_t timestamp_data = 2;
    std::uint16_t version_data = 1;
    std::uint16_t group_header_data = 2;
    std::uint16_t block_pointers = 8;
    std::uint16_t point_data = 6;
    // Every point pointer after the first goes back to the first point struct, so only one point
    // struct is laid out.
    bool shared_point = false;  // all 32 point pointers at one struct (most point backwards)
};

// Lays a point group out word by word with the given section sizes, filling the schema's fields
// at their offsets where the data section has room and junk in the words the schema does not
// know.
class HandLaid {
  public:
    // junk seeds the filler written into every data word before fields are put there.
    HandLaid(const Layout& layout, std::uint64_t junk) : layout_(layout), junk_(junk) {}

    // Builds one segment: word 0 is the root pointer, and each struct is appended after the last
    // one. The result is framed as a single-segment message.
    Bytes build(const PointGroupWrapper& group) {
        // Resets the segment to the single root-pointer slot, so every build starts from an empty
        // message.
        words_.assign(1, 0);
        const auto root = place(0, layout_.root_pointers);
        // The root lands at word 1, right after the pointer at word 0, so the encoded offset is 1
        // - 0 - 1 = 0.
        pointer(0, root, 0, layout_.root_pointers);
        const auto header = child(root, 0, layout_.header_data, layout_.header_pointers);
        const auto& h = group.header;
        put(header, 0, static_cast<std::uint16_t>(h.message_type), layout_.header_data);
        put(header, 2, static_cast<std::uint8_t>(h.device_type), layout_.header_data);
        put(header, 4, h.frame_index, layout_.header_data);
        put(header, 8, h.device_serial, layout_.header_data);
        // The header's pointer section starts after its data words; its pointer 0 is the timestamp
        // and pointers 1 to 4 are the versions.
        const auto timestamp = child(header + layout_.header_data, 0, layout_.timestamp_data, 0);
        put(timestamp, 0, h.timestamp_seconds, layout_.timestamp_data);
        put(timestamp, 8, h.timestamp_nanoseconds, layout_.timestamp_data);
        int index = 1;
        for (const auto* v : {&h.proto_version, &h.api_version, &h.firmware_version,
                              &h.hdl_version}) {
            const auto version =
                child(header + layout_.header_data, index++, layout_.version_data, 0);
            const std::array<std::uint8_t, 4> bytes = {v->major, v->minor, v->patch,
                                                       v->type_and_release()};
            put(version, 0, bytes, layout_.version_data);
        }
        // The group header's fields sit at bytes 0, 4 and 8; a one-word data section keeps only
        // the first two, and the third stays junk.
        const auto gh = child(root, 1, layout_.group_header_data, 0);
        put(gh, 0, group.group_header.sequence_number, layout_.group_header_data);
        put(gh, 4, group.group_header.extra_1, layout_.group_header_data);
        put(gh, 8, group.group_header.extra_2, layout_.group_header_data);
        std::optional<std::uint64_t> shared;
        for (std::size_t b = 0; b < PointGroupWrapper::kBlocks; ++b) {
            const auto block = child(root, static_cast<int>(2 + b), 0, layout_.block_pointers);
            for (std::size_t p = 0; p < DataBlockWrapper::kPoints; ++p) {
                // Once the first point exists, shared mode only writes pointers back to it; since
                // later blocks come after it in the segment, most of these offsets are negative.
                if (layout_.shared_point && shared) {
                    pointer(block + p, *shared, layout_.point_data, 0);
                    continue;
                }
                const auto point = child(block, static_cast<int>(p), layout_.point_data, 0);
                std::array<std::uint8_t, PointDataWrapper::kWireBytes> raw{};
                std::memcpy(raw.data(), &group.data_blocks[b].points[p], raw.size());
                // The point's wire bytes are written as one piece, so a data section smaller than
                // kWireBytes keeps no point fields and stays junk.
                put(point, 0, raw, layout_.point_data);
                shared = point;
            }
        }
        // The 8-byte frame gives the segment count minus one (0) in bytes 0–3, which stay zero,
        // and the segment length in words in bytes 4–7.
        Bytes bytes(8 + words_.size() * 8);
        const auto count = static_cast<std::uint32_t>(words_.size());
        std::memcpy(bytes.data() + 4, &count, 4);
        std::memcpy(bytes.data() + 8, words_.data(), words_.size() * 8);
        return bytes;
    }

  private:
    // Room for a struct; junk in it until fields are put.
    std::uint64_t place(std::uint16_t data, std::uint16_t pointers) {
        const std::uint64_t at = words_.size();
        // Multiplying by the word's position plus one gives each junk word a different value.
        for (unsigned i = 0; i < data; ++i) words_.push_back(junk_ * (at + i + 1));
        // Pointer sections start as null words until pointer or child fills them.
        words_.resize(words_.size() + pointers, 0);
        return at;
    }
    void pointer(std::uint64_t at, std::uint64_t target, std::uint16_t data,
                 std::uint16_t pointers) {
        // Struct pointer: the low two bits are 0 (struct), bits 2–31 hold the signed word offset
        // from the word after the pointer, and bits 32–47 and 48–63 hold the data and pointer
        // section sizes. The mask keeps a negative offset within its 30 bits.
        const auto offset = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(at) - 1;
        words_[at] = (static_cast<std::uint64_t>(offset) << 2 & 0xFFFFFFFFu) |
                     std::uint64_t{data} << 32 | std::uint64_t{pointers} << 48;
    }
    // A struct for pointer `index` of the pointer section at `section`.
    std::uint64_t child(std::uint64_t section, int index, std::uint16_t data,
                        std::uint16_t pointers) {
        // The struct is appended first and only then linked, so its offset from the pointer is
        // known.
        const auto at = place(data, pointers);
        pointer(section + static_cast<unsigned>(index), at, data, pointers);
        return at;
    }
    template <class T>
    void put(std::uint64_t at, std::size_t offset, const T& value, std::uint16_t data_words) {
        if (offset + sizeof value > data_words * 8u) return;  // an older producer's struct
        std::memcpy(reinterpret_cast<std::uint8_t*>(words_.data() + at) + offset, &value,
                    sizeof value);
    }

    Layout layout_;
    std::uint64_t junk_;
    // The segment's words, as laid out so far.
    std::vector<std::uint64_t> words_;
};

// Encoder output must always take the direct path and must decode back to the original group bit
// for bit. The same bytes must still agree when they are placed at an odd address and followed by
// extra bytes.
TEST(PointGroupDirectDecode, RandomGroupsDecodeDirectlyAndEqualTheReader) {
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        const auto group = random_group(rng);
        const auto bytes = encode(group);
        EXPECT_TRUE(check_agree(bytes, "encoder output")) << "not on the direct path: " << i;
        PointGroupWrapper decoded;
        ASSERT_TRUE(decoded.update_from_buffer(bytes).ok());
        EXPECT_TRUE(same_bits(decoded, group));
        // Unaligned input with trailing bytes.
        Bytes shifted(bytes.size() + 4 + static_cast<std::size_t>(i % 9), 0x5A);
        std::copy(bytes.begin(), bytes.end(), shifted.begin() + 3);
        EXPECT_TRUE(check_agree(std::span(shifted).subspan(3), "unaligned, trailing bytes"));
    }
}

// Larger sections, as from a newer producer, must still decode directly. Any section smaller than
// the schema's must send decoding to the reader, and in every case update_from_buffer must agree
// with the reader.
TEST(PointGroupDirectDecode, HandLaidLayoutsFromOlderAndNewerProducers) {
    std::mt19937 rng(11);
    struct Case {
        const char* what;
        Layout layout;
        bool direct;  // whether the direct path should decide
    };
    const std::vector<Case> cases = {
        {"schema sizes", {}, true},
        {"larger root", {.root_pointers = 9}, true},
        {"larger header", {.header_data = 4, .header_pointers = 7}, true},
        {"larger timestamp and versions", {.timestamp_data = 3, .version_data = 2}, true},
        {"larger group header and blocks", {.group_header_data = 5, .block_pointers = 10}, true},
        {"larger points", {.point_data = 8}, true},
        {"shared point struct", {.shared_point = true}, true},
        {"smaller root", {.root_pointers = 4}, false},
        {"smaller header", {.header_data = 1, .header_pointers = 5}, false},
        {"header without versions", {.header_pointers = 2}, false},
        {"smaller timestamp", {.timestamp_data = 1}, false},
        {"smaller group header", {.group_header_data = 1}, false},
        {"smaller blocks", {.block_pointers = 6}, false},
        {"older points", {.point_data = 5}, false},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 20; ++i) {
            // Each build gets fresh junk, so fields the schema does not know cannot affect the
            // result.
            HandLaid laid(c.layout, std::uint64_t{rng()} << 32 | rng());
            const auto bytes = laid.build(random_group(rng));
            EXPECT_EQ(check_agree(bytes, c.what), c.direct) << c.what;
        }
    }
}

// The reader charges every struct it reads against its traversal limit; even with every section
// at its largest the 44 structs of a group stay within it, so both paths accept.
TEST(PointGroupDirectDecode, LargestStructsAgree) {
    std::mt19937 rng(3);
    constexpr std::uint16_t kMax = 0xFFFF;
    // Aggregate order: every section size is 0xFFFF and shared_point is on, so only one huge point
    // struct is laid out instead of 32.
    const Layout layout{kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, true};
    HandLaid laid(layout, 0x0123456789ABCDEF);
    EXPECT_TRUE(check_agree(laid.build(random_group(rng)), "largest sections"));
}

// Truncations, pointer-shaped word swaps, random byte changes and out-of-range enum values must
// never make the direct path decode differently from the reader.
TEST(PointGroupDirectDecode, HostileBytesNeverDecodeDifferently) {
    std::mt19937 rng(5);
    const auto group = random_group(rng);
    const auto bytes = encode(group);

    // Every truncation.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(check_agree(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)),
                                 "truncated"))
            << n;

    // Every word of the segment replaced by pointer-shaped variants of itself.
    const std::size_t words = (bytes.size() - 8) / 8;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t original;
        std::memcpy(&original, bytes.data() + 8 + w * 8, 8);
        const std::uint64_t variants[] = {
            0,
            original ^ 1,                        // list
            original ^ 2,                        // far
            original ^ 3,                        // capability
            original + 4,                        // offset + 1
            original - 4,                        // offset - 1
            original ^ 0x7FFFFFFCu,              // offset far away
            original + (std::uint64_t{1} << 32),  // data section + 1 word
            original - (std::uint64_t{1} << 32),  // data section - 1 word
            original + (std::uint64_t{1} << 48),  // pointer section + 1
            original - (std::uint64_t{1} << 48),  // pointer section - 1
            std::uint64_t{21} << 32 | 0x1400,    // a drop reason or message type of 21 / 0x14..
            ~std::uint64_t{0},
        };
        for (const auto v : variants) {
            Bytes mutated = bytes;
            std::memcpy(mutated.data() + 8 + w * 8, &v, 8);
            // Whether the direct path decides is left open here; check_agree still fails the test
            // on any mismatch.
            check_agree(mutated, "word replaced");
        }
    }

    // Random byte changes, framing included.
    for (int trial = 0; trial < 3000; ++trial) {
        Bytes mutated = bytes;
        for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n)
            mutated[rng() % mutated.size()] = static_cast<std::uint8_t>(rng());
        check_agree(mutated, "bytes changed");
    }

    // Out-of-schema values: the reader's errors, never a direct decode.
    auto out_of_schema = group;
    // kDropReasonCount is the first value beyond the enum, the same bound random_group takes its
    // reasons below.
    out_of_schema.point(17).drop_reason = static_cast<DropReason>(kDropReasonCount);
    EXPECT_FALSE(check_agree(encode(out_of_schema), "drop reason 22"));
    out_of_schema = group;
    out_of_schema.header.message_type = static_cast<MessageType>(4);
    EXPECT_FALSE(check_agree(encode(out_of_schema), "message type 4"));
}

// Small fixed-size segments force the message across several segments, joined by far pointers. The
// direct path must then stay out, while update_from_buffer still decodes the group exactly through
// the reader.
TEST(PointGroupDirectDecode, MultiSegmentMessagesGoToTheReader) {
    std::mt19937 rng(9);
    const auto group = random_group(rng);
    // Small fixed segments force far pointers between them.
    for (const unsigned segment_words : {8u, 16u, 64u}) {
        capnp::MallocMessageBuilder message(segment_words, capnp::AllocationStrategy::FIXED_SIZE);
        to_proto_builder(group, message.initRoot<proto::PointGroup>());
        // Guards that the setup really produced more than one segment; otherwise the test would
        // prove nothing.
        ASSERT_GT(message.getSegmentsForOutput().size(), 1u);
        Bytes bytes(framed_size(message));
        ASSERT_TRUE(write_framed_message(message, bytes).ok());
        EXPECT_FALSE(check_agree(bytes, "multi-segment"));
        PointGroupWrapper decoded;
        ASSERT_TRUE(decoded.update_from_buffer(bytes).ok());
        EXPECT_TRUE(same_bits(decoded, group));
    }
}

}  // namespace
}  // namespace pelion::frame
