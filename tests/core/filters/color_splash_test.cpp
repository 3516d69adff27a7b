#include <gtest/gtest.h>

#include <vector>

#include "core/colour.h"
#include "core/filters/color_splash.h"
#include "tone_test_support.h"

namespace color_splash_test {
using namespace karvelo;
using namespace karvelo::tone_test;

namespace {

// Hexcone hues: 350, 30 and 45 degrees, all strongly coloured.
constexpr Rgb HUE_350{240, 0, 40};
constexpr Rgb HUE_30{200, 100, 0};
constexpr Rgb HUE_45{200, 150, 0};

uint8_t mask(const ParamMap& base, Rgb p) {
    ParamMap m = base;
    m["view"] = "mask";
    return run(*make("color_splash", m), p).r;
}

TEST(ColorSplash, KeepWeightAcrossTheFeather) {
    // Target red, tolerance 20, feather 20 (the defaults).
    const ParamMap red = ParamMap::object();
    const struct {
        Rgb in;
        uint8_t mask;
        Rgb image;
    } cases[] = {
        {HUE_350, 255, HUE_350},              // distance 10: kept
        {HUE_30, 128, {157, 107, 57}},         // distance 30: half way to luma 114
        {HUE_45, 0, {150, 150, 150}},          // distance 45: turned to its luma grey
        {{255, 255, 0}, 0, {237, 237, 237}},   // yellow: far from red
        {{255, 0, 0}, 255, {255, 0, 0}},       // pure red
    };
    const auto image = make("color_splash", red);
    for (const auto& c : cases) {
        EXPECT_EQ(mask(red, c.in), c.mask) << str(c.in);
        EXPECT_TRUE(near(run(*image, c.in), c.image, 0)) << str(c.in);
    }
}

TEST(ColorSplash, GreyIsNeverKept) {
    const auto image = make("color_splash", {{"amount", 100}});
    for (int v = 0; v < 256; v += 5) {
        const Rgb g{uint8_t(v), uint8_t(v), uint8_t(v)};
        EXPECT_EQ(run(*image, g), g);
        EXPECT_EQ(mask(ParamMap::object(), g), 0);
        EXPECT_EQ(mask({{"invert", true}}, g), 255);
    }
}

TEST(ColorSplash, HardCutWithoutFeather) {
    // The pixel exactly at the tolerance is rejected; one inside is kept.
    const ParamMap p{{"hue", 0}, {"tolerance", 30}, {"feather", 0}};
    EXPECT_EQ(mask(p, HUE_30), 0);
    EXPECT_EQ(mask(p, HUE_350), 255);
    // Tolerance and feather 0: everything goes grey.
    const auto none = make("color_splash", {{"tolerance", 0}, {"feather", 0}});
    EXPECT_EQ(run(*none, Rgb{255, 0, 0}), (Rgb{54, 54, 54}));
    EXPECT_EQ(run(*none, HUE_45), (Rgb{150, 150, 150}));
}

TEST(ColorSplash, HuesOfTiedChannels) {
    // Two equal largest channels: yellow, cyan and magenta sit at 60, 180
    // and 300 degrees.
    const struct {
        Rgb in;
        double hue;
    } cases[] = {{{255, 255, 0}, 60}, {{0, 200, 200}, 180}, {{180, 0, 180}, 300}, {{90, 90, 30}, 60}};
    for (const auto& c : cases) {
        EXPECT_EQ(mask({{"hue", c.hue}, {"tolerance", 1}, {"feather", 0}}, c.in), 255) << str(c.in);
        EXPECT_EQ(mask({{"hue", c.hue + 2}, {"tolerance", 1}, {"feather", 0}}, c.in), 0) << str(c.in);
    }
}

TEST(ColorSplash, AmountInvertAndMinimumChroma) {
    const RgbImage src = busy_image(40, 30);
    const RenderView view = RenderView::whole(src);
    EXPECT_TRUE(apply_filter(*make("color_splash", {{"amount", 0}}), src, view).value() == src);
    // The mask does not depend on the amount.
    EXPECT_TRUE(apply_filter(*make("color_splash", {{"view", "mask"}, {"amount", 0}}), src, view).value() ==
                apply_filter(*make("color_splash", {{"view", "mask"}, {"amount", 100}}), src, view).value());
    // min_chroma 100 keeps nothing, inverted keeps everything.
    EXPECT_EQ(mask({{"min_chroma", 100}}, Rgb{255, 0, 0}), 0);
    EXPECT_EQ(mask({{"min_chroma", 100}, {"invert", true}}, Rgb{255, 0, 0}), 255);
    // Chroma acceptance rises over 0.06 above the minimum (12 % by default).
    EXPECT_EQ(mask(ParamMap::object(), Rgb{130, 100, 100}), 0);    // chroma 0.118
    EXPECT_EQ(mask(ParamMap::object(), Rgb{150, 100, 100}), 255);  // chroma 0.196
    // Inverted: the target hue is desaturated and the rest kept.
    const auto inv = make("color_splash", {{"invert", true}});
    EXPECT_EQ(run(*inv, HUE_45), HUE_45);
    EXPECT_EQ(run(*inv, HUE_350), (Rgb{54, 54, 54}));
}

TEST(ColorSplash, BatchesGiveThePerPixelResult) {
    // Channel values with every kind of tie between the largest and the
    // smallest channel, then hashed colours; the row length sends pixels
    // through the 16-pixel blocks, one 8-pixel block and the one-by-one tail.
    std::vector<Rgb> row;
    const uint8_t levels[] = {0, 1, 2, 17, 34, 60, 85, 102, 127, 128, 129, 170, 200, 238, 253, 254, 255};
    for (uint8_t r : levels)
        for (uint8_t g : levels)
            for (uint8_t b : levels) row.push_back(Rgb{r, g, b});
    for (uint32_t i = 0; row.size() % 16 != 15 || row.size() < 20000; ++i) {
        const uint32_t h = hash_u32(i * 0x9e3779b9u + 7u);
        row.push_back(Rgb{uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16)});
    }
    const ParamMap settings[] = {
        ParamMap::object(),
        {{"view", "mask"}},
        {{"hue", 180}, {"tolerance", 0}, {"feather", 0}},
        {{"hue", 359}, {"tolerance", 90}, {"feather", 90}, {"invert", true}},
        {{"hue", 60}, {"tolerance", 45}, {"feather", 0}, {"min_chroma", 0}, {"view", "mask"}},
        {{"hue", 300}, {"tolerance", 7}, {"feather", 33}, {"min_chroma", 40}, {"amount", 37}},
    };
    for (const ParamMap& p : settings) {
        const auto f = make("color_splash", p);
        const auto& splash = static_cast<const ColorSplashFilter&>(*f);
        std::vector<Rgb> out(row.size());
        f->row_op(PixelSlice(row.data(), row.size()), PixelSliceMut(out.data(), out.size()));
        for (std::size_t i = 0; i < row.size(); ++i)
            ASSERT_EQ(out[i], splash.splash_pixel(row[i])) << p.dump() << " pixel " << str(row[i]) << " at " << i;
        // In place, as the point stage may run it.
        std::vector<Rgb> same = row;
        f->row_op(PixelSlice(same.data(), same.size()), PixelSliceMut(same.data(), same.size()));
        EXPECT_TRUE(same == out) << p.dump();
    }
}

TEST(ColorSplash, CatalogueEntry) {
    expect_schema("color_splash",
                  {
                      "filter color_splash v1 splashName splashHint",
                      "group target splashGroupTarget",
                      "hue splashHue splashHueHint hue 0 [chipRed:0 chipYellow:60 chipGreen:120 chipCyan:180 "
                      "chipBlue:240 chipMagenta:300 ]",
                      "tolerance splashTolerance splashToleranceHint slider 0 90 1 20 degrees",
                      "feather splashFeather splashFeatherHint slider 0 90 1 20 degrees",
                      "min_chroma splashMinChroma splashMinChromaHint slider 0 100 1 12 percent",
                      "group output splashGroupOutput",
                      "amount splashAmount splashAmountHint slider 0 100 1 100 percent",
                      "invert splashInvert splashInvertHint checkbox false",
                      "view splashView splashViewHint select image [image:splashViewImage mask:splashViewMask ]",
                  });
}

}  // namespace
}  // namespace color_splash_test
