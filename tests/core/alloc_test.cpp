// The large-buffer path: mapped, huge-page aligned buffers from 2 MiB on,
// growth that keeps the contents, the fallible contract, the pool that
// hands freed buffers back out, and the process-wide pool of float planes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/alloc.h"
#include "core/image.h"

namespace alloc_test {
using namespace karvelo;

namespace {

constexpr std::size_t MiB = std::size_t(1) << 20;

bool all_bytes(const LargeBuffer& b, uint8_t v) {
    for (uint8_t x : b)
        if (x != v) return false;
    return true;
}

void fill_pattern(LargeBuffer& b) {
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 31 + 7);
}

// The process's resident size (Linux).
std::size_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return n == 2 ? std::size_t(resident) * std::size_t(sysconf(_SC_PAGESIZE)) : 0;
}

bool has_pattern(const LargeBuffer& b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != uint8_t(i * 31 + 7)) return false;
    return true;
}

TEST(LargeBuffer, SmallOnTheHeapLargeMappedAndAligned) {
    struct Case {
        std::size_t bytes;
        bool mapped;
        std::size_t capacity;
    };
    const Case cases[] = {
        {1, false, 1},
        {HUGE_PAGE_BYTES - 1, false, HUGE_PAGE_BYTES - 1},
        {HUGE_PAGE_BYTES, true, HUGE_PAGE_BYTES},
        {3 * MiB + 5, true, 4 * MiB},
    };
    for (const Case& c : cases) {
        for (Fill fill : {Fill::Zero, Fill::Unspecified}) {
            LargeBuffer b = LargeBuffer::allocate(c.bytes, fill).value();
            EXPECT_EQ(b.size(), c.bytes);
            EXPECT_EQ(b.mapped(), c.mapped) << c.bytes;
            EXPECT_EQ(b.capacity(), c.capacity) << c.bytes;
            if (c.mapped) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % HUGE_PAGE_BYTES, 0u);
            }
            if (fill == Fill::Zero) {
                EXPECT_TRUE(all_bytes(b, 0));
            }
        }
    }
}

TEST(LargeBuffer, ReserveKeepsTheContents) {
    // heap -> heap, heap -> mapping, mapping -> larger mapping.
    LargeBuffer b = LargeBuffer::allocate(1000, Fill::Zero).value();
    fill_pattern(b);
    for (std::size_t room : {std::size_t(5000), 3 * MiB, 9 * MiB, std::size_t(100)}) {
        const std::size_t had = b.size();
        ASSERT_TRUE(b.reserve(room).ok());
        EXPECT_GE(b.capacity(), room);
        EXPECT_EQ(b.size(), had);
        EXPECT_TRUE(has_pattern(b, had)) << room;
        b.set_size(b.capacity());
        fill_pattern(b);
    }
    EXPECT_TRUE(b.mapped());
    b.set_size(b.capacity() + 1);  // never beyond the room
    EXPECT_EQ(b.size(), b.capacity());
}

TEST(LargeBuffer, FailuresAreOutOfMemoryWithTheByteCount) {
    for (std::size_t bytes : {std::size_t(64), 5 * MiB}) {
        inject_alloc_failure(1);
        auto r = LargeBuffer::allocate(bytes, Fill::Unspecified);
        inject_alloc_failure(0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "out of memory allocating " + std::to_string(bytes) + " bytes");
    }
    LargeBuffer b = LargeBuffer::allocate(3 * MiB, Fill::Unspecified).value();
    fill_pattern(b);
    uint8_t* at = b.data();
    inject_alloc_failure(1);
    auto g = b.reserve(40 * MiB);
    inject_alloc_failure(0);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message(), "out of memory allocating 41943040 bytes");
    EXPECT_EQ(b.data(), at);
    EXPECT_EQ(b.capacity(), 4 * MiB);
    EXPECT_TRUE(has_pattern(b, b.size()));
    // A size no mapping can have.
    auto huge = LargeBuffer::allocate(std::numeric_limits<std::size_t>::max() - 10, Fill::Unspecified);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().kind(), CoreError::Kind::OutOfMemory);
}

int64_t g_mapped = 0;
void count_mapped(int64_t delta) { g_mapped += delta; }

TEST(LargeBuffer, MappedBytesAreReportedToTheObserver) {
    observe_mapped_bytes(&count_mapped);
    {
        LargeBuffer b = LargeBuffer::allocate(3 * MiB, Fill::Unspecified).value();
        EXPECT_EQ(g_mapped, int64_t(4 * MiB));
        ASSERT_TRUE(b.reserve(7 * MiB).ok());
        EXPECT_EQ(g_mapped, int64_t(8 * MiB));
        LargeBuffer moved = std::move(b);
        LargeBuffer small = LargeBuffer::allocate(100, Fill::Unspecified).value();
        EXPECT_EQ(g_mapped, int64_t(8 * MiB));
    }
    EXPECT_EQ(g_mapped, 0);
    observe_mapped_bytes(nullptr);
}

TEST(BufferPool, ReusesFittingBuffers) {
    BufferPool pool;
    pool.give(LargeBuffer::allocate(1000, Fill::Unspecified).value());  // heap: not kept
    EXPECT_EQ(pool.kept(), 0u);

    LargeBuffer a = LargeBuffer::allocate(6 * MiB, Fill::Unspecified).value();
    fill_pattern(a);
    const uint8_t* a_at = a.data();
    pool.give(std::move(a));
    EXPECT_EQ(pool.kept(), 1u);

    // Too small a request for this buffer (under half of it): a new one.
    LargeBuffer small = pool.take(2 * MiB, Fill::Unspecified).value();
    EXPECT_NE(small.data(), a_at);
    EXPECT_EQ(pool.kept(), 1u);

    // A fitting request gets the kept buffer as it was, or cleared.
    LargeBuffer again = pool.take(5 * MiB, Fill::Unspecified).value();
    EXPECT_EQ(again.data(), a_at);
    EXPECT_EQ(again.size(), 5 * MiB);
    EXPECT_TRUE(has_pattern(again, again.size()));
    EXPECT_EQ(pool.kept(), 0u);
    pool.give(std::move(again));
    LargeBuffer zeroed = pool.take(6 * MiB, Fill::Zero).value();
    EXPECT_EQ(zeroed.data(), a_at);
    EXPECT_TRUE(all_bytes(zeroed, 0));

    // A reservation that fails releases everything kept.
    pool.give(std::move(zeroed));
    pool.give(std::move(small));
    inject_alloc_failure(1);
    auto r = pool.take(40 * MiB, Fill::Unspecified);
    inject_alloc_failure(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "out of memory allocating 41943040 bytes");
    EXPECT_EQ(pool.kept(), 0u);
}

TEST(BufferPool, NeverKeepsMoreThanItsBudgetAndDropsTheLeastRecentFirst) {
    BufferPool pool(20 * MiB);
    // Sizes in MiB, given in this order; the pool is checked after each.
    const std::size_t sizes[] = {4, 6, 2, 8, 10, 2, 4, 30, 6, 6, 2, 2, 2, 2, 2, 2, 2, 2, 14};
    std::vector<const uint8_t*> order;  // the buffers given, most recent last
    for (std::size_t mib : sizes) {
        LargeBuffer b = LargeBuffer::allocate(mib * MiB, Fill::Unspecified).value();
        order.push_back(b.data());
        pool.give(std::move(b));
        EXPECT_LE(pool.kept_bytes(), pool.budget()) << mib;
        EXPECT_LE(pool.kept(), BufferPool::MAX_KEPT);
    }
    // What stays is the most recent run of buffers that fits: 14 + 2 + 2 + 2.
    std::size_t kept = 0;
    for (const LargeBuffer& b : pool.kept_buffers()) {
        if (!b.mapped()) continue;
        const auto at = std::find(order.end() - 4, order.end(), b.data());
        EXPECT_NE(at, order.end()) << "an older buffer outlived a newer one";
        ++kept;
    }
    EXPECT_EQ(kept, 4u);
    EXPECT_EQ(pool.kept_bytes(), 20 * MiB);

    // Taking a buffer refreshes nothing else: giving it back makes it the
    // most recent, so the next eviction takes the oldest of the rest.
    LargeBuffer big = pool.take(14 * MiB, Fill::Unspecified).value();
    pool.give(std::move(big));
    pool.give(LargeBuffer::allocate(4 * MiB, Fill::Unspecified).value());
    EXPECT_EQ(pool.kept_bytes(), 20 * MiB);
    EXPECT_EQ(pool.kept(), 3u);  // 14, 4 and the newest 2

    // Larger than the whole budget: released at once.
    pool.give(LargeBuffer::allocate(24 * MiB, Fill::Unspecified).value());
    EXPECT_EQ(pool.kept_bytes(), 20 * MiB);
}

TEST(BufferPool, HeldBuffersOutsideTheBudgetUntilTaken) {
    BufferPool pool(8 * MiB);
    pool.give(LargeBuffer::allocate(6 * MiB, Fill::Unspecified).value());
    const std::size_t wanted[] = {6 * MiB, 16 * MiB, 16 * MiB};
    ASSERT_TRUE(pool.hold(wanted).ok());
    EXPECT_EQ(pool.held(), 3u) << "the kept 6 MiB and two new ones";
    EXPECT_EQ(pool.kept_bytes(), 0u);
    // Held buffers are not evicted by others that come and go.
    for (int i = 0; i < 20; ++i) pool.give(LargeBuffer::allocate(4 * MiB, Fill::Unspecified).value());
    EXPECT_EQ(pool.held(), 3u);
    EXPECT_LE(pool.kept_bytes(), pool.budget());
    LargeBuffer a = pool.take(16 * MiB, Fill::Unspecified).value();
    EXPECT_EQ(pool.held(), 2u);
    pool.give(std::move(a));  // back under the budget's rule: larger than it
    EXPECT_EQ(pool.held(), 2u);

    // All or nothing: a failing reservation holds nothing new.
    pool.clear();
    pool.give(LargeBuffer::allocate(4 * MiB, Fill::Unspecified).value());
    inject_alloc_failure(2);
    const std::size_t more[] = {4 * MiB, 10 * MiB, 12 * MiB};
    auto r = pool.hold(more);
    inject_alloc_failure(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "out of memory allocating 12582912 bytes");
    EXPECT_EQ(pool.held(), 0u);
    EXPECT_EQ(pool.kept(), 1u);

    // After a job: only what is small enough stays, holds end.
    const std::size_t job[] = {4 * MiB, 20 * MiB};
    ASSERT_TRUE(pool.hold(job).ok());
    pool.release_larger_than(8 * MiB);
    EXPECT_EQ(pool.held(), 0u);
    EXPECT_EQ(pool.kept(), 1u);
    EXPECT_EQ(pool.kept_bytes(), 4 * MiB);
}

TEST(BufferPool, ImagesFromThePool) {
    BufferPool pool;
    LargeBuffer b = LargeBuffer::allocate(1200 * 1000 * 3, Fill::Unspecified).value();
    std::memset(b.data(), 0xA5, b.capacity());
    const uint8_t* at = b.data();
    pool.give(std::move(b));

    // create clears a reused buffer; create_uninit leaves it.
    RgbImage black = RgbImage::create(1000, 1000, &pool).value();
    EXPECT_EQ(black.data(), at);
    for (uint8_t v : black.bytes()) ASSERT_EQ(v, 0);
    recycle(&pool, std::move(black));
    RgbImage raw = RgbImage::create_uninit(1100, 1000, &pool).value();
    EXPECT_EQ(raw.data(), at);
    EXPECT_EQ(raw.byte_size(), 1100u * 1000 * 3);
    recycle(&pool, std::move(raw));
    EXPECT_EQ(pool.kept(), 1u);
    recycle(nullptr, RgbImage::create(4, 4).value());  // no pool: just released

    // Size errors come before any reservation.
    EXPECT_EQ(RgbImage::create_uninit(0, 5, &pool).error().kind(), CoreError::Kind::ZeroSize);
    EXPECT_EQ(pool.kept(), 1u);
}

// Each plane pool test starts from an empty pool with its own budget and
// puts the process-wide one back afterwards.
class PlanePool : public ::testing::Test {
protected:
    static constexpr std::size_t BUDGET = 8 * MiB;
    void SetUp() override {
        plane_pool::clear();
        old_budget_ = plane_pool::set_budget(BUDGET);
    }
    void TearDown() override {
        plane_pool::clear();
        plane_pool::set_budget(old_budget_);
    }

private:
    std::size_t old_budget_ = 0;
};

// Freed large blocks come back for requests they fit (the smallest first,
// never more than twice the request); small blocks never reach the pool;
// planes reuse the blocks yet read as zeros.
TEST_F(PlanePool, ReusesFittingBlocksAndSmallOnesStayOnTheHeap) {
    void* one = plane_pool::allocate(1 * MiB);
    void* three = plane_pool::allocate(3 * MiB);
    std::memset(one, 0xAB, 1 * MiB);
    plane_pool::deallocate(one);
    plane_pool::deallocate(three);
    EXPECT_EQ(plane_pool::stats().kept, 2u);
    const uint64_t mapped = plane_pool::stats().mapped;

    void* a = plane_pool::allocate(900 << 10);  // the 1 MiB block, not the 3 MiB one
    EXPECT_EQ(a, one);
    void* b = plane_pool::allocate(400 << 10);  // the 3 MiB one is more than twice as large
    EXPECT_NE(b, three);
    EXPECT_EQ(plane_pool::stats().mapped, mapped + 1);
    void* c = plane_pool::allocate(2 * MiB);
    EXPECT_EQ(c, three);
    EXPECT_EQ(plane_pool::stats().kept, 0u);
    plane_pool::deallocate(a);
    plane_pool::deallocate(b);
    plane_pool::deallocate(c);

    const uint64_t before = plane_pool::stats().mapped;
    {
        Plane small(PLANE_POOL_MIN_BYTES / sizeof(float) - 1);
        Plane large = try_make_plane(1 * MiB / sizeof(float)).value();
        std::fill(large.begin(), large.end(), 1.5f);
        (void)small;
    }
    // The large plane's block (1 MiB) was kept and its contents are old;
    // a new plane of it still reads as zeros.
    EXPECT_EQ(plane_pool::stats().mapped, before);
    Plane again = try_make_plane(1 * MiB / sizeof(float)).value();
    EXPECT_EQ(plane_pool::stats().mapped, before);
    EXPECT_TRUE(std::all_of(again.begin(), again.end(), [](float v) { return v == 0.0f; }));
}

// However blocks are freed, the kept ones stay within the budget, the least
// recently freed going first; a block larger than the budget is not kept.
TEST_F(PlanePool, NeverKeepsMoreThanItsBudgetAndDropsTheLeastRecentFirst) {
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(plane_pool::allocate(2 * MiB - 64));  // 2 MiB mappings
    for (void* p : blocks) {
        plane_pool::deallocate(p);
        EXPECT_LE(plane_pool::stats().kept_bytes, BUDGET);
    }
    EXPECT_EQ(plane_pool::stats().kept_bytes, 8 * MiB);
    // A 4 MiB block pushes out the two oldest.
    plane_pool::deallocate(plane_pool::allocate(4 * MiB - 4096));
    EXPECT_EQ(plane_pool::stats().kept, 3u);
    EXPECT_EQ(plane_pool::stats().kept_bytes, 8 * MiB);
    std::vector<void*> back;
    for (int i = 0; i < 2; ++i) back.push_back(plane_pool::allocate(2 * MiB - 64));
    std::sort(back.begin(), back.end());
    std::vector<void*> newest{blocks[2], blocks[3]};
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(back, newest);
    for (void* p : back) plane_pool::deallocate(p);

    plane_pool::deallocate(plane_pool::allocate(BUDGET + MiB));
    EXPECT_LE(plane_pool::stats().kept_bytes, BUDGET);

    // Many threads freeing at once never take it past the budget either.
    std::vector<std::thread> threads;
    std::atomic<bool> over{false};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                void* p = plane_pool::allocate(std::size_t(1 + (i + t) % 5) * MiB);
                static_cast<uint8_t*>(p)[0] = 1;
                plane_pool::deallocate(p);
                if (plane_pool::stats().kept_bytes > BUDGET) over = true;
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_FALSE(over.load());
}

// Released on request: what exceeds a size, or everything.
TEST_F(PlanePool, ReleasedOnRequest) {
    void* small = plane_pool::allocate(512 << 10);
    void* large = plane_pool::allocate(5 * MiB);
    std::memset(large, 1, 5 * MiB);
    plane_pool::deallocate(small);
    plane_pool::deallocate(large);
    const std::size_t kept = resident_bytes();
    plane_pool::release_larger_than(1 * MiB);
    EXPECT_EQ(plane_pool::stats().kept, 1u);
    EXPECT_GE(kept - std::min(kept, resident_bytes()), 4 * MiB);
    plane_pool::clear();
    EXPECT_EQ(plane_pool::stats().kept, 0u);
    EXPECT_EQ(plane_pool::stats().kept_bytes, 0u);
}

#if defined(__GLIBC__)
// What the heap keeps goes back to the system when asked.
TEST(HeapReuse, ReleasedOnRequest) {
    void* (*volatile take)(std::size_t) = std::malloc;
    void (*volatile give)(void*) = std::free;
    // 16 MiB in blocks the heap serves itself; the last one, above the
    // others, stays taken, so that the space of the others freed stays with
    // the heap.
    std::vector<void*> blocks(257);
    for (void*& p : blocks) {
        p = take(64 << 10);
        ASSERT_NE(p, nullptr);
        std::memset(p, 1, 64 << 10);
    }
    void* pin = blocks.back();
    blocks.pop_back();
    const std::size_t free_before = free_heap_bytes();
    for (void* p : blocks) give(p);
    if (free_heap_bytes() < free_before + 12 * MiB) {
        // A sanitizer's heap takes the place of glibc's.
        give(pin);
        GTEST_SKIP() << "the heap here is not glibc's";
    }
    const std::size_t kept = resident_bytes();
    EXPECT_FALSE(release_free_heap(free_heap_bytes() + 1)) << "not above the given bytes";
    EXPECT_TRUE(release_free_heap());
    EXPECT_GE(kept - std::min(kept, resident_bytes()), 12 * MiB);
    give(pin);
}
#endif

}  // namespace
}  // namespace alloc_test
