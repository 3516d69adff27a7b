// Peak heap use of exports, measured by counting the bytes live through the
// global allocation functions of this test program.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "core/parallel.h"
#include "fixture.h"

#include "heap_counter.h"

namespace karvelo::test {
namespace memory_test {
namespace {

// A smooth photo, so that the encoded output stays small next to the pixels.
RgbImage smooth(uint32_t w, uint32_t h) {
    RgbImage img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) img.row_mut(y)[x] = Rgb{uint8_t(x / 8), uint8_t(y / 8), 128};
    return img;
}

// Extra heap bytes at the peak of one export, above what was live before it.
int64_t export_peak(Session& s) {
    formats::ExportOptions o;
    o.quality = 80;
    const int64_t before = live_bytes.load();
    peak_bytes.store(before);
    auto r = s.export_jpeg(o, false, 0.0f);
    EXPECT_TRUE(r.ok());
    return peak_bytes.load() - before;
}

TEST(ExportMemory, LastFilterNeverExistsAtFullSize) {
    Session s{Session::FactoryTable(test_factories)};
    ASSERT_TRUE(s.open(jpeg_of(smooth(1000, 2000)), "m.jpg").ok());
    const int64_t image = int64_t(s.source()->byte_size());  // 6 MB

    ASSERT_TRUE(s.set_chain({step("halo")}).ok());
    const int64_t one = export_peak(s);
    EXPECT_LT(one, image / 2) << "a one-filter export holds about one band and the output";

    // Two earlier entries need two full-size intermediates at once.
    ASSERT_TRUE(s.set_chain({step("add", {{"v", 3}}), step("halo"), step("halo", {{"band", 16}})}).ok());
    const int64_t three = export_peak(s);
    EXPECT_GE(three, 2 * image);
    EXPECT_LT(three, 2 * image + image / 2);
}

TEST(ExportMemory, PointFiltersLeaveNoIntermediate) {
    Session s{Session::FactoryTable(test_factories)};
    ASSERT_TRUE(s.open(jpeg_of(smooth(1000, 2000)), "m.jpg").ok());
    const int64_t image = int64_t(s.source()->byte_size());
    ASSERT_TRUE(s.set_chain({step("add", {{"v", 3}}), step("add", {{"v", -8}}), step("add", {{"v", 20}})}).ok());
    ASSERT_TRUE(s.render_base(true, false).ok());  // learns that they are point filters
    s.buffer_pool().clear();
    EXPECT_LT(export_peak(s), image / 2) << "two bands and the output";
}

// After an export only buffers and float planes small enough for previews
// stay pooled; an idle release and a close release every one.
TEST(PooledMemory, ReleasedAfterAnExportAndOnClose) {
    Fixture f(3000, 1200);  // frames of 12 MiB, bands of 256 rows in 4 MiB
    f.session.set_preview_edge(1000);  // previews keep buffers up to 6 MB
    ASSERT_TRUE(f.session.set_chain({step("add", {{"v", 3}}), step("halo"), step("halo", {{"band", 16}})}).ok());
    ASSERT_TRUE(f.session.render_base(true, true).ok());
    const std::size_t frame = f.source().byte_size();
    // Float planes freed by earlier renders: one of a frame's size, one a
    // preview can use.
    const auto park_planes = [&] {
        plane_pool::deallocate(plane_pool::allocate(frame));
        plane_pool::deallocate(plane_pool::allocate(1 << 20));
    };
    for (bool compare : {false, true}) {
        park_planes();
        ASSERT_TRUE(f.session.export_jpeg(formats::ExportOptions{}, compare, 0.5f).ok());
        EXPECT_GE(plane_pool::stats().kept, 1u);
        EXPECT_LT(plane_pool::stats().kept_bytes, frame) << "no plane larger than previews need stays";
        std::size_t kept = 0;
        for (const LargeBuffer& b : f.session.buffer_pool().kept_buffers()) {
            if (!b.mapped()) continue;
            ++kept;
            EXPECT_LE(b.capacity(), f.session.preview_buffer_limit());
            EXPECT_LT(b.capacity(), frame);
        }
        EXPECT_GE(kept, 1u) << "the bands stay for the next export";
        EXPECT_EQ(f.session.buffer_pool().held(), 0u);
    }
    park_planes();
    f.session.release_memory();  // as when idle
    EXPECT_EQ(plane_pool::stats().kept, 0u);
    park_planes();
    f.session.close();
    EXPECT_EQ(f.session.buffer_pool().kept(), 0u);
    EXPECT_EQ(plane_pool::stats().kept, 0u);
}

// An export that cannot reserve its output, its intermediates or its bands
// fails before any filter prepares or renders a row.
TEST(ExportReservation, FailsBeforeAnyRendering) {
    Fixture f(1200, 800);
    ASSERT_TRUE(f.session.set_chain({step("halo"), step("halo", {{"k", 0.02}}), step("halo", {{"band", 16}})}).ok());
    ASSERT_TRUE(f.session.render_base(true, false).ok());  // learns the filters' kinds
    const std::size_t frame = 1200 * 800 * 3;
    // The reservations in order: output, two intermediates (the bands of
    // this width live on the heap, taken when needed).
    const std::size_t bytes[] = {frame / 8, frame, frame};
    for (uint64_t nth = 1; nth <= 3; ++nth) {
        f.session.buffer_pool().clear();
        probe.reset();
        halo_rows.store(0);
        inject_alloc_failure(nth);
        auto r = f.session.export_jpeg(formats::ExportOptions{}, false, 0.0f);
        inject_alloc_failure(0);
        ASSERT_FALSE(r.ok()) << nth;
        EXPECT_EQ(r.error().message(), "out of memory allocating " + std::to_string(bytes[nth - 1]) + " bytes") << nth;
        EXPECT_TRUE(probe.views.empty()) << nth;
        EXPECT_EQ(halo_rows.load(), 0u) << nth;
    }
    EXPECT_TRUE(f.session.export_jpeg(formats::ExportOptions{}, false, 0.0f).ok());
}

// A band job whose stage throws something other than std::bad_alloc ends
// neither the process nor the session: the export reports it.
TEST(ExportBandJobs, AFaultIsReportedNotFatal) {
    Fixture f(60, 1200);
    for (std::size_t workers : {1u, 8u}) {
        par::ScopedWorkerLimit limit(workers);
        for (int64_t row : {3, 700}) {
            ASSERT_TRUE(
                f.session.set_chain({step("add", {{"v", 5}}), step("halo", {{"throw_row", row}, {"throw_fault", true}})})
                    .ok());
            EXPECT_THROW((void)f.session.export_jpeg(formats::ExportOptions{}, false, 0.0f), std::logic_error) << row;
            EXPECT_EQ(f.session.buffer_pool().held(), 0u);
        }
    }
    ASSERT_TRUE(f.session.set_chain({step("add", {{"v", 5}}), step("halo")}).ok());
    EXPECT_TRUE(f.session.export_jpeg(formats::ExportOptions{}, false, 0.0f).ok());
}

}  // namespace
}  // namespace memory_test
}  // namespace karvelo::test
