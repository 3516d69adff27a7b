#include <gtest/gtest.h>

#include <cmath>

#include "core/filters/film_frame.h"
#include "light_test_support.h"

namespace film_frame_test {
using namespace karvelo;
using namespace karvelo::light_test;

namespace {

std::unique_ptr<FilmFrameFilter> frame(const ParamMap& p) { return build<FilmFrameFilter, FilmFrameFactory>(p); }

TEST(EdgeFont, LayoutAndWidth) {
    EXPECT_EQ(edge_text_width("", 6), 0.0f);
    EXPECT_EQ(edge_text_width("SAFETY FILM", 6), 54.0f);
    std::vector<EdgeGlyph> g;
    layout_edge_text(g, "", 0, 10, 6);
    EXPECT_TRUE(g.empty());
    // The space takes a cell and draws nothing: 10 glyphs for 11 cells.
    layout_edge_text(g, "SAFETY FILM", 0, 10, 6);
    ASSERT_EQ(g.size(), 10u);
    EXPECT_EQ(g[5].x_lo, 25.0f - 0.4f - 1.0f);  // "Y", the sixth cell
    EXPECT_EQ(g[6].x_lo, 35.0f - 0.4f - 1.0f);  // "F" after the space
    // A lower-case letter or a font slot without strokes leaves a gap.
    g.clear();
    layout_edge_text(g, "AbB0", 0, 10, 6);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[1].x_lo, 15.0f - 0.4f - 1.0f);
    // Box: strokes reach 0.4 units out, the box one pixel further.
    EXPECT_EQ(g[0].y_lo, 13.0f - 6.0f - 0.4f - 1.0f);
    EXPECT_EQ(g[0].y_hi, 13.0f + 0.4f + 1.0f);
    EXPECT_EQ(g[0].x_hi, 4.0f + 0.4f + 1.0f);
    // "O" and "0" share their strokes; every slot from 0 to Y exists.
    EXPECT_EQ(edge_font()['O' - '0'], edge_font()[0]);
    EXPECT_TRUE(edge_font()['B' - '0'].empty());
}

TEST(EdgeFont, Coverage) {
    std::vector<EdgeGlyph> g;
    layout_edge_text(g, "I", 0, 30, 60);  // unit 10: the stem runs at x = 20 from y 0 to 60
    const auto items = row_frame_items(g, 30.0f, false);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(row_frame_items(g, 100.0f, false).empty());
    EXPECT_EQ(edge_text_coverage(items, 20.0f, 30.0f), 1.0f);
    EXPECT_NEAR(edge_text_coverage(items, 24.0f, 30.0f), 0.5f, 1e-5f);  // half width 4
    EXPECT_EQ(edge_text_coverage(items, 26.0f, 30.0f), 0.0f);
    EXPECT_EQ(edge_text_coverage({}, 20.0f, 30.0f), 0.0f);
}

TEST(FilmFrame, WorkedGeometry) {
    const auto f = frame({{"number", 12}});
    const RgbImage px = solid(1, 1, Rgb{0, 0, 0});
    auto st = f->prepare(px, RenderView{3000, 0, 0, 3000, 2000}).value();
    const auto& s = dynamic_cast<const FilmFrameStage&>(*st);
    EXPECT_NEAR(s.window_half_w(), 1416.0f, 1e-3f);
    EXPECT_NEAR(s.window_half_h(), 720.0f, 1e-3f);
    EXPECT_NEAR(s.sprocket_row_top(), 152.6f, 1e-3f);
    EXPECT_NEAR(s.sprocket_phase(), 1620.4f, 1e-3f);
    EXPECT_NEAR(s.sprocket_pitch(), 240.8f, 1e-3f);
    // "COLOR 400" (8 drawn), ">12" and "12A".
    const auto& g = s.glyphs();
    ASSERT_EQ(g.size(), 8u + 3u + 3u);
    const float w = 0.8f * (56.0f / 6.0f) * 0.5f;
    EXPECT_NEAR(g[0].x_lo, 360.0f - w - 1.0f, 1e-3f);
    EXPECT_NEAR(g[0].y_hi, 50.4f + 28.0f + w + 1.0f, 1e-3f);
    EXPECT_NEAR(g[8].x_lo, 1500.0f - w - 1.0f, 1e-3f);
    EXPECT_NEAR(g.back().x_hi, 2550.0f + w + 1.0f, 1e-2f);
    // Neither text nor number: only rebate and holes.
    auto bare = frame({{"text", "none"}, {"number", 0}})->prepare(px, RenderView{3000, 0, 0, 3000, 2000}).value();
    EXPECT_TRUE(dynamic_cast<const FilmFrameStage&>(*bare).glyphs().empty());
}

// The slide prints in its own ink, (88, 88, 92): a pixel fully inside a
// stroke of its "COLOR 400" on the mount takes exactly that colour.
TEST(FilmFrame, SlidePrintColour) {
    const auto f = frame({{"style", "slide"}});
    const RenderView view{3000, 0, 0, 3000, 2000};
    const RgbImage one = solid(1, 1, Rgb{0, 0, 0});
    auto st = f->prepare(one, view).value();
    const auto& glyphs = dynamic_cast<const FilmFrameStage&>(*st).glyphs();
    ASSERT_FALSE(glyphs.empty());
    const EdgeGlyph& g = glyphs.front();
    bool found = false;
    for (float y = std::floor(g.y_lo); y < g.y_hi && !found; ++y) {
        const auto items = row_frame_items(glyphs, y + 0.5f, false);
        for (float x = std::floor(g.x_lo); x < g.x_hi && !found; ++x) {
            if (edge_text_coverage(items, x + 0.5f, y + 0.5f) < 1.0f) continue;
            found = true;
            const RenderView at{3000, x, y, 3000, 2000};
            EXPECT_EQ(apply_filter(*f, one, at).value().at(0, 0), (Rgb{88, 88, 92})) << x << "," << y;
        }
    }
    EXPECT_TRUE(found);
}

TEST(FilmFrame, WindowKeepsThePhoto) {
    const RgbImage src = busy_image(300, 200);
    const struct {
        ParamMap p;
        float inset;  // distance inside the window edge that must be untouched
    } cases[] = {
        {{{"style", "film35"}}, 1.0f},
        {{{"style", "medium"}, {"border", 20}}, 1.0f},
        {{{"style", "slide"}}, 6.0f * 0.08f * 28.0f + 1.0f},
    };
    for (const auto& c : cases) {
        const auto f = frame(c.p);
        const RgbImage out = render_any_workers(*f, src, RenderView::whole(src));
        auto st = f->prepare(src, RenderView::whole(src)).value();
        const auto& s = dynamic_cast<const FilmFrameStage&>(*st);
        int changed_inside = 0, frame_px = 0;
        for (uint32_t y = 0; y < 200; ++y)
            for (uint32_t x = 0; x < 300; ++x) {
                const float dx = std::fabs(x + 0.5f - 150.0f), dy = std::fabs(y + 0.5f - 100.0f);
                const bool deep = dx < s.window_half_w() - c.inset && dy < s.window_half_h() - c.inset &&
                                  (dx < s.window_half_w() - 0.12f * 28 - c.inset || dy < s.window_half_h() - 0.12f * 28 - c.inset);
                if (deep) changed_inside += out.at(x, y) != src.at(x, y);
                if (dx > s.window_half_w() + 1 || dy > s.window_half_h() + 1) frame_px += out.at(x, y) != src.at(x, y);
            }
        EXPECT_EQ(changed_inside, 0) << c.p.dump();
        EXPECT_GT(frame_px, 1000) << c.p.dump();
    }
    // The slide's shadow reaches inside the window.
    const RgbImage slide = apply_filter(*frame({{"style", "slide"}}), src, RenderView::whole(src)).value();
    EXPECT_NE(slide.at(150, 30), src.at(150, 30));
}

TEST(FilmFrame, ExposedEdgesAndHoles) {
    const RgbImage src = solid(600, 400, Rgb{200, 60, 60});
    const auto f = frame({{"exposed", true}, {"text", "none"}, {"number", 0}});
    const RgbImage out = apply_filter(*f, src, RenderView::whole(src)).value();
    // e = 56: between the rebates unchanged; the margins keep the photo
    // except where holes are; the strip's ends are film.
    EXPECT_EQ(out.at(300, 200), src.at(300, 200));
    EXPECT_EQ(out.at(300, 20), src.at(300, 20));   // margin, between holes? x 300 is mid-strip: between holes
    EXPECT_EQ(out.at(324, 30), (Rgb{0, 0, 0}));    // a black hole centred at x 324.08, y 30.52
    EXPECT_NE(out.at(5, 200), src.at(5, 200));     // the 0.3e ends are film colour
    // White holes.
    const RgbImage w = apply_filter(*frame({{"holes", "white"}}), src, RenderView::whole(src)).value();
    EXPECT_EQ(w.at(324, 30), (Rgb{236, 232, 222}));
    // Exposed and holes change nothing for the slide.
    const RgbImage a = apply_filter(*frame({{"style", "slide"}}), src, RenderView::whole(src)).value();
    const RgbImage b =
        apply_filter(*frame({{"style", "slide"}, {"exposed", true}, {"holes", "white"}}), src, RenderView::whole(src)).value();
    EXPECT_TRUE(a == b);
}

TEST(FilmFrame, PortraitIsTheLandscapeFrameTurnedClockwise) {
    const RgbImage land = solid(240, 160, Rgb{90, 120, 150});
    const RgbImage port = solid(160, 240, Rgb{90, 120, 150});
    for (const char* style : {"film35", "medium", "slide"}) {
        const auto f = frame({{"style", style}});
        const RgbImage a = apply_filter(*f, land, RenderView::whole(land)).value();
        const RgbImage b = apply_filter(*f, port, RenderView::whole(port)).value();
        for (uint32_t yb = 0; yb < 240; ++yb)
            for (uint32_t xb = 0; xb < 160; ++xb) ASSERT_EQ(b.at(xb, yb), a.at(yb, 159 - xb)) << style << " " << xb << "," << yb;
    }
    // A square image is laid out as landscape.
    const RgbImage sq = solid(200, 200, Rgb{90, 120, 150});
    const RgbImage s = apply_filter(*frame(ParamMap::object()), sq, RenderView::whole(sq)).value();
    EXPECT_NE(s.at(1, 100), sq.at(1, 100));  // strip end on the left
    EXPECT_EQ(s.at(100, 100), sq.at(100, 100));
    // The stock name runs along the top rebate (print colour: red well above blue).
    bool print_on_top = false;
    for (uint32_t y = 0; y < 12; ++y)
        for (uint32_t x = 20; x < 80; ++x) print_on_top |= s.at(x, y).r > s.at(x, y).b + 60;
    EXPECT_TRUE(print_on_top);
}

TEST(FilmFrame, RegionEqualsCropAndBorderIsClamped) {
    const RgbImage src = busy_image(360, 240);
    for (const ParamMap& p : {ParamMap{{"number", 37}}, ParamMap{{"style", "slide"}, {"text", "safety"}},
                              ParamMap{{"style", "medium"}, {"border", 25}, {"number", 5}}}) {
        const auto f = frame(p);
        expect_region_equals_crop(*f, src, Rect{0, 0, 120, 40});
        expect_region_equals_crop(*f, src, Rect{170, 200, 90, 40});
        expect_region_equals_crop(*f, src, Rect{33, 7, 5, 5});
    }
    EXPECT_FLOAT_EQ(frame({{"border", 80}})->settings().border, 0.25f);
    EXPECT_FLOAT_EQ(frame({{"border", 1}})->settings().border, 0.05f);
    EXPECT_FLOAT_EQ(frame(ParamMap::object())->settings().border, 0.14f);
}

TEST(FilmFrame, CatalogueEntry) {
    expect_schema("film_frame",
                  {
                      "filter film_frame v1 ffrName ffrHint",
                      "group frame ffrGroup",
                      "style ffrStyle ffrStyleHint select film35 [film35:ffr35 medium:ffrMedium slide:ffrSlide ]",
                      "exposed ffrExposed ffrExposedHint checkbox false if style=\"film35\"",
                      "holes ffrHoles ffrHolesHint select black [black:ffrHolesBlack white:ffrHolesWhite ] if "
                      "style=\"film35\"",
                      "border ffrBorder ffrBorderHint slider 5 25 1 14 percent",
                      "text ffrText ffrTextHint select color [color:ffrTextColor pan:ffrTextPan "
                      "safety:ffrTextSafety none:ffrTextNone ]",
                      "number ffrNumber ffrNumberHint slider 0 99 1 12 none",
                  });
}

}  // namespace
}  // namespace film_frame_test
