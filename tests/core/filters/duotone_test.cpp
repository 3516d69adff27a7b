/*
 * Tests the duotone filter. The filter turns each pixel's integer brightness code into an entry of
 * a 256-colour gradient, then blends that entry with the source by a weight out of 256 taken from
 * the mix percentage. The tests check the weight rounding, the lookup and blend, the gradient's
 * ends for given ink and paper parameters, and the catalogue schema. The filter is reached through
 * the boxed value that make returns.
 */
#include <gtest/gtest.h>

#include "core/filters/duotone.h"
#include "tone_test_support.h"

namespace duotone_test {
using namespace karvelo;
using namespace karvelo::tone_test;

namespace {

// This is an unchecked static_cast, so it is only valid for boxes built from the "duotone" name.
const DuotoneFilter& as_duo(const FilterBox& f) { return static_cast<const DuotoneFilter&>(*f); }

// The weight is mix × 256 / 100, rounded half away from zero. For example, 1 % gives 2.56, which
// rounds to 3, and 0.9765625 % gives exactly 2.5, which becomes 3 rather than the even 2.
TEST(Duotone, MixWeightRoundsHalvesAwayFromZero) {
    const struct {
        double mix;
        uint32_t weight;
    } cases[] = {{0, 0}, {1, 3}, {50, 128}, {100, 256}, {12.5, 32},
                 {0.1953125, 1},   // 0.5 exactly
                 {0.9765625, 3}};  // 2.5 exactly
    // Each case builds a fresh filter with only mix set, and the mix value is printed to label any
    // failure.
    for (const auto& c : cases) EXPECT_EQ(as_duo(make("duotone", {{"mix", c.mix}})).weight(), c.weight) << c.mix;
}

// A weight of 0 must return the source bit for bit, and the default mix of 100 must return the
// gradient entry alone.
TEST(Duotone, MixZeroCopiesAndMixFullTakesTheGradient) {
    const RgbImage src = busy_image(33, 21);
    const auto none = make("duotone", {{"mix", 0}});
    EXPECT_TRUE(apply_filter(*none, src, RenderView::whole(src)).value() == src);

    const auto full = make("duotone");
    const auto& g = as_duo(full).gradient();
    // Brightness code (54 R + 183 G + 19 B + 128) >> 8 picks the entry.
    const struct {
        Rgb in;
        uint8_t code;
    } cases[] = {{{0, 0, 0}, 0}, {{255, 255, 255}, 255}, {{77, 77, 77}, 77}, {{255, 0, 0}, 54}, {{0, 0, 255}, 19},
                 {{0, 255, 0}, 182}, {{10, 200, 30}, 147}};
    // Red traces as (54 × 255 + 128) >> 8 = 13898 >> 8 = 54, and green as 46793 >> 8 = 182.
    for (const auto& c : cases) EXPECT_EQ(run(*full, c.in), g[c.code]) << str(c.in);
    // Equal brightness codes, different hues: the same colour.
    EXPECT_EQ(run(*full, Rgb{255, 0, 0}), run(*full, Rgb{54, 54, 54}));
    // Half way: the average of source and gradient, rounded.
    const auto half = make("duotone", {{"mix", 50}});
    // For p the code is (10800 + 7320 + 1710 + 128) >> 8 = 19958 >> 8 = 77.
    const Rgb p{200, 40, 90}, q = g[(54 * 200 + 183 * 40 + 19 * 90 + 128) >> 8];
    const Rgb h = run(*half, p);
    // At mix 50 both the source and the gradient weigh 128 / 256, and the added 128 rounds to
    // nearest.
    EXPECT_EQ(h.r, (p.r * 128 + q.r * 128 + 128) >> 8);
    EXPECT_EQ(h.b, (p.b * 128 + q.b * 128 + 128) >> 8);
}

// With both saturations at 0 the gradient must be neutral grey that never darkens as the code
// rises. Depth 0 and lightness 100 stretch it from black to white.
TEST(Duotone, GradientEnds) {
    const struct {
        ParamMap params;
        Rgb first, last;
    } cases[] = {
        {{{"ink_depth", 0}, {"ink_sat", 0}, {"paper_light", 100}, {"paper_sat", 0}}, {0, 0, 0}, {255, 255, 255}},
        {{{"ink_sat", 0}, {"paper_sat", 0}}, {27, 27, 27}, {235, 235, 235}},  // OKLab L 0.22 and 0.94
    };
    for (const auto& c : cases) {
        const auto f = make("duotone", c.params);
        const auto& g = as_duo(f).gradient();
        EXPECT_TRUE(near(g[0], c.first)) << c.params.dump();
        EXPECT_TRUE(near(g[255], c.last)) << c.params.dump();
        // ASSERT stops at the first bad entry, so one fault does not produce up to 255 messages.
        for (int i = 1; i < 256; ++i) {
            ASSERT_EQ(g[i].r, g[i].g) << i;
            ASSERT_EQ(g[i].g, g[i].b) << i;
            ASSERT_GE(g[i].r, g[i - 1].r) << i;
        }
    }
    // The default ink is blue, the default paper a light yellow.
    const auto def = make("duotone");
    const auto& d = as_duo(def).gradient();
    // The margins 20 and 15 only check the hue's direction, using the default ink hue 265 and
    // paper hue 95.
    EXPECT_GT(d[0].b, d[0].r + 20);
    EXPECT_GT(d[255].g, d[255].b + 15);
    EXPECT_GT(d[255].r, 200);
}

// Each string is one schema entry: the name, label key, hint key and control, then the range,
// step, default and unit. The blue_yellow preset repeats the defaults.
TEST(Duotone, CatalogueEntry) {
    expect_schema(
        "duotone",
        {
            "filter duotone v1 duoName duoHint",
            "group ink duoInk",
            "ink_hue duoHue - hue 265 [chipBlue:265 chipPurple:310 chipRed:25 chipSepia:50 ]",
            "ink_sat duoSat duoSatHint slider 0 100 1 60 percent",
            "ink_depth duoDepth duoDepthHint slider 0 60 1 22 percent",
            "group paper duoPaper",
            "paper_hue duoHue - hue 95 [chipYellow:95 chipPeach:60 chipMint:165 chipRose:0 ]",
            "paper_sat duoSat duoSatHint slider 0 100 1 50 percent",
            "paper_light duoLight duoLightHint slider 60 100 1 94 percent",
            "group mix duoMixGroup",
            "mix duoMix duoMixHint slider 0 100 1 100 percent",
            "preset blue_yellow duoPresetBlueYellow ink_depth=22 ink_hue=265 ink_sat=60 paper_hue=95 paper_light=94 "
            "paper_sat=50",
            "preset purple_mint duoPresetPurpleMint ink_depth=22 ink_hue=310 ink_sat=55 paper_hue=165 "
            "paper_light=92 paper_sat=35",
            "preset sea duoPresetSea ink_depth=18 ink_hue=250 ink_sat=55 paper_hue=195 paper_light=92 paper_sat=30",
            "preset sepia duoPresetSepia ink_depth=12 ink_hue=50 ink_sat=30 paper_hue=75 paper_light=95 paper_sat=18",
        });
}

}  // namespace
}  // namespace duotone_test
