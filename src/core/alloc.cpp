#include "core/alloc.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/parallel.h"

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

namespace {

// Pieces of a reused buffer cleared by one work item.
constexpr std::size_t CLEAR_PIECE = std::size_t(1) << 20;

// Zeros the first n bytes of p, piece by piece on the work pool (a reused
// image-sized buffer would otherwise be cleared by one thread while the
// others wait).
void clear_bytes(uint8_t* p, std::size_t n) noexcept {
    const std::size_t pieces = (n + CLEAR_PIECE - 1) / CLEAR_PIECE;
    try {
        par::for_range(pieces, 1, [&](std::size_t b, std::size_t e) {
            const std::size_t end = std::min(n, e * CLEAR_PIECE);
            std::memset(p + b * CLEAR_PIECE, 0, end - b * CLEAR_PIECE);
        });
    } catch (...) {
        // The pool could not start the work: the calling thread clears all.
        std::memset(p, 0, n);
    }
}

bool fits(const LargeBuffer& b, std::size_t bytes) noexcept {
    const std::size_t cap = b.capacity();
    return b.mapped() && cap >= bytes && cap - bytes <= bytes;
}

}  // namespace

Result<LargeBuffer, CoreError> BufferPool::take(std::size_t bytes, Fill fill) {
    std::size_t best = MAX_KEPT;
    for (std::size_t i = 0; i < MAX_KEPT; ++i) {
        if (!fits(kept_[i], bytes)) continue;
        if (best == MAX_KEPT || kept_[i].capacity() < kept_[best].capacity()) best = i;
    }
    if (best != MAX_KEPT) {
        LargeBuffer out = std::move(kept_[best]);
        held_[best] = false;
        out.set_size(bytes);
        if (fill == Fill::Zero) clear_bytes(out.data(), bytes);
        return out;
    }
    auto fresh = LargeBuffer::allocate(bytes, fill);
    if (!fresh) {
        for (std::size_t i = 0; i < MAX_KEPT; ++i)
            if (!held_[i]) drop(i);
    }
    return fresh;
}

std::size_t BufferPool::least_recent() const noexcept {
    std::size_t slot = MAX_KEPT;
    for (std::size_t i = 0; i < MAX_KEPT; ++i) {
        if (!kept_[i].mapped() || held_[i]) continue;
        if (slot == MAX_KEPT || used_[i] < used_[slot]) slot = i;
    }
    return slot;
}

void BufferPool::drop(std::size_t slot) noexcept {
    kept_[slot].release();
    held_[slot] = false;
}

void BufferPool::give(LargeBuffer buffer) noexcept {
    if (!buffer.mapped() || buffer.capacity() > budget_) return;  // released here
    // Room in the budget first, the least recently used buffers going.
    while (kept_bytes() + buffer.capacity() > budget_) {
        const std::size_t lru = least_recent();
        if (lru == MAX_KEPT) return;
        drop(lru);
    }
    std::size_t slot = MAX_KEPT;
    for (std::size_t i = 0; i < MAX_KEPT && slot == MAX_KEPT; ++i)
        if (!kept_[i].mapped()) slot = i;
    if (slot == MAX_KEPT) {
        slot = least_recent();
        if (slot == MAX_KEPT) return;  // every slot held
        drop(slot);
    }
    kept_[slot] = std::move(buffer);
    held_[slot] = false;
    used_[slot] = ++clock_;
}

Result<void, CoreError> BufferPool::hold(std::span<const std::size_t> sizes) {
    std::array<bool, MAX_KEPT> taken{};
    std::vector<LargeBuffer> fresh;
    auto undo = [&] {
        for (std::size_t i = 0; i < MAX_KEPT; ++i)
            if (taken[i]) held_[i] = false;
    };
    try {
        fresh.reserve(sizes.size());
    } catch (const std::bad_alloc&) {
        return err(OutOfMemory{sizes.size() * sizeof(LargeBuffer)});
    }
    for (const std::size_t bytes : sizes) {
        if (bytes < HUGE_PAGE_BYTES) continue;  // heap buffers are never pooled
        std::size_t best = MAX_KEPT;
        for (std::size_t i = 0; i < MAX_KEPT; ++i) {
            if (held_[i] || !fits(kept_[i], bytes)) continue;
            if (best == MAX_KEPT || kept_[i].capacity() < kept_[best].capacity()) best = i;
        }
        if (best != MAX_KEPT) {
            held_[best] = taken[best] = true;
            continue;
        }
        auto made = LargeBuffer::allocate(bytes, Fill::Unspecified);
        if (!made) {
            undo();
            return err(std::move(made).error());
        }
        fresh.push_back(std::move(made).value());
    }
    // Slots for the new buffers: free ones, then the least recently used.
    for (LargeBuffer& b : fresh) {
        std::size_t slot = MAX_KEPT;
        for (std::size_t i = 0; i < MAX_KEPT && slot == MAX_KEPT; ++i)
            if (!kept_[i].mapped()) slot = i;
        if (slot == MAX_KEPT) slot = least_recent();
        if (slot == MAX_KEPT) {
            undo();
            return err(OutOfMemory{b.size()});  // more holds than slots
        }
        drop(slot);
        kept_[slot] = std::move(b);
        held_[slot] = taken[slot] = true;
        used_[slot] = ++clock_;
    }
    return {};
}

void BufferPool::release_larger_than(std::size_t bytes) noexcept {
    for (std::size_t i = 0; i < MAX_KEPT; ++i) {
        if (kept_[i].capacity() > bytes) drop(i);
        held_[i] = false;
    }
}

void BufferPool::clear() noexcept {
    for (std::size_t i = 0; i < MAX_KEPT; ++i) drop(i);
}

std::size_t BufferPool::kept() const noexcept {
    std::size_t n = 0;
    for (const LargeBuffer& b : kept_) n += b.mapped() ? 1 : 0;
    return n;
}

std::size_t BufferPool::kept_bytes() const noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < MAX_KEPT; ++i)
        if (kept_[i].mapped() && !held_[i]) n += kept_[i].capacity();
    return n;
}

std::size_t BufferPool::held() const noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < MAX_KEPT; ++i) n += kept_[i].mapped() && held_[i] ? 1 : 0;
    return n;
}

// ---- plane pool -------------------------------------------------------------

namespace plane_pool {
namespace {

// Each block starts with a header holding the length of its mapping; the
// plane follows it, 64-byte aligned.
constexpr std::size_t HEADER = 64;
constexpr std::size_t PAGE = 4096;

struct Kept {
    uint8_t* base = nullptr;  // the mapping; null when the slot is free
    std::size_t len = 0;
    uint64_t used = 0;
};

struct State {
    std::mutex mutex;
    std::array<Kept, MAX_KEPT> kept{};
    std::size_t kept_bytes = 0;
    std::size_t budget = DEFAULT_BUDGET;
    uint64_t clock = 0;
    uint64_t mapped = 0;
};

// Never destroyed: planes may be freed by static or thread-local objects
// after every other static object is gone.
State& state() noexcept {
    static State* s = new State;
    return *s;
}

std::size_t& header_len(uint8_t* base) noexcept { return *reinterpret_cast<std::size_t*>(base); }

// The mapping length for a block of `bytes` bytes: whole huge pages from
// HUGE_PAGE_BYTES on, whole pages below (a small plane must not take a
// whole huge page); 0 when that overflows.
std::size_t mapping_len(std::size_t bytes) noexcept {
    if (bytes > std::numeric_limits<std::size_t>::max() - HEADER - HUGE_PAGE_BYTES) return 0;
    const std::size_t n = bytes + HEADER;
    return n >= HUGE_PAGE_BYTES ? huge_pages_for(n) : (n + PAGE - 1) & ~(PAGE - 1);
}

void release(Kept& k, State& s) noexcept {
    unmap(k.base, k.len);
    s.kept_bytes -= k.len;
    k = Kept{};
}

// The least recently used kept block, or MAX_KEPT when none is kept.
std::size_t least_recent(const State& s) noexcept {
    std::size_t slot = MAX_KEPT;
    for (std::size_t i = 0; i < MAX_KEPT; ++i) {
        if (s.kept[i].base == nullptr) continue;
        if (slot == MAX_KEPT || s.kept[i].used < s.kept[slot].used) slot = i;
    }
    return slot;
}

void shrink_to(State& s, std::size_t bytes) noexcept {
    while (s.kept_bytes > bytes) release(s.kept[least_recent(s)], s);
}

}  // namespace

void* allocate(std::size_t bytes) {
    const std::size_t len = mapping_len(bytes);
    if (len == 0) throw std::bad_alloc();
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        std::size_t best = MAX_KEPT;
        for (std::size_t i = 0; i < MAX_KEPT; ++i) {
            const Kept& k = s.kept[i];
            if (k.base == nullptr || k.len < len || k.len - len > len) continue;
            if (best == MAX_KEPT || k.len < s.kept[best].len) best = i;
        }
        if (best != MAX_KEPT) {
            Kept& k = s.kept[best];
            uint8_t* base = k.base;
            s.kept_bytes -= k.len;
            observe(int64_t(k.len));
            k = Kept{};
            return base + HEADER;
        }
    }
    uint8_t* base = map_aligned(len);
    if (base == nullptr) {
        clear();
        base = map_aligned(len);
        if (base == nullptr) throw std::bad_alloc();
    }
    header_len(base) = len;
    observe(int64_t(len));
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.mapped;
    return base + HEADER;
}

void deallocate(void* block) noexcept {
    if (block == nullptr) return;
    uint8_t* base = static_cast<uint8_t*>(block) - HEADER;
    const std::size_t len = header_len(base);
    // Counted as freed, as a heap block would be; kept blocks are the pool's.
    observe(-int64_t(len));
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (len > s.budget) {
        unmap(base, len);
        return;
    }
    shrink_to(s, s.budget - len);
    std::size_t slot = MAX_KEPT;
    for (std::size_t i = 0; i < MAX_KEPT && slot == MAX_KEPT; ++i)
        if (s.kept[i].base == nullptr) slot = i;
    if (slot == MAX_KEPT) {
        slot = least_recent(s);
        release(s.kept[slot], s);
    }
    s.kept[slot] = Kept{base, len, ++s.clock};
    s.kept_bytes += len;
}

void release_larger_than(std::size_t bytes) noexcept {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (Kept& k : s.kept)
        if (k.base != nullptr && k.len > bytes) release(k, s);
}

void clear() noexcept { release_larger_than(0); }

Stats stats() noexcept {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Stats out;
    for (const Kept& k : s.kept) out.kept += k.base != nullptr ? 1 : 0;
    out.kept_bytes = s.kept_bytes;
    out.budget = s.budget;
    out.mapped = s.mapped;
    return out;
}

std::size_t set_budget(std::size_t bytes) noexcept {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::size_t old = s.budget;
    s.budget = bytes;
    shrink_to(s, bytes);
    return old;
}

}  // namespace plane_pool

std::size_t free_heap_bytes() noexcept {
#if defined(__GLIBC__)
    const struct mallinfo2 m = ::mallinfo2();
    return m.fordblks;
#else
    return 0;
#endif
}

bool release_free_heap(std::size_t above) noexcept {
#if defined(__GLIBC__)
    if (above != 0 && free_heap_bytes() <= above) return false;
    ::malloc_trim(0);
    return true;
#else
    (void)above;
    return false;
#endif
}

}  // namespace karvelo
