// Fallible reservation of large buffers. Memory exhaustion is an error value
// (CoreError OutOfMemory with the byte count), never an abort. Tests can make
// a chosen reservation fail, since Linux overcommit never fails on its own.
//
// Pixel buffers (images, intermediates, export bands, the decoder's output)
// are LargeBuffers: from HUGE_PAGE_BYTES on they are
// mappings of their own, aligned to 2 MiB and advised for transparent huge
// pages (Linux), so that the first touch of a fresh image costs a few dozen
// faults instead of tens of thousands; smaller ones live on the heap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/error.h"
#include "core/plane_pool.h"
#include "core/result.h"

namespace karvelo {

namespace alloc_detail {
// True when the next counted reservation must fail (test hook).
bool take_injected_failure() noexcept;
}  // namespace alloc_detail

// Makes the n-th fallible reservation from now (1 = the next one) fail;
// 0 switches injection off. Process-wide, meant for tests only.
void inject_alloc_failure(uint64_t nth) noexcept;

// Calls fn(+bytes) when a mapped buffer is made or grows and fn(-bytes) when
// it is released, so a test's heap accounting can include them;
// null switches it off. Process-wide, meant for tests only.
void observe_mapped_bytes(void (*fn)(int64_t delta)) noexcept;

// The size from which a LargeBuffer is mapped on its own (and its alignment).
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t(2) << 20;

// What a new buffer holds: zeros, or whatever the memory held (for buffers
// whose every byte the next pass writes; a fresh mapping reads as zeros, a
// reused buffer holds its old contents).
enum class Fill { Zero, Unspecified };

// An owned byte buffer of `size()` bytes with room for `capacity()`. Move
// only. Mapped when large, a plain heap vector otherwise (or when adopted).
class LargeBuffer {
public:
    LargeBuffer() noexcept = default;
    // Takes over a heap vector without copying it.
    explicit LargeBuffer(std::vector<uint8_t> bytes) noexcept;
    LargeBuffer(LargeBuffer&& o) noexcept;
    LargeBuffer& operator=(LargeBuffer&& o) noexcept;
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;
    ~LargeBuffer() { release(); }

    // A buffer of `bytes` bytes, or OutOfMemory{bytes}.
    static Result<LargeBuffer, CoreError> allocate(std::size_t bytes, Fill fill);

    // Room for at least `bytes` bytes with the contents kept; a mapped buffer
    // grows in place (its pages are moved, never copied) where the system
    // allows. OutOfMemory{bytes} leaves the buffer as it was.
    Result<void, CoreError> reserve(std::size_t bytes);
    // Sets the size to n (at most capacity()); the bytes are kept as they are.
    void set_size(std::size_t n) noexcept { size_ = n <= capacity_ ? n : capacity_; }
    // Frees the memory; the buffer is empty afterwards.
    void release() noexcept;

    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    bool mapped() const noexcept { return mapped_; }
    uint8_t* begin() noexcept { return data_; }
    uint8_t* end() noexcept { return data_ + size_; }
    const uint8_t* begin() const noexcept { return data_; }
    const uint8_t* end() const noexcept { return data_ + size_; }
    uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
    const uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
    std::span<uint8_t> span() noexcept { return {data_, size_}; }
    std::span<const uint8_t> span() const noexcept { return {data_, size_}; }

private:
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
    std::vector<uint8_t> heap_;  // the storage when not mapped
};

// The one owner of the freed large buffers (images, intermediates, export
// bands, decodes) a session keeps for its next renders, so that repeated
// renders and exports reuse pages that are already faulted in instead of
// mapping fresh ones. It keeps at most `budget()` bytes of mapped buffers
// (and at most MAX_KEPT of them), dropping the least recently used first.
// Buffers set aside with hold() for a job that is about to start are kept
// apart from the budget until the job takes them or they are released.
// Used from one thread at a time.
class BufferPool {
public:
    static constexpr std::size_t MAX_KEPT = 8;
    static constexpr std::size_t DEFAULT_BUDGET = std::size_t(256) << 20;

    explicit BufferPool(std::size_t budget = DEFAULT_BUDGET) noexcept : budget_(budget) {}
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer of `bytes` bytes: the smallest kept one with enough room (and
    // no more than twice what is asked, so a small request never takes a
    // whole image), else a new one. A failed new reservation releases every
    // kept buffer that is not held and is OutOfMemory{bytes}. With Fill::Zero
    // a reused buffer is cleared (in pieces, on the work pool); with
    // Fill::Unspecified it holds old contents.
    Result<LargeBuffer, CoreError> take(std::size_t bytes, Fill fill);
    // Keeps a mapped buffer for later, dropping the least recently used
    // buffers while the budget is exceeded (the given one too when it alone
    // exceeds it); releases anything else.
    void give(LargeBuffer buffer) noexcept;
    // Makes sure that buffers of the given sizes are kept for the next
    // takes: one kept buffer that fits is set aside per size, the others are
    // reserved now (sizes below HUGE_PAGE_BYTES, heap buffers that are never
    // pooled, are skipped). All or nothing: OutOfMemory with the size that failed
    // leaves nothing new held. Held buffers are never evicted; take() hands
    // them out like any other, and they count against the budget again once
    // given back.
    Result<void, CoreError> hold(std::span<const std::size_t> sizes);
    // Releases every kept buffer whose capacity exceeds `bytes` (held ones
    // included) and ends every hold.
    void release_larger_than(std::size_t bytes) noexcept;
    // Releases every kept buffer.
    void clear() noexcept;

    std::size_t budget() const noexcept { return budget_; }
    std::size_t kept() const noexcept;
    // Capacity of the kept buffers that are not held.
    std::size_t kept_bytes() const noexcept;
    std::size_t held() const noexcept;
    // The kept buffers (slots may be empty), for tests that poison them.
    std::span<LargeBuffer> kept_buffers() noexcept { return kept_; }

private:
    // The slot of the least recently used kept buffer that is not held, or
    // MAX_KEPT when there is none.
    std::size_t least_recent() const noexcept;
    void drop(std::size_t slot) noexcept;

    std::array<LargeBuffer, MAX_KEPT> kept_;
    std::array<uint64_t, MAX_KEPT> used_{};  // clock_ when given or set aside
    std::array<bool, MAX_KEPT> held_{};
    uint64_t clock_ = 0;
    std::size_t budget_;
};

// Gives the C heap's free memory back to the system (every arena, glibc's
// malloc_trim) when more than `above` bytes of it are free; nothing where the
// C library is not glibc. True when it trimmed.
bool release_free_heap(std::size_t above = 0) noexcept;
// The bytes the C heap holds free (every arena); 0 where the C library is
// not glibc.
std::size_t free_heap_bytes() noexcept;

// A buffer of `bytes` bytes from the pool when there is one, else a new one.
inline Result<LargeBuffer, CoreError> take_buffer(BufferPool* pool, std::size_t bytes, Fill fill) {
    return pool ? pool->take(bytes, fill) : LargeBuffer::allocate(bytes, fill);
}

// Resizes v to count elements (value-initialised), or reports OutOfMemory
// with count * sizeof(T) bytes. v is unchanged on failure.
template <class T, class A>
Result<void, CoreError> try_resize(std::vector<T, A>& v, std::size_t count) {
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(T);
    if (alloc_detail::take_injected_failure()) return err(OutOfMemory{bytes});
    if (count > v.max_size()) return err(OutOfMemory{bytes});
    try {
        v.resize(count);
    } catch (const std::bad_alloc&) {
        return err(OutOfMemory{bytes});
    } catch (const std::length_error&) {
        return err(OutOfMemory{bytes});
    }
    return {};
}

// Reserves capacity for count elements without changing the size.
template <class T, class A>
Result<void, CoreError> try_reserve(std::vector<T, A>& v, std::size_t count) {
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(T);
    if (alloc_detail::take_injected_failure()) return err(OutOfMemory{bytes});
    if (count > v.max_size()) return err(OutOfMemory{bytes});
    try {
        v.reserve(count);
    } catch (const std::bad_alloc&) {
        return err(OutOfMemory{bytes});
    } catch (const std::length_error&) {
        return err(OutOfMemory{bytes});
    }
    return {};
}

// Makes a vector of count value-initialised elements, or OutOfMemory.
template <class T, class A = std::allocator<T>>
Result<std::vector<T, A>, CoreError> try_make_vector(std::size_t count) {
    std::vector<T, A> v;
    auto r = try_resize(v, count);
    if (!r) return err(std::move(r).error());
    return v;
}

// A working plane of count zeros, or OutOfMemory.
inline Result<Plane, CoreError> try_make_plane(std::size_t count) {
    return try_make_vector<float, PlaneAllocator<float>>(count);
}

// Runs f and turns a std::bad_alloc escaping from it into OutOfMemory with
// the given byte count (0 when unknown). f returns a Result<_, CoreError>.
template <class F>
auto guard_alloc(uint64_t bytes, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return err(OutOfMemory{bytes});
    }
}

}  // namespace karvelo
