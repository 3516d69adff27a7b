/*
 * Tests the alternative-print filter. It checks paper white and full-density colour for each
 * process, lookup of processes by id with unknown ids falling back to the default, and mix 0 as
 * identity. It also covers the fibre weight fading in with render scale and texture 0 as a pure
 * per-pixel map. The last checks are that region renders match the whole frame, that paper noise
 * is sampled at whole-frame positions, and the catalogue schema.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/colour.h"
#include "core/filters/alt_print.h"
#include "tone_test_support.h"

namespace alt_print_test {
using namespace karvelo;
using namespace karvelo::tone_test;

namespace {

TEST(AltPrint, PaperAndFullDensityPerProcess) {
    const struct {
        const char* process;
        Rgb white, black;
    } cases[] = {
        {"cyanotype", {249, 248, 243}, {43, 87, 170}},
        {"salt", {249, 245, 239}, {119, 82, 59}},
        {"van_dyke", {248, 244, 236}, {81, 51, 35}},
        {"platinum", {247, 242, 231}, {62, 51, 44}},
    };
    for (const auto& c : cases) {
        // Texture 0 removes the paper noise, so white and black land on the process's paper and
        // density colours, compared with near() rather than exact equality.
        const auto f = make("alt_print", {{"process", c.process}, {"texture", 0}});
        EXPECT_TRUE(near(run(*f, Rgb{255, 255, 255}), c.white)) << c.process;
        EXPECT_TRUE(near(run(*f, Rgb{0, 0, 0}), c.black)) << c.process;
    }
}

TEST(AltPrint, ProcessesAreMappedById) {
    // The select lists cyanotype, platinum, van_dyke, salt; the records are
    // kept in another order, so each id must find its own record.
    const auto salt = make("alt_print", {{"process", "salt"}, {"texture", 0}});
    const auto platinum = make("alt_print", {{"process", "platinum"}, {"texture", 0}});
    EXPECT_TRUE(near(run(*salt, Rgb{0, 0, 0}), Rgb{119, 82, 59}));
    EXPECT_TRUE(near(run(*platinum, Rgb{0, 0, 0}), Rgb{62, 51, 44}));
    const auto def = make("alt_print", {{"texture", 0}});
    // An id differing only in case, an unknown id and an empty one all give the default process's
    // black, so the lookup is exact.
    for (const char* odd : {"Salt", "gum", ""}) {
        const auto f = make("alt_print", {{"process", odd}, {"texture", 0}});
        EXPECT_EQ(run(*f, Rgb{0, 0, 0}), run(*def, Rgb{0, 0, 0})) << odd;
    }
    // An unknown id resolves to the cyanotype record, the schema's default.
    EXPECT_EQ(AltPrintFilter::process("nonsense").density_scale, AltPrintFilter::process("cyanotype").density_scale);
}

TEST(AltPrint, MixZeroReturnsTheSource) {
    // Mix 0 returns the source even with full texture and raised exposure, both per pixel and
    // through a whole pass at full fibre weight.
    const auto f = make("alt_print", {{"mix", 0}, {"texture", 100}, {"exposure", 60}});
    for (int v = 0; v < 256; ++v) {
        const Rgb p{uint8_t(v), uint8_t(255 - v), uint8_t((v * 7) & 0xff)};
        ASSERT_EQ(run(*f, p), p) << v;
    }
    const RgbImage src = busy_image(64, 48);
    RenderView view = RenderView::whole(src);
    view.long_edge = 4000.0f;  // fibres at full weight
    EXPECT_TRUE(apply_filter(*f, src, view).value() == src);
}

TEST(AltPrint, FibresFadeInWithTheRenderScale) {
    const auto f = make("alt_print");
    const RgbImage src = solid(4, 4, Rgb{128, 128, 128});
    // The fibre cell is 0.0015 of the long side; it fades in from 0.75 px
    // over 1.25 px (at 1000 px the cell is 1.5 px: u = 0.6, weight 0.648).
    const struct {
        float long_edge, weight;
    } cases[] = {{400, 0}, {499, 0}, {500, 0}, {1000, 0.648f}, {1334, 1}, {4000, 1}};
    for (const auto& c : cases) {
        const RenderView view{c.long_edge, 0, 0, c.long_edge, c.long_edge};
        // prepare is called directly and the stage cast to read its fibre weight; the 4x4 source
        // plays no part in the weight.
        auto stage = f->prepare(src, view).value();
        EXPECT_NEAR(static_cast<const AltPrintStage&>(*stage).fiber_weight(), c.weight, 1e-4f) << c.long_edge;
    }
}

TEST(AltPrint, TextureZeroRemovesThePaperEffects) {
    const auto f = make("alt_print", {{"process", "van_dyke"}, {"texture", 0}});
    const RgbImage src = busy_image(50, 40);
    RenderView view = RenderView::whole(src);
    view.long_edge = 3000.0f;
    const RgbImage out = apply_filter(*f, src, view).value();
    // Without texture the whole pass must equal row_op pixel by pixel, so nothing depends on
    // position.
    for (uint32_t y = 0; y < src.height(); ++y)
        for (uint32_t x = 0; x < src.width(); ++x) ASSERT_EQ(out.at(x, y), run(*f, src.at(x, y))) << x << "," << y;
    // With texture the paper varies across a flat frame.
    const auto textured = make("alt_print", {{"process", "van_dyke"}, {"texture", 100}});
    const RgbImage flat = solid(200, 200, Rgb{255, 255, 255});
    RenderView big{3000, 0, 0, 3000, 3000};
    const RgbImage paper = apply_filter(*textured, flat, big).value();
    int lo = 255, hi = 0;
    for (const Rgb p : paper.pixels()) {
        lo = std::min<int>(lo, p.r);
        hi = std::max<int>(hi, p.r);
    }
    // With texture a flat white frame must spread over at least 3 red codes.
    EXPECT_GE(hi - lo, 3);
}

TEST(AltPrint, RegionRenderMatchesTheWholeFrame) {
    const RgbImage src = busy_image(180, 120);
    const auto f = make("alt_print", {{"process", "salt"}, {"texture", 100}});
    // At the preview's own scale (fibres hidden) and as if zoomed in.
    expect_region_matches_whole(*f, src, Rect{30, 20, 64, 50});
    // A one-column region at the right edge, x = 179.
    expect_region_matches_whole(*f, src, Rect{179, 0, 1, 120});
    const RgbImage big_src = busy_image(1400, 60);
    // A long edge of 1400 gives a 2.1 px fibre cell, so fibres are at full weight in this region.
    expect_region_matches_whole(*f, big_src, Rect{700, 10, 90, 40});
}

TEST(AltPrint, PaperIsValueNoiseAtFramePositions) {
    // Every pixel against value_noise_2d sampled at its whole-frame centre:
    // fibres hidden, fading in and at full weight, blotch cells of a few to
    // many pixels, and a region deep inside a large frame.
    const auto f = make("alt_print", {{"process", "platinum"}, {"texture", 100}, {"exposure", 30}});
    const auto& print = static_cast<const AltPrintFilter&>(*f);
    const RgbImage src = busy_image(260, 24);
    const RenderView views[] = {
        {400, 0, 0, 400, 300},
        {1000, 0, 0, 1000, 700},
        {2500, 17, 5, 2500, 1800},
        {24000, 12345, 6789, 24000, 16000},
    };
    for (const RenderView& view : views) {
        auto stage = f->prepare(src, view).value();
        const float weight = static_cast<const AltPrintStage&>(*stage).fiber_weight();
        // Cells floor at 0.001 so the divisions below never divide by zero; at 400 px the fibre
        // cell is 0.6 px and its weight 0.
        const float fiber_cell = std::max(0.0015f * view.long_edge, 0.001f);
        const float blotch_cell = std::max(0.012f * view.long_edge, 0.001f);
        const RgbImage out = apply_filter(*f, src, view).value();
        for (uint32_t y = 0; y < src.height(); ++y) {
            // The +0.5 samples the pixel centre, and adding the view origin places a region at its
            // whole-frame position. Seeds 1453 and 2017 keep the fibre and blotch fields apart.
            const float py = float(y) + view.origin_y + 0.5f;
            for (uint32_t x = 0; x < src.width(); ++x) {
                const float px = float(x) + view.origin_x + 0.5f;
                const float fiber =
                    weight > 0.0f ? value_noise_2d(px / fiber_cell, py / fiber_cell, 1453) * weight : 0.0f;
                const float blotch = value_noise_2d(px / blotch_cell, py / blotch_cell, 2017);
                // Exact equality: the pass must reproduce print_pixel fed these two noise values.
                ASSERT_EQ(out.at(x, y), print.print_pixel(src.at(x, y), fiber, blotch))
                    << view.long_edge << " at " << x << "," << y;
            }
        }
    }
}

TEST(AltPrint, CatalogueEntry) {
    // Each line gives a parameter's id, label, hint, kind, range, step, default, unit and flags,
    // or a group's id and label.
    expect_schema("alt_print",
                  {
                      "filter alt_print v1 altName altHint",
                      "group process altGroup",
                      "process altProcess altProcessHint select cyanotype [cyanotype:altCyanotype "
                      "platinum:altPlatinum van_dyke:altVanDyke salt:altSalt ]",
                      "contrast altContrast altContrastHint slider -100 100 1 0 percent signed",
                      "exposure altExposure altExposureHint slider -100 100 1 0 percent signed",
                      "group paper altPaperGroup",
                      "texture altTexture altTextureHint slider 0 100 1 35 percent",
                      "mix altMix altMixHint slider 0 100 1 100 percent",
                  });
}

}  // namespace
}  // namespace alt_print_test
