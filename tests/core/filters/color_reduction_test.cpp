#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "core/filters/color_reduction.h"
#include "graphic_test_support.h"

namespace color_reduction_test {
using namespace karvelo;
using namespace karvelo::graphic_test;

namespace {

uint32_t pack(Rgb p) { return p.r | p.g << 8 | p.b << 16; }

std::set<uint32_t> colours_of(const RgbImage& img) {
    std::set<uint32_t> s;
    for (const Rgb p : img.pixels()) s.insert(pack(p));
    return s;
}

std::unique_ptr<ColorReductionStage> stage_of(const Filter& f, const RgbImage& src, float long_edge) {
    RenderView v = RenderView::whole(src);
    v.long_edge = long_edge;
    auto st = f.prepare(src, v).value();
    return std::unique_ptr<ColorReductionStage>(static_cast<ColorReductionStage*>(st.release()));
}

TEST(ColorReduction, LevelsGiveEvenlySpacedChannelValues) {
    const RgbImage src = busy_image(96, 64);
    const struct {
        double levels;
        std::set<uint8_t> values;
        std::size_t max_colours;
    } cases[] = {
        {2, {0, 255}, 8},
        {4, {0, 85, 170, 255}, 64},
        {16, {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255}, 4096},
    };
    for (const auto& c : cases) {
        for (double dither : {0.0, 50.0}) {
            const RgbImage out =
                render(*make("color_reduction", {{"palette", "levels"}, {"levels", c.levels}, {"dither", dither}}), src);
            for (const Rgb p : out.pixels()) {
                if (dither == 0) {
                    ASSERT_TRUE(c.values.count(p.r) && c.values.count(p.g) && c.values.count(p.b)) << tone_test::str(p);
                }
            }
            if (dither == 0) { EXPECT_LE(colours_of(out).size(), c.max_colours); }
        }
    }
    EXPECT_EQ(quantize_levels(42.4f, 42.6f, 300.0f, 85.0f, 3.0f), (Rgb{0, 85, 255}));
    EXPECT_EQ(quantize_levels(-5.0f, 127.5f, 212.5f, 85.0f, 3.0f), (Rgb{0, 170, 255}));
}

TEST(ColorReduction, FixedPalettesAndTheirCubes) {
    const struct {
        const char* id;
        uint64_t index;
        std::size_t entries;
    } cases[] = {{"one_bit", 0, 2}, {"game_boy", 1, 4}, {"cga", 2, 4}, {"ega", 3, 16}, {"pico8", 4, 16}};
    const RgbImage src = busy_image(80, 60);
    for (const auto& c : cases) {
        const Palette& p = fixed_palette(c.index);
        ASSERT_EQ(p.entries.size(), c.entries) << c.id;
        std::set<uint32_t> allowed;
        for (const Rgb e : p.entries) allowed.insert(pack(e));
        // Dither 0: only palette colours, whatever the dot size.
        for (double dot : {0.02, 0.5}) {
            const RgbImage out = render(*make("color_reduction", {{"palette", c.id}, {"dither", 0}, {"dot", dot}}), src);
            for (const uint32_t col : colours_of(out)) EXPECT_TRUE(allowed.count(col)) << c.id;
        }
        // Each entry is its own nearest colour.
        for (const Rgb e : p.entries) EXPECT_EQ(palette_lookup(p, e.r, e.g, e.b), e) << c.id;
        // Values differing only in the two low bits share a cell; 255 is cell 63.
        EXPECT_EQ(palette_lookup(p, 252, 8, 100), palette_lookup(p, 255, 11, 103));
    }
    EXPECT_NEAR(fixed_palette(0).spread, 255.0f, 1e-3f);
    const Palette& gb = fixed_palette(1);
    EXPECT_EQ(palette_lookup(gb, 0, 0, 0), (Rgb{0x0F, 0x38, 0x0F}));
    EXPECT_EQ(palette_lookup(gb, 255, 255, 255), (Rgb{0x9B, 0xBC, 0x0F}));
}

Rgb hex(uint32_t v) { return Rgb{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// The entries of the fixed palettes, in order.
TEST(ColorReduction, FixedPaletteEntries) {
    const struct {
        uint64_t index;
        std::vector<uint32_t> colours;
    } cases[] = {
        {2, {0x000000, 0x55FFFF, 0xFF55FF, 0xFFFFFF}},
        {3, {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF,
             0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF}},
        {4, {0x000000, 0x1D2B53, 0x7E2553, 0x008751, 0xAB5236, 0x5F574F, 0xC2C3C7, 0xFFF1E8, 0xFF004D, 0xFFA300,
             0xFFEC27, 0x00E436, 0x29ADFF, 0x83769C, 0xFF77A8, 0xFFCCAA}},
    };
    for (const auto& c : cases) {
        std::vector<Rgb> want;
        for (const uint32_t v : c.colours) want.push_back(hex(v));
        EXPECT_EQ(fixed_palette(c.index).entries, want) << c.index;
    }
}

// The redmean weights, at the cell centres (1.5, 1.5, 1.5) and (253.5, ...):
// green counts 4 to blue's 2 + (255 - mean red) / 256, so (0, 0, 45) is
// nearer black than (0, 40, 0) (5677 to 5940); red counts mean red / 256 + 2,
// more in light colours and less in dark ones than blue does.
TEST(ColorReduction, NearestEntryByRedmean) {
    const struct {
        std::vector<Rgb> entries;
        Rgb query, nearest;
    } cases[] = {
        {{{0, 40, 0}, {0, 0, 45}}, {0, 0, 0}, {0, 0, 45}},                // 5940 to 5677; plain distance: the green
        {{{213, 255, 255}, {255, 255, 208}}, {255, 255, 255}, {255, 255, 208}},  // 4789 to 4162
        {{{42, 0, 0}, {0, 0, 38}}, {0, 0, 0}, {42, 0, 0}},                // 3435 to 4001
    };
    for (const auto& c : cases)
        EXPECT_EQ(palette_lookup(prepare_palette(c.entries), c.query.r, c.query.g, c.query.b), c.nearest)
            << tone_test::str(c.query);
}

// The cube, built a line of cells at a time, names for every cell the entry
// that one cell at a time, entries in order and the first of equals kept,
// finds nearest by the same distance: palettes of one to 256 entries, with
// repeated and equally near entries.
TEST(ColorReduction, CubeHoldsTheFirstNearestEntryOfEveryCell) {
    auto nearest_of_cell = [](const std::vector<Rgb>& e, uint32_t ri, uint32_t gi, uint32_t bi) {
        const float rc = float(4 * ri) + 1.5f, gc = float(4 * gi) + 1.5f, bc = float(4 * bi) + 1.5f;
        float best = std::numeric_limits<float>::infinity();
        uint8_t best_i = 0;
        for (std::size_t i = 0; i < e.size(); ++i) {
            const float rbar = (rc + float(e[i].r)) / 2.0f;
            const float dr = rc - float(e[i].r), dg = gc - float(e[i].g), db = bc - float(e[i].b);
            const float d = (2.0f + (255.0f - rbar) / 256.0f) * (db * db) +
                            (4.0f * (dg * dg) + (rbar / 256.0f + 2.0f) * (dr * dr));
            if (d < best) {
                best = d;
                best_i = uint8_t(i);
            }
        }
        return best_i;
    };
    std::vector<std::vector<Rgb>> palettes = {{{7, 200, 90}}, {{0, 0, 0}, {0, 0, 0}, {255, 255, 255}},
                                              {{10, 10, 10}, {10, 10, 18}, {10, 10, 2}, {10, 10, 18}}};
    for (const std::size_t n : {16, 256}) {
        std::vector<Rgb> e;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t h = (i + 1) * 2654435761u;
            e.push_back(Rgb{uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8)});
        }
        e.push_back(e[n / 2]);  // a repeat: never chosen over the first
        e.resize(std::min<std::size_t>(e.size(), 256));
        palettes.push_back(std::move(e));
    }
    for (const auto& e : palettes) {
        const Palette p = prepare_palette(e);
        for (uint32_t ri = 0; ri < 64; ++ri)
            for (uint32_t gi = 0; gi < 64; ++gi)
                for (uint32_t bi = 0; bi < 64; ++bi)
                    ASSERT_EQ(p.cube[ri * 4096 + gi * 64 + bi], nearest_of_cell(e, ri, gi, bi))
                        << e.size() << " entries, cell " << ri << " " << gi << " " << bi;
    }
}

// The Bayer matrix entry by entry: with two levels, full dither and one pixel
// per cell, a pixel turns white when its grey plus the offset of its entry b,
// ((b + 0.5) / 64 - 0.5) x 255, reaches 127.5. Each pixel of `at` has the grey
// that just makes its entry white and each pixel of `below` the grey that just
// leaves it black, so any other entry there flips the pixel.
TEST(ColorReduction, BayerMatrix) {
    static constexpr int kBayer[8][8] = {
        {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
        {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
        {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
    };
    RgbImage at = solid(8, 8, Rgb{}), below = solid(8, 8, Rgb{});
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            const int b = kBayer[y][x];
            const auto a = uint8_t(255 - std::lround(255.0 * b / 64));
            const auto n = uint8_t(255 - std::lround(255.0 * (b + 1) / 64));
            at.row_mut(y)[x] = Rgb{a, a, a};
            below.row_mut(y)[x] = Rgb{n, n, n};
        }
    const auto f = make("color_reduction", {{"palette", "levels"}, {"levels", 2}, {"dither", 100}, {"dot", 0.5}});
    RenderView view = RenderView::whole(at);
    view.long_edge = 200;  // 1 px cells
    EXPECT_EQ(colours_of(apply_filter(*f, at, view).value()), std::set<uint32_t>{0xFFFFFF});
    EXPECT_EQ(colours_of(apply_filter(*f, below, view).value()), std::set<uint32_t>{0});
}

TEST(ColorReduction, OneBitDitherStaysWithinHalfTheAmplitude) {
    // Amplitude 0.5 * 255: offsets within +-63.75 of the pixel's value.
    const auto f = make("color_reduction", {{"palette", "one_bit"}, {"dither", 50}, {"dot", 0.5}});
    const struct {
        uint8_t grey;
        std::set<uint32_t> want;
    } cases[] = {
        {60, {0}},
        {200, {0xFFFFFF}},
        {128, {0, 0xFFFFFF}},
    };
    // 256 px at 0.5 % gives 1 px cells: one sample per pixel.
    for (const auto& c : cases)
        EXPECT_EQ(colours_of(render(*f, solid(256, 256, Rgb{c.grey, c.grey, c.grey}))), c.want) << int(c.grey);
    // Mid grey comes out as an even mix of the 64 Bayer thresholds.
    const RgbImage mid = render(*make("color_reduction", {{"palette", "one_bit"}, {"dither", 100}, {"dot", 0.5}}),
                                solid(256, 256, Rgb{128, 128, 128}));
    int white = 0;
    for (const Rgb p : mid.pixels()) white += p.r == 255;
    EXPECT_NEAR(white, 256 * 256 / 2, 256 * 256 / 32);
}

TEST(ColorReduction, DotsBelowAPixelAverageSubSamples) {
    // 64 px at 0.5 %: 0.32 px dots, so 4 x 4 sub-samples per pixel, each black
    // or white; the pixel is their mean, k / 16 of white, rounded.
    const auto f = make("color_reduction", {{"palette", "one_bit"}, {"dither", 100}, {"dot", 0.5}});
    const RgbImage out = render(*f, solid(64, 64, Rgb{128, 128, 128}));
    std::set<uint8_t> levels;
    for (const Rgb p : out.pixels()) {
        ASSERT_EQ(p.r, p.g);
        const int k = int(std::lround(p.r * 16 / 255.0));
        ASSERT_EQ(p.r, uint8_t(float(k * 255) / 16.0f + 0.5f)) << int(p.r);
        levels.insert(p.r);
    }
    levels.erase(0);
    levels.erase(255);
    EXPECT_FALSE(levels.empty());  // mixed pixels, not just black and white
}

TEST(ColorReduction, DotGeometry) {
    const struct {
        float long_edge;
        double dot;
        float cell;
        uint64_t samples;
    } cases[] = {
        {4000, 0.1, 4, 1}, {1600, 0.1, 2, 1}, {1000, 0.15, 2, 1}, {800, 0.1, 0.8f, 2},
        {400, 0.1, 0.4f, 3}, {100, 0.1, 0.1f, 4},
    };
    const RgbImage src = solid(4, 4, Rgb{1, 2, 3});
    for (const auto& c : cases) {
        const auto f = make("color_reduction", {{"palette", "one_bit"}, {"dot", c.dot}});
        const auto st = stage_of(*f, src, c.long_edge);
        EXPECT_FLOAT_EQ(st->cell(), c.cell) << c.long_edge << " " << c.dot;
        EXPECT_EQ(st->samples(), c.samples) << c.long_edge << " " << c.dot;
        EXPECT_NEAR(st->amplitude(), 0.5f * 255.0f, 1e-3f);
    }
}

TEST(ColorReduction, MedianCutTakesThePhotosOwnColours) {
    // Three distinct colours and a request for 16: exactly those three.
    RgbImage three = solid(30, 10, Rgb{200, 30, 40});
    for (uint32_t y = 0; y < 10; ++y)
        for (uint32_t x = 10; x < 30; ++x) three.row_mut(y)[x] = x < 20 ? Rgb{10, 220, 90} : Rgb{5, 6, 250};
    std::vector<Rgb> pal = build_adaptive_palette(three, 16);
    std::set<uint32_t> got;
    for (const Rgb p : pal) got.insert(pack(p));
    EXPECT_EQ(got, (std::set<uint32_t>{pack(Rgb{200, 30, 40}), pack(Rgb{10, 220, 90}), pack(Rgb{5, 6, 250})}));
    // Two colours asked of three: the cut splits the widest box at its median.
    EXPECT_EQ(build_adaptive_palette(three, 2).size(), 2u);
    EXPECT_EQ(build_adaptive_palette(three, 1), (std::vector<Rgb>{Rgb{72, 85, 127}}));

    // A one-colour photo: one entry, spread 0, no dithering, source unchanged.
    const RgbImage flat = solid(20, 20, Rgb{91, 17, 230});
    const Palette one = prepare_palette(build_adaptive_palette(flat, 16));
    EXPECT_EQ(one.entries, (std::vector<Rgb>{Rgb{91, 17, 230}}));
    EXPECT_EQ(one.spread, 0.0f);
    EXPECT_EQ(palette_lookup(one, 0, 255, 0), (Rgb{91, 17, 230}));
    EXPECT_TRUE(render(*make("color_reduction", {{"dither", 100}}), flat) == flat);
}

// The median cut's palettes, pinned: each split takes the first box of the
// highest score and cuts it at its median, whatever bookkeeping finds them.
TEST(ColorReduction, MedianCutPalettesArePinned) {
    auto hash = [](const std::vector<Rgb>& pal) {
        uint64_t h = 1469598103934665603ull;
        for (const Rgb p : pal)
            for (const uint8_t v : {p.r, p.g, p.b}) h = (h ^ v) * 1099511628211ull;
        return h;
    };
    // A smooth field of many colours and a noisy one.
    RgbImage field = RgbImage::create(400, 300).value();
    for (uint32_t y = 0; y < 300; ++y)
        for (uint32_t x = 0; x < 400; ++x)
            field.row_mut(y)[x] = Rgb{uint8_t(x * 255 / 399), uint8_t((x + y) * 255 / 698), uint8_t(y * 255 / 299)};
    const RgbImage noisy = busy_image(400, 300, 7);
    const struct {
        const RgbImage* image;
        uint64_t colours;
        uint64_t hash;
    } cases[] = {
        {&field, 2, 5032266080410426934ull},
        {&field, 5, 8035231100457307126ull},
        {&field, 16, 14275168877467369335ull},
        {&field, 64, 10439947344109616846ull},
        {&field, 129, 11681654583507710047ull},
        {&field, 256, 602488917960514868ull},
        {&noisy, 2, 10281152130594822430ull},
        {&noisy, 5, 4896920642089169228ull},
        {&noisy, 16, 4657178912042664219ull},
        {&noisy, 64, 18378425632728926966ull},
        {&noisy, 129, 13977702310316245848ull},
        {&noisy, 256, 7983964062768489272ull},
    };
    for (const auto& c : cases) {
        const std::vector<Rgb> pal = build_adaptive_palette(*c.image, c.colours);
        EXPECT_EQ(hash(pal), c.hash) << (c.image == &field ? "field " : "noisy ") << c.colours << " colours, "
                                     << pal.size() << " entries";
    }
}

TEST(ColorReduction, SamplingStepFollowsTheImageArea) {
    // Odd columns carry a second colour: seen only when every column is sampled.
    const struct {
        uint32_t side;
        std::size_t colours;
    } cases[] = {{1, 1}, {1024, 2}, {2048, 1}};
    for (const auto& c : cases) {
        RgbImage img = solid(c.side, c.side, Rgb{0, 0, 0});
        for (uint32_t y = 0; y < c.side; ++y)
            for (uint32_t x = 1; x < c.side; x += 2) img.row_mut(y)[x] = Rgb{255, 255, 255};
        EXPECT_EQ(build_adaptive_palette(img, 8).size(), c.colours) << c.side;
    }
}

TEST(ColorReduction, AnalysisStoresThePaletteRendersWithoutItBuildTheirOwn) {
    const RgbImage src = busy_image(120, 90);
    auto analysed = make("color_reduction", {{"colors", 8}});
    EXPECT_TRUE(analysed->needs_analysis());
    EXPECT_FALSE(make("color_reduction", {{"palette", "ega"}})->needs_analysis());
    ASSERT_TRUE(analysed->analyze(src).ok());
    auto& cr = static_cast<ColorReductionFilter&>(*analysed);
    ASSERT_TRUE(cr.palette().has_value());
    EXPECT_EQ(cr.palette()->entries.size(), 8u);
    const auto fresh = make("color_reduction", {{"colors", 8}});
    EXPECT_TRUE(render(*analysed, src) == render(*fresh, src));
}

TEST(ColorReduction, RegionsAndWorkers) {
    const RgbImage src = busy_image(140, 100);
    for (const ParamMap& p : {ParamMap{{"palette", "pico8"}, {"dot", 3}}, ParamMap{{"palette", "levels"}, {"dot", 0.2}},
                              ParamMap{{"palette", "cga"}, {"dot", 0.5}, {"dither", 100}}}) {
        const auto f = make("color_reduction", p);
        expect_region_matches_whole(*f, src, Rect{0, 0, 30, 20});
        expect_region_matches_whole(*f, src, Rect{33, 47, 107, 53});
        expect_same_with_any_workers(*f, src);
        EXPECT_EQ(f->margin(1000), 0u);
    }
}

TEST(ColorReduction, CatalogueEntry) {
    tone_test::expect_schema(
        "color_reduction",
        {
            "filter color_reduction v1 palName palHint",
            "group palette palGroup",
            "palette palPalette palPaletteHint select adaptive [adaptive:palAdaptive levels:palLevelsOption "
            "one_bit:palOneBit game_boy:palGameBoy cga:palCga ega:palEga pico8:palPico8 ]",
            "colors palColors palColorsHint slider 2 256 1 16 none if palette=\"adaptive\"",
            "levels palLevels palLevelsHint slider 2 16 1 4 none if palette=\"levels\"",
            "group dither palGroupDither",
            "dither palDither palDitherHint slider 0 100 1 50 percent",
            "dot palDot palDotHint slider 0.02 0.5 0.01 0.1 percent",
        });
}

}  // namespace
}  // namespace color_reduction_test
