/*
 * Checks the bleach bypass filter on single pixels and on its two lookup tables. Black must stay
 * black, and without silver only the highlight shoulder may act. Colour 0 must give neutral grey,
 * and silver must darken shadows and lift highlights around middle grey. Exposure must scale the
 * silver factor and norm, and the tone table's last entry must bound white.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/colour.h"
#include "core/filters/bleach_bypass.h"
#include "tone_test_support.h"

namespace bleach_bypass_test {
using namespace karvelo;
using namespace karvelo::tone_test;

namespace {

// The static_cast relies on the factory always boxing a BleachBypassFilter; the typed reference
// exposes the curves and norm.
const BleachBypassFilter& as_bleach(const FilterBox& f) { return static_cast<const BleachBypassFilter&>(*f); }

TEST(BleachBypass, BlackStaysBlackForAnySetting) {
    for (const ParamMap& p : {ParamMap::object(), ParamMap{{"silver", 100}, {"color", 0}, {"exposure", 2}},
                              ParamMap{{"silver", 0}, {"color", 100}, {"exposure", -2}}}) {
        const auto f = make("bleach_bypass", p);
        EXPECT_EQ(run(*f, Rgb{0, 0, 0}), (Rgb{0, 0, 0})) << p.dump();
        // Entry 0 of both tables is 0 for every setting, which is what keeps black at black.
        EXPECT_EQ(as_bleach(f).luma_curve()[0], 0.0f);
        EXPECT_EQ(as_bleach(f).tone_curve()[0], 0.0f);
    }
}

TEST(BleachBypass, WithoutSilverOnlyTheShoulderActs) {
    const auto f = make("bleach_bypass", {{"silver", 0}, {"color", 100}, {"exposure", 0}});
    for (int v = 48; v <= 160; v += 16) {
        const Rgb out = run(*f, Rgb{uint8_t(v), uint8_t(v), uint8_t(v)});
        // With silver 0, mid greys from 48 to 160 must come back within 2 codes.
        EXPECT_TRUE(near(out, Rgb{uint8_t(v), uint8_t(v), uint8_t(v)}, 2)) << v;
    }
    // Highlights roll off: white does not stay white, and order is kept.
    const Rgb white = run(*f, Rgb{255, 255, 255});
    EXPECT_LT(white.r, 255);
    EXPECT_GT(white.r, 200);
    EXPECT_GT(white.r, run(*f, Rgb{230, 230, 230}).r);
    // Colour is kept at color 100: a saturated red stays red-dominant.
    const Rgb red = run(*f, Rgb{200, 40, 40});
    EXPECT_GT(red.r, 150);
    EXPECT_LT(red.g, 60);
}

TEST(BleachBypass, ColorZeroGivesNeutralGrey) {
    const auto f = make("bleach_bypass", {{"color", 0}});
    for (const Rgb p : {Rgb{200, 40, 40}, Rgb{10, 250, 90}, Rgb{30, 60, 240}, Rgb{255, 255, 0}}) {
        const Rgb out = run(*f, p);
        EXPECT_EQ(out.r, out.g) << str(p);
        EXPECT_EQ(out.g, out.b) << str(p);
    }
}

TEST(BleachBypass, SilverDarkensShadowsAndLiftsHighlights) {
    const auto plain = make("bleach_bypass", {{"silver", 0}, {"color", 100}});
    const auto silver = make("bleach_bypass", {{"silver", 100}, {"color", 100}});
    const Rgb dark{50, 50, 50}, bright{200, 200, 200};
    EXPECT_LT(run(*silver, dark).r, run(*plain, dark).r);
    EXPECT_GT(run(*silver, bright).r, run(*plain, bright).r);
    // Middle grey (linear 0.18, code 118) keeps a silver factor of 1.
    const auto& c = as_bleach(silver).luma_curve();
    // The luma table is indexed by the square root of linear luma times 4096; for 0.18 that is
    // about 1737.8, read by linear interpolation between entries 1737 and 1738.
    const float m = std::sqrt(0.18f) * 4096.0f;
    const auto i = std::size_t(m);
    EXPECT_NEAR(c[i] + (c[i + 1] - c[i]) * (m - float(i)), 1.0f, 1e-3f);
}

TEST(BleachBypass, ExposureScalesTheSilverFactor) {
    const auto fb = make("bleach_bypass", {{"exposure", 0}});
    const auto fu = make("bleach_bypass", {{"exposure", 2}});
    const auto& base = as_bleach(fb);
    const auto& up = as_bleach(fu);
    // Two stops is a factor of 4, both on norm and on each luma entry; the tiny absolute term
    // keeps the tolerance above zero for entries near zero.
    EXPECT_NEAR(up.norm(), 4.0f * base.norm(), 1e-5f * up.norm());
    for (std::size_t i : {1u, 100u, 2048u, 4096u})
        EXPECT_NEAR(up.luma_curve()[i], 4.0f * base.luma_curve()[i], 1e-5f * up.luma_curve()[i] + 1e-12f) << i;
    // Two stops more: a dark grey comes out far brighter.
    EXPECT_GT(run(*fu, Rgb{40, 40, 40}).r, run(*fb, Rgb{40, 40, 40}).r + 20);
}

TEST(BleachBypass, TopOfTheRangeReadsTheLastEntry) {
    // With silver 0 and exposure 0 the factor is 1 and norm is 1.01, so a
    // white channel (linear 1) sits just below the top; the table's last
    // entry is the output at norm itself.
    const auto f = make("bleach_bypass", {{"silver", 0}, {"color", 100}});
    const auto& t = as_bleach(f).tone_curve();
    // White must not come out above the rounded last entry, and that entry stays below 255, so
    // white is rolled off.
    EXPECT_LE(run(*f, Rgb{255, 255, 255}).r, uint8_t(t[4096] + 0.5f));
    EXPECT_LT(t[4096], 255.0f);
    // All 4097 entries must be non-decreasing, so brighter input never gives darker output.
    for (std::size_t i = 1; i <= 4096; ++i) ASSERT_GE(t[i], t[i - 1]) << i;
}

TEST(BleachBypass, CatalogueEntry) {
    expect_schema("bleach_bypass", {
                                       "filter bleach_bypass v2 bbName bbHint",
                                       "group bleach bbGroup",
                                       "silver bbSilver bbSilverHint slider 0 100 1 70 percent",
                                       "color bbColor bbColorHint slider 0 100 1 45 percent",
                                       "exposure bbExposure bbExposureHint slider -2 2 0.1 0 stops signed",
                                   });
}

}  // namespace
}  // namespace bleach_bypass_test
