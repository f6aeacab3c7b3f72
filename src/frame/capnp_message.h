// Reading and writing one Cap'n Proto message with the standard stream framing: a 32-bit
// little-endian segment count minus one, one 32-bit size in words per segment, padding to a
// whole word, then the segments.
#pragma once

#include <capnp/message.h>
#include <kj/exception.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pelion::frame {

// Reader limits for untrusted input.
inline constexpr std::uint32_t kMaxSegments = 511;
inline constexpr std::uint64_t kTraversalLimitWords = 8'388'608;
inline constexpr int kNestingLimit = 64;
// The most points one frame may hold. An encoded frame needs 6 words per point and readers accept
// at most kTraversalLimitWords words per message, so a larger frame could not be read back; far
// beyond any real scan (a 1 fps frame with its invalid points has some 243,000), it bounds a frame
// whose end never comes.
inline constexpr std::size_t kMaxFramePoints = (kTraversalLimitWords - 64) / 6;

// The segments of one framed message. They point into the caller's bytes when those are
// word-aligned (received datagrams and file buffers usually are), else into an owned,
// aligned copy; either way they are valid while the caller's bytes are.
class FramedSegments {
  public:
    // Checks the framing (segment count, segment table, announced sizes against the span and
    // the traversal limit). Trailing bytes are ignored.
    static Result<FramedSegments> view(std::span<const std::uint8_t> bytes);

    kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments() const {
        return kj::arrayPtr(segments_.data(), segments_.size());
    }

  private:
    std::unique_ptr<capnp::word[]> words_;
    std::vector<kj::ArrayPtr<const capnp::word>> segments_;
};

// Runs `read` (returning Status) and turns the exceptions the Cap'n Proto reader raises on
// malformed input (bad pointers, limits exceeded) into error values.
template <class Read>
Status catching_reader_errors(Read&& read) {
    try {
        return std::forward<Read>(read)();
    } catch (const kj::Exception& e) {
        return Error(e.getDescription().cStr());
    }
}

// Decodes one framed message from `bytes` with the reader limits and hands its root to
// `fill` (returning Status).
template <class Root, class Fill>
Status read_framed_message(std::span<const std::uint8_t> bytes, Fill&& fill) {
    PELION_TRY(auto segments, FramedSegments::view(bytes));
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kTraversalLimitWords;
    options.nestingLimit = kNestingLimit;
    return catching_reader_errors([&]() -> Status {
        capnp::SegmentArrayMessageReader reader(segments.segments(), options);
        return std::forward<Fill>(fill)(reader.getRoot<Root>());
    });
}

// Length in bytes of the builder's message with the stream framing.
std::size_t framed_size(capnp::MessageBuilder& message);

// Writes the builder's message with the stream framing at the start of `buffer` and returns
// its length. A shorter buffer fails with "Buffer too small" and is left untouched.
Result<std::size_t> write_framed_message(capnp::MessageBuilder& message,
                                         std::span<std::uint8_t> buffer);

}  // namespace pelion::frame
