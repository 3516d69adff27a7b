// The data-parallel work pool, behind a small facade. Every call waits until
// all of its items are done; items run in any order; an exception thrown by an
// item reaches the caller (the first one, after all items stopped). Calls may
// be nested: an item may start a parallel loop of its own.
//
// There is deliberately no floating-point reduce: float statistics are summed
// per fixed chunk and the chunk sums folded in order by the caller (see
// par::map), so results never depend on the number of workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/image.h"

namespace karvelo::par {

// A non-owning reference to a callable, cheap to pass across the facade.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F&& f) noexcept
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

// Runs body(begin, end) over consecutive pieces of [0, n), each at least
// `grain` items long (except the last), in parallel.
void for_range(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body);

// The number of workers a parallel call may use at present.
std::size_t worker_count();

// Limits the pool to `n` workers (at least 1) while the object lives. Meant
// for tests that compare results across worker counts. Not nestable across
// threads; create it on the test's main thread.
class ScopedWorkerLimit {
public:
    explicit ScopedWorkerLimit(std::size_t n);
    ~ScopedWorkerLimit();
    ScopedWorkerLimit(const ScopedWorkerLimit&) = delete;
    ScopedWorkerLimit& operator=(const ScopedWorkerLimit&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// f(i) for each i in [0, n).
template <class F>
void for_each_index(std::size_t n, F&& f) {
    for_range(n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) f(i);
    });
}

// f(y, src_row, dst_row) for each row of two images of equal height.
template <class F>
void for_rows(const RgbImage& src, RgbImage& dst, F&& f) {
    const std::size_t h = std::min(src.height(), dst.height());
    for_range(h, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t y = b; y < e; ++y) f(uint32_t(y), src.row(uint32_t(y)), dst.row_mut(uint32_t(y)));
    });
}

// f(i, chunk) over consecutive chunks of `chunk_len` elements of data (the
// last chunk may be shorter). chunk_len 0 counts as 1.
template <class T, class F>
void for_chunks(std::span<T> data, std::size_t chunk_len, F&& f) {
    if (chunk_len == 0) chunk_len = 1;
    const std::size_t n = (data.size() + chunk_len - 1) / chunk_len;
    for_range(n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const std::size_t off = i * chunk_len;
            f(i, data.subspan(off, std::min(chunk_len, data.size() - off)));
        }
    });
}

// Order-keeping parallel map: result[i] = f(i).
template <class F>
auto map(std::size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
    using R = std::invoke_result_t<F&, std::size_t>;
    std::vector<std::optional<R>> slots(n);
    for_range(n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) slots[i].emplace(f(i));
    });
    std::vector<R> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

// Integer fold: the sum of f(i) over [0, n). Integers add exactly, so the
// result is independent of how the range was split.
template <class Int, class F>
Int fold_int(std::size_t n, F&& f) {
    static_assert(std::is_integral_v<Int>);
    std::vector<Int> partial((n + 63) / 64, Int{0});
    for_range(partial.size(), 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) {
            Int s{0};
            const std::size_t end = std::min(n, (c + 1) * 64);
            for (std::size_t i = c * 64; i < end; ++i) s += f(i);
            partial[c] = s;
        }
    });
    Int total{0};
    for (Int v : partial) total += v;
    return total;
}

}  // namespace karvelo::par
