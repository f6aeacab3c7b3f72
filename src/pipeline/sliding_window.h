// The scan-order window the neighbourhood stages (peak combiner, spatial outlier filter) evaluate
// their blocks in: 37 slots, slot 0 the oldest and slot 36 the newest, the block in the centre
// slot 18 judged against its neighbours. Sixteen consecutive blocks form one azimuth column, so
// slots 1 and 2 away are adjacent rows of the same column and slots 16 ± 0, 1, 2 away are the
// same and adjacent rows of the neighbouring columns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace pelion::pipeline {

inline constexpr std::size_t kWindowSlots = 37;
inline constexpr std::size_t kCenterSlot = 18;
// A block reaches the centre this many pushes after it entered the window.
inline constexpr std::size_t kWindowDelay = kWindowSlots - 1 - kCenterSlot;

// The neighbour slots of the centre, nearest first.
inline constexpr std::array<std::uint8_t, 14> kNeighborSlots = {17, 19, 2,  34, 1,  33, 3,
                                                                35, 16, 20, 0,  32, 4,  36};

// A ring of 37 optional blocks, allocated once at construction. Pushing drops the oldest slot
// and appends the new one; slot indices are always relative to the oldest. Moving the window
// moves only its pointer; a moved-from window holds no slots and must not be used.
template <class Block>
class SlidingWindow {
  public:
    SlidingWindow() : slots_(std::make_unique<Slots>()) {}

    void push(Block&& block) { advance().emplace(std::move(block)); }
    void push_empty() { advance().reset(); }

    // The block in `slot` (0 oldest .. 36 newest), or null when the slot is empty.
    const Block* at(std::size_t slot) const {
        std::size_t i = head_ + slot;
        if (i >= kWindowSlots) i -= kWindowSlots;
        const std::optional<Block>& s = (*slots_)[i];
        return s ? &*s : nullptr;
    }
    const Block* center() const { return at(kCenterSlot); }

    // True while a block in the centre or newer slots has not yet been the centre.
    bool has_pending() const {
        for (std::size_t slot = kCenterSlot; slot < kWindowSlots; ++slot)
            if (at(slot)) return true;
        return false;
    }

    void clear() {
        for (auto& slot : *slots_) slot.reset();
    }

    bool moved_from() const { return !slots_; }

  private:
    using Slots = std::array<std::optional<Block>, kWindowSlots>;

    // The slot the next block goes into: the oldest one, which becomes the newest.
    std::optional<Block>& advance() {
        std::optional<Block>& slot = (*slots_)[head_];
        head_ = head_ + 1 == kWindowSlots ? 0 : head_ + 1;
        return slot;
    }

    std::unique_ptr<Slots> slots_;
    std::size_t head_ = 0;  // index of the oldest slot
};

}  // namespace pelion::pipeline
