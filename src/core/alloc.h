// Fallible reservation of large buffers. Memory exhaustion is an error value
// (CoreError OutOfMemory with the byte count), never an abort. Tests can make
// a chosen reservation fail, since Linux overcommit never fails on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace karvelo {

namespace alloc_detail {
// True when the next counted reservation must fail (test hook).
bool take_injected_failure() noexcept;
}  // namespace alloc_detail

// Makes the n-th fallible reservation from now (1 = the next one) fail;
// 0 switches injection off. Process-wide, meant for tests only.
void inject_alloc_failure(uint64_t nth) noexcept;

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
template <class T>
Result<std::vector<T>, CoreError> try_make_vector(std::size_t count) {
    std::vector<T> v;
    auto r = try_resize(v, count);
    if (!r) return err(std::move(r).error());
    return v;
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
