/*
 * Checks the black-and-white mixer: how channel weights are read and normalised, what grey each
 * worked pixel gives, the tint table built when toning is on, and the catalogue entry. Each case
 * builds a filter with `make("bw_mixer", …)` and reads the weights and table through `as_bw`.
 */
#include <gtest/gtest.h>

#include "core/filters/bw_mixer.h"
#include "tone_test_support.h"

namespace bw_mixer_test {
using namespace karvelo;
using namespace karvelo::tone_test;

namespace {

// Casts the boxed filter to its concrete type with no check, so the box must come from
// `make("bw_mixer", …)`.
const BwMixerFilter& as_bw(const FilterBox& f) { return static_cast<const BwMixerFilter&>(*f); }

// Weights are percentages divided by 100, so the defaults read 0.21/0.72/0.07. Normalising divides
// by the signed sum. A sum of 0 or exactly 0.05 is kept, but 0.06 is divided (0.06/0.06 = 1). A
// sum of -1 is also divided, so -1/-1 gives wr 1. For 1.5 and -1 the sum is 0.5, giving 3 and -2.
TEST(BwMixer, WeightsAndNormalisation) {
    const struct {
        ParamMap params;
        float wr, wg, wb;
    } cases[] = {
        {ParamMap::object(), 0.21f, 0.72f, 0.07f},
        {{{"wr", 100}, {"wg", 100}, {"wb", 100}}, 1.0f / 3, 1.0f / 3, 1.0f / 3},
        {{{"wr", 100}, {"wg", 100}, {"wb", 100}, {"normalize", false}}, 1, 1, 1},
        {{{"wr", 0}, {"wg", 0}, {"wb", 0}}, 0, 0, 0},            // sum 0: left alone
        {{{"wr", 5}, {"wg", 0}, {"wb", 0}}, 0.05f, 0, 0},        // sum exactly 0.05: left alone
        {{{"wr", 6}, {"wg", 0}, {"wb", 0}}, 1, 0, 0},            // just above: normalised
        {{{"wr", -100}, {"wg", 0}, {"wb", 0}}, 1, 0, 0},         // the signed sum
        {{{"wr", 150}, {"wg", -100}, {"wb", 0}}, 3, -2, 0},
    };
    for (const auto& c : cases) {
        const auto f = make("bw_mixer", c.params);
        // The dumped parameters show which case failed.
        EXPECT_FLOAT_EQ(as_bw(f).wr(), c.wr) << c.params.dump();
        EXPECT_FLOAT_EQ(as_bw(f).wg(), c.wg) << c.params.dump();
        EXPECT_FLOAT_EQ(as_bw(f).wb(), c.wb) << c.params.dump();
    }
}

TEST(BwMixer, WorkedPixels) {
    const struct {
        ParamMap params;
        Rgb in;
        uint8_t out;
    } cases[] = {
        {ParamMap::object(), {200, 100, 50}, 118},                                       // 42 + 72 + 3.5
        {{{"wr", 100}, {"wg", 100}, {"wb", 100}, {"normalize", false}}, {100, 100, 55}, 255},
        {{{"wr", 100}, {"wg", 100}, {"wb", 100}, {"normalize", false}}, {100, 100, 54}, 254},
        {{{"wr", 0}, {"wg", 0}, {"wb", 0}}, {255, 255, 255}, 0},
        {{{"wr", 0}, {"wg", 0}, {"wb", 0}, {"k", 50}}, {9, 9, 9}, 128},                 // 127.5 + 0.5
        {{{"wr", 5}, {"wg", 0}, {"wb", 0}}, {255, 255, 255}, 13},
        {{{"wr", -100}, {"wg", 0}, {"wb", 0}}, {200, 10, 10}, 200},
        {{{"k", 100}}, {0, 0, 0}, 255},
        {{{"k", -100}}, {255, 255, 255}, 0},
    };
    for (const auto& c : cases) {
        const auto f = make("bw_mixer", c.params);
        EXPECT_EQ(run(*f, c.in), (Rgb{c.out, c.out, c.out})) << c.params.dump() << " " << str(c.in);
    }
    // Default weights sum to 1 and k is 0, so every grey level must map to itself.
    const auto def = make("bw_mixer");
    for (int v = 0; v < 256; ++v) {
        const Rgb g{uint8_t(v), uint8_t(v), uint8_t(v)};
        ASSERT_EQ(run(*def, g), g) << v;
    }
}

// For each hue and strength, the tint table keeps code 0 black and code 255 white but gives code
// 128 a colour.
TEST(BwMixer, ToningKeepsBlackAndWhiteNeutral) {
    for (const ParamMap& p : {ParamMap{{"tint_on", true}}, ParamMap{{"tint_on", true}, {"tint_hue", 215}, {"tint_sat", 100}},
                              ParamMap{{"tint_on", true}, {"tint_hue", 320}, {"tint_sat", 60}}}) {
        const auto f = make("bw_mixer", p);
        const auto* lut = as_bw(f).tint_lut();
        ASSERT_NE(lut, nullptr);
        EXPECT_EQ((*lut)[0], (Rgb{0, 0, 0})) << p.dump();
        EXPECT_EQ((*lut)[255], (Rgb{255, 255, 255})) << p.dump();
        const Rgb mid = (*lut)[128];
        EXPECT_FALSE(mid.r == mid.g && mid.g == mid.b) << p.dump();
    }
    // Sepia (40 degrees) warms the midtones: red above blue.
    const auto sepia = make("bw_mixer", {{"tint_on", true}, {"tint_sat", 100}});
    // No hue is set, so the default hue from the catalogue applies. Red must beat blue by more
    // than 10 codes.
    const Rgb m = run(*sepia, Rgb{128, 128, 128});
    EXPECT_GT(m.r, m.b + 10);
    // Strength 0 gives a grey table equal to the untoned output.
    const auto grey = make("bw_mixer", {{"tint_on", true}, {"tint_sat", 0}});
    // Zero strength must match plain grey within one code at every level.
    for (int v = 0; v < 256; ++v) {
        const Rgb g{uint8_t(v), uint8_t(v), uint8_t(v)};
        EXPECT_TRUE(near((*as_bw(grey).tint_lut())[std::size_t(v)], g, 1)) << v;
    }
    // Without toning the hue and strength are not used.
    const auto off = make("bw_mixer", {{"tint_hue", 215}, {"tint_sat", 100}});
    // With toning off there is no table at all, and a mid grey passes unchanged.
    EXPECT_EQ(as_bw(off).tint_lut(), nullptr);
    EXPECT_EQ(run(*off, Rgb{128, 128, 128}), (Rgb{128, 128, 128}));
}

TEST(BwMixer, CatalogueEntry) {
    // Each line pins one control: id, label keys, kind, range, step, default, unit and any
    // visibility condition. The default weights 21/72/7 match the luma709 preset.
    expect_schema("bw_mixer", {
                                  "filter bw_mixer v1 bwName bwHint",
                                  "group weights bwGroupWeights",
                                  "wr bwRed - slider -200 200 1 21 percent signed",
                                  "wg bwGreen - slider -200 200 1 72 percent signed",
                                  "wb bwBlue - slider -200 200 1 7 percent signed",
                                  "normalize bwNormalize bwNormalizeHint checkbox true",
                                  "k bwConstant bwConstantHint slider -100 100 1 0 percent signed",
                                  "group tint bwGroupTint",
                                  "tint_on bwTintOn bwTintOnHint checkbox false",
                                  "tint_hue bwTintHue - hue 40 [chipSepia:40 chipGold:70 chipCyanotype:215 "
                                  "chipSelenium:320 ] if tint_on=true",
                                  "tint_sat bwTintSat bwTintSatHint slider 0 100 1 20 percent if tint_on=true",
                                  "preset luma709 presetLuma709 wb=7 wg=72 wr=21",
                                  "preset luma601 presetLuma601 wb=11 wg=59 wr=30",
                                  "preset average presetAverage wb=34 wg=33 wr=33",
                                  "preset red presetRed wb=0 wg=0 wr=100",
                                  "preset green presetGreen wb=0 wg=100 wr=0",
                                  "preset blue presetBlue wb=100 wg=0 wr=0",
                                  "preset orange presetOrange wb=0 wg=40 wr=60",
                                  "preset yellow presetYellow wb=0 wg=60 wr=40",
                              });
}

}  // namespace
}  // namespace bw_mixer_test
