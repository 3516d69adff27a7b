#include <gtest/gtest.h>

#include "core/colour.h"
#include "core/filters/engraving.h"
#include "graphic_test_support.h"

namespace engraving_test {
using namespace karvelo;
using namespace karvelo::graphic_test;

namespace {

TEST(Engraving, MarginGridAndPeriod) {
    const struct {
        double pitch;
        float long_edge;
        uint32_t factor, margin;
        float period;
    } cases[] = {
        {0.5, 1000, 1, 8, 5},
        // factor x (ceil(3c / factor) + 2)
        {2, 4000, 6, 6 * (14 + 2), 80},  // c = 27.999998 in 32-bit float
        {0.2, 10, 1, 3, 0.5f},           // c = 0.007: ceil(0.021) = 1, period raised to 0.5
        {2, 6000, 10, 10 * (13 + 2), 120},
        {2, 100000, 32, 32 * (66 + 2), 2000},
    };
    for (const auto& c : cases) {
        const auto f = make("engraving", {{"pitch", c.pitch}});
        const auto& e = static_cast<const EngravingFilter&>(*f);
        EXPECT_EQ(e.grid_factor(c.long_edge), c.factor) << c.pitch << " " << c.long_edge;
        EXPECT_EQ(f->margin(c.long_edge), c.margin) << c.pitch << " " << c.long_edge;
        const double m = c.margin;
        EXPECT_EQ(f->source_rect(Bounds{0, 0, 1, 1}, c.long_edge, 1, 1), (Bounds{-m, -m, 1 + m, 1 + m}));
        RgbImage one = solid(2, 2, Rgb{});
        RenderView v = RenderView::whole(one);
        v.long_edge = c.long_edge;
        auto st = f->prepare(one, v).value();
        EXPECT_FLOAT_EQ(static_cast<const EngravingStage&>(*st).period(), c.period);
    }
}

TEST(Engraving, PaperInkAndFlatTint) {
    const struct {
        const char* ink;
        Rgb want;
    } inks[] = {{"black", {24, 24, 30}}, {"sepia", {86, 52, 30}}, {"blue", {24, 46, 96}}, {"purple", {24, 24, 30}}};
    for (const auto& c : inks) {
        for (const char* style : {"engraving", "crosshatch"}) {
            const auto f = make("engraving", {{"ink", c.ink}, {"style", style}});
            const RgbImage white = render(*f, solid(50, 40, Rgb{255, 255, 255}));
            for (const Rgb p : white.pixels()) ASSERT_EQ(p, (Rgb{245, 241, 230}));
            const RgbImage black = render(*f, solid(50, 40, Rgb{0, 0, 0}));
            for (const Rgb p : black.pixels()) ASSERT_EQ(p, c.want) << c.ink << " " << style;
        }
    }
    // Periods of 2 px or less: a flat tint, ink fraction = darkness.
    const RgbImage grey = solid(100, 60, Rgb{128, 128, 128});
    const RgbImage tint = render(*make("engraving", {{"pitch", 0.2}}), grey);
    const auto& lin = srgb_to_linear_table();
    const float o = 1.0f - 128.0f / 255.0f;
    const Rgb want{linear_to_srgb8((lin[24] - lin[245]) * o + lin[245]), linear_to_srgb8((lin[24] - lin[241]) * o + lin[241]),
                   linear_to_srgb8((lin[30] - lin[230]) * o + lin[230])};
    for (const Rgb p : tint.pixels()) ASSERT_TRUE(near(p, want));
}

// Flat tint (a 2 px period: pitch 2 % of a 100 px long side), so the ink
// fraction is the darkness 1 - lum: the Rec. 601 weights of pure red, green
// and blue (0.299, 0.587, 0.114), and the tone blur across a black | white
// edge (sigma 0.35 x pitch x long side = 0.7 px on 1 px cells, taps to 3 px).
TEST(Engraving, ToneWeightsAndBlur) {
    const auto f = make("engraving", {{"pitch", 2}});
    const struct {
        Rgb colour, want;
    } flat[] = {{{255, 0, 0}, {144, 142, 136}}, {{0, 255, 0}, {194, 191, 182}}, {{0, 0, 255}, {94, 93, 90}}};
    for (const auto& c : flat)
        EXPECT_EQ(render(*f, solid(20, 20, c.colour)).at(10, 10), c.want) << tone_test::str(c.colour);
    RgbImage edge = solid(10, 6, Rgb{0, 0, 0});
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 5; x < 10; ++x) edge.row_mut(y)[x] = Rgb{255, 255, 255};
    RenderView view = RenderView::whole(edge);
    view.long_edge = 100;
    const RgbImage out = apply_filter(*f, edge, view).value();
    const struct {
        uint32_t x;
        Rgb want;
    } across[] = {
        {2, {24, 24, 30}}, {3, {36, 36, 39}}, {4, {125, 123, 118}}, {5, {220, 217, 207}}, {6, {244, 240, 229}},
    };
    for (const auto& c : across) EXPECT_EQ(out.at(c.x, 3), c.want) << c.x;
}

TEST(Engraving, LineDirectionAndBend) {
    // Flat grey with 8 px periods (pitch 2 % of 400): angle 0 draws
    // horizontal lines (rows constant), 90 vertical ones (columns constant).
    const RgbImage grey = solid(400, 120, Rgb{140, 140, 140});
    const RgbImage flat0 = render(*make("engraving", {{"pitch", 2}, {"angle", 0}}), grey);
    const RgbImage flat90 = render(*make("engraving", {{"pitch", 2}, {"angle", 90}}), grey);
    int light_rows = 0, dark_rows = 0;
    for (uint32_t y = 0; y < 120; ++y) {
        for (uint32_t x = 1; x < 400; ++x) ASSERT_EQ(flat0.at(x, y), flat0.at(0, y));
        light_rows += flat0.at(0, y).r > 200;
        dark_rows += flat0.at(0, y).r < 60;
    }
    EXPECT_GT(light_rows, 20);
    EXPECT_GT(dark_rows, 20);
    for (uint32_t x = 0; x < 120; ++x)
        for (uint32_t y = 1; y < 120; ++y) ASSERT_EQ(flat90.at(x, y), flat90.at(x, 0));
    // Bend shifts the lines by the tone in the engraving style only.
    const RgbImage src = busy_image(200, 100);
    EXPECT_FALSE(render(*make("engraving", {{"pitch", 2}, {"bend", 0}}), src) ==
                 render(*make("engraving", {{"pitch", 2}, {"bend", 100}}), src));
    EXPECT_TRUE(render(*make("engraving", {{"pitch", 2}, {"bend", 0}, {"style", "crosshatch"}}), src) ==
                render(*make("engraving", {{"pitch", 2}, {"bend", 100}, {"style", "crosshatch"}}), src));
    // Crosshatch adds a second set only for tones darker than the middle.
    const RgbImage light = solid(200, 200, Rgb{190, 190, 190});
    const RgbImage cross_light = render(*make("engraving", {{"pitch", 2}, {"angle", 0}, {"style", "crosshatch"}}), light);
    for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 1; x < 200; ++x) ASSERT_EQ(cross_light.at(x, y), cross_light.at(0, y));
    const RgbImage cross_dark = render(*make("engraving", {{"pitch", 2}, {"angle", 0}, {"style", "crosshatch"}}),
                                       solid(200, 200, Rgb{60, 60, 60}));
    bool varies_along_rows = false;
    for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 1; x < 200; ++x) varies_along_rows |= cross_dark.at(x, y) != cross_dark.at(0, y);
    EXPECT_TRUE(varies_along_rows);
}

TEST(Engraving, RegionsAndWorkers) {
    const RgbImage src = busy_image(220, 160);
    for (const ParamMap& p : {ParamMap{{"pitch", 2}}, ParamMap{{"pitch", 1}, {"style", "crosshatch"}, {"angle", 30}},
                              ParamMap{{"pitch", 0.2}}}) {
        const auto f = make("engraving", p);
        expect_region_matches_whole(*f, src, Rect{60, 50, 100, 60});
        expect_same_with_any_workers(*f, src);
    }
}

// Cells of 10 px (6000 px, pitch 2 %): the tone blur reaches 13 cells and
// the read-back a cell more on each side.
TEST(Engraving, RegionAtLargeCells) {
    const RgbImage wide = busy_image(400, 24), tall = busy_image(24, 400);
    for (const char* style : {"engraving", "crosshatch"}) {
        const auto f = make("engraving", {{"pitch", 2}, {"style", style}, {"angle", 30}});
        for (uint32_t at : {170u, 173u, 178u}) {
            tone_test::expect_region_equals_crop(*f, wide, Rect{at, 0, 60, 24}, 6000);
            tone_test::expect_region_equals_crop(*f, tall, Rect{0, at, 24, 60}, 6000);
        }
    }
    // The taps weigh the cells by the pixel's position in the frame: measured
    // from the region's corner instead, their low bits differ, which now and
    // then moves a pixel by a code (one pixel of this region).
    const auto g = make("engraving", {{"pitch", 1.45}, {"angle", 159}});
    tone_test::expect_region_equals_crop(*g, busy_image(228, 228), Rect{61, 60, 100, 100}, 3106);
}

TEST(Engraving, CatalogueEntry) {
    tone_test::expect_schema("engraving",
                             {
                                 "filter engraving v1 engName engHint",
                                 "group lines engGroup",
                                 "style engStyle engStyleHint select engraving [engraving:engEngraving crosshatch:engCrosshatch ]",
                                 "pitch engPitch engPitchHint slider 0.2 2 0.05 0.5 percent",
                                 "angle engAngle engAngleHint slider 0 180 1 45 degrees",
                                 "bend engBend engBendHint slider 0 100 1 50 percent if style=\"engraving\"",
                                 "ink engInk engInkHint select black [black:engInkBlack sepia:engInkSepia blue:engInkBlue ]",
                             });
}

}  // namespace
}  // namespace engraving_test
