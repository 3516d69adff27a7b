/*
 * Checks the basic filter's exposure, contrast, hue and saturation settings against exact expected
 * pixels. Neutral settings must copy the image, and the tone curve is tested on worked code
 * values. Saturation and hue must act on OKLab chroma while keeping lightness, and out-of-range or
 * non-numeric parameters must be clamped or fall back. Output must not depend on the worker count,
 * and the blocked colour path must match a per-pixel formula. Fixtures are a ramp holding every
 * code on four rows and a hashed noise image that is the same on every run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/colour.h"
#include "core/filter.h"
#include "core/filters/basic.h"
#include "core/parallel.h"
#include "core/registry.h"

using nlohmann::json;

namespace basic_test {
using namespace karvelo;

namespace {

// value() stops the test if the factory rejects the parameters.
FilterBox make_basic(const json& params) { return BasicFactory().create(params).value(); }

// Every code value on the grey axis and in each channel alone.
RgbImage ramp() {
    auto img = RgbImage::create(256, 4).value();
    for (uint32_t x = 0; x < 256; ++x) {
        const auto c = uint8_t(x);
        img.row_mut(0)[x] = Rgb{c, c, c};
        img.row_mut(1)[x] = Rgb{c, 0, 0};
        img.row_mut(2)[x] = Rgb{0, c, 0};
        // Row 3 runs red down and blue up with green fixed at 40, so every code also appears
        // inside a coloured pixel.
        img.row_mut(3)[x] = Rgb{uint8_t(255 - c), 40, c};
    }
    return img;
}

RgbImage busy(uint32_t w, uint32_t h) {
    auto img = RgbImage::create(w, h).value();
    // The seed is fixed and each pixel takes the low three bytes of the next hash, so two calls
    // with the same size give identical images.
    uint32_t s = 99;
    for (auto& p : img.pixels_mut()) {
        s = hash_u32(s + 1);
        p = Rgb{uint8_t(s), uint8_t(s >> 8), uint8_t(s >> 16)};
    }
    return img;
}

RgbImage run(const json& params, const RgbImage& src) {
    return apply_filter(*make_basic(params), src, RenderView::whole(src)).value();
}

TEST(Basic, NeutralSettingsCopyEveryPixel) {
    const RgbImage src = busy(97, 31);
    for (const json& p : {json::object(),
                          json{{"exposure", 0}, {"contrast", 0.0}, {"hue", 0}, {"saturation", -0.0}},
                          json{{"hue", "90"}, {"exposure", nullptr}}}) {
        EXPECT_EQ(run(p, src), src) << p.dump();
    }
}

TEST(Basic, ToneCurveWorkedValues) {
    struct Case {
        double exposure, contrast;
        int in, out;
    };
    // For +1 EV, code 128 is linear about 0.216; doubled to 0.432 and encoded it gives 176. At -3
    // EV, white becomes linear 0.125, which encodes to 99.
    const Case cases[] = {
        {1, 0, 128, 176}, {1, 0, 0, 0},       {1, 0, 188, 255},   {1, 0, 255, 255},  {-3, 0, 255, 99},
        {0, 100, 64, 16}, {0, 100, 192, 240}, {0, 100, 0, 0},     {0, 100, 255, 255},
        {0, -100, 32, 80}, {0, -100, 0, 0},   {0, -100, 255, 255},
    };
    const RgbImage src = ramp();
    for (const auto& c : cases) {
        const RgbImage out = run({{"exposure", c.exposure}, {"contrast", c.contrast}}, src);
        const auto in = uint32_t(c.in);
        const auto o = uint8_t(c.out);
        EXPECT_EQ(out.at(in, 0), (Rgb{o, o, o})) << c.exposure << " EV, contrast " << c.contrast << ", code " << c.in;
        // The tone table acts on each channel alone.
        EXPECT_EQ(out.at(in, 1).r, o);
        EXPECT_EQ(out.at(in, 2).g, o);
    }
    // From 188 up (linear one half and more) +1 EV is white; below it is not.
    const RgbImage plus1 = run({{"exposure", 1}}, src);
    for (uint32_t x = 0; x < 256; ++x) EXPECT_EQ(plus1.at(x, 0).r == 255, x >= 188) << x;
}

TEST(Basic, SaturationAndHueActOnChromaOnly) {
    const RgbImage src = busy(64, 16);
    const auto& lin = srgb_to_linear_table();

    // -100: grey, with each pixel's OKLab lightness kept.
    const RgbImage grey = run({{"saturation", -100}}, src);
    // Every output pixel must be grey, with OKLab lightness within 0.005 of its source.
    for (std::size_t i = 0; i < src.pixels().size(); ++i) {
        const Rgb s = src.pixels()[i], g = grey.pixels()[i];
        ASSERT_EQ(g.r, g.g);
        ASSERT_EQ(g.g, g.b);
        const float l_src = linear_srgb_to_oklab(lin[s.r], lin[s.g], lin[s.b]).l;
        const float l_out = linear_srgb_to_oklab(lin[g.r], lin[g.g], lin[g.b]).l;
        ASSERT_NEAR(l_out, l_src, 0.005f) << i;
    }

    // +100 doubles the chroma of a colour well inside the gamut.
    auto muted = RgbImage::create(1, 1).value();
    muted.row_mut(0)[0] = Rgb{140, 120, 110};
    const Rgb m = muted.at(0, 0), d = run({{"saturation", 100}}, muted).at(0, 0);
    const Oklab a = linear_srgb_to_oklab(lin[m.r], lin[m.g], lin[m.b]);
    const Oklab b = linear_srgb_to_oklab(lin[d.r], lin[d.g], lin[d.b]);
    EXPECT_NEAR(std::hypot(b.a, b.b), 2.0f * std::hypot(a.a, a.b), 0.004f);
    EXPECT_NEAR(b.l, a.l, 0.005f);

    // Hue 180 turns colours to the opposite side; greys stay grey.
    const RgbImage ramp_img = ramp();
    const RgbImage turned = run({{"hue", 180}}, ramp_img);
    for (uint32_t x = 0; x < 256; ++x) {
        const Rgb g = turned.at(x, 0);
        // Greys have no chroma to turn, so a 180-degree shift may move them by at most one code of
        // rounding.
        ASSERT_LE(std::abs(int(g.r) - int(x)), 1) << x;
        ASSERT_LE(std::abs(int(g.g) - int(x)), 1) << x;
        ASSERT_LE(std::abs(int(g.b) - int(x)), 1) << x;
    }
    const Oklab before = linear_srgb_to_oklab(lin[200], lin[90], lin[60]);
    auto warm = RgbImage::create(1, 1).value();
    warm.row_mut(0)[0] = Rgb{200, 90, 60};
    const Rgb t = run({{"hue", 180}}, warm).at(0, 0);
    const Oklab after = linear_srgb_to_oklab(lin[t.r], lin[t.g], lin[t.b]);
    // A negative dot product of the (a, b) vectors before and after means the chroma turned by
    // more than 90 degrees.
    EXPECT_LT(before.a * after.a + before.b * after.b, 0.0f);
}

// A positive hue shift turns the OKLab chroma counter-clockwise in the
// (a, b) plane: a sea green (a -0.079, b 0.038) turns toward blue at +90
// degrees and toward orange at -90.
TEST(Basic, HueShiftDirection) {
    auto sea = RgbImage::create(1, 1).value();
    sea.row_mut(0)[0] = Rgb{90, 150, 110};
    const struct {
        double hue;
        Rgb out;
    } cases[] = {{90, {86, 140, 183}}, {-90, {171, 123, 76}}};
    for (const auto& c : cases) EXPECT_EQ(run({{"hue", c.hue}}, sea).at(0, 0), c.out) << c.hue;
}

TEST(Basic, ReaderClampsAndFallsBack) {
    const RgbImage src = busy(40, 9);
    // Hue above 180 is clamped to 180, exposure to 3 EV and contrast to -100; a non-numeric hue
    // falls back to no shift.
    EXPECT_EQ(run({{"hue", 200}}, src), run({{"hue", 180}}, src));
    EXPECT_EQ(run({{"exposure", 9}, {"contrast", -400}}, src), run({{"exposure", 3}, {"contrast", -100}}, src));
    EXPECT_EQ(run({{"hue", "x"}, {"saturation", 20}}, src), run({{"saturation", 20}}, src));
}

TEST(Basic, SameOutputWithOneWorkerAndWithAll) {
    const RgbImage src = busy(333, 211);
    for (const json& p : {json{{"exposure", 0.35}, {"contrast", 40}}, json{{"hue", -75}, {"saturation", 60}}}) {
        RgbImage many = run(p, src);
        // The limit is made after the all-worker render, so each loop pass compares one worker
        // against all.
        par::ScopedWorkerLimit one(1);
        EXPECT_EQ(run(p, src), many) << p.dump();
    }
}

// The colour path works on blocks of pixels; every pixel must still be the
// one-pixel formula's result: OKLab, turn and scale a and b, back with the
// gamut search, encode.
TEST(Basic, ColourPathMatchesThePerPixelFormula) {
    const RgbImage src = busy(1031, 67);  // odd width: a partial last block
    const RgbImage corners = ramp();
    struct Case {
        double exposure, contrast, hue, saturation;
    };
    const Case cases[] = {{0, 0, 12, 30},   {0.4, 25, -75, 60}, {-1.5, -40, 180, 100},
                          {2, 100, 1, -100}, {0, 0, -180, -35}, {3, -100, 90, 1}};
    for (const auto& c : cases) {
        const BasicFilter f(c.exposure, c.contrast, c.hue, c.saturation);
        // Every case, including hue 1 and saturation -100, must switch the colour path on;
        // otherwise only the tone table would be tested.
        ASSERT_TRUE(f.hue_sat_on);
        // The reference applies the filter's own linear tone table, rotates (a, b) by hue_cos and
        // hue_sin, scales by sat_scale, then converts back and encodes, one pixel at a time.
        const auto expect = [&f](Rgb p) {
            const Oklab lab = linear_srgb_to_oklab(f.tone_lin[p.r], f.tone_lin[p.g], f.tone_lin[p.b]);
            const float a2 = (lab.a * f.hue_cos - lab.b * f.hue_sin) * f.sat_scale;
            const float b2 = (lab.a * f.hue_sin + lab.b * f.hue_cos) * f.sat_scale;
            return linear_to_srgb8(oklab_to_linear_srgb(lab.l, a2, b2));
        };
        for (const RgbImage* img : {&src, &corners}) {
            const RgbImage out = apply_filter(f, *img, RenderView::whole(*img)).value();
            for (std::size_t i = 0; i < img->pixels().size(); ++i)
                ASSERT_EQ(out.pixels()[i], expect(img->pixels()[i]))
                    << "pixel " << i << ", settings " << c.exposure << " " << c.contrast << " " << c.hue << " "
                    << c.saturation;
        }
        // In place, and on rows shorter than a block.
        for (std::size_t len : {std::size_t{1}, std::size_t{7}, std::size_t{9}}) {
            std::vector<Rgb> row(src.pixels().begin(), src.pixels().begin() + std::ptrdiff_t(len));
            // Passing the same row as source and destination checks that the filter works in
            // place, on lengths 1, 7 and 9.
            f.row_op(row, row);
            for (std::size_t i = 0; i < len; ++i) ASSERT_EQ(row[i], expect(src.pixels()[i])) << len;
        }
    }
}

}  // namespace
}  // namespace basic_test
