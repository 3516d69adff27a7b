#include <gtest/gtest.h>

#include "core/filters/oil_paint.h"
#include "graphic_test_support.h"

namespace oil_paint_test {
using namespace karvelo;
using namespace karvelo::graphic_test;

namespace {

TEST(OilPaint, RadiusMarginAndBands) {
    const struct {
        double radius;
        float long_edge;
        uint32_t r;
        uint32_t band;
    } cases[] = {
        {0.4, 1000, 4, 64}, {0.05, 100, 1, 64}, {1.5, 4000, 60, 120}, {0.25, 1000, 3, 64}, {0.4, 10, 1, 64},
    };
    for (const auto& c : cases) {
        const auto f = make("oil_paint", {{"radius", c.radius}});
        const auto& oil = static_cast<const OilPaintFilter&>(*f);
        EXPECT_EQ(oil.radius_px(c.long_edge), c.r) << c.radius << " " << c.long_edge;
        EXPECT_EQ(f->margin(c.long_edge), c.r + 1);
        const double m = c.r + 1;
        EXPECT_EQ(f->source_rect(Bounds{0, 0, 5, 5}, c.long_edge, 1, 1), (Bounds{-m, -m, 5 + m, 5 + m}));
        RgbImage one = solid(2, 2, Rgb{});
        RenderView v = RenderView::whole(one);
        v.long_edge = c.long_edge;
        EXPECT_EQ(f->prepare(one, v).value()->band_rows(), c.band);
    }
    // A fractional sharpness is rounded to a whole exponent.
    EXPECT_EQ(static_cast<const OilPaintFilter&>(*make("oil_paint", {{"sharpness", 2.5}})).sharpness(), 3);
}

TEST(OilPaint, FlatAreasStayAndEdgesAreKept) {
    const RgbImage flat = solid(70, 50, Rgb{90, 140, 210});
    EXPECT_TRUE(render(*make("oil_paint", {{"radius", 1.5}}), flat) == flat);

    // A hard vertical edge: with a high sharpness the calm windows on each
    // side win, so the edge does not blur.
    RgbImage edge = solid(400, 40, Rgb{20, 20, 20});
    for (uint32_t y = 0; y < 40; ++y)
        for (uint32_t x = 200; x < 400; ++x) edge.row_mut(y)[x] = Rgb{230, 230, 230};
    const RgbImage sharp = render(*make("oil_paint", {{"radius", 1.5}, {"sharpness", 16}}), edge);
    EXPECT_TRUE(near(sharp.at(199, 20), Rgb{20, 20, 20}));
    EXPECT_TRUE(near(sharp.at(200, 20), Rgb{230, 230, 230}));
    // A faint edge (100 | 104): at sharpness 1 the windows across it keep a
    // weight of about 1 / 3 (radius 6 px) and pull the pixel beside it up; at 16 they fade.
    RgbImage faint = solid(400, 40, Rgb{100, 100, 100});
    for (uint32_t y = 0; y < 40; ++y)
        for (uint32_t x = 200; x < 400; ++x) faint.row_mut(y)[x] = Rgb{104, 104, 104};
    EXPECT_EQ(render(*make("oil_paint", {{"radius", 1.5}, {"sharpness", 1}}), faint).at(199, 20).r, 101);
    EXPECT_EQ(render(*make("oil_paint", {{"radius", 1.5}, {"sharpness", 16}}), faint).at(199, 20).r, 100);
}

TEST(OilPaint, WorkedWindowMix) {
    // Radius 1 (2 x 2 windows) on a 3 x 3 image whose centre is bright: all
    // four windows around the centre hold it once, so they are equally
    // noisy and the result is the mean of the four window means.
    RgbImage img = solid(3, 3, Rgb{0, 0, 0});
    img.row_mut(1)[1] = Rgb{200, 100, 40};
    const auto f = make("oil_paint", {{"radius", 0.05}});
    const RgbImage out = render(*f, img);
    EXPECT_EQ(out.at(1, 1), (Rgb{50, 25, 10}));
    // Corner pixel (0, 0): its top-left window lies wholly in repeated edge
    // pixels (black, variance 0) and wins outright at sharpness 8.
    EXPECT_EQ(out.at(0, 0), (Rgb{0, 0, 0}));
}

TEST(OilPaint, ThinImagesRegionsAndWorkers) {
    for (const auto& size : {std::array<uint32_t, 2>{1, 90}, std::array<uint32_t, 2>{90, 1}}) {
        const RgbImage line = busy_image(size[0], size[1]);
        EXPECT_EQ(render(*make("oil_paint"), line).width(), size[0]);
    }
    const RgbImage src = busy_image(180, 150);
    for (double radius : {0.05, 1.5}) {
        const auto f = make("oil_paint", {{"radius", radius}, {"sharpness", 5}});
        expect_region_matches_whole(*f, src, Rect{40, 70, 60, 70});
        expect_region_matches_whole(*f, src, Rect{0, 0, 20, 20});
        expect_region_matches_whole(*f, src, Rect{170, 140, 10, 10});
        expect_same_with_any_workers(*f, src);
    }
    // Wider than one column tile (512 px).
    expect_same_with_any_workers(*make("oil_paint", {{"radius", 0.05}}), busy_image(1100, 70));
}

TEST(OilPaint, CatalogueEntry) {
    tone_test::expect_schema("oil_paint", {
                                              "filter oil_paint v1 oilName oilHint",
                                              "group brush oilGroup",
                                              "radius oilRadius oilRadiusHint slider 0.05 1.5 0.05 0.4 percent",
                                              "sharpness oilSharpness oilSharpnessHint slider 1 16 1 8 none",
                                          });
}

}  // namespace
}  // namespace oil_paint_test
