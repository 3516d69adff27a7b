#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/colour.h"
#include "core/filter.h"
#include "core/filters/sky_gradient.h"
#include "core/parallel.h"

namespace sky_gradient_test {
using namespace karvelo;

namespace {

std::unique_ptr<SkyGradientFilter> make(const ParamMap& params) {
    auto f = SkyGradientFactory{}.create(params).value();
    return std::unique_ptr<SkyGradientFilter>(static_cast<SkyGradientFilter*>(f.release()));
}

RgbImage filled(uint32_t w, uint32_t h, Rgb c) {
    auto img = RgbImage::create(w, h).value();
    for (Rgb& p : img.pixels_mut()) p = c;
    return img;
}

// A night sky: glow rising toward the bottom and the left, a few stars, and
// a dark ground silhouette along the bottom.
RgbImage night_sky(uint32_t w, uint32_t h) {
    auto img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double glow = 30 + 60.0 * y / h + 25.0 * (w - x) / w;
            Rgb p{uint8_t(glow + 12), uint8_t(glow), uint8_t(glow * 0.8)};
            if ((x * 31 + y * 17) % 211 == 0) p = Rgb{255, 255, 250};
            if (y > h * 5 / 6 && (x / 10) % 3 != 0) p = Rgb{8, 10, 6};
            img.row_mut(y)[x] = p;
        }
    return img;
}

TEST(SkyGradient, ModelGeometry) {
    auto m = fit_sky_background(0.15f, true, filled(1000, 600, Rgb{40, 50, 60})).value();
    EXPECT_EQ(m.tiles_x, 7u);
    ASSERT_EQ(m.centers_x.size(), 7u);
    ASSERT_EQ(m.centers_y.size(), 4u);
    EXPECT_EQ(m.centers_x[0], 75.0f);
    EXPECT_EQ(m.centers_x[6], 950.0f);  // the last column of cells is 100 px wide
    EXPECT_EQ(m.centers_y[3], 525.0f);
    EXPECT_EQ(m.long_side, 1000.0f);
    EXPECT_EQ(m.inv_r.size(), 28u);

    // Smaller than the 8 px minimum cell: one cell centred on the image.
    auto tiny = fit_sky_background(0.03f, true, filled(5, 3, Rgb{1, 2, 3})).value();
    EXPECT_EQ(tiny.centers_x, std::vector<float>{2.5f});
    EXPECT_EQ(tiny.centers_y, std::vector<float>{1.5f});

    // The background of a uniform image is its colour in linear light.
    const auto& lin = srgb_to_linear_table();
    EXPECT_NEAR(m.ref_rgb[0], lin[40], 1e-6f);
    EXPECT_NEAR(m.ref_rgb[2], lin[60], 1e-6f);
    EXPECT_NEAR(1.0f / m.inv_g[13], lin[50], 1e-6f);
}

TEST(SkyGradient, LocateBetweenCentres) {
    const std::vector<float> c = {75, 225, 375, 950};
    const struct {
        float v;
        TileSpan want;
    } cases[] = {{0, {0, 0, 0}},          {75, {0, 0, 0}},         {150, {0, 1, 0.5f}}, {225, {1, 2, 0}},
                 {662.5f, {2, 3, 0.5f}},  {950, {3, 3, 0}},        {5000, {3, 3, 0}}};
    for (const auto& k : cases) EXPECT_EQ(locate_between_centres(c, k.v), k.want) << k.v;
    EXPECT_EQ(locate_between_centres({7.0f}, 100.0f), (TileSpan{0, 0, 0}));
}

TEST(SkyGradient, ReferenceCell) {
    // Top row bright on the left, darkest spot at the bottom right.
    auto img = RgbImage::create(64, 32).value();
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            uint8_t v = x < 32 ? 120 : 60;
            if (y >= 16 && x >= 48) v = 20;
            img.row_mut(y)[x] = Rgb{v, v, v};
        }
    const auto& lin = srgb_to_linear_table();
    const auto top = fit_sky_background(0.25f, true, img).value();     // 16 px cells: 4 x 2
    const auto dark = fit_sky_background(0.25f, false, img).value();
    EXPECT_LT(std::fabs(top.ref_luma - lin[60]), 0.02f);
    EXPECT_LT(std::fabs(dark.ref_luma - lin[20]), 0.02f);
    EXPECT_LT(dark.ref_luma, top.ref_luma);

    // One cell row: both rules pick the same cell; ties go to the first cell.
    auto strip = RgbImage::create(64, 10).value();
    for (uint32_t y = 0; y < 10; ++y)
        for (uint32_t x = 0; x < 64; ++x) strip.row_mut(y)[x] = x < 40 ? Rgb{90, 90, 90} : Rgb{30, 30, 30};
    const auto a = fit_sky_background(0.25f, true, strip).value();
    const auto b = fit_sky_background(0.25f, false, strip).value();
    EXPECT_EQ(a.ref_rgb, b.ref_rgb);
    const auto flat = fit_sky_background(0.25f, false, filled(64, 64, Rgb{50, 50, 50})).value();
    EXPECT_EQ(flat.ref_rgb[0], 1.0f / flat.inv_r[0]);
}

// Counting a cell row in bands gives the model of counting it whole (one
// band per cell row), for cells taller than a band, a last cell row shorter
// than the cells, cells of one band and bands of one row, at any worker count.
TEST(SkyGradient, BandedCountsGiveTheWholeCellRowModel) {
    auto same = [](const SkyBackground& a, const SkyBackground& b) {
        return a.centers_x == b.centers_x && a.centers_y == b.centers_y && a.inv_r == b.inv_r &&
               a.inv_g == b.inv_g && a.inv_b == b.inv_b && a.tiles_x == b.tiles_x && a.long_side == b.long_side &&
               a.ref_rgb == b.ref_rgb && a.ref_luma == b.ref_luma && a.ref_chroma == b.ref_chroma;
    };
    const auto sky = night_sky(1500, 1000);  // cells of 375, 225 and 45 px
    for (const float scale : {0.25f, 0.15f, 0.03f})
        for (const bool top : {true, false}) {
            const auto whole = fit_sky_background(scale, top, sky, UINT32_MAX).value();
            for (const uint32_t band : {SKY_HIST_BAND, 1u, 7u, 100u}) {
                EXPECT_TRUE(same(fit_sky_background(scale, top, sky, band).value(), whole)) << scale << " " << band;
                par::ScopedWorkerLimit one(1);
                EXPECT_TRUE(same(fit_sky_background(scale, top, sky, band).value(), whole)) << scale << " " << band;
            }
        }
}

TEST(SkyGradient, IdentityAndUniformImages) {
    const auto sky = night_sky(120, 80);
    auto off = make({{"strength", 0.0}});
    EXPECT_EQ(apply_filter(*off, sky, RenderView::whole(sky)).value(), sky);
    auto st = off->prepare(sky, RenderView::whole(sky));
    ASSERT_TRUE(st.ok());
    EXPECT_NE(dynamic_cast<const IdentityStage<SkyGradientFilter>*>(st->get()), nullptr);
    for (Rgb c : {Rgb{40, 50, 60}, Rgb{200, 10, 90}, Rgb{0, 0, 0}, Rgb{255, 255, 255}, Rgb{3, 3, 3}}) {
        const auto img = filled(130, 70, c);
        for (const char* ref : {"top", "darkest"}) {
            auto f = make({{"reference", ref}, {"scale", 3.0}});
            ASSERT_TRUE(f->analyze(img).ok());
            EXPECT_EQ(apply_filter(*f, img, RenderView::whole(img)).value(), img) << int(c.r) << " " << ref;
        }
    }
}

TEST(SkyGradient, NeutralTurnsAUniformCastToItsGrey) {
    const Rgb cast{180, 120, 60};
    const auto img = filled(90, 60, cast);
    const auto& lin = srgb_to_linear_table();
    const float y = 0.0722f * lin[cast.b] + (0.7152f * lin[cast.g] + 0.2126f * lin[cast.r]);
    const uint8_t grey = linear_to_srgb8(y);
    auto full = make({{"neutral", true}});
    const auto out = apply_filter(*full, img, RenderView::whole(img)).value();
    for (Rgb p : out.pixels()) {
        ASSERT_NEAR(p.r, grey, 1);
        ASSERT_NEAR(p.g, grey, 1);
        ASSERT_NEAR(p.b, grey, 1);
    }
    auto half = make({{"neutral", true}, {"strength", 50.0}});
    const Rgb h = apply_filter(*half, img, RenderView::whole(img)).value().at(10, 10);
    EXPECT_EQ(h.r, linear_to_srgb8(lin[cast.r] - (lin[cast.r] - y) * 0.5f));
    EXPECT_LT(h.r, cast.r);
    EXPECT_GT(h.b, cast.b);
}

TEST(SkyGradient, FlattensTheGlowAndKeepsTheGround) {
    const auto sky = night_sky(300, 200);
    auto f = make({{"scale", 10.0}});
    ASSERT_TRUE(f->analyze(sky).ok());
    const auto out = apply_filter(*f, sky, RenderView::whole(sky)).value();
    // Away from the ground (whose dark pixels pull the lowest cell medians
    // down) the glow is gone: the sky sits near the darkest top level.
    auto sky_green = [&](const RgbImage& im, uint32_t x, uint32_t y) { return int(im.at(x, y).g); };
    EXPECT_GE(sky_green(sky, 20, 100) - sky_green(sky, 280, 5), 50);
    EXPECT_LT(std::abs(sky_green(out, 20, 100) - sky_green(out, 280, 5)), 10);
    // Ground pixels are far below half the local background: untouched.
    for (uint32_t y = 170; y < 200; ++y)
        for (uint32_t x = 0; x < 300; ++x)
            if (sky.at(x, y) == (Rgb{8, 10, 6})) { ASSERT_EQ(out.at(x, y), sky.at(x, y)) << x << "," << y; }
}

TEST(SkyGradient, RegionsAndPreviewScaleShareTheModel) {
    const auto sky = night_sky(300, 200);
    auto f = make({{"scale", 12.0}, {"neutral", true}, {"reference", "darkest"}});
    {
        // Analysis does not depend on the worker count: one worker gives the
        // model of all of them.
        auto g = make({{"scale", 12.0}, {"neutral", true}, {"reference", "darkest"}});
        {
            par::ScopedWorkerLimit one(1);
            ASSERT_TRUE(g->analyze(sky).ok());
        }
        ASSERT_TRUE(f->analyze(sky).ok());
        const SkyBackground &a = *g->model, &b = *f->model;
        EXPECT_EQ(a.inv_r, b.inv_r);
        EXPECT_EQ(a.inv_g, b.inv_g);
        EXPECT_EQ(a.inv_b, b.inv_b);
        EXPECT_EQ(a.ref_rgb, b.ref_rgb);
        EXPECT_EQ(a.ref_luma, b.ref_luma);
    }
    const RenderView whole = RenderView::whole(sky);
    const auto full = apply_filter(*f, sky, whole).value();
    for (const Rect& r : {Rect{37, 21, 100, 80}, Rect{0, 150, 300, 50}}) {
        const auto part = apply_filter(*f, sky.crop(r).value(),
                                       RenderView{whole.long_edge, float(r.x), float(r.y), 300, 200})
                              .value();
        EXPECT_EQ(part, full.crop(r).value()) << r.x << "," << r.y;
    }
    // Without analysis the model is fitted on the image given.
    auto fresh = make({{"scale", 12.0}, {"neutral", true}, {"reference", "darkest"}});
    EXPECT_EQ(apply_filter(*fresh, sky, whole).value(), full);
    EXPECT_FALSE(fresh->model.has_value());
}

}  // namespace
}  // namespace sky_gradient_test
