#include <gtest/gtest.h>

#include "core/filters/anaglyph.h"
#include "graphic_test_support.h"

namespace anaglyph_test {
using namespace karvelo;
using namespace karvelo::graphic_test;

namespace {

std::unique_ptr<AnaglyphStage> stage_for(const Filter& f, float long_edge, float full_h) {
    RgbImage one = solid(1, 1, Rgb{});
    const RenderView v{long_edge, 0, 0, long_edge, full_h};
    auto st = f.prepare(one, v).value();
    return std::unique_ptr<AnaglyphStage>(static_cast<AnaglyphStage*>(st.release()));
}

TEST(Anaglyph, RowShiftsAndMargin) {
    // Default: 0.6 % of a 6000 px long edge is D = 36 px.
    const auto def = make("anaglyph");
    EXPECT_EQ(def->margin(6000), 20u);
    EXPECT_EQ(def->margin_xy(6000), (MarginXY{20, 0}));
    EXPECT_EQ(def->source_rect(Bounds{10, 20, 30, 40}, 6000, 6000, 4000), (Bounds{-10, 20, 50, 40}));
    const struct {
        ParamMap p;
        uint32_t row;
        float d;
    } cases[] = {
        {ParamMap::object(), 0, -35.991f},
        {ParamMap::object(), 1999, -0.009f},
        {ParamMap::object(), 3999, 35.991f},
        {{{"horizon", 0}}, 0, 0.0045f},
        {{{"horizon", 0}}, 3999, 35.9955f},
        {{{"horizon", 100}}, 0, -35.9955f},
        {{{"depth", "flat"}, {"horizon", 0}}, 1234, -36.0f},
    };
    for (const auto& c : cases) {
        const auto f = make("anaglyph", c.p);
        EXPECT_NEAR(stage_for(*f, 6000, 4000)->row_shift(c.row), c.d, 1e-3f) << c.p.dump() << " row " << c.row;
    }
    const auto none = make("anaglyph", {{"separation", 0}});
    EXPECT_EQ(none->margin(6000), 0u);
    EXPECT_EQ(none->source_rect(Bounds{10, 20, 30, 40}, 6000, 6000, 4000), (Bounds{10, 20, 30, 40}));
}

TEST(Anaglyph, ColourModesWithoutShift) {
    const RgbImage src = busy_image(40, 10);
    EXPECT_TRUE(render(*make("anaglyph", {{"separation", 0}}), src) == src);
    const struct {
        const char* mode;
        Rgb in, out;
    } cases[] = {
        {"half", {200, 100, 50}, {124, 100, 50}},
        {"gray", {200, 100, 50}, {124, 124, 124}},
        {"dubois", {255, 255, 255}, {255, 255, 255}},
        {"dubois", {0, 0, 255}, {116, 0, 255}},  // linear red 0.174
        {"color", {1, 2, 3}, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        const RgbImage out = render(*make("anaglyph", {{"separation", 0}, {"colors", c.mode}}), solid(5, 3, c.in));
        EXPECT_EQ(out.at(2, 1), c.out) << c.mode;
    }
}

TEST(Anaglyph, ViewsShiftInOppositeDirections) {
    // Flat depth at 2 % of 100 px: d = -2, the left view reads x + 1, the
    // right view x - 1; edge pixels repeat.
    RgbImage src = RgbImage::create(100, 2).value();
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 100; ++x) src.row_mut(y)[x] = Rgb{uint8_t(x), uint8_t(x), uint8_t(x)};
    const RgbImage out = render(*make("anaglyph", {{"separation", 2}, {"depth", "flat"}}), src);
    EXPECT_EQ(out.at(50, 0), (Rgb{51, 49, 49}));
    EXPECT_EQ(out.at(0, 1), (Rgb{1, 0, 0}));
    EXPECT_EQ(out.at(99, 1), (Rgb{99, 98, 98}));
    // Half-pixel shifts interpolate: 1 % gives d = -1, views at x + 0.5 / x - 0.5.
    const RgbImage half = render(*make("anaglyph", {{"separation", 1}, {"depth", "flat"}}), src);
    EXPECT_EQ(half.at(50, 0), (Rgb{51, 50, 50}));
}

// The Dubois matrices with distinct views: flat depth with a disparity of
// 2 px (0.5 % of 400 px) puts the pixel to the right into the left view and
// the pixel to the left into the right view. In each row the channel named
// is dark but above black, where a code is a small step of linear light:
// every one of the 18 coefficients, moved by 1 % or by 0.001, moves some
// row by at least 2 codes.
TEST(Anaglyph, DuboisMatricesOfTwoViews) {
    const auto f = make("anaglyph", {{"separation", 0.5}, {"depth", "flat"}, {"colors", "dubois"}});
    const struct {
        Rgb left, right, out;
    } cases[] = {
        {{240, 255, 255}, {255, 255, 120}, {248, 255, 18}},  // blue
        {{255, 105, 225}, {120, 0, 210}, {211, 7, 225}},    // green
        {{135, 60, 60}, {255, 255, 105}, {25, 255, 0}},     // red
        {{30, 15, 195}, {150, 255, 255}, {4, 234, 255}},    // red
        {{255, 225, 255}, {105, 60, 30}, {255, 6, 0}},      // green
        {{240, 60, 150}, {30, 75, 225}, {182, 5, 243}},     // green
        {{0, 105, 45}, {105, 225, 210}, {5, 202, 217}},     // red
    };
    for (const auto& c : cases) {
        RgbImage row = RgbImage::create(3, 1).value();
        row.row_mut(0)[0] = c.right;
        row.row_mut(0)[2] = c.left;
        RenderView view = RenderView::whole(row);
        view.long_edge = 400;
        EXPECT_EQ(apply_filter(*f, row, view).value().at(1, 0), c.out)
            << tone_test::str(c.left) << " | " << tone_test::str(c.right);
    }
}

TEST(Anaglyph, RegionsAndWorkers) {
    const RgbImage src = busy_image(150, 100);
    for (const ParamMap& p : {ParamMap{{"separation", 3}}, ParamMap{{"separation", 2.5}, {"colors", "dubois"}},
                              ParamMap{{"depth", "flat"}, {"separation", 1.35}, {"colors", "gray"}}}) {
        const auto f = make("anaglyph", p);
        expect_region_matches_whole(*f, src, Rect{0, 0, 20, 30});
        expect_region_matches_whole(*f, src, Rect{60, 37, 90, 11});
        expect_same_with_any_workers(*f, src);
    }
}

TEST(Anaglyph, CatalogueEntry) {
    tone_test::expect_schema(
        "anaglyph",
        {
            "filter anaglyph v1 aglName aglHint",
            "group stereo aglGroup",
            "separation aglSeparation aglSeparationHint slider 0 3 0.05 0.6 percent",
            "depth aglDepth aglDepthHint select ground [ground:aglDepthGround flat:aglDepthFlat ]",
            "horizon aglHorizon aglHorizonHint slider 0 100 1 50 percent if depth=\"ground\"",
            "colors aglColors aglColorsHint select color [color:aglColor half:aglHalf gray:aglGray dubois:aglDubois ]",
        });
}

}  // namespace
}  // namespace anaglyph_test
