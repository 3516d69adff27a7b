// Working float planes (reduced-resolution planes, blur and scatter layers,
// per-channel scratch) are allocated again by every render, a few hundred
// KiB to a few dozen MiB each. Taken fresh from the system, every page of
// them costs a fault, so large planes come from one process-wide pool of
// mappings instead: a freed block is kept for the next render, within a
// byte budget, the least recently used going first. Small blocks live on
// the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace karvelo {

// Blocks from this size on come from the plane pool.
inline constexpr std::size_t PLANE_POOL_MIN_BYTES = std::size_t(256) << 10;

namespace plane_pool {

inline constexpr std::size_t DEFAULT_BUDGET = std::size_t(256) << 20;
// The most free blocks kept at once.
inline constexpr std::size_t MAX_KEPT = 64;

// A block of at least `bytes` bytes (64-byte aligned): the smallest kept
// one with room for it and no more than twice its size, else a new mapping.
// Its contents are unspecified. Throws std::bad_alloc when the system has no
// memory left for it (after giving back every kept block and trying again).
void* allocate(std::size_t bytes);
// Gives a block from allocate() back: kept for the next allocate() while
// the kept blocks stay within the budget (the least recently used ones are
// released to make room; a block larger than the budget is released).
void deallocate(void* block) noexcept;

// Releases every kept block larger than `bytes`.
void release_larger_than(std::size_t bytes) noexcept;
// Releases every kept block.
void clear() noexcept;

struct Stats {
    std::size_t kept = 0;        // free blocks kept
    std::size_t kept_bytes = 0;  // their mapped bytes
    std::size_t budget = 0;
    uint64_t mapped = 0;  // blocks mapped since the start of the process
};
Stats stats() noexcept;
// Sets the budget (releasing what exceeds it) and returns the old one. For
// tests and probes.
std::size_t set_budget(std::size_t bytes) noexcept;

}  // namespace plane_pool

// A stateless allocator that takes blocks of PLANE_POOL_MIN_BYTES and more
// from the plane pool and smaller ones from the heap.
template <class T>
struct PlaneAllocator {
    using value_type = T;

    PlaneAllocator() noexcept = default;
    template <class U>
    PlaneAllocator(const PlaneAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < PLANE_POOL_MIN_BYTES) return static_cast<T*>(::operator new(bytes));
        return static_cast<T*>(plane_pool::allocate(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < PLANE_POOL_MIN_BYTES)
            ::operator delete(p);
        else
            plane_pool::deallocate(p);
    }

    template <class U>
    friend bool operator==(const PlaneAllocator&, const PlaneAllocator<U>&) noexcept {
        return true;
    }
};

// A working float plane.
using Plane = std::vector<float, PlaneAllocator<float>>;

}  // namespace karvelo
