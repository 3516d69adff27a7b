#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/filter.h"
#include "core/filters/sabattier.h"
#include "core/parallel.h"
#include "tone_test_support.h"

namespace sabattier_test {
using namespace karvelo;

namespace {

std::unique_ptr<SabattierFilter> make(const ParamMap& params) {
    auto f = SabattierFactory{}.create(params).value();
    return std::unique_ptr<SabattierFilter>(static_cast<SabattierFilter*>(f.release()));
}

Rgb tone_of(const Filter& f, Rgb p) {
    Rgb out{};
    f.row_op(PixelSlice(&p, 1), PixelSliceMut(&out, 1));
    return out;
}

std::vector<Rgb> sample_pixels() {
    std::vector<Rgb> v;
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 17)
            for (int b = 0; b < 256; b += 51) v.push_back(Rgb{uint8_t(r), uint8_t(g), uint8_t(b)});
    return v;
}

TEST(Sabattier, ToneCurveWorkedValues) {
    const auto full = make({{"threshold", 55.0}, {"reversal", 100.0}, {"mode", "channels"}, {"lines", 0.0}});
    EXPECT_NEAR(tone_of(*full, Rgb{255, 200, 100}).r, 25, 2);
    EXPECT_NEAR(tone_of(*full, Rgb{255, 200, 100}).g, 80, 2);
    EXPECT_EQ(tone_of(*full, Rgb{255, 200, 100}).b, 100);  // below the threshold: unchanged

    const auto half = make({{"threshold", 55.0}, {"reversal", 50.0}, {"mode", "channels"}, {"lines", 0.0}});
    for (uint8_t c : {uint8_t(175), uint8_t(200), uint8_t(230), uint8_t(255)}) EXPECT_NEAR(tone_of(*half, Rgb{c, c, c}).r, 140, 2) << int(c);

    // Threshold 0 with reversal 100 turns everything black, in both modes.
    for (const char* mode : {"luma", "channels"}) {
        const auto black = make({{"threshold", 0.0}, {"reversal", 100.0}, {"mode", mode}, {"lines", 0.0}});
        for (Rgb p : sample_pixels()) ASSERT_EQ(tone_of(*black, p), (Rgb{0, 0, 0})) << mode;
    }
}

TEST(Sabattier, NoReversalAndNoLinesIsIdentity) {
    auto img = RgbImage::create(40, 30).value();
    const auto px = sample_pixels();
    for (std::size_t i = 0; i < img.pixels().size(); ++i) img.pixels_mut()[i] = px[i % px.size()];
    for (const char* mode : {"luma", "channels"}) {
        const auto f = make({{"reversal", 0.0}, {"lines", 0.0}, {"mode", mode}});
        EXPECT_EQ(apply_filter(*f, img, RenderView{2000, 0, 0, 2000, 1500}).value(), img) << mode;
    }
}

TEST(Sabattier, LuminanceModeKeepsHue) {
    const auto f = make({{"threshold", 40.0}, {"reversal", 80.0}, {"lines", 0.0}});
    EXPECT_EQ(tone_of(*f, Rgb{0, 0, 0}), (Rgb{0, 0, 0}));
    for (Rgb p : {Rgb{250, 200, 100}, Rgb{240, 240, 120}, Rgb{200, 250, 250}}) {
        const Rgb o = tone_of(*f, p);
        EXPECT_LT(o.r + o.g + o.b, p.r + p.g + p.b);  // bright tones turn back
        // The three channels are scaled alike: ratios kept to rounding.
        EXPECT_NEAR(double(o.g) / o.r, double(p.g) / p.r, 0.05);
        EXPECT_NEAR(double(o.b) / o.r, double(p.b) / p.r, 0.05);
    }
}

TEST(Sabattier, MarginTable) {
    const struct {
        double lines;
        float long_edge;
        uint32_t margin;
    } cases[] = {{40, 4000, 56}, {40, 1600, 24}, {40, 30000, 429}, {40, 300, 7}, {0, 4000, 0},
                 {40, 6000, 86}};  // 2 px cells: 9c + f = 83 px would fall 3 px short of the wide blur
    for (const auto& c : cases) {
        const auto f = make({{"lines", c.lines}});
        EXPECT_EQ(f->margin(c.long_edge), c.margin) << c.lines << " " << c.long_edge;
        EXPECT_EQ(f->source_rect(Bounds{1, 2, 3, 4}, c.long_edge, 0, 0),
                  (Bounds{1.0 - c.margin, 2.0 - c.margin, 3.0 + c.margin, 4.0 + c.margin}));
    }
}

// Mackie lines: none on flat areas or below a 333.3 px long side; both sides
// of a sharp border brighten.
TEST(Sabattier, LinesAlongToneBorders) {
    auto step = RgbImage::create(200, 40).value();
    for (uint32_t y = 0; y < 40; ++y)
        for (uint32_t x = 0; x < 200; ++x) step.row_mut(y)[x] = x < 100 ? Rgb{40, 40, 40} : Rgb{120, 120, 120};
    const auto f = make({{"reversal", 0.0}, {"lines", 100.0}});
    const auto out = apply_filter(*f, step, RenderView{4000, 0, 0, 4000, 800}).value();  // c = 6, factor 1
    EXPECT_GT(out.at(98, 20).r, 40 + 8);
    EXPECT_GT(out.at(101, 20).r, 120 + 8);
    EXPECT_EQ(out.at(5, 20).r, 40);     // far from the border the plane is flat
    EXPECT_EQ(out.at(195, 20).r, 120);

    auto flat = RgbImage::create(100, 60).value();
    for (Rgb& p : flat.pixels_mut()) p = Rgb{90, 150, 30};
    EXPECT_EQ(apply_filter(*f, flat, RenderView{4000, 0, 0, 4000, 2400}).value(), flat);
    // A small render draws no lines, though the margin is still asked for.
    EXPECT_EQ(apply_filter(*f, step, RenderView{333, 0, 0, 333, 67}).value(), step);
    EXPECT_GT(f->margin(333), 0u);
}

// The line grid lies on the whole frame: a 1:1 region gives the pixels of
// the whole render, also with cells of 2 and 5 px; results do not depend on
// the worker count.
TEST(Sabattier, RegionMatchesTheWholeRender) {
    const auto checker = [](uint32_t w, uint32_t h) {
        auto img = RgbImage::create(w, h).value();
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                img.row_mut(y)[x] = ((x / 9 + y / 13) % 2) ? Rgb{220, 180, 90} : Rgb{30, 60, 90};
        return img;
    };
    const RgbImage wide = checker(500, 24), tall = checker(24, 500);
    const auto f = make({{"lines", 80.0}});
    for (float long_edge : {6000.0f, 14000.0f})  // factors 2 and 5
        for (uint32_t at : {200u, 203u}) {
            tone_test::expect_region_equals_crop(*f, wide, Rect{at, 0, 60, 24}, long_edge);
            tone_test::expect_region_equals_crop(*f, tall, Rect{0, at, 24, 60}, long_edge);
        }
    const RenderView view{14000, 0, 0, 14000, 672};
    const auto all = apply_filter(*f, wide, view).value();
    par::ScopedWorkerLimit one(1);
    EXPECT_EQ(apply_filter(*f, wide, view).value(), all);
}

}  // namespace
}  // namespace sabattier_test
