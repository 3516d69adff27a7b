/*
 * Runs data-parallel loops on one of two backends chosen at compile time: TBB when
 * KARVELO_THREAD_BACKEND is undefined, otherwise plain std::threads sharing an atomic piece
 * counter. for_range splits [0, n) into grain-sized pieces, and worker_count reports how many
 * workers a call may use. ScopedWorkerLimit caps that number: on TBB its Impl holds a
 * global_control, and on the thread backend it swaps a process-wide limit and puts the old one
 * back when destroyed.
 */
#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#ifndef KARVELO_THREAD_BACKEND
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#endif

namespace karvelo::par {

#ifndef KARVELO_THREAD_BACKEND

void for_range(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    // A range that fits in one grain runs on the calling thread with no scheduling cost.
    if (n <= grain) {
        body(0, n);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

std::size_t worker_count() {
    // The max guards against a reported value of zero, so callers can divide by the result.
    return std::max<std::size_t>(1, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

struct ScopedWorkerLimit::Impl {
    tbb::global_control ctl;
    explicit Impl(std::size_t n) : ctl(tbb::global_control::max_allowed_parallelism, std::max<std::size_t>(1, n)) {}
};

#else  // plain std::thread backend, for ThreadSanitizer builds

namespace {
// Zero means no limit is set, and worker_count then falls back to the hardware thread count.
std::atomic<std::size_t> g_limit{0};
// True while this thread runs pieces of a loop, so a nested for_range on it runs serially instead
// of starting threads of its own.
thread_local bool t_in_worker = false;

std::size_t hardware_workers() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

std::size_t worker_count() {
    std::size_t lim = g_limit.load();
    return lim ? lim : hardware_workers();
}

void for_range(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    // Rounded up, e.g. n = 10 and grain = 4 give 3 pieces: [0,4), [4,8) and [8,10).
    const std::size_t pieces = (n + grain - 1) / grain;
    const std::size_t workers = std::min(worker_count(), pieces);
    if (workers <= 1 || t_in_worker) {
        body(0, n);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr first;
    std::mutex mu;
    auto run = [&] {
        // The calling thread also runs this loop and may itself be inside an outer loop, so its
        // earlier flag is restored afterwards.
        const bool was = t_in_worker;
        t_in_worker = true;
        for (;;) {
            // Each fetch_add claims a distinct piece, so every piece runs exactly once until the
            // counter passes pieces.
            const std::size_t p = next.fetch_add(1);
            if (p >= pieces) break;
            try {
                body(p * grain, std::min(n, (p + 1) * grain));
            } catch (...) {
                std::lock_guard lk(mu);
                if (!first) first = std::current_exception();
                // Jumping the counter to the end stops every worker from claiming new pieces;
                // pieces already running finish first.
                next.store(pieces);
            }
        }
        t_in_worker = was;
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    try {
        // If a thread cannot be started, the threads already running and the caller still claim
        // all the pieces.
        for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(run);
    } catch (...) {
        // Could not start more threads: the calling thread does the rest.
    }
    run();
    for (auto& t : threads) t.join();
    if (first) std::rethrow_exception(first);
}

struct ScopedWorkerLimit::Impl {
    std::size_t prev;
    // exchange returns the limit in force before, which the destructor restores, so limits nested
    // on one thread unwind in order.
    explicit Impl(std::size_t n) : prev(g_limit.exchange(std::max<std::size_t>(1, n))) {}
    ~Impl() { g_limit.store(prev); }
};

#endif

ScopedWorkerLimit::ScopedWorkerLimit(std::size_t n) : impl_(std::make_unique<Impl>(n)) {}
ScopedWorkerLimit::~ScopedWorkerLimit() = default;

}  // namespace karvelo::par
