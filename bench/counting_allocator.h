// Replaces the global operator new and delete of a benchmark binary so that heap allocations can
// be counted. Include it in exactly one source file of the binary.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace pelion::bench {
// Every allocation of the process so far, whichever thread made it.
inline std::atomic<std::uint64_t> g_allocations{0};
}  // namespace pelion::bench

void* operator new(std::size_t size) {
    pelion::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop
