#include <gtest/gtest.h>

#include <numeric>

#include "core/colour.h"
#include "core/filters/auto_levels.h"
#include "core/parallel.h"
#include "tone_test_support.h"

namespace auto_levels_test {
using namespace karvelo;
using namespace karvelo::tone_test;

namespace {

LevelsLut table(const ParamMap& params, const RgbImage& img) {
    const auto f = make("auto_levels", params);
    return static_cast<const AutoLevelsFilter&>(*f).compute_levels_lut(img);
}

LevelsLut identity() {
    LevelsLut t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = uint8_t(i % 256);
    return t;
}

RgbImage from_pixels(uint32_t w, uint32_t h, const std::vector<Rgb>& px) {
    RgbImage img = RgbImage::create(w, h).value();
    std::copy(px.begin(), px.end(), img.pixels_mut().begin());
    return img;
}

const ParamMap BALANCE_ONLY{{"levels", "off"}};

TEST(AutoLevels, OffAndZeroStrengthsAreTheIdentity) {
    const RgbImage img = busy_image(64, 48);
    EXPECT_EQ(table({{"balance", "off"}, {"levels", "off"}}, img), identity());
    for (const char* mode : {"neutral", "gray_world", "bright"})
        EXPECT_EQ(table({{"balance", mode}, {"balance_strength", 0}, {"levels", "off"}}, img), identity()) << mode;
    // Levels strength 0 leaves the balance alone, rounded.
    const auto stretched = table({{"balance", "gray_world"}, {"levels_strength", 0}}, img);
    const auto balance = table({{"balance", "gray_world"}, {"levels", "off"}}, img);
    for (std::size_t i = 0; i < 768; ++i) ASSERT_NEAR(stretched[i], balance[i], 1) << i;
    EXPECT_NE(balance, identity());
}

TEST(AutoLevels, StretchToTheDarkestAndBrightestCodes) {
    // Greys from 50 to 200: with clip 0 they span the whole range.
    std::vector<Rgb> px;
    for (int v = 50; v <= 200; ++v) px.push_back(Rgb{uint8_t(v), uint8_t(v), uint8_t(v)});
    const RgbImage img = from_pixels(uint32_t(px.size()), 1, px);
    const auto t = table({{"balance", "off"}, {"clip", 0}}, img);
    const struct {
        int in, out;
    } cases[] = {{50, 0}, {200, 255}, {125, 128}, {0, 0}, {255, 255}, {80, 51}};
    for (const auto& c : cases)
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(t[ch * 256 + c.in], c.out, 1) << c.in << " channel " << ch;
    // Per channel: each channel gets its own range.
    std::vector<Rgb> tinted;
    for (int v = 0; v <= 100; ++v) tinted.push_back(Rgb{uint8_t(100 + v), uint8_t(50 + v), uint8_t(v)});
    const auto pc = table({{"balance", "off"}, {"clip", 0}, {"levels", "channels"}},
                          from_pixels(uint32_t(tinted.size()), 1, tinted));
    EXPECT_NEAR(pc[100], 0, 1);
    EXPECT_NEAR(pc[200], 255, 1);
    EXPECT_NEAR(pc[256 + 50], 0, 1);
    EXPECT_NEAR(pc[256 + 150], 255, 1);
    EXPECT_NEAR(pc[512 + 0], 0, 1);
    EXPECT_NEAR(pc[512 + 100], 255, 1);
}

// Luminance mode on a colour image, clip 2 % of 100 pixels: one stretch for
// all channels, from the darkest channel's black point (red: its 2nd code,
// 12) to the lightest channel's white point (red: its 98th code, 204).
TEST(AutoLevels, LumaStretchOfAColourImageWithClip) {
    std::vector<Rgb> px;
    for (int i = 0; i < 100; ++i) px.push_back(Rgb{uint8_t(10 + 2 * i), uint8_t(50 + i), uint8_t(100 + i / 2)});
    const auto t = table({{"balance", "off"}, {"levels", "luma"}, {"clip", 2.0}}, from_pixels(100, 1, px));
    const struct {
        Rgb in, out;
    } cases[] = {
        {{10, 50, 100}, {0, 50, 117}},     {{12, 51, 100}, {0, 52, 117}},     {{110, 100, 125}, {130, 117, 150}},
        {{204, 147, 148}, {255, 179, 181}}, {{208, 149, 149}, {255, 182, 182}},
    };
    for (const auto& c : cases)
        EXPECT_EQ((Rgb{t[c.in.r], t[256 + c.in.g], t[512 + c.in.b]}), c.out) << str(c.in);
}

TEST(AutoLevels, NarrowRangesAreFlooredAtEightCodes) {
    // A flat grey frame at full strength becomes black: black = white, the
    // range counts as 8 codes, and the grey sits at its black point.
    const RgbImage flat = solid(16, 16, Rgb{140, 140, 140});
    const auto f = make("auto_levels");
    const RgbImage out = apply_filter(*f, flat, RenderView::whole(flat)).value();
    for (const Rgb p : out.pixels()) ASSERT_EQ(p, (Rgb{0, 0, 0}));
    // A range of 4 codes (100..103) is stretched as if it were 8 wide.
    std::vector<Rgb> px;
    for (int v = 100; v <= 103; ++v) px.push_back(Rgb{uint8_t(v), uint8_t(v), uint8_t(v)});
    const auto t = table({{"balance", "off"}, {"clip", 0}}, from_pixels(4, 1, px));
    EXPECT_NEAR(t[103], 3.0 / 8 * 255, 1);
    EXPECT_NEAR(t[108], 255, 1);
}

TEST(AutoLevels, FullyClippedSamplesGiveUnitGains) {
    // Every pixel has a channel below 8 or above 250.
    const RgbImage img = from_pixels(4, 1, {{255, 100, 50}, {5, 120, 200}, {30, 251, 90}, {128, 64, 7}});
    for (const char* mode : {"neutral", "gray_world", "bright"})
        EXPECT_EQ(table({{"balance", mode}, {"levels", "off"}}, img), identity()) << mode;
}

TEST(AutoLevels, GrayWorldMovesChannelMeansToTheLuma) {
    const RgbImage warm = solid(8, 8, Rgb{200, 120, 80});
    const auto t = table(BALANCE_ONLY, warm);
    // Balanced and not stretched, the warm colour becomes a neutral grey.
    const Rgb out{t[200], t[256 + 120], t[512 + 80]};
    EXPECT_NEAR(out.r, out.g, 1);
    EXPECT_NEAR(out.g, out.b, 1);
    // A 1 x 1 image is one sample.
    EXPECT_EQ(table({{"balance", "gray_world"}, {"levels", "off"}}, solid(1, 1, Rgb{200, 120, 80})),
              table({{"balance", "gray_world"}, {"levels", "off"}}, warm));
    // Half strength moves half way, in the exponent.
    const auto half = table({{"balance", "gray_world"}, {"balance_strength", 50}, {"levels", "off"}}, warm);
    EXPECT_GT(half[200], t[200]);
    EXPECT_LT(half[200], 200);
}

TEST(AutoLevels, SamplingGridAboveTwoToTheTwentyPixels) {
    // 2048 x 2048 = 4 x 2^20 pixels: every second pixel of every second
    // row, starting at (1, 1). Only those pixels are warm.
    const Rgb warm{200, 100, 100}, cold{100, 100, 200};
    RgbImage img = RgbImage::create(2048, 2048).value();
    for (uint32_t y = 0; y < 2048; ++y) {
        auto row = img.row_mut(y);
        for (uint32_t x = 0; x < 2048; ++x) row[x] = (x % 2 == 1 && y % 2 == 1) ? warm : cold;
    }
    const ParamMap gw{{"balance", "gray_world"}, {"levels", "off"}};
    EXPECT_EQ(table(gw, img), table(gw, solid(1, 1, warm)));
    EXPECT_NE(table(gw, img), table(gw, solid(1, 1, cold)));
    // Just under the budget every pixel is a sample.
    const RgbImage small = from_pixels(2, 1, {warm, cold});
    EXPECT_NE(table(gw, small), table(gw, solid(1, 1, warm)));
}

TEST(AutoLevels, NeutralIgnoresStronglyColouredPixels) {
    std::vector<Rgb> px;
    for (int i = 0; i < 64; ++i) px.push_back(i % 2 ? Rgb{120, 120, 132} : Rgb{220, 60, 40});
    const auto mixed = table({{"levels", "off"}}, from_pixels(8, 8, px));
    const auto cool = table({{"levels", "off"}}, solid(1, 1, Rgb{120, 120, 132}));
    for (std::size_t i = 0; i < 768; ++i) ASSERT_NEAR(mixed[i], cool[i], 1) << i;
    EXPECT_NE(cool, identity());
}

std::size_t luma_bin(Rgb p) {
    const auto c = srgb8_to_linear(p);
    const float y = (0.2126f * c[0] + 0.7152f * c[1]) + 0.0722f * c[2];
    return std::min<std::size_t>(std::size_t(y * 4096.0f), 4095);
}

TEST(AutoLevels, BrightUsesTheTopLumaBinsTiesIncluded) {
    // Two different colours in the same luma bin, above 98 dim pixels: the
    // 1 % share (one sample) is reached in that bin, and both take part.
    const Rgb a{230, 200, 150};
    Rgb b{0, 0, 0};
    for (int r = 150; r < 250 && b.r == 0; ++r)
        for (int bl = 150; bl < 250 && b.r == 0; ++bl)
            for (int g = 180; g < 230; ++g) {
                const Rgb c{uint8_t(r), uint8_t(g), uint8_t(bl)};
                if (luma_bin(c) == luma_bin(a) && std::abs(r - int(a.r)) > 30) {
                    b = c;
                    break;
                }
            }
    ASSERT_NE(b.r, 0);
    std::vector<Rgb> px(100, Rgb{60, 70, 90});
    px[17] = a;
    px[71] = b;
    const ParamMap bright{{"balance", "bright"}, {"levels", "off"}};
    const auto got = table(bright, from_pixels(10, 10, px));
    EXPECT_EQ(got, table(bright, from_pixels(2, 1, {a, b})));
    EXPECT_NE(got, table(bright, solid(1, 1, a)));
}

TEST(AutoLevels, IndependentOfTheWorkerCount) {
    const RgbImage img = busy_image(3000, 1800, 7);  // 5.4 Mpx: sampled every 3rd pixel
    for (const char* mode : {"neutral", "gray_world", "bright"})
        for (const char* levels : {"luma", "channels"}) {
            const ParamMap p{{"balance", mode}, {"levels", levels}, {"clip", 1.0}};
            LevelsLut one;
            {
                par::ScopedWorkerLimit limit(1);
                one = table(p, img);
            }
            EXPECT_EQ(table(p, img), one) << mode << " " << levels;
        }
}

TEST(AutoLevels, AnalysisIsKeptForLaterPasses) {
    auto f = make("auto_levels", {{"balance", "gray_world"}});
    ASSERT_TRUE(f->needs_analysis());
    const RgbImage warm = busy_image(64, 64, 3);
    RgbImage cold = busy_image(64, 64, 9);
    for (auto& p : cold.pixels_mut()) p.b = uint8_t(std::min(255, p.b + 60));
    // Without analysis a pass measures its own source.
    const RgbImage own = apply_filter(*f, cold, RenderView::whole(cold)).value();
    const auto& al = static_cast<const AutoLevelsFilter&>(*f);
    const LevelsLut cold_lut = al.compute_levels_lut(cold);
    EXPECT_EQ(own.at(5, 5), (Rgb{cold_lut[cold.at(5, 5).r], cold_lut[256 + cold.at(5, 5).g],
                                 cold_lut[512 + cold.at(5, 5).b]}));
    EXPECT_FALSE(al.lut().has_value());
    // After analysis every pass applies the measured table.
    ASSERT_TRUE(f->analyze(warm).ok());
    const LevelsLut warm_lut = *al.lut();
    EXPECT_EQ(warm_lut, al.compute_levels_lut(warm));
    const RgbImage out = apply_filter(*f, cold, RenderView::whole(cold)).value();
    for (uint32_t i = 0; i < 64; ++i) {
        const Rgb p = cold.at(i, i);
        ASSERT_EQ(out.at(i, i), (Rgb{warm_lut[p.r], warm_lut[256 + p.g], warm_lut[512 + p.b]}));
    }
    Rgb q{};
    f->row_op(PixelSlice(&cold.pixels()[0], 1), PixelSliceMut(&q, 1));
    EXPECT_EQ(q, out.at(0, 0));
}

TEST(AutoLevels, UnknownOptionsSelectTheDefaults) {
    const RgbImage img = busy_image(40, 40, 5);
    EXPECT_EQ(table({{"balance", "Neutral"}, {"levels", 3}}, img), table(ParamMap::object(), img));
}

TEST(AutoLevels, CatalogueEntry) {
    expect_schema("auto_levels",
                  {
                      "filter auto_levels v1 autName autHint",
                      "group balance autBalanceGroup",
                      "balance autBalance autBalanceHint select neutral [neutral:autNeutral gray_world:autGrayWorld "
                      "bright:autBright off:autOff ]",
                      "balance_strength autStrength autBalanceStrengthHint slider 0 100 1 100 percent",
                      "group levels autLevelsGroup",
                      "levels autLevels autLevelsHint select luma [luma:autLuma channels:autChannels off:autOff ]",
                      "clip autClip autClipHint slider 0 2 0.05 0.1 percent",
                      "levels_strength autStrength autLevelsStrengthHint slider 0 100 1 100 percent",
                  });
}

}  // namespace
}  // namespace auto_levels_test
