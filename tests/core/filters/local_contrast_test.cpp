#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/alloc.h"
#include "core/colour.h"
#include "core/filter.h"
#include "core/filters/local_contrast.h"
#include "core/parallel.h"
#include "tone_test_support.h"

namespace local_contrast_test {
using namespace karvelo;

namespace {

std::unique_ptr<LocalContrastFilter> make(const ParamMap& params) {
    auto f = LocalContrastFactory{}.create(params).value();
    return std::unique_ptr<LocalContrastFilter>(static_cast<LocalContrastFilter*>(f.release()));
}

RgbImage textured(uint32_t w, uint32_t h) {
    auto img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double v = 120 + 60 * std::sin(x * 0.21) * std::cos(y * 0.13) + 25 * std::sin((x + 2 * y) * 0.9);
            const auto c = uint8_t(std::clamp(v, 0.0, 255.0));
            img.row_mut(y)[x] = Rgb{c, uint8_t(std::clamp(v * 0.8 + 20, 0.0, 255.0)), uint8_t(255 - c)};
        }
    return img;
}

RgbImage filled(uint32_t w, uint32_t h, Rgb c) {
    auto img = RgbImage::create(w, h).value();
    for (Rgb& p : img.pixels_mut()) p = c;
    return img;
}

TEST(LocalContrast, ScaleArithmetic) {
    const struct {
        float long_edge;
        double radius;
        float s;
        uint32_t factor, margin, box;
    } cases[] = {
        // The margin is the larger of ceil(2s) + 2 factor and (2 box + 2) factor.
        {1600, 3, 48, 6, 108, 8},         {1600, 0.5, 8, 1, 18, 8},       {4000, 10, 400, 32, 896, 13},
        {100, 0.5, 0.5f, 1, 4, 1},        {30000, 10, 3000, 32, 6080, 94}, {1280, 3, 38.399998f, 4, 88, 10},
    };
    for (const auto& c : cases) {
        const auto f = make({{"radius", c.radius}});
        const auto sc = f->scale(c.long_edge);
        EXPECT_FLOAT_EQ(sc.s, c.s) << c.long_edge << " " << c.radius;
        EXPECT_EQ(sc.factor, c.factor) << c.long_edge << " " << c.radius;
        EXPECT_EQ(sc.box_radius, c.box) << c.long_edge << " " << c.radius;
        EXPECT_EQ(f->margin(c.long_edge), c.margin) << c.long_edge << " " << c.radius;
        EXPECT_EQ(f->margin_xy(c.long_edge), (MarginXY{c.margin, c.margin}));
        EXPECT_EQ(f->source_rect(Bounds{10, 20, 30, 40}, c.long_edge, 0, 0),
                  (Bounds{10.0 - c.margin, 20.0 - c.margin, 30.0 + c.margin, 40.0 + c.margin}));
    }
    EXPECT_EQ(make({{"amount", 0.0}})->margin(1600), 0u);
}

TEST(LocalContrast, IdentityAndFlatImagesPassUnchanged) {
    const auto src = textured(97, 61);
    const auto off = make({{"amount", 0.0}});
    EXPECT_EQ(apply_filter(*off, src, RenderView::whole(src)).value(), src);
    // The no-op stage needs no working memory at all.
    inject_alloc_failure(1);
    auto st = off->prepare(src, RenderView::whole(src));
    inject_alloc_failure(0);
    ASSERT_TRUE(st.ok());
    EXPECT_NE(dynamic_cast<const IdentityStage<LocalContrastFilter>*>(st->get()), nullptr);

    // Flat images at several cell sizes (up to 32 x 32 cells on a 3200 px
    // frame) and both signs of amount.
    const struct {
        uint32_t w, h;
        double radius;
    } sizes[] = {{3200, 40, 10}, {333, 200, 3}, {50, 50, 0.5}};
    for (const auto& sz : sizes) {
        for (Rgb c : {Rgb{97, 140, 60}, Rgb{30, 30, 30}, Rgb{200, 180, 240}, Rgb{0, 0, 0}, Rgb{255, 255, 255},
                      Rgb{12, 200, 7}}) {
            const auto flat = filled(sz.w, sz.h, c);
            for (double amount : {100.0, -100.0, 40.0}) {
                const auto f = make({{"amount", amount}, {"radius", sz.radius}, {"edges", 100.0}});
                EXPECT_EQ(apply_filter(*f, flat, RenderView::whole(flat)).value(), flat)
                    << sz.w << "x" << sz.h << " " << int(c.r) << "," << int(c.g) << "," << int(c.b) << " " << amount;
            }
        }
    }
    // Pure black and pure white are never touched (tone weight 0).
    auto bw = RgbImage::create(64, 64).value();
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) bw.row_mut(y)[x] = ((x / 3 + y / 5) % 2) ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    const auto strong = make({{"amount", 100.0}, {"radius", 0.5}});
    EXPECT_EQ(apply_filter(*strong, bw, RenderView::whole(bw)).value(), bw);
}

// When the grid is a single cell, the base is the image's mean log2
// luminance and every pixel's new log luminance is D + amount * w * (D - base).
TEST(LocalContrast, SingleCellWorkedValues) {
    auto img = RgbImage::create(8, 8).value();
    const Rgb dark{60, 60, 60}, light{180, 180, 180}, tinted{150, 90, 60};
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) img.row_mut(y)[x] = y < 3 ? dark : (y < 6 ? light : tinted);
    const RenderView view{1600, 0, 0, 1600, 1600};  // radius 10 % -> cells of 20 px: one cell
    auto lin = [](uint8_t c) { return double(srgb_to_linear_table()[c]); };
    auto luma = [&](Rgb p) { return 0.2126 * lin(p.r) + 0.7152 * lin(p.g) + 0.0722 * lin(p.b); };
    auto logl = [&](Rgb p) { return std::log2(luma(p) + 1.0 / 4096); };
    const double base = (24 * logl(dark) + 24 * logl(light) + 16 * logl(tinted)) / 64;
    for (double amount : {100.0, 60.0, -100.0}) {
        const auto f = make({{"amount", amount}, {"radius", 10.0}});
        const auto out = apply_filter(*f, img, view).value();
        for (Rgb p : {dark, light, tinted}) {
            const double y8 = (0.2126 * p.r + 0.7152 * p.g + 0.0722 * p.b) / 255;
            const double h = std::clamp((y8 - 0.85) / 0.15, 0.0, 1.0), g = std::min(y8 / 0.08, 1.0);
            const double w = (1 - (3 - 2 * h) * h * h) * ((3 - 2 * g) * g * g);
            const double D = logl(p);
            const double k = (std::exp2(D + (D - base) * w * amount / 100) - 1.0 / 4096) / luma(p);
            const uint32_t row = p == dark ? 0 : (p == light ? 4 : 7);
            const Rgb got = out.at(5, row);
            const double want[] = {lin(p.r) * k, lin(p.g) * k, lin(p.b) * k};
            const uint8_t chans[] = {got.r, got.g, got.b};
            for (int c = 0; c < 3; ++c) {
                const double code = std::clamp(srgb_encode_unit(float(std::min(want[c], 1.0))) * 255.0, 0.0, 255.0);
                EXPECT_NEAR(chans[c], code, 0.51) << "amount " << amount << " pixel row " << row << " channel " << c;
            }
        }
        if (amount == -100.0) {
            // Full softening puts every grey at the base's luminance.
            EXPECT_NEAR(out.at(0, 0).r, out.at(0, 4).r, 1);
        }
    }
}

// Edge awareness: on a fine checkerboard of two mid greys, a large epsilon
// (edges 0) flattens it at amount -100, a small one (edges 100) keeps it.
TEST(LocalContrast, EdgesControlWhatTheBaseFollows) {
    auto img = RgbImage::create(60, 60).value();
    for (uint32_t y = 0; y < 60; ++y)
        for (uint32_t x = 0; x < 60; ++x) img.row_mut(y)[x] = ((x + y) % 2) ? Rgb{140, 140, 140} : Rgb{100, 100, 100};
    const RenderView view = RenderView::whole(img);
    auto spread = [&](double edges) {
        const auto f = make({{"amount", -100.0}, {"radius", 2.0}, {"edges", edges}});
        const auto out = apply_filter(*f, img, view).value();
        return int(out.at(30, 30).r) - int(out.at(31, 30).r);
    };
    EXPECT_LE(std::abs(spread(0)), 4);
    EXPECT_GE(std::abs(spread(100)), 30);

    // A positive amount spreads the two levels apart, a negative one pulls them together.
    const auto up = apply_filter(*make({{"amount", 80.0}, {"radius", 2.0}, {"edges", 0.0}}), img, view).value();
    EXPECT_GT(up.at(31, 30).r, 140);
    EXPECT_LT(up.at(30, 30).r, 100);
}

// A 1:1 region render, given its source area grown by the margin and the
// region's origin, equals the same area of the whole render.
TEST(LocalContrast, RegionRenderMatchesWholeRenderAndWorkerCount) {
    const auto src = textured(300, 200);
    const auto f = make({{"amount", 70.0}, {"radius", 4.0}, {"edges", 30.0}});
    const RenderView whole = RenderView::whole(src);
    const auto full = apply_filter(*f, src, whole).value();
    {
        par::ScopedWorkerLimit one(1);
        EXPECT_EQ(apply_filter(*f, src, whole).value(), full);
    }
    const Rect regions[] = {{101, 57, 80, 60}, {0, 0, 50, 40}, {233, 150, 67, 50}, {7, 3, 290, 190}};
    for (const Rect& r : regions) {
        const Bounds need = f->source_rect(Bounds{double(r.x), double(r.y), double(r.x + r.w), double(r.y + r.h)},
                                           whole.long_edge, whole.full_width, whole.full_height);
        const uint32_t x0 = uint32_t(std::max(need.x0, 0.0)), y0 = uint32_t(std::max(need.y0, 0.0));
        const uint32_t x1 = uint32_t(std::min(need.x1, 300.0)), y1 = uint32_t(std::min(need.y1, 200.0));
        const auto cut = src.crop(Rect{x0, y0, x1 - x0, y1 - y0}).value();
        const RenderView rv{whole.long_edge, float(x0), float(y0), whole.full_width, whole.full_height};
        const auto part = apply_filter(*f, cut, rv).value();
        EXPECT_EQ(part.crop(Rect{r.x - x0, r.y - y0, r.w, r.h}).value(), full.crop(r).value())
            << r.x << "," << r.y << " " << r.w << "x" << r.h;
    }
}

// Where the box radius in cells rounds up (4000 px, radius 10: s / factor =
// 12.5, 13 cells of 32 px), the blurs and the read-back reach past 2s plus
// two cells.
TEST(LocalContrast, RegionAtLargeCells) {
    const auto f = make({{"amount", 100.0}, {"radius", 10.0}, {"edges", 35.0}});
    ASSERT_EQ(f->scale(4000).box_radius, 13u);
    const auto img = tone_test::block_noise(2000, 64, 21, 7, 10, true);
    for (uint32_t at : {967u, 971u}) tone_test::expect_region_equals_crop(*f, img, Rect{at, 0, 64, 64}, 4000);
}

TEST(LocalContrast, OutOfMemoryAtTheProbeAndLater) {
    const auto src = textured(100, 70);
    const auto f = make({{"radius", 3.0}});  // long edge 100: s 3, factor 1, 100 x 70 cells
    const RenderView view = RenderView::whole(src);
    const uint64_t cells = 100 * 70;
    const struct {
        uint64_t nth, bytes;
    } cases[] = {{1, cells * 32}, {2, cells * 4}, {3, cells * 4}, {6, cells * 4}};
    for (const auto& c : cases) {
        inject_alloc_failure(c.nth);
        auto st = f->prepare(src, view);
        inject_alloc_failure(0);
        ASSERT_FALSE(st.ok()) << c.nth;
        EXPECT_EQ(st.error().message(), "out of memory allocating " + std::to_string(c.bytes) + " bytes") << c.nth;
    }
    EXPECT_TRUE(f->prepare(src, view).ok());
}

}  // namespace
}  // namespace local_contrast_test
