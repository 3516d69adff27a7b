// Heap accounting for a test program: counts the bytes live through the
// global allocation functions and in the large buffers mapped on their own,
// the peak since it was last reset, and all bytes allocated. Include it in exactly one source file
// of a test program (it defines the global operator new and delete).
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/alloc.h"

namespace {

std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_bytes{0};
// Every byte ever allocated: a measure of the work done.
std::atomic<int64_t> allocated_bytes{0};

void count(int64_t delta) noexcept {
    if (delta > 0) allocated_bytes.fetch_add(delta, std::memory_order_relaxed);
    const int64_t now = live_bytes.fetch_add(delta, std::memory_order_relaxed) + delta;
    int64_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// Mapped buffers are counted from the start of the program.
const bool mapped_counted = [] {
    karvelo::observe_mapped_bytes(&count);
    return true;
}();

void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    count(int64_t(malloc_usable_size(p)));
    return p;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    count(-int64_t(malloc_usable_size(p)));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
// The library pairs the no-throw forms with the plain delete (temporary buffers).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p) count(int64_t(malloc_usable_size(p)));
    return p;
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
