/*
 * These tests check the par:: helpers against their contracts. for_each_index must call each index
 * exactly once. for_chunks must hand out consecutive slices with their chunk numbers. map must
 * keep index order, and fold_int must sum exactly. Exceptions must reach the caller, and nested
 * loops must finish. ScopedWorkerLimit must confine work to the calling thread and restore the old
 * count on exit. Background must run a job beside the caller, serialise consecutive starts, and
 * join in its destructor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "core/background.h"
#include "core/parallel.h"

namespace parallel_test {
using namespace karvelo;

namespace {

TEST(Parallel, EveryIndexRunsExactlyOnce) {
    // Sizes include 0, which must make no calls. Counters are atomics because items may run on
    // several threads at once.
    for (std::size_t n : {0u, 1u, 7u, 1000u}) {
        std::vector<std::atomic<int>> hits(n);
        par::for_each_index(n, [&](std::size_t i) { hits[i].fetch_add(1); });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
    }
}

TEST(Parallel, ChunksCoverTheBufferWithTheirIndex) {
    std::vector<int> data(103, -1);
    // 103 elements in chunks of 10 give 11 chunks numbered 0 to 10; the last one holds 3 elements.
    // Each chunk stamps its number, so element k must end up holding k / 10.
    par::for_chunks(std::span<int>(data), 10, [](std::size_t i, std::span<int> chunk) {
        EXPECT_EQ(chunk.size(), i == 10 ? 3u : 10u);
        for (int& v : chunk) v = int(i);
    });
    for (std::size_t k = 0; k < data.size(); ++k) ASSERT_EQ(data[k], int(k / 10));
}

TEST(Parallel, MapKeepsOrderAndFoldIsExact) {
    // Results must sit at their own index whatever thread computed them.
    auto squares = par::map(500, [](std::size_t i) { return i * i; });
    ASSERT_EQ(squares.size(), 500u);
    for (std::size_t i = 0; i < 500; ++i) ASSERT_EQ(squares[i], i * i);
    // 0 + 1 + ... + 1000 = 1000 * 1001 / 2 = 500500. The empty fold must return 0 without calling
    // the lambda.
    EXPECT_EQ(par::fold_int<int64_t>(1001, [](std::size_t i) { return int64_t(i); }), 500500);
    EXPECT_EQ(par::fold_int<int64_t>(0, [](std::size_t) { return int64_t(1); }), 0);
}

TEST(Parallel, ExceptionsReachTheCaller) {
    // The std::bad_alloc thrown by one item must come out of the loop call with its own type.
    EXPECT_THROW(par::for_each_index(100,
                                     [](std::size_t i) {
                                         if (i == 37) throw std::bad_alloc();
                                     }),
                 std::bad_alloc);
    // The pool stays usable afterwards.
    std::atomic<int> count{0};
    par::for_each_index(64, [&](std::size_t) { count++; });
    EXPECT_EQ(count.load(), 64);
}

TEST(Parallel, NestedLoopsComplete) {
    std::atomic<int> count{0};
    // Each outer item starts an inner loop from inside the pool. All 16 * 16 = 256 increments must
    // land, with no deadlock.
    par::for_each_index(16, [&](std::size_t) { par::for_each_index(16, [&](std::size_t) { count++; }); });
    EXPECT_EQ(count.load(), 256);
}

TEST(Parallel, WorkerLimitIsHonouredAndRestored) {
    const std::size_t before = par::worker_count();
    {
        par::ScopedWorkerLimit one(1);
        EXPECT_EQ(par::worker_count(), 1u);
        // With one worker every item runs on the calling thread.
        const auto caller = std::this_thread::get_id();
        std::atomic<bool> elsewhere{false};
        // Any item seen on another thread sets the flag.
        par::for_each_index(200, [&](std::size_t) {
            if (std::this_thread::get_id() != caller) elsewhere = true;
        });
        EXPECT_FALSE(elsewhere.load());
    }
    EXPECT_EQ(par::worker_count(), before);
}

// The job runs beside the caller (a parallel loop of its own inside), its
// writes are visible after wait(), a second start waits for the first, and
// with one worker it still runs.
TEST(Parallel, BackgroundJobRunsBesideTheCaller) {
    // Run with a single worker as well, so the job must make progress even when the caller holds
    // the only slot.
    for (std::size_t workers : {1u, 4u}) {
        par::ScopedWorkerLimit limit(workers);
        std::vector<int> out(5000, 0);
        par::Background job;
        EXPECT_FALSE(job.running());
        for (int round = 1; round <= 3; ++round) {
            // Each round adds its number to every element, so 1 + 2 + 3 = 6 only if every start
            // waits for the previous job. round is captured by value because the job may run after
            // the loop variable has moved on.
            job.start([&out, round] { par::for_each_index(out.size(), [&](std::size_t i) { out[i] += round; }); });
            EXPECT_TRUE(job.running());
        }
        job.wait();
        EXPECT_FALSE(job.running());
        for (int v : out) ASSERT_EQ(v, 6) << workers;
        {
            par::Background dropped;
            dropped.start([&out] { out[0] = -1; });
        }  // the destructor waits
        EXPECT_EQ(out[0], -1);
    }
}

}  // namespace
}  // namespace parallel_test
