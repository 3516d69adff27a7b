/*
 * Checks the anamorphic streak filter through its factory and registry entry. The cases cover the
 * parameter catalogue, the tint made from hue and saturation, the cell and margin sizes for a
 * given long edge, and the identity path when there is nothing to do. They also check that streaks
 * run along rows, and that results agree across worker counts, after analysis and when allocations
 * fail. Filters are built from parameter maps by a helper that downcasts the factory's box, and
 * most renders use a dark frame holding three clipped 2 x 2 lamps.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/alloc.h"
#include "core/colour.h"
#include "core/filters/anamorphic.h"
#include "core/parallel.h"
#include "tone_test_support.h"

namespace anamorphic_test {
using namespace karvelo;
using namespace karvelo::tone_test;

namespace {

std::unique_ptr<AnamorphicFilter> make_ana(const ParamMap& params) {
    // value() stops the test if the factory rejects the parameters.
    auto f = AnamorphicFactory{}.create(params).value();
    // The static_cast relies on this factory always boxing an AnamorphicFilter; the typed pointer
    // is what exposes tint, cells, settings and the other members read below.
    return std::unique_ptr<AnamorphicFilter>(static_cast<AnamorphicFilter*>(f.release()));
}

// Dark grey frame with a few clipped lamps.
RgbImage night(uint32_t w, uint32_t h) {
    RgbImage img = solid(w, h, Rgb{20, 24, 30});
    // For the 301 x 101 frame the lamps sit at (150, 50), (60, 33) and (294, 96); w - 7 and h - 5
    // keep each 2 x 2 block inside any frame of at least 8 x 6.
    const uint32_t pts[][2] = {{w / 2, h / 2}, {w / 5, h / 3}, {w - 7, h - 5}};
    for (const auto& p : pts)
        for (uint32_t dy = 0; dy < 2; ++dy)
            for (uint32_t dx = 0; dx < 2; ++dx) img.row_mut(p[1] + dy)[p[0] + dx] = Rgb{255, 255, 255};
    return img;
}

TEST(Anamorphic, Catalogue) {
    const std::vector<std::string> want = {
        "filter anamorphic v2 anaName anaHint",
        "group sources lgtGroup",
        "threshold lgtThreshold lgtThresholdHint slider 0 100 1 80 percent",
        "headroom lgtHeadroom lgtHeadroomHint slider 0 10 0.1 6 stops",
        "auto_headroom lgtAuto lgtAutoHint checkbox true",
        "size lgtSize lgtSizeHint slider 0.2 10 0.1 2 percent",
        "group streak anaGroupStreak",
        "length anaLength anaLengthHint slider 1 100 1 15 percent",
        "thickness anaThickness anaThicknessHint slider 0.05 1 0.05 0.15 percent",
        "core anaCore anaCoreHint slider 0 100 1 65 percent",
        "glow anaGlow anaGlowHint slider 0 100 1 30 percent",
        "strength anaStrength anaStrengthHint slider 0 100 1 30 percent",
        "hue anaHue anaHueHint hue 228 [anaChipBlue:228 anaChipCyan:190 anaChipViolet:260 anaChipAmber:35 ]",
        "saturation anaSat anaSatHint slider 0 100 1 95 percent",
    };
    EXPECT_EQ(schema_lines(AnamorphicFactory{}.schema()), want);
    ASSERT_NE(FilterRegistry::find("anamorphic"), nullptr);
    // Comparing addresses requires the registered entry and a fresh factory to hand back the very
    // same schema object, not two equal copies.
    EXPECT_EQ(&FilterRegistry::find("anamorphic")->schema(), &AnamorphicFactory{}.schema());
}

TEST(Anamorphic, TintHasUnitLuminance) {
    // Expected tints are scaled so the Rec. 709 luminance 0.2126 r + 0.7152 g + 0.0722 b is 1;
    // full blue at 240 therefore needs 1 / 0.0722, about 13.85, in blue. At 359.5 the hue is 0.5
    // degrees short of red, so blue carries 0.5 / 60 = 0.00833 of red's share.
    const struct {
        float hue, sat;
        std::array<float, 3> want;
    } cases[] = {
        {228, 0, {1, 1, 1}},
        {0, 0, {1, 1, 1}},
        {240, 100, {0, 0, 1 / 0.0722f}},
        {0, 100, {1 / 0.2126f, 0, 0}},
        {120, 100, {0, 1 / 0.7152f, 0}},
        {60, 100, {1 / 0.9278f, 1 / 0.9278f, 0}},
        {300, 100, {1 / 0.2848f, 0, 1 / 0.2848f}},
        {359.5f, 100, {1 / (0.2126f + 0.0722f * 0.00833f), 0, 0.00833f / (0.2126f + 0.0722f * 0.00833f)}},
    };
    for (const auto& c : cases) {
        const auto t = anamorphic_tint(c.hue, c.sat);
        // The tolerance grows with the expected value, so the large single-channel gains are
        // checked to a relative 0.2 %.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(t[k], c.want[k], 2e-3 * std::max(1.0f, c.want[k])) << c.hue << " " << k;
        EXPECT_NEAR(0.2126f * t[0] + 0.7152f * t[1] + 0.0722f * t[2], 1.0f, 1e-5);
    }
    // The hue reader wraps before the tint is made.
    EXPECT_EQ(make_ana({{"hue", 600.0}, {"saturation", 100.0}})->tint, anamorphic_tint(240, 100));
}

TEST(Anamorphic, CellsAndHalo) {
    const struct {
        double length, thickness, glow, size;
        float L;
        // Across these cases fx never exceeds 8 and fy never exceeds 32; the last case (0.0125 x
        // 0.5 x 30000 is about 187 for fx, 0.01 x 30000 / 4 = 75 for fy) is cut to 8 and 32. The
        // 0.2 % size case at L 100 still expects at least 1 in each term.
        uint32_t fx, fy, mx, my;
    } cases[] = {
        // fx = floor(0.0125 length L), fy = floor(L thickness / 4)
        {15, 0.15, 30, 2, 1600, 3, 1, 3 + 32 + 1200, 1 + 32 + 20},
        {15, 0.15, 0, 2, 1600, 3, 1, 3 + 32 + 1200, 1 + 32 + 8},
        {100, 1, 0, 10, 4000, 8, 10, 8 + 400 + 20000, 10 + 400 + 120},
        {1, 1, 50, 0.2, 3000, 1, 7, 1 + 7 + 150, 7 + 7 + 90},  // 0.002f * 3000 is just above 6
        {1, 0.05, 0, 0.2, 100, 1, 1, 1 + 1 + 5, 1 + 1 + 1},
        {50, 1, 0, 2, 30000, 8, 32, 8 + 600 + 75000, 32 + 600 + 900},
    };
    for (const auto& c : cases) {
        const auto f = make_ana(
            {{"length", c.length}, {"thickness", c.thickness}, {"glow", c.glow}, {"size", c.size}, {"strength", 50.0}});
        EXPECT_EQ(f->cells(c.L), (AnamorphicCells{c.fx, c.fy})) << c.length << " " << c.L;
        EXPECT_EQ(f->margin_xy(c.L), (MarginXY{c.mx, c.my})) << c.length << " " << c.L;
        // margin is the larger of the two axis margins, so it covers both directions at once.
        EXPECT_EQ(f->margin(c.L), std::max(c.mx, c.my));
        // source_rect widens the bounds by mx on the left and right and by my on the top and
        // bottom.
        EXPECT_EQ(f->source_rect(Bounds{100, 50, 200, 80}, c.L, 0, 0),
                  (Bounds{100.0 - c.mx, 50.0 - c.my, 200.0 + c.mx, 80.0 + c.my}));
    }
    const auto off = make_ana({{"strength", 0.0}});
    EXPECT_EQ(off->margin_xy(1600), (MarginXY{0, 0}));
    // With strength 0 no analysis pass is asked for; turning automatic headroom off at the default
    // strength makes the filter ask for one.
    EXPECT_FALSE(off->needs_analysis());
    EXPECT_TRUE(make_ana({{"auto_headroom", false}})->needs_analysis());
}

TEST(Anamorphic, NothingToDoKeepsEveryByte) {
    const RgbImage busy = busy_image(64, 40);
    const auto off = make_ana({{"strength", 0.0}});
    // Allocation 1 is set to fail, yet prepare still succeeds below, so the identity stage is
    // reached without that allocation failing it.
    inject_alloc_failure(1);
    auto st = off->prepare(busy, RenderView::whole(busy));
    inject_alloc_failure(0);
    ASSERT_TRUE(st.ok());
    // The stage must be the identity wrapper, which is what lets the output keep every byte of the
    // source.
    EXPECT_NE(dynamic_cast<const IdentityStage<AnamorphicFilter>*>(st->get()), nullptr);
    EXPECT_EQ(apply_filter(*off, busy, RenderView::whole(busy)).value(), busy);
    // No light above threshold - 0.1.
    const RgbImage dim = solid(80, 30, Rgb{150, 150, 150});
    const auto on = make_ana({{"strength", 100.0}, {"threshold", 80.0}});
    EXPECT_EQ(apply_filter(*on, dim, RenderView::whole(dim)).value(), dim);
}

TEST(Anamorphic, StreaksRunSideways) {
    const RgbImage img = night(301, 101);
    const RenderView view = RenderView::whole(img);
    // Saturation 0 gives a white streak and glow 0 removes the oval halo, so only the row-wise
    // streak reaches the probes.
    const auto white = make_ana({{"strength", 100.0}, {"saturation", 0.0}, {"glow", 0.0}, {"auto_headroom", false}});
    const RgbImage out = apply_filter(*white, img, view).value();
    const uint32_t cx = 150, cy = 50;
    // Far along the row the streak still lifts the background; as far above
    // the light nothing arrives.
    EXPECT_GT(out.at(cx + 30, cy).r, img.at(cx + 30, cy).r);
    EXPECT_GT(out.at(cx - 30, cy).r, img.at(cx - 30, cy).r);
    // Thirty pixels above the centre lamp stays byte-identical, so the streak spreads along x
    // only.
    EXPECT_EQ(out.at(cx, cy - 30), img.at(cx, cy - 30));
    // White streak: all channels lifted alike on a neutral-ish pixel.
    const Rgb s = out.at(cx + 10, cy);
    // The background is (20, 24, 30); values above its red and blue show both channels were
    // lifted.
    EXPECT_GT(s.r, 20);
    EXPECT_GT(s.b, 30);

    // Blue coating: the blue channel gains the most.
    const auto blue = make_ana({{"strength", 100.0}, {"hue", 240.0}, {"saturation", 100.0}, {"glow", 0.0},
                                {"auto_headroom", false}});
    const RgbImage bo = apply_filter(*blue, img, view).value();
    const Rgb b = bo.at(cx + 20, cy);
    // A hue of 240 at full saturation gives a tint with no red, so blue must gain more than red
    // and red must stay exactly at the source value.
    EXPECT_GT(int(b.b) - 30, int(b.r) - 20);
    EXPECT_EQ(b.r, img.at(cx + 20, cy).r);

    // All glow: no long streak, only the oval around the light.
    const auto glow = make_ana({{"strength", 100.0}, {"glow", 100.0}, {"auto_headroom", false}, {"saturation", 0.0}});
    const RgbImage go = apply_filter(*glow, img, view).value();
    EXPECT_GT(go.at(cx + 3, cy).r, img.at(cx + 3, cy).r);
    // At 60 pixels out the glow-only filter leaves the pixel untouched, while 3 pixels out it is
    // lifted.
    EXPECT_EQ(go.at(cx + 60, cy), img.at(cx + 60, cy));
}

TEST(Anamorphic, WorkersAnalysisAndMemory) {
    const RgbImage img = night(257, 131);
    const RenderView view = RenderView::whole(img);
    auto f = make_ana({{"strength", 80.0}, {"length", 30.0}});
    const RgbImage all = apply_filter(*f, img, view).value();
    {
        par::ScopedWorkerLimit one(1);
        // The worker limit lasts only for this block; the render must match the one made with all
        // workers byte for byte.
        EXPECT_EQ(apply_filter(*f, img, view).value(), all);
    }
    // An analysed median equal to the frame's own gives the same render.
    ASSERT_TRUE(f->analyze(img).ok());
    ASSERT_TRUE(f->settings.cached_median.has_value());
    // analyze stores the frame's headroom estimate, and a stored value equal to the frame's own
    // leaves the render unchanged.
    EXPECT_EQ(*f->settings.cached_median, auto_headroom_estimate(img));
    EXPECT_EQ(apply_filter(*f, img, view).value(), all);
    // A bright analysed frame removes the headroom, so the streaks weaken.
    ASSERT_TRUE(f->analyze(solid(8, 8, Rgb{200, 200, 200})).ok());
    const RgbImage flat = apply_filter(*f, img, view).value();
    // After analysing a flat 200 grey, the same filter renders weaker streaks at (150, 65) than
    // before.
    EXPECT_LT(flat.at(150, 65).r, all.at(150, 65).r);

    // The working planes are reserved up front.
    const auto c = f->cells(view.long_edge);
    // n is the number of cells covering the frame, each side rounded up; the first allocation
    // prepare makes must request 8 bytes per cell.
    const uint64_t n = uint64_t((257 + c.fx - 1) / c.fx) * ((131 + c.fy - 1) / c.fy);
    inject_alloc_failure(1);
    auto st = f->prepare(img, view);
    inject_alloc_failure(0);
    ASSERT_FALSE(st.ok());
    ASSERT_EQ(st.error().kind(), CoreError::Kind::OutOfMemory);
    EXPECT_EQ(st.error().as<OutOfMemory>()->bytes, 8 * n);
    // Allocations 2 to 6 are failed one at a time; a prepare that makes fewer allocations than
    // that succeeds, so only a failure's kind is checked.
    for (uint64_t k = 2; k <= 6; ++k) {
        inject_alloc_failure(k);
        auto later = f->prepare(img, view);
        inject_alloc_failure(0);
        if (!later.ok()) {
            EXPECT_EQ(later.error().kind(), CoreError::Kind::OutOfMemory);
        }
    }
}

}  // namespace
}  // namespace anamorphic_test
