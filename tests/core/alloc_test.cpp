// The large-buffer path: mapped, huge-page aligned buffers from 2 MiB on,
// growth that keeps the contents, the fallible contract, and the pool that
// hands freed buffers back out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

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

TEST(BufferPool, ReusesFittingBuffersAndKeepsTheTwoLargest) {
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

    // Full: a larger buffer replaces the smallest, a smaller one is dropped.
    pool.give(std::move(zeroed));                                                  // 6 MiB
    pool.give(std::move(small));                                                   // 2 MiB
    pool.give(LargeBuffer::allocate(10 * MiB, Fill::Unspecified).value());         // replaces 2
    pool.give(LargeBuffer::allocate(3 * MiB, Fill::Unspecified).value());          // dropped
    ASSERT_EQ(pool.kept(), 2u);
    std::size_t caps = 0;
    for (const LargeBuffer& b : pool.kept_buffers()) caps += b.capacity();
    EXPECT_EQ(caps, 16 * MiB);

    // A reservation that fails releases everything kept.
    inject_alloc_failure(1);
    auto r = pool.take(40 * MiB, Fill::Unspecified);
    inject_alloc_failure(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "out of memory allocating 41943040 bytes");
    EXPECT_EQ(pool.kept(), 0u);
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

#if defined(__GLIBC__)
// Blocks up to the limit come from the heap and stay there once freed, for
// the next render; larger ones are still mappings of their own.
TEST(HeapReuse, BlocksUpToTheLimitAreKeptOnTheHeap) {
    // A sanitizer's heap takes the place of glibc's and ignores the setting.
    if (!keep_freed_memory_for_reuse()) GTEST_SKIP() << "the heap here is not glibc's";
    void* (*volatile take)(std::size_t) = std::malloc;
    void (*volatile give)(void*) = std::free;
    struct Case {
        std::size_t bytes;
        bool mapped;
    } cases[] = {{8 * MiB, false}, {HEAP_BLOCK_LIMIT - MiB, false}, {HEAP_BLOCK_LIMIT + MiB, true}};
    for (const Case& c : cases) {
        const struct mallinfo2 before = mallinfo2();
        void* p = take(c.bytes);
        ASSERT_NE(p, nullptr);
        std::memset(p, 1, c.bytes);
        const struct mallinfo2 held = mallinfo2();
        give(p);
        const struct mallinfo2 after = mallinfo2();
        EXPECT_EQ(held.hblkhd - before.hblkhd >= c.bytes, c.mapped) << c.bytes;
        if (!c.mapped) {
            // Freed, the block stays with the heap.
            EXPECT_GE(after.arena, c.bytes) << c.bytes;
            EXPECT_GE(after.fordblks, c.bytes) << c.bytes;
        }
    }
}
#endif

}  // namespace
}  // namespace alloc_test
