#include <gtest/gtest.h>

#include "core/colour.h"
#include "core/filters/split_tone.h"
#include "tone_test_support.h"

using namespace karvelo;
using namespace karvelo::tone_test;

namespace {

RgbImage colour_sweep() {
    // Every 5th code per channel, saturated primaries and greys included.
    RgbImage img = RgbImage::create(52 * 52, 52).value();
    for (uint32_t b = 0; b < 52; ++b)
        for (uint32_t r = 0; r < 52; ++r)
            for (uint32_t g = 0; g < 52; ++g)
                img.row_mut(b)[r * 52 + g] = Rgb{uint8_t(r * 5), uint8_t(g * 5), uint8_t(b * 5)};
    return img;
}

TEST(SplitTone, NoStrengthCopiesEveryPixel) {
    const RgbImage src = colour_sweep();
    const auto f = make("split_tone", {{"shadow_sat", 0}, {"light_sat", 0}, {"balance", 60}});
    EXPECT_TRUE(apply_filter(*f, src, RenderView::whole(src)).value() == src);
}

TEST(SplitTone, BlackAndWhiteStayNeutral) {
    for (const ParamMap& p : {ParamMap::object(), ParamMap{{"shadow_sat", 100}, {"light_sat", 100}},
                              ParamMap{{"shadow_sat", 100}, {"light_sat", 100}, {"balance", -100}}}) {
        const auto f = make("split_tone", p);
        EXPECT_EQ(run(*f, Rgb{0, 0, 0}), (Rgb{0, 0, 0})) << p.dump();
        EXPECT_EQ(run(*f, Rgb{255, 255, 255}), (Rgb{255, 255, 255})) << p.dump();
    }
}

TEST(SplitTone, ShadowsAndHighlightsTakeTheirTints) {
    const auto f = make("split_tone", {{"shadow_sat", 100}, {"light_sat", 100}});
    const Rgb dark = run(*f, Rgb{50, 50, 50});    // teal (200 degrees)
    const Rgb light = run(*f, Rgb{200, 200, 200});  // orange (55 degrees)
    EXPECT_GT(dark.b, dark.r + 10) << str(dark);
    EXPECT_GT(dark.g, dark.r + 5) << str(dark);
    EXPECT_GT(light.r, light.b + 10) << str(light);
}

TEST(SplitTone, OppositeTintsCancelAtThePivot) {
    // Greys around OKLab L 0.5 (code 99): half of each tint, which cancel.
    const auto f = make("split_tone", {{"shadow_hue", 200}, {"light_hue", 20}, {"shadow_sat", 40}, {"light_sat", 40}});
    for (int v = 98; v <= 100; ++v) {
        const Rgb g{uint8_t(v), uint8_t(v), uint8_t(v)};
        EXPECT_TRUE(near(run(*f, g), g, 1)) << v;
    }
    // A little below the pivot the shadow tint wins, a little above the light one.
    const Rgb below = run(*f, Rgb{92, 92, 92}), above = run(*f, Rgb{106, 106, 106});
    EXPECT_GT(below.b, below.r) << str(below);
    EXPECT_GT(above.r, above.b) << str(above);
}

TEST(SplitTone, BalanceMovesThePivot) {
    const RgbImage src = colour_sweep();
    const ParamMap tints{{"shadow_hue", 240}, {"light_hue", 45}, {"shadow_sat", 80}, {"light_sat", 80}};
    auto with = [&](std::initializer_list<std::pair<const char*, double>> extra) {
        ParamMap m = tints;
        for (auto [k, v] : extra) m[k] = v;
        return make("split_tone", m);
    };
    // Pivot 0.25: from L 0.5 up only the highlight tint acts; pivot 0.75:
    // up to L 0.5 only the shadow tint.
    const auto hi_pivot_low = with({{"balance", 100}});
    const auto light_only = with({{"balance", 100}, {"shadow_sat", 0}});
    const auto lo_pivot_high = with({{"balance", -100}});
    const auto shadow_only = with({{"balance", -100}, {"light_sat", 0}});
    EXPECT_FLOAT_EQ(static_cast<const SplitToneFilter&>(*hi_pivot_low).pivot(), 0.25f);
    EXPECT_FLOAT_EQ(static_cast<const SplitToneFilter&>(*lo_pivot_high).pivot(), 0.75f);
    int bright = 0, dark = 0;
    for (const Rgb p : src.pixels()) {
        const auto lin = srgb8_to_linear(p);
        const float l = linear_srgb_to_oklab(lin[0], lin[1], lin[2]).l;
        if (l >= 0.5f) {
            ASSERT_EQ(run(*hi_pivot_low, p), run(*light_only, p)) << str(p);
            ++bright;
        }
        if (l <= 0.5f) {
            ASSERT_EQ(run(*lo_pivot_high, p), run(*shadow_only, p)) << str(p);
            ++dark;
        }
    }
    EXPECT_GT(bright, 1000);
    EXPECT_GT(dark, 1000);
}

TEST(SplitTone, HuesWrapThroughTheReader) {
    const auto a = make("split_tone", {{"shadow_hue", 360}, {"light_hue", -20}, {"shadow_sat", 90}});
    const auto b = make("split_tone", {{"shadow_hue", 0}, {"light_hue", 340}, {"shadow_sat", 90}});
    for (const Rgb p : {Rgb{60, 60, 60}, Rgb{180, 170, 160}, Rgb{30, 120, 200}}) EXPECT_EQ(run(*a, p), run(*b, p));
}

TEST(SplitTone, CatalogueEntry) {
    expect_schema(
        "split_tone",
        {
            "filter split_tone v1 splName splHint",
            "group shadows splShadows",
            "shadow_hue splHue - hue 200 [chipTeal:200 chipBlue:240 chipGreen:150 chipPurple:300 ]",
            "shadow_sat splSat splSatHint slider 0 100 1 30 percent",
            "group lights splLights",
            "light_hue splHue - hue 55 [chipOrange:55 chipGold:80 chipPeach:35 chipRose:0 ]",
            "light_sat splSat splSatHint slider 0 100 1 30 percent",
            "group balance splBalanceGroup",
            "balance splBalance splBalanceHint slider -100 100 1 0 percent signed",
            "preset teal_orange splPresetTealOrange balance=0 light_hue=55 light_sat=40 shadow_hue=200 shadow_sat=45",
            "preset vintage splPresetVintage balance=10 light_hue=80 light_sat=30 shadow_hue=150 shadow_sat=20",
            "preset cold_warm splPresetColdWarm balance=0 light_hue=45 light_sat=35 shadow_hue=240 shadow_sat=35",
            "preset dusk splPresetDusk balance=-10 light_hue=40 light_sat=40 shadow_hue=300 shadow_sat=30",
        });
}

}  // namespace
