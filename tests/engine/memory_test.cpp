// Peak heap use of exports, measured by counting the bytes live through the
// global allocation functions of this test program.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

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

}  // namespace
}  // namespace memory_test
}  // namespace karvelo::test
