/*
 * Checks the chroma denoise filter: its scale numbers for a given long edge and radius, an exact
 * no-op at zero strength, flat colours kept, colour noise removed while OKLab lightness holds,
 * region renders that match the whole render, and out-of-memory reports. `noisy` makes seeded test
 * images and `chroma_spread` measures the mean squared OKLab chroma that the noise tests compare.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/alloc.h"
#include "core/colour.h"
#include "core/filter.h"
#include "core/filters/chroma_denoise.h"
#include "core/parallel.h"
#include "tone_test_support.h"

namespace chroma_denoise_test {
using namespace karvelo;

namespace {

// The factory result must be valid. Ownership moves into a pointer of the concrete type so
// `scale`, `margin` and `source_rect` can be reached.
std::unique_ptr<ChromaDenoiseFilter> make(const ParamMap& params) {
    auto f = ChromaDenoiseFactory{}.create(params).value();
    return std::unique_ptr<ChromaDenoiseFilter>(static_cast<ChromaDenoiseFilter*>(f.release()));
}

// Each 8-bit channel goes through the sRGB-to-linear table before the OKLab conversion.
Oklab lab_of(Rgb p) {
    const auto& t = srgb_to_linear_table();
    return linear_srgb_to_oklab(t[p.r], t[p.g], t[p.b]);
}

// A dark night-sky grey with strong coloured noise.
RgbImage noisy(uint32_t w, uint32_t h, uint32_t seed) {
    // The fixed seed makes the image repeatable. Each channel gets its own noise with a standard
    // deviation of 14 around a smooth grey between 30 and 110, so the noise is coloured.
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0, 14);
    auto img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double base = 70 + 40 * std::sin(x * 0.05) * std::cos(y * 0.07);
            auto c = [&](double v) { return uint8_t(std::clamp(v, 0.0, 255.0)); };
            img.row_mut(y)[x] = Rgb{c(base + n(rng)), c(base + n(rng)), c(base + n(rng))};
        }
    return img;
}

// Averages a² + b² over all pixels, which is 0 for neutral greys. An empty image would divide by
// zero.
double chroma_spread(const RgbImage& img) {
    double s = 0;
    for (Rgb p : img.pixels()) {
        const Oklab c = lab_of(p);
        s += c.a * c.a + c.b * c.b;
    }
    return s / double(img.pixels().size());
}

// s is the long edge × radius / 100, so 1600 × 0.8 gives 12.8. The margins fit the larger of
// ceil(2s + 2 × factor) and (2 × box + 2) × factor. At 1600 px and 3 % that is 96 + 24 = 120. At
// 6000 px and 3 %, 14 × 32 = 448 beats 424. At 6000 px and 0.8 %, float rounding puts s just above
// 48, so the margin is 121.
TEST(ChromaDenoise, ScaleArithmetic) {
    const struct {
        float long_edge;
        double radius;
        float s;
        uint32_t factor, margin, box;
    } cases[] = {
        {1600, 0.8, 12.8f, 3, 32, 4}, {1600, 3, 48, 12, 120, 4},   {4000, 0.2, 8, 2, 20, 4},
        {100, 0.8, 0.8f, 1, 4, 1},    {30000, 3, 900, 32, 1864, 28}, {6000, 0.8, 48.000004f, 12, 121, 4},
        {6000, 3, 180, 32, 448, 6},  // (2 box + 2) factor: the box radius rounds up from 5.625
    };
    for (const auto& c : cases) {
        const auto f = make({{"radius", c.radius}});
        const auto sc = f->scale(c.long_edge);
        EXPECT_FLOAT_EQ(sc.s, c.s) << c.long_edge << " " << c.radius;
        EXPECT_EQ(sc.factor, c.factor) << c.long_edge << " " << c.radius;
        EXPECT_EQ(sc.box_radius, c.box) << c.long_edge << " " << c.radius;
        EXPECT_EQ(f->margin(c.long_edge), c.margin) << c.long_edge << " " << c.radius;
        // The source rectangle is the request grown by the margin on every side.
        EXPECT_EQ(f->source_rect(Bounds{0, 0, 5, 5}, c.long_edge, 0, 0),
                  (Bounds{-double(c.margin), -double(c.margin), 5.0 + c.margin, 5.0 + c.margin}));
    }
    EXPECT_EQ(make({{"strength", 0.0}})->margin(1600), 0u);
}

TEST(ChromaDenoise, IdentityAndUniformAreas) {
    const auto src = noisy(90, 60, 1);
    const auto off = make({{"strength", 0.0}});
    // At strength 0 the output must equal the source exactly.
    EXPECT_EQ(apply_filter(*off, src, RenderView::whole(src)).value(), src);
    // The no-op stage needs no working memory at all.
    inject_alloc_failure(1);
    auto st = off->prepare(src, RenderView::whole(src));
    inject_alloc_failure(0);
    ASSERT_TRUE(st.ok());
    EXPECT_NE(dynamic_cast<const IdentityStage<ChromaDenoiseFilter>*>(st->get()), nullptr);

    // A uniform area keeps its colour (the OKLab round trip may move a code by one).
    for (Rgb c : {Rgb{97, 140, 60}, Rgb{30, 30, 30}, Rgb{200, 20, 240}, Rgb{0, 0, 0}, Rgb{255, 255, 255},
                  Rgb{255, 0, 0}}) {
        // The colours include pure black, pure white and saturated ones, so clamping at the gamut
        // edges is exercised too.
        auto flat = RgbImage::create(400, 130).value();
        for (Rgb& p : flat.pixels_mut()) p = c;
        for (double strength : {100.0, 50.0}) {
            const auto f = make({{"strength", strength}, {"radius", 3.0}});
            const auto out = apply_filter(*f, flat, RenderView::whole(flat)).value();
            for (Rgb p : out.pixels()) {
                ASSERT_LE(std::abs(int(p.r) - c.r), 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
                ASSERT_LE(std::abs(int(p.g) - c.g), 1);
                ASSERT_LE(std::abs(int(p.b) - c.b), 1);
            }
        }
    }
}

TEST(ChromaDenoise, RemovesColourNoiseAndKeepsLightness) {
    const auto src = noisy(240, 160, 7);
    const RenderView view = RenderView::whole(src);
    const double before = chroma_spread(src);
    const auto full = apply_filter(*make({{"strength", 100.0}, {"radius", 3.0}}), src, view).value();
    const auto half = apply_filter(*make({{"strength", 50.0}, {"radius", 3.0}}), src, view).value();
    const double after_full = chroma_spread(full), after_half = chroma_spread(half);
    // Full strength must leave under 15 % of the chroma spread. Half strength must leave under 50
    // % but more than full strength. No pixel's OKLab L may move by 0.02 or more.
    EXPECT_LT(after_full, before * 0.15);
    EXPECT_LT(after_half, before * 0.5);
    EXPECT_GT(after_half, after_full);
    double dl = 0;
    for (std::size_t i = 0; i < src.pixels().size(); ++i) dl = std::max(dl, double(std::fabs(lab_of(src.pixels()[i]).l - lab_of(full.pixels()[i]).l)));
    EXPECT_LT(dl, 0.02);
}

// Chroma that is a linear function of lightness (a coloured light fading into
// dark ground) is reproduced; edges 100 holds it closer than edges 0.
TEST(ChromaDenoise, LinearChromaFollowsLightness) {
    // 37 and 160 share no factor, so neighbouring columns get scattered lightness. Every channel
    // is linear in t, so chroma follows lightness exactly.
    auto img = RgbImage::create(160, 40).value();
    for (uint32_t y = 0; y < 40; ++y)
        for (uint32_t x = 0; x < 160; ++x) {
            const float t = float((x * 37) % 160) / 159.0f;  // lightness jumps around, tint scales with it
            img.row_mut(y)[x] = Rgb{uint8_t(40 + 200 * t), uint8_t(30 + 120 * t), uint8_t(30 + 60 * t)};
        }
    const RenderView view = RenderView::whole(img);
    // Returns the largest change in any channel of any pixel for the given edges setting.
    auto worst = [&](double edges) {
        const auto out = apply_filter(*make({{"strength", 100.0}, {"radius", 3.0}, {"edges", edges}}), img, view).value();
        int w = 0;
        for (std::size_t i = 0; i < img.pixels().size(); ++i) {
            const Rgb a = img.pixels()[i], b = out.pixels()[i];
            w = std::max({w, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
        }
        return w;
    };
    const int tight = worst(100), loose = worst(0);
    EXPECT_LE(tight, 3);
    EXPECT_GT(loose, tight + 5);
}

TEST(ChromaDenoise, RegionRenderMatchesWholeRenderAndWorkerCount) {
    const auto src = noisy(300, 200, 3);
    const auto f = make({{"strength", 90.0}, {"radius", 2.5}, {"edges", 20.0}});
    const RenderView whole = RenderView::whole(src);
    const auto full = apply_filter(*f, src, whole).value();
    {
        // The result must not depend on the worker count, so a single-worker render is compared
        // within this scope.
        par::ScopedWorkerLimit one(1);
        EXPECT_EQ(apply_filter(*f, src, whole).value(), full);
    }
    const Rect regions[] = {{101, 57, 80, 60}, {0, 0, 50, 40}, {233, 150, 67, 50}};
    for (const Rect& r : regions) {
        // The needed source area is clamped to the 300 × 200 image and cut out. The region inside
        // the cropped render must then equal the same area of the whole render.
        const Bounds need = f->source_rect(Bounds{double(r.x), double(r.y), double(r.x + r.w), double(r.y + r.h)},
                                           whole.long_edge, whole.full_width, whole.full_height);
        const uint32_t x0 = uint32_t(std::max(need.x0, 0.0)), y0 = uint32_t(std::max(need.y0, 0.0));
        const uint32_t x1 = uint32_t(std::min(need.x1, 300.0)), y1 = uint32_t(std::min(need.y1, 200.0));
        const auto cut = src.crop(Rect{x0, y0, x1 - x0, y1 - y0}).value();
        // The view keeps the whole image's long edge and full size but places the crop at (x0,
        // y0), so scaling matches the whole render.
        const RenderView rv{whole.long_edge, float(x0), float(y0), whole.full_width, whole.full_height};
        const auto part = apply_filter(*f, cut, rv).value();
        EXPECT_EQ(part.crop(Rect{r.x - x0, r.y - y0, r.w, r.h}).value(), full.crop(r).value())
            << r.x << "," << r.y << " " << r.w << "x" << r.h;
    }
}

// Cells of 32 px and a box radius rounded up to 6 cells (6000 px, radius
// 3 %: s / factor = 5.625): the blurs and the read-back reach past 2s plus
// two cells.
TEST(ChromaDenoise, RegionAtLargeCells) {
    const auto f = make({{"strength", 100.0}, {"radius", 3.0}, {"edges", 80.0}});
    // Cells of 32 px with box radius 6 make the reach past the margin matter. The two start
    // columns one pixel apart shift the region against the cell grid.
    ASSERT_EQ(f->scale(6000).box_radius, 6u);
    const auto img = tone_test::block_noise(1100, 64, 17, 11, 7, false);
    for (uint32_t at : {521u, 522u}) tone_test::expect_region_equals_crop(*f, img, Rect{at, 0, 64, 64}, 6000);
}

// The nth allocation fails and the error names its size. For 7000 cells that is 64 bytes per cell
// first, then 24, then 4 at the 3rd, 9th and 12th. A clean prepare afterwards shows a failure
// leaves nothing behind.
TEST(ChromaDenoise, OutOfMemoryAtTheProbeAndLater) {
    const auto src = noisy(100, 70, 2);
    const auto f = make({{"radius", 3.0}});  // long edge 100: s 3, factor 1, 100 x 70 cells
    const RenderView view = RenderView::whole(src);
    const uint64_t cells = 100 * 70;
    const struct {
        uint64_t nth, bytes;
    } cases[] = {{1, cells * 64}, {2, cells * 24}, {3, cells * 4}, {9, cells * 4}, {12, cells * 4}};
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
}  // namespace chroma_denoise_test
