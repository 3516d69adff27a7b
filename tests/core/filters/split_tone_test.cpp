/*
 * Tests the split-tone filter, which is built from the registry by id and mostly fed one pixel at
 * a time through its row operation. Zero saturation must copy every pixel, black and white must
 * stay neutral, and the default tints must land on shadows and highlights. Opposite tints must
 * cancel at the lightness pivot, balance must move that pivot, and hues must wrap. The last test
 * rebuilds the per-pixel OKLab formula and requires whole images and in-place short rows to match
 * it exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/colour.h"
#include "core/filters/split_tone.h"
#include "tone_test_support.h"

namespace split_tone_test {
using namespace karvelo;
using namespace karvelo::tone_test;

namespace {

// Builds a 2704 x 52 image holding each colour with channel codes 0, 5, ..., 255 exactly once: row
// b carries blue b*5, and column r*52+g carries red r*5 and green g*5, so 51*5 reaches 255.
RgbImage colour_sweep() {
    // Every 5th code per channel, saturated primaries and greys included.
    RgbImage img = RgbImage::create(52 * 52, 52).value();
    for (uint32_t b = 0; b < 52; ++b)
        for (uint32_t r = 0; r < 52; ++r)
            for (uint32_t g = 0; g < 52; ++g)
                img.row_mut(b)[r * 52 + g] = Rgb{uint8_t(r * 5), uint8_t(g * 5), uint8_t(b * 5)};
    return img;
}

// Both saturations are zero, so the output must equal the input byte for byte even with a non-zero
// balance.
TEST(SplitTone, NoStrengthCopiesEveryPixel) {
    const RgbImage src = colour_sweep();
    const auto f = make("split_tone", {{"shadow_sat", 0}, {"light_sat", 0}, {"balance", 60}});
    EXPECT_TRUE(apply_filter(*f, src, RenderView::whole(src)).value() == src);
}

// In the reference formula below, the envelope is zero at OKLab L 0 and falls to zero at L 1, so
// pure black and white must come back exactly under all three settings.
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
    // Hues 200 and 20 are 180 degrees apart with equal saturation, so at weight 0.5 their (a, b)
    // offsets are equal and opposite and sum to zero; tolerance 1 covers codes 98 and 100 lying
    // slightly off the pivot.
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
    // Guards against a vacuous pass: each side must have been checked on more than 1000 sweep
    // pixels.
    EXPECT_GT(bright, 1000);
    EXPECT_GT(dark, 1000);
}

// Hue 360 must act as 0 and -20 as 340; light_sat keeps its default of 30, so the light hue
// matters too.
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

// Rows are converted in batches; every pixel must still be the one-pixel
// formula's result.
TEST(SplitTone, RowsMatchThePerPixelFormula) {
    const RgbImage sweep = colour_sweep();
    struct Case {
        float shadow_hue, shadow_sat, light_hue, light_sat, balance;
    };
    const Case cases[] = {{200, 30, 55, 30, 0}, {240, 100, 45, 100, -100}, {150, 5, 80, 0, 100}, {0, 0, 300, 60, 35}};
    for (const Case& c : cases) {
        const SplitToneFilter f(c.shadow_hue, c.shadow_sat, c.light_hue, c.light_sat, c.balance);
        // Each tint is an offset in OKLab a and b: saturation times 0.1 along the hue angle, with
        // 0.017453292 being pi/180 per degree.
        const float sa = c.shadow_sat * 0.1f * std::cos(c.shadow_hue * 0.017453292f);
        const float sb = c.shadow_sat * 0.1f * std::sin(c.shadow_hue * 0.017453292f);
        const float la = c.light_sat * 0.1f * std::cos(c.light_hue * 0.017453292f);
        const float lb = c.light_sat * 0.1f * std::sin(c.light_hue * 0.017453292f);
        // The shadow-to-light weight ramps over half a unit of L centred on the pivot; at pivot
        // 0.5 it runs from 0.25 to 0.75, so L 0.5 gives t 0.5 and weight 0.5.
        const float lo = f.pivot() - 0.25f, hi = f.pivot() + 0.25f;
        const auto smooth = [](float e0, float e1, float x) {
            const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
            return t * t * (3.0f - 2.0f * t);
        };
        const auto expect = [&](Rgb p) {
            const auto lin = srgb8_to_linear(p);
            const Oklab lab = linear_srgb_to_oklab(lin[0], lin[1], lin[2]);
            const float w = smooth(lo, hi, lab.l);
            // Tinting fades in over L 0 to 0.12 and out over 0.9 to 1; at L 0.06, t is 0.5 and the
            // factor is 0.5.
            const float env = smooth(0.0f, 0.12f, lab.l) * (1.0f - smooth(0.9f, 1.0f, lab.l));
            const float da = env * ((1.0f - w) * sa + w * la);
            const float db = env * ((1.0f - w) * sb + w * lb);
            // A near-zero offset returns the pixel itself, so zero strength yields the input
            // exactly, as the first test demands.
            if (std::fabs(da) + std::fabs(db) < 0.00001f) return p;
            return linear_to_srgb8(oklab_to_linear_srgb(lab.l, lab.a + da, lab.b + db));
        };
        const RgbImage out = apply_filter(f, sweep, RenderView::whole(sweep)).value();
        // Equality is exact: the batched conversion must not differ from the scalar formula by
        // even one code.
        for (std::size_t i = 0; i < sweep.pixels().size(); ++i)
            ASSERT_EQ(out.pixels()[i], expect(sweep.pixels()[i])) << "pixel " << i << ", balance " << c.balance;
        // In place, on a row shorter than a batch.
        std::vector<Rgb> row(sweep.pixels().begin() + 3000, sweep.pixels().begin() + 3013);
        f.row_op(row, row);
        for (std::size_t i = 0; i < row.size(); ++i) ASSERT_EQ(row[i], expect(sweep.pixels()[3000 + i])) << i;
    }
}

}  // namespace
}  // namespace split_tone_test
