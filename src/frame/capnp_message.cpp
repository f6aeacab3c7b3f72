/*
 * Checks and builds the stream framing around one Cap'n Proto message. view reads the count word,
 * then the segment table, then the announced segment sizes. It checks each against the span and
 * the limits before it builds any segment view. write_framed_message gets its length from
 * framed_size before writing, so a short buffer is never touched. Both directions use table_bytes,
 * so they agree on the padding.
 */
#include "frame/capnp_message.h"

#include <bit>
#include <cstring>

namespace pelion::frame {
namespace {

static_assert(std::endian::native == std::endian::little, "wire format is little-endian");

std::uint32_t load_u32(const std::uint8_t* p) {
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Bytes of the segment table for `count` segments: count - 1, the sizes, padding to a word.
std::size_t table_bytes(std::size_t count) {
    // The count word plus one size per segment, rounded up to whole words. One segment needs 8
    // bytes. Two need 12 bytes, padded to 16. Three fill 16 exactly.
    return (count + 2) / 2 * sizeof(capnp::word);
}

}  // namespace

Result<FramedSegments> FramedSegments::view(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return Error("Message ends prematurely in segment table");
    // Counting in 64 bits keeps a count word of 0xFFFFFFFF from wrapping to zero; it reaches the
    // limit check as 2^32 instead.
    const std::uint64_t count = std::uint64_t{load_u32(bytes.data())} + 1;
    if (count > kMaxSegments)
        return Error::format("Message has too many segments: {} (at most {})", count, kMaxSegments);
    const std::size_t table = table_bytes(count);
    // Only after this check can every size entry read by the loops below be read within the span.
    if (bytes.size() < table) return Error("Message ends prematurely in segment table");

    std::uint64_t total_words = 0;
    // At most 511 sizes, each below 2^32, so the 64-bit sum cannot overflow.
    for (std::size_t i = 0; i < count; ++i) total_words += load_u32(bytes.data() + 4 + 4 * i);
    if (total_words > kTraversalLimitWords)
        return Error::format("Message is too large: {} words (at most {})", total_words,
                             kTraversalLimitWords);
    // Comparing in whole words means a trailing partial word does not count towards the segments.
    if ((bytes.size() - table) / sizeof(capnp::word) < total_words)
        return Error("Message ends prematurely in first segment or later segments");

    FramedSegments framed;
    const std::uint8_t* first = bytes.data() + table;
    const capnp::word* next = reinterpret_cast<const capnp::word*>(first);
    // The reader needs word alignment; only misaligned input is copied.
    if (reinterpret_cast<std::uintptr_t>(first) % alignof(capnp::word) != 0) {
        framed.words_.reset(new capnp::word[total_words]);
        std::memcpy(framed.words_.get(), first, total_words * sizeof(capnp::word));
        next = framed.words_.get();
    }
    framed.segments_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t size = load_u32(bytes.data() + 4 + 4 * i);
        // Sizes are reread from the table, and the views are laid back to back from the first
        // segment's start.
        framed.segments_.push_back(kj::arrayPtr(next, size));
        next += size;
    }
    return framed;
}

std::size_t framed_size(capnp::MessageBuilder& message) {
    const auto segments = message.getSegmentsForOutput();
    std::size_t size = table_bytes(segments.size());
    for (const auto& segment : segments) size += segment.size() * sizeof(capnp::word);
    return size;
}

Result<std::size_t> write_framed_message(capnp::MessageBuilder& message,
                                         std::span<std::uint8_t> buffer) {
    const std::size_t size = framed_size(message);
    if (buffer.size() < size) return Error("Buffer too small");
    const auto segments = message.getSegmentsForOutput();
    const std::size_t table = table_bytes(segments.size());
    // Zeroing first leaves the padding after an odd number of size entries zero.
    std::memset(buffer.data(), 0, table);
    const auto count_minus_one = static_cast<std::uint32_t>(segments.size() - 1);
    std::memcpy(buffer.data(), &count_minus_one, 4);
    std::uint8_t* out = buffer.data() + table;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto words = static_cast<std::uint32_t>(segments[i].size());
        std::memcpy(buffer.data() + 4 + 4 * i, &words, 4);
        std::memcpy(out, segments[i].begin(), segments[i].size() * sizeof(capnp::word));
        out += segments[i].size() * sizeof(capnp::word);
    }
    return size;
}

}  // namespace pelion::frame
