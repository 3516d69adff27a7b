#include <gtest/gtest.h>

#include <cmath>

#include "core/colour.h"
#include "core/filters/halation_film.h"
#include "light_test_support.h"
#include "tone_test_support.h"

namespace halation_film_test {
using namespace karvelo;
using namespace karvelo::tone_test;
using namespace karvelo::light_test;

namespace {

auto make_hal(const ParamMap& p) { return build<HalationFilmFilter, HalationFilmFactory>(p); }

TEST(HalationFilm, Catalogue) {
    const std::vector<std::string> want = {
        "filter halation_film v3 filmName filmHint",
        "group light filmGroupLight",
        "headroom filmHeadroom filmHeadroomHint slider 0 6 0.1 3 stops",
        "group halo filmGroupHalo",
        "radius filmRadius filmRadiusHint slider 0.1 2 0.1 0.5 percent",
        "tail filmTail filmTailHint slider 0 100 1 50 percent",
        "strength filmStrength filmStrengthHint slider 0 100 1 50 percent",
        "group layers filmGroupLayers",
        "gain_r filmGainR filmLayersHint slider 0 100 1 100 percent",
        "gain_g filmGainG filmLayersHint slider 0 100 1 10 percent",
        "gain_b filmGainB filmLayersHint slider 0 100 1 10 percent",
        "group output filmGroupOutput",
        "normalize filmNormalize filmNormalizeHint checkbox true",
    };
    EXPECT_EQ(schema_lines(HalationFilmFactory{}.schema()), want);
    ASSERT_NE(FilterRegistry::find("halation_film"), nullptr);
    const auto f = make_hal({{"headroom", 2.5}, {"radius", 9.0}});
    EXPECT_FLOAT_EQ(f->headroom_gain, std::exp2(2.5f));
    EXPECT_FLOAT_EQ(f->radius, 0.02f);  // clamped to the slider
}

TEST(HalationFilm, ScaleAndHalo) {
    const struct {
        double radius, strength;
        float L;
        uint32_t factor, margin;
    } cases[] = {
        // (wide blur radius in cells + 2) x factor
        {0.5, 50, 1600, 2, (36 + 2) * 2}, {2, 50, 30000, 32, (169 + 2) * 32},
        {0.1, 50, 100, 1, 0},  // sigma 0.1: inactive
        {0.5, 0, 1600, 2, 0},             {1, 50, 100, 1, (9 + 2) * 1},        {0.1, 50, 250, 1, (3 + 2) * 1},
    };
    for (const auto& c : cases) {
        const auto f = make_hal({{"radius", c.radius}, {"strength", c.strength}});
        EXPECT_EQ(f->factor(c.L), c.factor) << c.radius << " " << c.L;
        EXPECT_EQ(f->margin(c.L), c.margin) << c.radius << " " << c.L;
        EXPECT_EQ(f->source_rect(Bounds{5, 6, 7, 8}, c.L, 0, 0),
                  (Bounds{5.0 - c.margin, 6.0 - c.margin, 7.0 + c.margin, 8.0 + c.margin}));
    }
    EXPECT_FALSE(make_hal({})->needs_analysis());
}

TEST(HalationFilm, NothingToAddCopiesEveryByte) {
    const RgbImage busy = busy_image(70, 45);
    EXPECT_EQ(apply_filter(*make_hal({{"strength", 0.0}}), busy, RenderView::whole(busy)).value(), busy);
    // Too small a render for the core sigma: inactive.
    const RenderView tiny{20, 0, 0, 70, 45};
    EXPECT_EQ(apply_filter(*make_hal({{"radius", 0.1}}), busy, tiny).value(), busy);
    // Every layer at 0 with normalize off: divisors 1, planes 0.
    const auto none = make_hal({{"gain_r", 0.0}, {"gain_g", 0.0}, {"gain_b", 0.0}, {"normalize", false}});
    EXPECT_EQ(apply_filter(*none, busy, RenderView::whole(busy)).value(), busy);
}

// A layer at gain 0 adds nothing (its light is never blurred) and, without
// normalising, keeps its channel's codes as the round trip through linear
// light gives them; the other layers do not depend on it.
TEST(HalationFilm, LayerAtGainZero) {
    RgbImage img = busy_image(120, 80);
    for (uint32_t y = 30; y < 36; ++y)
        for (uint32_t x = 50; x < 56; ++x) img.row_mut(y)[x] = Rgb{255, 255, 255};
    const RenderView view = RenderView::whole(img);
    const auto& lin = srgb_to_linear_table();
    for (const bool normalize : {false, true}) {
        const RgbImage off = apply_filter(*make_hal({{"gain_g", 0.0}, {"normalize", normalize}, {"radius", 2.0}}), img,
                                          view).value();
        const RgbImage on = apply_filter(*make_hal({{"gain_g", 60.0}, {"normalize", normalize}, {"radius", 2.0}}), img,
                                         view).value();
        for (uint32_t y = 0; y < img.height(); ++y)
            for (uint32_t x = 0; x < img.width(); ++x) {
                const Rgb a = off.at(x, y), b = on.at(x, y), p = img.at(x, y);
                ASSERT_EQ(a.r, b.r) << x << "," << y;
                ASSERT_EQ(a.b, b.b) << x << "," << y;
                ASSERT_EQ(a.g, linear_to_srgb8(lin[p.g] / 1.0f)) << x << "," << y;
            }
    }
}

TEST(HalationFilm, FlatFieldsWorkedValues) {
    const auto& lin = srgb_to_linear_table();
    for (uint8_t c : {uint8_t(40), uint8_t(120), uint8_t(191)}) {
        const RgbImage flat = solid(48, 32, Rgb{c, c, c});
        const RenderView view{1600, 0, 0, 1600, 1000};  // sigma 8 px, cells of 2 px
        // Normalised: a flat field below the knee keeps its brightness.
        const RgbImage n = apply_filter(*make_hal({}), flat, view).value();
        EXPECT_LE(max_diff(n, flat), 1) << int(c);
        // Not normalised: each layer adds strength x gain of its own light.
        const auto raw = make_hal({{"normalize", false}, {"strength", 50.0}, {"gain_g", 40.0}, {"gain_b", 0.0}});
        const RgbImage o = apply_filter(*raw, flat, view).value();
        const float V = lin[c];
        EXPECT_TRUE(near(o.at(20, 10), Rgb{linear_to_srgb8(V * 1.5f), linear_to_srgb8(V * 1.2f), c}, 1)) << int(c);
    }
}

TEST(HalationFilm, WhiteDotGivesRedHalo) {
    RgbImage img = solid(81, 81, Rgb{0, 0, 0});
    img.row_mut(40)[40] = Rgb{255, 255, 255};
    const RenderView view{800, 0, 0, 81, 81};  // sigma 4 px, cells of 1 px
    const RgbImage out = render_any_workers(*make_hal({}), img, view);
    const Rgb near_px = out.at(44, 40);
    EXPECT_GT(near_px.r, near_px.g);
    EXPECT_EQ(near_px.g, near_px.b);
    EXPECT_GT(near_px.g, 0);

    // The headroom weights the clipped pixel: more light with more stops.
    const RgbImage flat_gain = apply_filter(*make_hal({{"headroom", 0.0}}), img, view).value();
    EXPECT_LT(flat_gain.at(44, 40).r, near_px.r);
    // tail 100 reaches farther than tail 0 (three times the sigma).
    const RgbImage core = apply_filter(*make_hal({{"tail", 0.0}, {"normalize", false}}), img, view).value();
    const RgbImage wide = apply_filter(*make_hal({{"tail", 100.0}, {"normalize", false}}), img, view).value();
    EXPECT_EQ(core.at(40 + 14, 40).r, 0);
    EXPECT_GT(wide.at(40 + 14, 40).r, 0);
    EXPECT_GT(core.at(41, 40).r, wide.at(41, 40).r);
}

TEST(HalationFilm, MemoryAndWorkers) {
    const RgbImage img = busy_image(160, 90);
    const RenderView view = RenderView::whole(img);  // sigma 0.8 px: cells of 1 px
    const auto f = make_hal({{"radius", 2.0}});       // sigma 3.2 px
    render_any_workers(*f, img, view);
    expect_prepare_oom(*f, img, view, uint64_t(160) * 90 * 12);
    const RenderView big{4000, 0, 0, 4000, 2250};  // sigma 80: cells of 20 px
    expect_prepare_oom(*f, img, big, uint64_t(8) * 5 * 12);
}

}  // namespace
}  // namespace halation_film_test
