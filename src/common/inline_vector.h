// A vector that keeps up to N elements inside itself and moves them to the heap only when more
// arrive. The pipeline's stages return their outputs in one, sized so that even a flush fits.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelion {

template <class T, std::size_t N>
class InlineVector {
    // N of zero would leave no inline storage, so every element would need the heap.
    static_assert(N > 0);

  public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    InlineVector() = default;
    InlineVector(std::initializer_list<T> items) {
        for (const T& item : items) push_back(item);
    }
    InlineVector(const InlineVector& other) {
        for (const T& item : other) push_back(item);
    }
    // The noexcept holds only when T's move constructor is noexcept, because take() moves the
    // inline elements one by one.
    InlineVector(InlineVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        take(std::move(other));
    }
    InlineVector& operator=(const InlineVector& other) {
        if (this != &other) {
            // clear() also frees any heap vector, so the copy refills the inline slots first and
            // spills again only past N.
            clear();
            for (const T& item : other) push_back(item);
        }
        return *this;
    }
    InlineVector& operator=(InlineVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (this != &other) {
            clear();
            take(std::move(other));
        }
        return *this;
    }
    ~InlineVector() { clear(); }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        // Once spilled, every element goes to the heap vector until clear() or a move drops it. A
        // reference returned from here may be invalidated by the next growth.
        if (heap_) return heap_->emplace_back(std::forward<Args>(args)...);
        if (size_ < N) {
            T* item = ::new (slot(size_)) T(std::forward<Args>(args)...);
            ++size_;
            return *item;
        }
        // Example with N=4: the fifth emplace moves the four inline elements into a vector
        // reserved for 8, then appends the fifth there.
        spill();
        return heap_->emplace_back(std::forward<Args>(args)...);
    }
    void push_back(const T& item) { emplace_back(item); }
    void push_back(T&& item) { emplace_back(std::move(item)); }

    // Appends every element of `other`, in order.
    template <std::size_t M>
    void append(InlineVector<T, M>&& other) {
        // Elements are moved out of other, but they stay in it, moved-from, until other is cleared
        // or destroyed.
        for (T& item : other) emplace_back(std::move(item));
    }

    void clear() {
        // Destroying the vector destroys the heap elements; the inline path destroys exactly size_
        // constructed slots.
        if (heap_) {
            heap_.reset();
        } else {
            std::destroy_n(inline_data(), size_);
        }
        size_ = 0;
    }

    // size_ is reset to 0 on spill, so the heap vector is the only count while it exists.
    std::size_t size() const { return heap_ ? heap_->size() : size_; }
    bool empty() const { return size() == 0; }
    // True while the elements live inside the object (nothing allocated).
    bool is_inline() const { return !heap_; }

    T* data() { return heap_ ? heap_->data() : inline_data(); }
    const T* data() const { return heap_ ? heap_->data() : inline_data(); }
    T* begin() { return data(); }
    T* end() { return data() + size(); }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    T& front() { return data()[0]; }
    T& back() { return data()[size() - 1]; }
    const T& front() const { return data()[0]; }
    const T& back() const { return data()[size() - 1]; }

  private:
    void* slot(std::size_t i) { return storage_ + i * sizeof(T); }
    // std::launder is needed because the elements were created by placement new inside a byte
    // array.
    T* inline_data() { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* inline_data() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

    void spill() {
        auto heap = std::make_unique<std::vector<T>>();
        heap->reserve(2 * N);
        for (std::size_t i = 0; i < size_; ++i) heap->push_back(std::move(inline_data()[i]));
        // The moved-from inline objects are destroyed before heap_ takes over, so no slot is left
        // holding a live object.
        std::destroy_n(inline_data(), size_);
        size_ = 0;
        heap_ = std::move(heap);
    }

    void take(InlineVector&& other) {
        if (other.heap_) {
            // Moving only the pointer leaves other's heap_ null and its size_ 0 (set by spill), so
            // other is then an empty inline vector.
            heap_ = std::move(other.heap_);
        } else {
            for (std::size_t i = 0; i < other.size_; ++i)
                ::new (slot(i)) T(std::move(other.inline_data()[i]));
            size_ = other.size_;
            // Destroys other's moved-from elements and leaves other empty.
            other.clear();
        }
    }

    // Raw bytes, so that no T is constructed until an element is placed in a slot.
    alignas(T) std::byte storage_[N * sizeof(T)];
    std::size_t size_ = 0;  // elements inline; unused once spilled
    std::unique_ptr<std::vector<T>> heap_;
};

}  // namespace pelion
