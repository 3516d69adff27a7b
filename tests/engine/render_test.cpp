/*
 * Checks how a Session renders previews and regions of a fixture photo. render_base makes a fit
 * tier and a draft tier from the preview edge; the first flag decides whether the chain runs and
 * clip marks are drawn, and the second picks fit over draft. render_region renders a photo
 * rectangle at a requested size, and at scale one it must equal a crop of the chain applied to the
 * whole photo. The test filters record each RenderView they are prepared with in probe, which the
 * tests read to check scale, long edge and origin.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace karvelo::test {
namespace render_test {
namespace {

TEST(RenderBase, TierSizesAndRebuilds) {
    Fixture f(1200, 800);
    struct Case {
        uint32_t edge;
        bool fit;
        uint32_t w, h;
    };
    // The fit tier's long side is the edge, capped at the photo's; the draft is half of it. With
    // edge 10, raised to 64: 800 * 64 / 1200 = 42.67 gives 43, and the draft's 21.33 gives 21.
    const Case cases[] = {
        {1600, true, 1200, 800}, {1600, false, 600, 400},  // never enlarged
        {600, true, 600, 400},   {600, false, 300, 200},
        {10, true, 64, 43},      {10, false, 32, 21},      // edge raised to 64
    };
    for (const Case& c : cases) {
        f.session.set_preview_edge(c.edge);
        auto img = f.session.render_base(false, c.fit);
        ASSERT_TRUE(img.ok());
        EXPECT_EQ(img->width(), c.w) << c.edge;
        EXPECT_EQ(img->height(), c.h) << c.edge;
    }
    // The value kept is the raised one, not the 10 that was asked for.
    EXPECT_EQ(f.session.preview_edge(), 64u);

    // Same edge while tiers exist: nothing changes, the tiers are reused.
    const uint64_t rev = f.session.revision();
    // set_preview_edge returns the revision; 64 again, and 3 (raised to 64), leave it unchanged.
    EXPECT_EQ(f.session.set_preview_edge(64), rev);
    EXPECT_EQ(f.session.set_preview_edge(3), rev);
    // Comparing pixel addresses shows the fit tier was reused, not rebuilt into a new buffer.
    const uint8_t* fit_pixels = f.session.tiers()->fit.data();
    ASSERT_TRUE(f.session.render_base(true, true).ok());
    EXPECT_EQ(f.session.tiers()->fit.data(), fit_pixels);
    // A changed edge drops them; the next render rebuilds both.
    EXPECT_EQ(f.session.set_preview_edge(100), rev + 1);
    EXPECT_FALSE(f.session.tiers().has_value());
    // Asking only for the draft still rebuilds both tiers: fit 100, draft 50.
    ASSERT_TRUE(f.session.render_base(true, false).ok());
    EXPECT_EQ(f.session.tiers()->fit.width(), 100u);
    EXPECT_EQ(f.session.tiers()->draft.width(), 50u);
    EXPECT_EQ(f.session.tiers()->edge, 100u);
}

TEST(RenderBase, EdgeWithoutTiersCountsAsAChange) {
    Fixture f;
    const uint64_t rev = f.session.revision();
    // A fresh session has no tiers yet, so even the default edge bumps the revision.
    EXPECT_EQ(f.session.set_preview_edge(DEFAULT_PREVIEW_EDGE), rev + 1);
}

TEST(RenderBase, HistogramIsTakenBeforeTheMarks) {
    Fixture f(90, 60);
    f.session.set_mark_bits(MARK_HIGHLIGHTS | MARK_SHADOWS);
    struct Case {
        int v;
        Rgb mark;
    };
    // Adding 255 saturates every channel at 255, and adding -255 clamps it to 0, so every pixel
    // clips and carries a mark.
    for (const Case& c : {Case{255, HIGHLIGHT_MARK}, Case{-255, SHADOW_MARK}}) {
        ASSERT_TRUE(f.session.set_chain({step("add", {{"v", c.v}})}).ok());
        auto img = f.session.render_base(true, true);
        ASSERT_TRUE(img.ok());
        for (const Rgb& p : img->pixels()) ASSERT_EQ(p, c.mark);
        const Histogram& h = *f.session.histogram();
        EXPECT_EQ(h.total, 90u * 60u);
        const uint32_t level = c.v > 0 ? 255 : 0;
        // All 90 * 60 = 5400 pixels sit at the clipped level in each channel, so the histogram was
        // counted before the marks replaced the colours.
        EXPECT_EQ(h.r[level], h.total);  // the unmarked picture
        EXPECT_EQ(h.g[level], h.total);
        EXPECT_EQ(h.b[level], h.total);
        EXPECT_EQ(c.v > 0 ? h.over : h.under, h.total);
    }
}

TEST(RenderBase, SourceRenderHasNoMarksAndKeepsTheHistogram) {
    Fixture f(90, 60);
    f.session.set_mark_bits(3);
    ASSERT_TRUE(f.session.set_chain({step("add", {{"v", 255}})}).ok());
    ASSERT_TRUE(f.session.render_base(true, false).ok());
    const Histogram kept = *f.session.histogram();
    // A render without the chain returns the fit tier itself and leaves the histogram as the last
    // result render set it.
    auto src = f.session.render_base(false, true);
    ASSERT_TRUE(src.ok());
    EXPECT_TRUE(*src == f.session.tiers()->fit);  // the tier itself: no chain, no marks
    EXPECT_EQ(*f.session.histogram(), kept);

    // Marks only where a pixel clips, with the flags as set.
    f.session.set_mark_bits(MARK_SHADOWS);
    auto res = f.session.render_base(true, true);
    ASSERT_TRUE(res.ok());
    for (const Rgb& p : res->pixels()) ASSERT_EQ(p, (Rgb{255, 255, 255}));
}

TEST(RenderRegion, RefusedRectangles) {
    Fixture none;
    EXPECT_EQ(none.session.render_region({0, 0, 1, 1}, 1, 1, false).error().message(), "no image is open");

    Fixture f(50, 40);
    struct Case {
        Rect r;
        const char* message;
    };
    // A rectangle fits only with nonzero sides and x + w, y + h within the photo: 45 + 6 = 51 > 50
    // and 39 + 2 = 41 > 40.
    const Case cases[] = {
        {{0, 0, 0, 10}, "rectangle 0,0 0x10 does not fit into 50x40"},
        {{0, 0, 10, 0}, "rectangle 0,0 10x0 does not fit into 50x40"},
        {{45, 0, 6, 10}, "rectangle 45,0 6x10 does not fit into 50x40"},
        {{0, 39, 1, 2}, "rectangle 0,39 1x2 does not fit into 50x40"},
        {{0xFFFFFFF0u, 0, 0x20, 1}, "rectangle 4294967280,0 32x1 does not fit into 50x40"},  // no wrap-around
    };
    for (const Case& c : cases) {
        auto r = f.session.render_region(c.r, 10, 10, true);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(RenderRegion, OutputSizeRules) {
    Fixture f(500, 400);
    ASSERT_TRUE(f.session.set_chain({step("halo")}).ok());
    struct Case {
        Rect r;
        uint32_t ow, oh, w, h;
    };
    // Each axis is capped at the rectangle's own size and a 0 becomes 1, independently: 800 x 600
    // on a 400 x 300 rectangle gives 400 x 300.
    const Case cases[] = {
        {{10, 10, 400, 300}, 800, 600, 400, 300},  // never larger than its own pixels
        {{10, 10, 400, 300}, 0, 600, 1, 300},      // 0 means 1
        {{10, 10, 400, 300}, 200, 150, 200, 150},
        {{0, 0, 500, 400}, 123, 77, 123, 77},
    };
    for (const Case& c : cases) {
        for (bool result : {false, true}) {
            auto img = f.session.render_region(c.r, c.ow, c.oh, result);
            ASSERT_TRUE(img.ok()) << img.error().message();
            EXPECT_EQ(img->width(), c.w);
            EXPECT_EQ(img->height(), c.h);
        }
    }
}

// A region at scale 1 with a whole-pixel origin is the same crop of the chain
// applied to the full-size photo.
void expect_regions_match_full_render(Fixture& f) {
    // apply_all runs the chain over the whole source; each rectangle must match its crop,
    // including at corners where the grown margin is clamped at the photo's edge.
    const RgbImage full = apply_all(f.session, f.source());
    const uint32_t W = f.source().width(), H = f.source().height();
    const Rect rects[] = {
        {100, 80, 120, 90},      // inside
        {0, 0, 60, 50},          // top-left corner: margins clamped
        {W - 70, H - 40, 70, 40},  // bottom-right corner
        {3, H - 1, W - 6, 1},    // one row along the bottom edge
        {0, 0, W, H},            // everything
    };
    for (const Rect& r : rects) {
        auto img = f.session.render_region(r, r.w, r.h, true);
        ASSERT_TRUE(img.ok()) << img.error().message();
        EXPECT_TRUE(*img == full.crop(r).value()) << r.x << "," << r.y << " " << r.w << "x" << r.h;
    }
}

TEST(RenderRegion, OneToOneMatchesTheFullRenderWithHalos) {
    Fixture f(500, 400);
    // With the default k of 0.01 the 500-pixel long edge gives a margin of 5.
    ASSERT_TRUE(f.session.set_chain({step("halo")}).ok());  // margin 5
    expect_regions_match_full_render(f);
    // Halos add up through a chain, also with band stages.
    ASSERT_TRUE(f.session.set_chain({step("halo", {{"k", 0.004}}), step("add", {{"v", 9}}),
                                     step("halo", {{"k", 0.012}, {"band", 16}})})
                    .ok());
    // The margins are 500 * 0.004 = 2 and 500 * 0.012 = 6, so a region must grow by their sum, 8.
    expect_regions_match_full_render(f);
}

TEST(RenderRegion, OneToOneMatchesTheFullRenderWithTheBasicFilter) {
    const FilterFactory* basic = FilterRegistry::find("basic");
    ASSERT_NE(basic, nullptr);
    // The application's basic filter is mixed with the test halo in one factory table.
    const FilterFactory* table[] = {basic, &halo_factory};
    Session s{Session::FactoryTable(table)};
    ASSERT_TRUE(s.open(jpeg_of(pattern(300, 200)), "b.jpg").ok());
    ASSERT_TRUE(
        s.set_chain({step("basic", {{"exposure", 0.4}, {"contrast", 25.0}, {"saturation", -30.0}}), step("halo")})
            .ok());
    const RgbImage full = apply_all(s, *s.source());
    for (const Rect& r : {Rect{17, 23, 150, 100}, Rect{0, 0, 300, 200}, Rect{250, 150, 50, 50}}) {
        auto img = s.render_region(r, r.w, r.h, true);
        ASSERT_TRUE(img.ok());
        EXPECT_TRUE(*img == full.crop(r).value());
    }
}

TEST(RenderRegion, SourceAtScaleOneIsTheCrop) {
    Fixture f(120, 90);
    ASSERT_TRUE(f.session.set_chain({step("halo")}).ok());
    f.session.set_mark_bits(3);
    const Rect r{7, 9, 50, 40};
    auto img = f.session.render_region(r, 50, 40, false);
    ASSERT_TRUE(img.ok());
    EXPECT_TRUE(*img == f.source().crop(r).value());
    // A source render at scale one neither prepares nor runs any stage, so no view is recorded.
    EXPECT_TRUE(probe.views.empty());  // the chain was not run
}

TEST(RenderRegion, GrownRectangleAndViewAtHalfScale) {
    Fixture f(400, 300);
    // At scale 0.5 the long side is 200; k = 0.05 gives a halo of 10 render
    // pixels, 20 source pixels.
    ASSERT_TRUE(f.session.set_chain({step("halo", {{"k", 0.05}})}).ok());
    probe.reset();
    // A 40 x 30 rectangle rendered at 20 x 15 is scale 0.5.
    auto img = f.session.render_region({100, 100, 40, 30}, 20, 15, true);
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img->width(), 20u);
    EXPECT_EQ(img->height(), 15u);
    ASSERT_EQ(probe.views.size(), 1u);
    const RenderView& v = probe.views[0];
    // Long edge 400 * 0.5 = 200 and margin 200 * 0.05 = 10 render pixels, 20 source pixels; the
    // grown rectangle starts at 100 - 20 = 80, which is 40 in render pixels.
    EXPECT_EQ(v.long_edge, 200.0f);
    EXPECT_EQ(v.full_width, 200.0f);
    EXPECT_EQ(v.full_height, 150.0f);
    EXPECT_EQ(v.origin_x, 40.0f);  // grown rect starts at 80
    EXPECT_EQ(v.origin_y, 40.0f);
}

TEST(RenderRegion, FractionalScalesAndOrigins) {
    Fixture f(640, 480);
    ASSERT_TRUE(f.session.set_chain({step("halo"), step("add", {{"v", 1}})}).ok());
    f.session.set_mark_bits(0);
    probe.reset();
    const Rect r{333, 207, 101, 77};
    auto img = f.session.render_region(r, 37, 60, true);
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img->width(), 37u);
    EXPECT_EQ(img->height(), 60u);
    ASSERT_EQ(probe.views.size(), 1u);
    // The view's long edge follows the horizontal scale 37 / 101, about 234.5.
    const float s = 37.0f / 101.0f;
    EXPECT_EQ(probe.views[0].long_edge, 640.0f * s);
    // At this scale the rectangle's corner falls inside a render pixel, so the origin is not
    // whole.
    EXPECT_NE(probe.views[0].origin_x, std::floor(probe.views[0].origin_x));  // fractional
    // The same request without margins is cut straight from the photo.
    auto src = f.session.render_region(r, 37, 60, false);
    ASSERT_TRUE(src.ok());
    EXPECT_EQ(src->width(), 37u);
}

TEST(RenderRegion, MarksOnResultOnly) {
    Fixture f(64, 64);
    ASSERT_TRUE(f.session.set_chain({step("add", {{"v", 255}})}).ok());
    f.session.set_mark_bits(MARK_HIGHLIGHTS);
    ASSERT_TRUE(f.session.render_base(true, true).ok());
    const Histogram kept = *f.session.histogram();
    // A region render draws marks on its result but leaves the histogram from the base render as
    // it was.
    auto res = f.session.render_region({0, 0, 32, 32}, 32, 32, true);
    ASSERT_TRUE(res.ok());
    for (const Rgb& p : res->pixels()) ASSERT_EQ(p, HIGHLIGHT_MARK);
    EXPECT_EQ(*f.session.histogram(), kept);  // regions never touch it
}

}  // namespace
}  // namespace render_test
}  // namespace karvelo::test
