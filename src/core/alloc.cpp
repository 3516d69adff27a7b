#include "core/alloc.h"

#include <atomic>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace karvelo {
namespace {
std::atomic<uint64_t> g_countdown{0};
std::atomic<void (*)(int64_t)> g_mapped_observer{nullptr};

void observe(int64_t delta) noexcept {
    if (auto* fn = g_mapped_observer.load(std::memory_order_relaxed)) fn(delta);
}

// n rounded up to a whole number of huge pages; 0 when that overflows.
std::size_t huge_pages_for(std::size_t n) noexcept {
    if (n > std::numeric_limits<std::size_t>::max() - HUGE_PAGE_BYTES) return 0;
    return (n + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
}

// A fresh mapping of len bytes (a multiple of HUGE_PAGE_BYTES) starting at a
// multiple of HUGE_PAGE_BYTES, so every huge page of it can be backed by one
// transparent huge page. It reads as zeros until written. Null on failure.
uint8_t* map_aligned(std::size_t len) noexcept {
#if defined(__linux__)
    const std::size_t span = len + HUGE_PAGE_BYTES;
    if (span < len) return nullptr;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (base + HUGE_PAGE_BYTES - 1) & ~uintptr_t(HUGE_PAGE_BYTES - 1);
    const std::size_t head = aligned - base;
    const std::size_t tail = span - head - len;
    if (head != 0) ::munmap(p, head);
    if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + len), tail);
    // Only advice: without transparent huge pages the mapping works the same.
    ::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
    return reinterpret_cast<uint8_t*>(aligned);
#else
    auto* p = static_cast<uint8_t*>(::operator new(len, std::align_val_t(HUGE_PAGE_BYTES), std::nothrow));
    if (p != nullptr) std::memset(p, 0, len);
    return p;
#endif
}

void unmap(uint8_t* p, std::size_t len) noexcept {
#if defined(__linux__)
    ::munmap(p, len);
#else
    (void)len;
    ::operator delete(p, std::align_val_t(HUGE_PAGE_BYTES));
#endif
}

// The mapping p of old_len bytes grown to new_len, its first `keep` bytes
// kept; null on failure, p then being unchanged. Linux moves the pages
// instead of copying them.
uint8_t* remap(uint8_t* p, std::size_t old_len, std::size_t new_len, std::size_t keep) noexcept {
#if defined(__linux__)
    (void)keep;
    void* q = ::mremap(p, old_len, new_len, MREMAP_MAYMOVE);
    if (q == MAP_FAILED) return nullptr;
    ::madvise(q, new_len, MADV_HUGEPAGE);
    return static_cast<uint8_t*>(q);
#else
    uint8_t* q = map_aligned(new_len);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, keep);
    unmap(p, old_len);
    return q;
#endif
}

}  // namespace

bool keep_freed_memory_for_reuse() noexcept {
#if defined(__GLIBC__)
    // Setting either value also turns off glibc's own adjustment of them,
    // which follows the sizes freed last.
    return ::mallopt(M_MMAP_THRESHOLD, int(HEAP_BLOCK_LIMIT)) == 1 &&
           ::mallopt(M_TRIM_THRESHOLD, int(HEAP_KEEP_LIMIT)) == 1;
#else
    return false;
#endif
}

void inject_alloc_failure(uint64_t nth) noexcept { g_countdown.store(nth, std::memory_order_relaxed); }

void observe_mapped_bytes(void (*fn)(int64_t delta)) noexcept {
    g_mapped_observer.store(fn, std::memory_order_relaxed);
}

namespace alloc_detail {
bool take_injected_failure() noexcept {
    uint64_t cur = g_countdown.load(std::memory_order_relaxed);
    while (cur != 0) {
        if (g_countdown.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) return cur == 1;
    }
    return false;
}
}  // namespace alloc_detail

// ---- LargeBuffer ------------------------------------------------------------

LargeBuffer::LargeBuffer(std::vector<uint8_t> bytes) noexcept
    : data_(bytes.data()), size_(bytes.size()), capacity_(bytes.size()), heap_(std::move(bytes)) {}

LargeBuffer::LargeBuffer(LargeBuffer&& o) noexcept
    : data_(o.data_), size_(o.size_), capacity_(o.capacity_), mapped_(o.mapped_), heap_(std::move(o.heap_)) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
    o.mapped_ = false;
}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& o) noexcept {
    if (this != &o) {
        release();
        data_ = o.data_;
        size_ = o.size_;
        capacity_ = o.capacity_;
        mapped_ = o.mapped_;
        heap_ = std::move(o.heap_);
        o.data_ = nullptr;
        o.size_ = o.capacity_ = 0;
        o.mapped_ = false;
    }
    return *this;
}

void LargeBuffer::release() noexcept {
    if (mapped_) {
        unmap(data_, capacity_);
        observe(-int64_t(capacity_));
    }
    std::vector<uint8_t>().swap(heap_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
}

Result<LargeBuffer, CoreError> LargeBuffer::allocate(std::size_t bytes, Fill fill) {
    (void)fill;  // heap vectors are value-initialised and fresh mappings read as zeros
    if (alloc_detail::take_injected_failure()) return err(OutOfMemory{bytes});
    LargeBuffer b;
    if (bytes < HUGE_PAGE_BYTES) {
        try {
            b.heap_.resize(bytes);
        } catch (const std::bad_alloc&) {
            return err(OutOfMemory{bytes});
        } catch (const std::length_error&) {
            return err(OutOfMemory{bytes});
        }
        b.data_ = b.heap_.data();
        b.size_ = b.capacity_ = bytes;
        return b;
    }
    const std::size_t len = huge_pages_for(bytes);
    uint8_t* p = len == 0 ? nullptr : map_aligned(len);
    if (p == nullptr) return err(OutOfMemory{bytes});
    observe(int64_t(len));
    b.data_ = p;
    b.size_ = bytes;
    b.capacity_ = len;
    b.mapped_ = true;
    return b;
}

Result<void, CoreError> LargeBuffer::reserve(std::size_t bytes) {
    if (bytes <= capacity_) return {};
    if (alloc_detail::take_injected_failure()) return err(OutOfMemory{bytes});
    if (!mapped_ && bytes < HUGE_PAGE_BYTES) {
        try {
            heap_.resize(bytes);
        } catch (const std::bad_alloc&) {
            return err(OutOfMemory{bytes});
        }
        data_ = heap_.data();
        capacity_ = heap_.size();
        return {};
    }
    const std::size_t len = huge_pages_for(bytes);
    if (len == 0) return err(OutOfMemory{bytes});
    if (!mapped_) {
        uint8_t* p = map_aligned(len);
        if (p == nullptr) return err(OutOfMemory{bytes});
        observe(int64_t(len));
        if (size_ != 0) std::memcpy(p, data_, size_);
        std::vector<uint8_t>().swap(heap_);
        data_ = p;
        capacity_ = len;
        mapped_ = true;
        return {};
    }
    uint8_t* p = remap(data_, capacity_, len, size_);
    if (p == nullptr) return err(OutOfMemory{bytes});
    observe(int64_t(len - capacity_));
    data_ = p;
    capacity_ = len;
    return {};
}

// ---- BufferPool -------------------------------------------------------------

Result<LargeBuffer, CoreError> BufferPool::take(std::size_t bytes, Fill fill) {
    LargeBuffer* best = nullptr;
    for (LargeBuffer& b : kept_) {
        const std::size_t cap = b.capacity();
        if (!b.mapped() || cap < bytes || cap - bytes > bytes) continue;
        if (best == nullptr || cap < best->capacity()) best = &b;
    }
    if (best != nullptr) {
        LargeBuffer out = std::move(*best);
        out.set_size(bytes);
        if (fill == Fill::Zero) std::memset(out.data(), 0, bytes);
        return out;
    }
    auto fresh = LargeBuffer::allocate(bytes, fill);
    if (!fresh) clear();
    return fresh;
}

void BufferPool::give(LargeBuffer buffer) noexcept {
    if (!buffer.mapped()) return;
    LargeBuffer* slot = nullptr;
    for (LargeBuffer& b : kept_) {
        if (!b.mapped()) {
            slot = &b;
            break;
        }
        if (slot == nullptr || b.capacity() < slot->capacity()) slot = &b;
    }
    if (slot->mapped() && slot->capacity() >= buffer.capacity()) return;
    *slot = std::move(buffer);
}

void BufferPool::clear() noexcept {
    for (LargeBuffer& b : kept_) b.release();
}

std::size_t BufferPool::kept() const noexcept {
    std::size_t n = 0;
    for (const LargeBuffer& b : kept_) n += b.mapped() ? 1 : 0;
    return n;
}

}  // namespace karvelo
