/*
 * Tests for the risograph filter: plate offsets and the margin they need, paper showing through on
 * white, smooth ink films scaled by density, two-level grain whose ink share follows coverage, and
 * agreement between whole renders, regions, worker counts and a one-pixel reference kernel. Most
 * cases rebuild expected colours from the filter's own paper, ink transmittances and separation
 * table instead of hard-coding them, so the tests follow those tables if they change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "core/colour.h"
#include "core/filters/risograph.h"
#include "core/numeric.h"
#include "graphic_test_support.h"

namespace risograph_test {
using namespace karvelo;
using namespace karvelo::graphic_test;

namespace {

// The cast holds only for filters made with the "risograph" id, which every caller here passes to
// make.
const RisographFilter& as_riso(const FilterBox& f) { return static_cast<const RisographFilter&>(*f); }

TEST(Risograph, PlateOffsetsAndMargin) {
    const struct {
        const char* palette;
        double misreg;
        float long_edge;
        std::vector<std::array<int64_t, 2>> offsets;
        uint32_t margin;
    } cases[] = {
        {"pink_blue", 0, 1000, {{0, 0}, {0, 0}}, 1},
        {"pink_blue", 100, 1000, {{0, 0}, {3, -2}}, 5},
        {"yellow_pink_blue", 100, 2500, {{0, 0}, {8, -6}, {-5, 9}}, 11},
        {"green_orange", 40, 1000, {{0, 0}, {1, -1}}, 3},
    };
    // Per the table, the margin is never smaller than the largest plate shift, and source_rect
    // grows each side of the asked bounds by exactly that margin.
    for (const auto& c : cases) {
        const auto f = make("risograph", {{"palette", c.palette}, {"misreg", c.misreg}});
        EXPECT_EQ(as_riso(f).plate_offsets(c.long_edge), c.offsets) << c.palette << " " << c.misreg;
        EXPECT_EQ(f->margin(c.long_edge), c.margin);
        const Bounds b = f->source_rect(Bounds{5, 6, 7, 8}, c.long_edge, 1, 1);
        EXPECT_EQ(b, (Bounds{5.0 - c.margin, 6.0 - c.margin, 7.0 + c.margin, 8.0 + c.margin}));
    }
}

TEST(Risograph, PaperShowsWhereTheSourceIsBrighter) {
    for (const char* pal : {"pink_blue", "red_aqua", "yellow_pink_blue", "green_orange"}) {
        for (double grain : {0.0, 100.0}) {
            const RgbImage out =
                render(*make("risograph", {{"palette", pal}, {"grain", grain}}), solid(40, 30, Rgb{255, 255, 255}));
            // A white source has no coverage, so every pixel must come out as bare paper, with
            // grain off and at full strength.
            for (const Rgb p : out.pixels()) ASSERT_TRUE(near(p, Rgb{243, 239, 229})) << pal << " " << grain;
        }
    }
}

TEST(Risograph, SmoothFilmsAndDensity) {
    const RgbImage src = solid(32, 24, Rgb{170, 120, 150});
    auto flat = [&](double density) {
        const RgbImage out = render(*make("risograph", {{"grain", 0}, {"density", density}}), src);
        for (const Rgb p : out.pixels()) EXPECT_EQ(p, out.at(0, 0)) << density;
        return out.at(0, 0);
    };
    // Density scales coverage, so more density darkens the green channel (the ink absorbs it for
    // this colour).
    const Rgb half = flat(50), normal = flat(100), more = flat(150);
    EXPECT_GT(half.g, normal.g);
    EXPECT_GT(normal.g, more.g);
    // The worked value of the smooth film: paper times each ink's film.
    const auto f = make("risograph", {{"grain", 0}, {"density", 150}});
    const auto& r = as_riso(f);
    float lin[3] = {r.paper()[0], r.paper()[1], r.paper()[2]};
    for (uint32_t k = 0; k < 2; ++k) {
        // Density 150 scales coverage by 1.5 and caps it at 1; each ink's film is then the
        // paper-to-ink mix 1 - c + c * t, and films multiply.
        const float c = std::min(sample_separation(riso_separation_table(0), 170, 120, 150, k) * 1.5f, 1.0f);
        for (int ch = 0; ch < 3; ++ch) lin[ch] *= 1.0f - c + c * r.inks()[k][ch];
    }
    EXPECT_EQ(more, (Rgb{linear_to_srgb8(lin[0]), linear_to_srgb8(lin[1]), linear_to_srgb8(lin[2])}));
}

TEST(Risograph, FullGrainIsTwoLevelWithTheSmoothAverage) {
    const RgbImage src = solid(240, 160, Rgb{200, 150, 170});
    const auto f = make("risograph", {{"grain", 100}, {"misreg", 0}, {"dot", 0.5}});
    const RgbImage dots = render(*f, src);
    std::map<uint32_t, int> colours;
    // Packs the three bytes into one key so identical colours collapse; at full grain only paper,
    // ink 0, ink 1 or both may appear.
    for (const Rgb p : dots.pixels()) ++colours[p.r | p.g << 8 | p.b << 16];
    EXPECT_LE(colours.size(), 4u);  // paper, either ink, both
    EXPECT_GE(colours.size(), 3u);
    const float c0 = sample_separation(riso_separation_table(0), 200, 150, 170, 0);
    const float c1 = sample_separation(riso_separation_table(0), 200, 150, 170, 1);
    const auto& r = as_riso(f);
    // The share of pixels carrying each ink follows its coverage.
    auto printed = [&](bool with0, bool with1) {
        float lin[3];
        for (int ch = 0; ch < 3; ++ch)
            lin[ch] = r.paper()[ch] * (with0 ? r.inks()[0][ch] : 1.0f) * (with1 ? r.inks()[1][ch] : 1.0f);
        return Rgb{linear_to_srgb8(lin[0]), linear_to_srgb8(lin[1]), linear_to_srgb8(lin[2])};
    };
    int ink0 = 0, ink1 = 0;
    for (const Rgb p : dots.pixels()) {
        bool found = false;
        // Bit 0 of m stands for ink 0 and bit 1 for ink 1, so m from 0 to 3 walks paper, ink 0,
        // ink 1 and both.
        for (int m = 0; m < 4 && !found; ++m) {
            if (p == printed(m & 1, m & 2)) {
                found = true;
                ink0 += (m & 1) != 0;
                ink1 += (m & 2) != 0;
            }
        }
        ASSERT_TRUE(found) << tone_test::str(p);
    }
    const float n = float(dots.pixels().size());
    // With a 240 x 160 frame the fraction of pixels inked should match the separation coverage
    // within 0.06.
    EXPECT_NEAR(float(ink0) / n, c0, 0.06f);
    EXPECT_NEAR(float(ink1) / n, c1, 0.06f);
}

TEST(Risograph, RegionsWorkersAndEdges) {
    const RgbImage src = busy_image(170, 120);
    for (const ParamMap& p : {ParamMap::object(), ParamMap{{"palette", "yellow_pink_blue"}, {"misreg", 100}}}) {
        const auto f = make("risograph", p);
        expect_region_matches_whole(*f, src, Rect{0, 0, 50, 40});
        expect_region_matches_whole(*f, src, Rect{77, 51, 93, 69});
        expect_region_matches_whole(*f, src, Rect{169, 0, 1, 1});
        expect_same_with_any_workers(*f, src);
    }
    // A one-pixel-wide image with plate shifts of several pixels still renders at full height,
    // because sampling clamps to the image.
    EXPECT_EQ(render(*make("risograph", {{"misreg", 100}}), busy_image(1, 200)).height(), 200u);
}

// The kernel as first written, one pixel at a time, through the shared
// lookup and noise functions. The banded kernel must give its bytes.
RgbImage reference_render(const RisographFilter& f, const RgbImage& src, const RenderView& view) {
    // Uses the same separation table, noise rank table and plate offsets as the filter, so any
    // byte difference comes from the kernel itself.
    const SeparationTable& table = riso_separation_table(f.palette());
    const auto& rank = riso_noise_rank_table();
    const auto offsets = f.plate_offsets(view.long_edge);
    // One unit-length direction per ink rotates that ink's noise lattice, so the plates' screens
    // do not line up.
    const float dirs[3][2] = {{0.9659258f, 0.25881904f}, {0.25881904f, 0.9659258f}, {0.70710677f, 0.70710677f}};
    // Screen coordinates are in dot units; the 0.001 floor keeps the reciprocal finite for a tiny
    // long edge or dot.
    const float inv_dot = 1.0f / std::max(view.long_edge * f.dot(), 0.001f);
    const int64_t wmax = int64_t(src.width()) - 1, hmax = int64_t(src.height()) - 1;
    RgbImage out = RgbImage::create(src.width(), src.height()).value();
    for (int64_t y = 0; y <= hmax; ++y) {
        // Pixel centres plus the region origin, so a region sees the same screen coordinates as
        // the whole frame.
        const float yy = (float(y) + view.origin_y + 0.5f) * inv_dot;
        for (int64_t x = 0; x <= wmax; ++x) {
            const float xx = (float(x) + view.origin_x + 0.5f) * inv_dot;
            float col[3] = {f.paper()[0], f.paper()[1], f.paper()[2]};
            for (std::size_t k = 0; k < f.inks().size(); ++k) {
                const InkTransmittance& t = f.inks()[k];
                // Each ink reads the source shifted by its plate offset, clamped so edges repeat
                // instead of leaving the image.
                const Rgb p = src.at(uint32_t(std::clamp(x - offsets[k][0], int64_t(0), wmax)),
                                     uint32_t(std::clamp(y - offsets[k][1], int64_t(0), hmax)));
                // Unlike the smooth-film test, coverage is clamped at both ends here.
                const float c = std::clamp(sample_separation(table, p.r, p.g, p.b, uint32_t(k)) * f.density(), 0.0f, 1.0f);
                float film[3];
                for (int ch = 0; ch < 3; ++ch) film[ch] = 1.0f - c + c * t[ch];
                if (f.grain() > 0.0f) {
                    const float u = xx * dirs[k][0] - yy * dirs[k][1];
                    const float v = yy * dirs[k][0] + xx * dirs[k][1];
                    // Ink k uses seeds 101 + 17k and 108 + 17k, giving 101 and 108 for the first
                    // ink and 118 and 125 for the second.
                    const uint32_t seed = 108u + 17u * uint32_t(k);
                    const float na = value_noise_2d(u, v, seed - 7u);
                    const float nb = value_noise_2d(2.03f * u + 0.5f, 2.03f * v + 0.5f, seed);
                    // Two octaves weighted 1 and 0.5 are normalised by 1.5, mapped from [-1, 1] to
                    // [0, 1] and scaled to 4096 table steps.
                    const float q = std::clamp(((nb * 0.5f + na) / 1.5f + 1.0f) * 0.5f, 0.0f, 1.0f) * 4096.0f;
                    // Capping i at 4095 keeps rank[i + 1] inside the table when q reaches 4096.
                    const uint32_t i = std::min<uint32_t>(sat_cast<uint32_t>(std::floor(q)), 4095u);
                    const float th = rank[i] + (q - float(i)) * (rank[i + 1] - rank[i]);
                    // Grain pulls the film toward full ink where coverage beats the interpolated
                    // threshold, otherwise toward bare paper; at grain 1 a pixel is purely one or
                    // the other.
                    for (int ch = 0; ch < 3; ++ch) film[ch] += f.grain() * ((c > th ? t[ch] : 1.0f) - film[ch]);
                }
                for (int ch = 0; ch < 3; ++ch) col[ch] *= film[ch];
            }
            out.row_mut(uint32_t(y))[std::size_t(x)] =
                Rgb{linear_to_srgb8(col[0]), linear_to_srgb8(col[1]), linear_to_srgb8(col[2])};
        }
    }
    return out;
}

// Checks the shipped kernel against reference_render byte for byte.
TEST(Risograph, BandedKernelGivesTheBytesOfThePlainOne) {
    // Several column strips with a ragged end, plate shifts of many pixels
    // (a long edge of 6000 at full misregister), rows clamped at both ends,
    // a region's origin, each palette, grain off and on, and screen
    // coordinates beyond 2^31 (where the eight-lane noise hands over to the
    // one-pixel code); the eight-lane kernel and the one-pixel one alike.
    const RgbImage src = busy_image(613, 53);
    const struct {
        ParamMap params;
        RenderView view;
    } cases[] = {
        {{{"palette", "yellow_pink_blue"}, {"grain", 100}, {"misreg", 100}}, RenderView{6000, 1234, 777, 6000, 4000}},
        {ParamMap::object(), RenderView{6000, 0, 3947, 6000, 4000}},
        {{{"palette", "red_aqua"}, {"grain", 0}, {"density", 150}}, RenderView{613, 0, 0, 613, 53}},
        {{{"palette", "green_orange"}, {"grain", 35}, {"dot", 0.5}, {"density", 50}}, RenderView{1000, 0, 0, 1000, 700}},
        {{{"dot", 0.03}}, RenderView{1000, 3.0e9f, 0, 1000, 700}},
    };
    for (const auto& c : cases) {
        const auto f = make("risograph", c.params);
        const RisographFilter& rf = as_riso(f);
        const RgbImage want = reference_render(rf, src, c.view);
        // Both the full filter path and a directly built stage rendered in bands must give the
        // reference bytes.
        EXPECT_TRUE(apply_filter(*f, src, c.view).value() == want) << c.params.dump();
        EXPECT_TRUE(render_bands(RisographStage(rf, c.view, false), src) == want) << c.params.dump();
    }
}

TEST(Risograph, CatalogueEntry) {
    // Pins the catalogue entry: palette choices, slider ranges, steps and defaults.
    tone_test::expect_schema(
        "risograph",
        {
            "filter risograph v1 rsgName rsgHint",
            "group print rsgGroup",
            "palette rsgPalette rsgPaletteHint select pink_blue [pink_blue:rsgPalPinkBlue red_aqua:rsgPalRedAqua "
            "yellow_pink_blue:rsgPalYellowPinkBlue green_orange:rsgPalGreenOrange ]",
            "density rsgDensity rsgDensityHint slider 50 150 1 100 percent",
            "grain rsgGrain rsgGrainHint slider 0 100 1 60 percent",
            "dot rsgDot rsgDotHint slider 0.03 0.5 0.01 0.08 percent",
            "misreg rsgMisreg rsgMisregHint slider 0 100 1 40 percent",
        });
}

// Pink and blue at a long side of 1000 (dots of 0.8 px): without grain each
// ink is a smooth film of its own colour; at grain 60 % a pixel is 60 % of
// the way from the film to full ink or to bare paper, by the screen noise of
// its ink (seeds 101 and 108 for the first ink, 118 and 125 for the second),
// here along row 3.
TEST(Risograph, InkColoursScreenNoiseAndGrainMix) {
    const struct {
        Rgb colour;
        Rgb film, inked, bare;
        // Row 3's first eight pixels, as a string of '0' and '1', say where the screen inks at
        // grain 60.
        const char* row3;  // x = 0 to 7: 1 where the screen inks
    } cases[] = {
        {{255, 190, 230}, {243, 188, 207}, {243, 134, 189}, {243, 220, 221}, "01100111"},
        {{180, 200, 230}, {179, 191, 211}, {121, 154, 199}, {220, 221, 222}, "10110101"},
    };
    for (const auto& c : cases) {
        const RgbImage flat = solid(24, 8, c.colour);
        RenderView view = RenderView::whole(flat);
        view.long_edge = 1000;
        // Without grain the flat colour gives one film value everywhere, sampled here at (5, 3).
        EXPECT_EQ(apply_filter(*make("risograph", {{"grain", 0}}), flat, view).value().at(5, 3), c.film);
        const RgbImage out = apply_filter(*make("risograph", {{"grain", 60}}), flat, view).value();
        // At grain 60 each pixel in row 3 takes exactly one of two colours, inked or bare, chosen
        // by the screen.
        for (uint32_t x = 0; x < 8; ++x)
            EXPECT_EQ(out.at(x, 3), c.row3[x] == '1' ? c.inked : c.bare) << tone_test::str(c.colour) << " at " << x;
    }
}

}  // namespace
}  // namespace risograph_test
