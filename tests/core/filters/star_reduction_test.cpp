/*
 * Tests the star-reduction filter. It checks how amount and dim map to the shrink and dim factors,
 * and how size and long edge give a window radius with a halo of three radii. It compares the
 * square minimum and maximum against brute force. It also checks the effect on synthetic stars and
 * wide patches, and the agreement of region renders. Stars are drawn by adding Gaussians to the
 * background in linear light and converting back to sRGB codes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/colour.h"
#include "core/filters/star_reduction.h"
#include "light_test_support.h"
#include "tone_test_support.h"

namespace star_reduction_test {
using namespace karvelo;
using namespace karvelo::tone_test;
using namespace karvelo::light_test;

namespace {

// Returns the concrete type, so tests can read shrink, dim_factor, radius and margin.
auto make_str(const ParamMap& p) { return build<StarReductionFilter, StarReductionFactory>(p); }

// A dark sky with small Gaussian stars of several brightnesses and one wide blob.
RgbImage sky(uint32_t w, uint32_t h) {
    RgbImage img = solid(w, h, Rgb{25, 28, 35});
    const auto& lin = srgb_to_linear_table();
    // Adds peak * exp(-d^2 / 2 sigma^2) out to ceil(3 sigma) pixels, skips pixels off the image
    // and caps each channel at 1.
    auto add_star = [&](double cx, double cy, double sigma, double peak) {
        const int reach = int(std::ceil(3 * sigma));
        for (int dy = -reach; dy <= reach; ++dy)
            for (int dx = -reach; dx <= reach; ++dx) {
                const int x = int(cx) + dx, y = int(cy) + dy;
                if (x < 0 || y < 0 || x >= int(w) || y >= int(h)) continue;
                const double a = peak * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
                Rgb& p = img.row_mut(uint32_t(y))[uint32_t(x)];
                auto up = [&](uint8_t& c) { c = linear_to_srgb8(float(std::min(1.0, lin[c] + a))); };
                up(p.r), up(p.g), up(p.b);
            }
    };
    // One hashed star per 400 pixels (206 at 1100 x 75); hash bits pick the position, a sigma of
    // 0.6 to 1.5 in steps of 0.3, and a peak of 0.2 to 0.9 in steps of 0.1.
    for (uint32_t k = 0; k < w * h / 400; ++k) {
        const uint32_t hsh = hash_u32(k * 7919u + 13u);
        add_star(hsh % w, (hsh >> 12) % h, 0.6 + (hsh >> 24 & 3) * 0.3, 0.2 + (hsh >> 20 & 7) * 0.1);
    }
    add_star(w / 3.0, h / 2.0, 8, 0.5);
    return img;
}

TEST(StarReduction, Catalogue) {
    const std::vector<std::string> want = {
        "filter star_reduction v1 strName strHint",
        "group stars strGroup",
        "amount strAmount strAmountHint slider 0 80 1 30 percent",
        "dim strDim strDimHint slider 0 100 1 0 percent",
        "size strSize strSizeHint slider 0.05 0.5 0.01 0.15 percent",
        "threshold strThreshold strThresholdHint slider 0.2 10 0.1 3 percent",
    };
    EXPECT_EQ(schema_lines(StarReductionFactory{}.schema()), want);
    ASSERT_NE(FilterRegistry::find("star_reduction"), nullptr);

    // The table fits shrink = 1 / (1 - amount/100)^2 with amount capped at 80 (50 gives 4, 30
    // gives 1/0.49) and dim_factor = 1 - dim/100; the one inactive case has both at zero.
    const struct {
        double amount, dim;
        float shrink, dim_factor;
        bool active;
    } cases[] = {
        {0, 0, 1, 1, false}, {50, 0, 4, 1, true}, {80, 0, 25, 1, true}, {95, 0, 25, 1, true}, {0, 100, 1, 0, true},
        {30, 25, 1 / 0.49f, 0.75f, true},
    };
    for (const auto& c : cases) {
        const auto f = make_str({{"amount", c.amount}, {"dim", c.dim}});
        EXPECT_NEAR(f->shrink, c.shrink, 1e-5) << c.amount;
        EXPECT_FLOAT_EQ(f->dim_factor, c.dim_factor) << c.dim;
        EXPECT_EQ(f->active(), c.active) << c.amount << " " << c.dim;
    }
}

// The radius fits half of size percent of the long edge, rounded, with a minimum of 1: 0.3 % of
// 1000 is 3 px, giving radius 2. Margins are three radii in both axes.
TEST(StarReduction, WindowAndHalo) {
    const struct {
        double size;
        float L;
        uint64_t r;
    } cases[] = {{0.15, 1600, 1}, {0.5, 4000, 10}, {0.05, 100, 1}, {0.3, 1000, 2}, {0.5, 30000, 75}};
    for (const auto& c : cases) {
        const auto f = make_str({{"size", c.size}});
        EXPECT_EQ(f->radius(c.L), c.r) << c.size << " " << c.L;
        EXPECT_EQ(f->margin(c.L), uint32_t(3 * c.r));
        EXPECT_EQ(f->margin_xy(c.L), (MarginXY{uint32_t(3 * c.r), uint32_t(3 * c.r)}));
    }
    const auto off = make_str({{"amount", 0.0}, {"dim", 0.0}});
    EXPECT_EQ(off->margin(1600), 0u);
    expect_identity<StarReductionFilter>(*off, sky(60, 40));
}

// Shapes include a single pixel, one row, one column and a radius larger than the image, so
// clipping at every border is exercised.
TEST(StarReduction, SquareMinimumAndMaximum) {
    const struct {
        std::size_t w, h, r;
    } shapes[] = {{1, 1, 1}, {7, 1, 2}, {1, 9, 3}, {13, 11, 1}, {20, 17, 4}, {5, 6, 9}, {16, 32, 1}, {53, 37, 7}};
    for (const auto& sh : shapes) {
        std::vector<float> plane(sh.w * sh.h);
        for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = float(hash_u32(uint32_t(i) + 99) % 1000) / 7.0f;
        for (MorphOp op : {MorphOp::Minimum, MorphOp::Maximum}) {
            std::vector<float> out(plane.size());
            MorphScratch scratch;
            morph_filter_plane(plane, sh.w, sh.h, sh.r, op, out, scratch);
            for (std::size_t y = 0; y < sh.h; ++y)
                for (std::size_t x = 0; x < sh.w; ++x) {
                    float want = op == MorphOp::Minimum ? std::numeric_limits<float>::infinity()
                                                        : -std::numeric_limits<float>::infinity();
                    // The window is the square of side 2r + 1 clipped to the plane; comparison is
                    // exact because minimum and maximum only select existing values.
                    for (std::size_t yy = y > sh.r ? y - sh.r : 0; yy <= std::min(sh.h - 1, y + sh.r); ++yy)
                        for (std::size_t xx = x > sh.r ? x - sh.r : 0; xx <= std::min(sh.w - 1, x + sh.r); ++xx)
                            want = op == MorphOp::Minimum ? std::min(want, plane[yy * sh.w + xx])
                                                          : std::max(want, plane[yy * sh.w + xx]);
                    ASSERT_EQ(out[y * sh.w + x], want) << sh.w << "x" << sh.h << " r" << sh.r << " at " << x << "," << y;
                }
        }
    }
}

TEST(StarReduction, StarsShrinkAndDim) {
    RgbImage img = solid(41, 41, Rgb{40, 40, 40});
    const auto& lin = srgb_to_linear_table();
    // A Gaussian star of sigma 1.2 px at (20, 20), and a faint one at (8, 8).
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx) {
            // The peak is 0.6 above the linear background of code 40, with 2 * 1.44 as 2 sigma^2
            // for sigma 1.2.
            const float a = 0.6f * std::exp(-(dx * dx + dy * dy) / (2 * 1.44f));
            const uint8_t c = linear_to_srgb8(lin[40] + a);
            img.row_mut(uint32_t(20 + dy))[uint32_t(20 + dx)] = Rgb{c, c, c};
        }
    img.row_mut(8)[8] = Rgb{44, 44, 44};
    const RenderView view{4000, 0, 0, 4000, 4000};  // size 0.15 %: window radius 3

    // Dim 100 with the gate open: the star signal goes, the background stays.
    const RgbImage gone = apply_filter(*make_str({{"amount", 0.0}, {"dim", 100.0}}), img, view).value();
    for (auto [x, y] : {std::pair{20u, 20u}, {21u, 20u}, {22u, 22u}}) EXPECT_TRUE(near(gone.at(x, y), Rgb{40, 40, 40}, 1));

    // Amount 50: the core keeps its value, the flanks fall off faster.
    const RgbImage shrunk = apply_filter(*make_str({{"amount", 50.0}}), img, view).value();
    // Shrink 4 keeps the peak exact while the pixel two to the right drops, but never below the
    // background.
    EXPECT_EQ(shrunk.at(20, 20), img.at(20, 20));
    EXPECT_LT(shrunk.at(22, 20).r, img.at(22, 20).r);
    EXPECT_GE(shrunk.at(22, 20).r, 40);
    // The faint star is below the threshold: copied unchanged, and so is the empty sky.
    EXPECT_EQ(shrunk.at(8, 8), img.at(8, 8));
    EXPECT_EQ(shrunk.at(35, 5), img.at(35, 5));
    // A lower threshold takes the faint one too.
    const RgbImage low = apply_filter(*make_str({{"amount", 80.0}, {"dim", 100.0}, {"threshold", 0.2}}), img, view)
                             .value();
    EXPECT_TRUE(near(low.at(8, 8), Rgb{40, 40, 40}, 1));
}

TEST(StarReduction, WideStructuresStay) {
    RgbImage img = solid(60, 60, Rgb{20, 20, 20});
    for (uint32_t y = 15; y < 45; ++y)
        for (uint32_t x = 15; x < 45; ++x) img.row_mut(y)[x] = Rgb{200, 190, 180};
    const RenderView view{4000, 0, 0, 4000, 4000};  // window radius 3: far narrower than the patch
    const RgbImage out = apply_filter(*make_str({{"amount", 80.0}, {"dim", 100.0}}), img, view).value();
    // Even at the strongest settings, a 7-pixel window inside the 30 x 30 patch must leave
    // everything byte for byte unchanged.
    EXPECT_EQ(out, img);
}

TEST(StarReduction, BandsStripsRegionsAndWorkers) {
    const RgbImage img = sky(1100, 75);  // three strips, three bands (the last of 11 rows)
    // Size 0.5 % of 1100 is 5.5 px; half of that, rounded, is radius 3, so the halo is 9 pixels.
    const auto f = make_str({{"amount", 60.0}, {"dim", 30.0}, {"size", 0.5}});  // radius 3 at 1100 px
    ASSERT_EQ(f->radius(1100), 3u);
    const RgbImage out = render_any_workers(*f, img, RenderView::whole(img));
    EXPECT_NE(out, img);
    // Regions touch the top-left corner, the bottom edge and the right side, and one spans x 505
    // to 1025; each, grown by the halo, must match the whole render.
    for (Rect r : {Rect{500, 20, 30, 20}, Rect{0, 0, 40, 33}, Rect{1020, 60, 80, 15}, Rect{505, 30, 520, 12}})
        expect_region_equals_crop(*f, img, r);
}

}  // namespace
}  // namespace star_reduction_test
