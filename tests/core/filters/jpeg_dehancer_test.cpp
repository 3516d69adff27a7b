#include <gtest/gtest.h>

#include <bit>

#include "core/colour.h"
#include "core/filters/jpeg_dehancer.h"
#include "light_test_support.h"
#include "tone_test_support.h"

namespace jpeg_dehancer_test {
using namespace karvelo;
using namespace karvelo::tone_test;
using namespace karvelo::light_test;

namespace {

auto make_jpg(const ParamMap& p) { return build<JpegDehancerFilter, JpegDehancerFactory>(p); }

QuantPair tables(uint32_t quality) {
    return QuantPair{scale_quant_table(LUMA_QUANT_BASE, quality), scale_quant_table(CHROMA_QUANT_BASE, quality)};
}

McuTile flat_tile(Rgb c) {
    McuTile t{};
    for (std::size_t i = 0; i < 256; ++i) t[3 * i] = c.r, t[3 * i + 1] = c.g, t[3 * i + 2] = c.b;
    return t;
}

Rgb tile_px(const McuTile& t, std::size_t r, std::size_t c) {
    const std::size_t o = 3 * (16 * r + c);
    return Rgb{t[o], t[o + 1], t[o + 2]};
}

// The shifted run done plainly: every generation in place over the whole
// frame, each followed by the hash of the whole frame.
struct PlainRun {
    RgbImage frame;
    uint32_t generations_run;
    bool one_more;  // stopped early, then one more generation for the parity
};
PlainRun plain_shifted_run(const RgbImage& img, float ox, float oy, const QuantPair& q,
                                                uint32_t generations) {
    RgbImage frame = img.try_clone().value();
    uint64_t h1 = 0, h2 = 0;
    for (uint32_t i = 0; i < generations; ++i) {
        jpeg_frame_generation(frame, jpeg_grid_phase(ox, i), jpeg_grid_phase(oy, i), q);
        const uint64_t h = frame_hash(frame);
        if (i >= 2 && h == h2) {
            if ((generations - (i + 1)) % 2 == 0) return {std::move(frame), i + 1, false};
            jpeg_frame_generation(frame, jpeg_grid_phase(ox, i + 1), jpeg_grid_phase(oy, i + 1), q);
            return {std::move(frame), i + 2, true};
        }
        h2 = h1;
        h1 = h;
    }
    return {std::move(frame), generations, false};
}

TEST(JpegDehancer, Catalogue) {
    const std::vector<std::string> want = {
        "filter jpeg_dehancer v1 jpgName jpgHint",
        "group jpeg jpgGroup",
        "quality jpgQuality jpgQualityHint slider 1 100 1 10 none",
        "generations jpgGens jpgGensHint slider 1 1000 1 1 none",
        "shift jpgShift jpgShiftHint checkbox false",
    };
    EXPECT_EQ(schema_lines(JpegDehancerFactory{}.schema()), want);
    ASSERT_NE(FilterRegistry::find("jpeg_dehancer"), nullptr);
    // Ninth in the catalogue, between halation_film and orton.
    const auto all = FilterRegistry::all();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i]->id() == "jpeg_dehancer") {
            ASSERT_GT(i, 0u);
            ASSERT_LT(i + 1, all.size());
            EXPECT_EQ(all[i - 1]->id(), "halation_film");
            EXPECT_EQ(all[i + 1]->id(), "orton");
        }
}

TEST(JpegDehancer, QuantTablesAndBasis) {
    const struct {
        uint32_t q;
        std::array<float, 8> luma, chroma;
    } cases[] = {
        {10, {80, 55, 50, 80, 120, 200, 255, 255}, {85, 90, 120, 235, 255, 255, 255, 255}},
        {90, {3, 2, 2, 3, 5, 8, 10, 12}, {3, 4, 5, 9, 20, 20, 20, 20}},
        {50, {16, 11, 10, 16, 24, 40, 51, 61}, {17, 18, 24, 47, 99, 99, 99, 99}},
        {1, {255, 255, 255, 255, 255, 255, 255, 255}, {255, 255, 255, 255, 255, 255, 255, 255}},
        {100, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        const QuantPair t = tables(c.q);
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(t.luma[i], c.luma[i]) << c.q << " " << i;
            EXPECT_EQ(t.chroma[i], c.chroma[i]) << c.q << " " << i;
        }
    }
    for (float v : tables(1).luma) EXPECT_EQ(v, 255.0f);
    for (float v : tables(100).chroma) EXPECT_EQ(v, 1.0f);

    const auto& C = dct_basis();
    for (int x = 0; x < 8; ++x) EXPECT_EQ(std::bit_cast<uint32_t>(C[std::size_t(x)]), 0x3EB504F3u);
    EXPECT_FLOAT_EQ(C[8 * 1 + 0], 0.5f * std::cos(3.14159265f / 16));
    EXPECT_FLOAT_EQ(C[8 * 4 + 1], 0.5f * std::cos(12 * 3.14159265f / 16));
    // Rows are orthonormal.
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            float dot = 0;
            for (int x = 0; x < 8; ++x) dot += C[std::size_t(8 * u + x)] * C[std::size_t(8 * v + x)];
            EXPECT_NEAR(dot, u == v ? 1.0f : 0.0f, 1e-6) << u << "," << v;
        }
}

// The block round trip as plain dot products, one output at a time.
void plain_block_roundtrip(std::array<float, 64>& S, const QuantTable& Q) {
    const auto& C = dct_basis();
    float T[64], F[64], W[64];
    for (int y = 0; y < 8; ++y)
        for (int v = 0; v < 8; ++v) {
            float acc = 0.0f;
            for (int x = 0; x < 8; ++x) acc += C[std::size_t(8 * v + x)] * S[std::size_t(8 * y + x)];
            T[8 * y + v] = acc;
        }
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            float acc = 0.0f;
            for (int y = 0; y < 8; ++y) acc += C[std::size_t(8 * u + y)] * T[8 * y + v];
            const float q = Q[std::size_t(8 * u + v)];
            F[8 * u + v] = std::round(acc / q) * q;
        }
    for (int y = 0; y < 8; ++y)
        for (int v = 0; v < 8; ++v) {
            float acc = 0.0f;
            for (int u = 0; u < 8; ++u) acc += C[std::size_t(8 * u + y)] * F[8 * u + v];
            W[8 * y + v] = acc;
        }
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            float acc = 0.0f;
            for (int v = 0; v < 8; ++v) acc += C[std::size_t(8 * v + x)] * W[8 * y + v];
            S[std::size_t(8 * y + x)] = acc;
        }
}

TEST(JpegDehancer, BlockRoundTripMatchesPlainDotProducts) {
    // Level-shifted samples: busy, flat with noise, and the extremes (chroma
    // can reach 128 before subsampling), at every quality for both tables.
    uint32_t seed = 1;
    const auto next = [&seed] { return seed = hash_u32(seed); };
    for (uint32_t quality = 1; quality <= 100; ++quality)
        for (const QuantTable& q : {scale_quant_table(LUMA_QUANT_BASE, quality), scale_quant_table(CHROMA_QUANT_BASE, quality)})
            for (int kind = 0; kind < 3; ++kind) {
                std::array<float, 64> block{};
                for (float& v : block)
                    v = kind == 0 ? float(int(next() % 257) - 128) : kind == 1 ? float(int(next() % 5) + 40) : (next() & 1) ? 128.0f : -128.0f;
                std::array<float, 64> want = block;
                plain_block_roundtrip(want, q);
                jpeg_block_roundtrip(block, q);
                for (std::size_t i = 0; i < 64; ++i)
                    ASSERT_EQ(std::bit_cast<uint32_t>(block[i]), std::bit_cast<uint32_t>(want[i])) << quality << " " << kind << " " << i;
            }
}

TEST(JpegDehancer, FlatTileRoundTrips) {
    const struct {
        uint32_t q;
        Rgb in, out;
    } cases[] = {
        {100, {129, 129, 129}, {129, 129, 129}}, {100, {255, 0, 0}, {254, 0, 0}}, {50, {129, 129, 129}, {128, 128, 128}},
        {50, {77, 77, 77}, {78, 78, 78}},        {50, {255, 0, 0}, {254, 0, 2}},  {50, {0, 255, 0}, {1, 255, 0}},
        {10, {200, 200, 200}, {198, 198, 198}},
    };
    for (const auto& c : cases) {
        McuTile t = flat_tile(c.in);
        jpeg_mcu_roundtrip(t, tables(c.q));
        EXPECT_EQ(t, flat_tile(c.out)) << c.q << " " << str(c.in) << " -> " << str(tile_px(t, 5, 7));
    }
    // Blue pushes Cb to 256 before subsampling; nothing clamps it early.
    McuTile blue = flat_tile(Rgb{0, 0, 255});
    jpeg_mcu_roundtrip(blue, tables(100));
    EXPECT_TRUE(near(tile_px(blue, 3, 3), Rgb{0, 0, 255}, 2));
}

TEST(JpegDehancer, TileGridAndGenerations) {
    const struct {
        uint32_t phase, width;
        std::vector<int64_t> want;
    } cols[] = {{0, 40, {0, 16, 32}}, {0, 5, {0}}, {8, 16, {-8, 8}}, {8, 9, {-8, 8}}, {8, 8, {-8}}, {5, 3, {-11}},
                {15, 33, {-1, 15, 31}}};
    for (const auto& c : cols) EXPECT_EQ(mcu_column_starts(c.phase, c.width), c.want) << c.phase << " " << c.width;

    // Loading past the edges repeats row 0 and column 0; storing keeps only the inside.
    const RgbImage img = busy_image(20, 10);
    const McuTile t = load_mcu_tile(img, -5, -3);
    EXPECT_EQ(tile_px(t, 0, 0), img.at(0, 0));
    EXPECT_EQ(tile_px(t, 2, 7), img.at(2, 0));
    EXPECT_EQ(tile_px(t, 3, 5), img.at(0, 0));
    EXPECT_EQ(tile_px(t, 12, 15), img.at(10, 9));
    RgbImage dst = solid(20, 10, Rgb{1, 2, 3});
    store_mcu_tile(dst.pixels_mut(), 20, 10, -5, -3, t);
    EXPECT_EQ(dst.at(0, 0), img.at(0, 0));
    EXPECT_EQ(dst.at(10, 9), img.at(10, 9));
    EXPECT_EQ(dst.at(11, 9), (Rgb{1, 2, 3}));

    // Quality 10 settles a flat 200 at 198 after two round trips.
    const RgbImage flat = solid(16, 16, Rgb{200, 200, 200});
    for (uint32_t g : {1u, 2u, 7u, 1000u})
        EXPECT_EQ(jpeg_tile_generations(flat, 0, 0, tables(10), g), flat_tile(Rgb{198, 198, 198})) << g;
    // Fixed grid: per-tile generations equal whole-frame generations.
    // The early stops (settled or alternating tiles) keep the parity of a full run.
    const RgbImage busy = busy_image(45, 37);
    for (uint32_t phase : {0u, 8u, 13u}) {
        const uint32_t py = phase == 0 ? 0 : 16 - phase;
        RgbImage frame = busy.try_clone().value();
        uint32_t done = 0;
        for (uint32_t gens : {1u, 2u, 3u, 4u, 7u, 20u}) {
            for (; done < gens; ++done) jpeg_frame_generation(frame, phase, py, tables(20));
            RgbImage tiled = solid(45, 37, Rgb{0, 0, 0});
            for (int64_t y = py > 0 ? int64_t(py) - 16 : 0; y < 37; y += 16)
                for (int64_t x : mcu_column_starts(phase, 45))
                    store_mcu_tile(tiled.pixels_mut(), 45, 37, x, y, jpeg_tile_generations(busy, x, y, tables(20), gens));
            EXPECT_EQ(tiled, frame) << "phase " << phase << ", " << gens << " generations";
        }
    }
}

// The shifted run recomputes only the tiles whose input changed and rehashes
// only the chunks that changed: the same frames and the same stop as the plain
// loop, over grid origins, sizes around and below a macroblock, qualities and
// generation counts that run to the end or stop early on either parity.
TEST(JpegDehancer, ShiftedRunMatchesThePlainLoop) {
    const struct {
        uint32_t w, h;
        float ox, oy;
        uint32_t quality;
    } cases[] = {
        {45, 37, 0, 0, 5},     {83, 61, 37.4f, 12.6f, 20}, {13, 7, 0, 0, 67},   {9, 20, 3, 8, 10},
        {16, 16, -5, 21, 40},  {50, 34, 8, 0, 95},         {31, 18, 11, 5, 67}, {1, 1, 4, 4, 5},
        {64, 48, 0, 0, 60},
    };
    uint32_t full = 0, stopped = 0, stopped_with_one_more = 0;
    for (const auto& c : cases) {
        const RgbImage img = busy_image(c.w, c.h);
        for (uint32_t gens : {1u, 2u, 3u, 6u, 7u, 40u, 41u}) {
            const auto [want, run, one_more] = plain_shifted_run(img, c.ox, c.oy, tables(c.quality), gens);
            (one_more ? stopped_with_one_more : run == gens ? full : stopped) += 1;
            for (std::size_t workers : {std::size_t(1), par::worker_count()}) {
                par::ScopedWorkerLimit limit(workers);
                const ShiftedRun got = jpeg_shifted_generations(img, c.ox, c.oy, tables(c.quality), gens).value();
                EXPECT_EQ(got.frame, want) << c.w << "x" << c.h << " q" << c.quality << ", " << gens << " generations";
                EXPECT_EQ(got.generations_run, run) << c.w << "x" << c.h << " q" << c.quality << ", " << gens;
            }
        }
    }
    EXPECT_GT(full, 0u);
    EXPECT_GT(stopped, 0u);
    EXPECT_GT(stopped_with_one_more, 0u);
}

TEST(JpegDehancer, ReadingAndHalo) {
    const struct {
        double quality, gens;
        uint32_t want_q, want_g;
    } cases[] = {{10.4, 1.4, 10, 1}, {10.5, 2.5, 11, 3}, {0, 0, 1, 1}, {-4, -9, 1, 1}, {250, 5000, 100, 1000}};
    for (const auto& c : cases) {
        const auto f = make_jpg({{"quality", c.quality}, {"generations", c.gens}});
        EXPECT_EQ(f->quant.luma, scale_quant_table(LUMA_QUANT_BASE, c.want_q)) << c.quality;
        EXPECT_EQ(f->quant.chroma, scale_quant_table(CHROMA_QUANT_BASE, c.want_q)) << c.quality;
        EXPECT_EQ(f->generations, c.want_g) << c.gens;
    }
    const struct {
        bool shift;
        double gens;
        uint32_t m;
    } halos[] = {{false, 1, 16},  {false, 500, 16}, {true, 1, 16},
                 {true, 2, 24},   {true, 9, 80},    {true, 20, 168},
                 {true, 32, 264}, {true, 33, 264},  {true, 1000, 264}};
    for (const auto& h : halos) {
        const auto f = make_jpg({{"shift", h.shift}, {"generations", h.gens}});
        EXPECT_EQ(f->margin(1600), h.m) << h.shift << " " << h.gens;
        EXPECT_EQ(f->margin_xy(5), (MarginXY{h.m, h.m}));
        EXPECT_EQ(f->source_rect(Bounds{10, 10, 20, 20}, 1600, 0, 0),
                  (Bounds{10.0 - h.m, 10.0 - h.m, 20.0 + h.m, 20.0 + h.m}));
    }
    EXPECT_EQ(jpeg_grid_phase(37.4f, 0), 11u);
    EXPECT_EQ(jpeg_grid_phase(12.6f, 0), 3u);
    EXPECT_EQ(jpeg_grid_phase(12.6f, 1), 11u);
    EXPECT_EQ(jpeg_grid_phase(0.0f, 3), 8u);
    EXPECT_EQ(jpeg_grid_phase(NAN, 0), 0u);
}

// With the shift, each generation can carry a difference from a tile cut by
// the rendered area's edge 8 px further in. The margin covers that reach for
// SHIFT_EXACT_GENERATIONS generations: up to there a region is its crop; past
// there only its rim, within the uncovered reach of its cut sides, can differ.
TEST(JpegDehancer, ShiftedRegionsAreExactUpToTheCoveredReach) {
    const RgbImage img = busy_image(1400, 48);
    const RenderView whole = RenderView::whole(img);
    const Rect want{560, 0, 280, 48};  // cut on the left and right; rows reach the photo's edges
    for (const uint32_t gens : {SHIFT_EXACT_GENERATIONS, SHIFT_EXACT_GENERATIONS + 8}) {
        SCOPED_TRACE(gens);
        const auto f = make_jpg({{"quality", 5.0}, {"generations", double(gens)}, {"shift", true}});
        const uint32_t m = f->margin(whole.long_edge);
        EXPECT_EQ(m, 16 + 8 * (SHIFT_EXACT_GENERATIONS - 1));
        const RgbImage full = apply_filter(*f, img, whole).value();
        RenderView view = whole;
        view.origin_x = float(want.x - m);
        const RgbImage part =
            apply_filter(*f, img.crop(Rect{want.x - m, 0, want.w + 2 * m, img.height()}).value(), view).value();
        const uint32_t rim = 16 + 8 * (gens - 1) - m;  // 0, then 64 px
        const Rect sure{want.x + rim, 0, want.w - 2 * rim, want.h};
        EXPECT_TRUE(part.crop(Rect{m + rim, 0, sure.w, sure.h}).value() == full.crop(sure).value());
    }
    // A longer run than the margin covers reads the whole frame; shorter ones
    // their halo.
    const Bounds area{560, 10, 840, 40};
    const auto longer = make_jpg({{"generations", double(SHIFT_EXACT_GENERATIONS + 1)}, {"shift", true}});
    const Bounds read = longer->source_rect(area, 1400, 1400, 48);
    EXPECT_TRUE(read.x0 <= 0 && read.y0 <= 0 && read.x1 >= 1400 && read.y1 >= 48);
    const uint32_t m = 16 + 8 * (SHIFT_EXACT_GENERATIONS - 1);
    const auto covered = make_jpg({{"generations", double(SHIFT_EXACT_GENERATIONS)}, {"shift", true}});
    EXPECT_EQ(covered->source_rect(area, 1400, 1400, 48), (Bounds{560.0 - m, 10.0 - m, 840.0 + m, 40.0 + m}));
    const auto unshifted = make_jpg({{"generations", 100.0}});
    EXPECT_EQ(unshifted->source_rect(area, 1400, 1400, 48), (Bounds{544, -6, 856, 56}));
}

TEST(JpegDehancer, RendersAcrossModesRegionsAndWorkers) {
    const RgbImage img = busy_image(83, 61);
    const RenderView view = RenderView::whole(img);
    // One generation: the same pixels with and without the shift.
    const RgbImage one = render_any_workers(*make_jpg({{"quality", 15.0}}), img, view);
    EXPECT_EQ(render_any_workers(*make_jpg({{"quality", 15.0}, {"shift", true}}), img, view), one);
    EXPECT_NE(one, img);
    // With the shift, the frame loop's early stop gives the image of a full run.
    {
        RgbImage frame = img.try_clone().value();
        uint32_t done = 0;
        for (uint32_t gens : {2u, 3u, 6u, 7u, 30u, 31u}) {
            for (; done < gens; ++done) jpeg_frame_generation(frame, 8 * (done % 2), 8 * (done % 2), tables(5));
            const auto f = make_jpg({{"quality", 5.0}, {"generations", double(gens)}, {"shift", true}});
            EXPECT_EQ(apply_filter(*f, img, view).value(), frame) << gens << " generations";
        }
        // A frame that one grid leaves as it is while the other still changes
        // it (generation 10 keeps it, 11 does not): only a repeat two
        // generations apart ends the run early.
        RgbImage bars = RgbImage::create(4, 5).value();
        for (uint32_t y = 0; y < 5; ++y)
            for (uint32_t x = 0; x < 4; ++x) bars.row_mut(y)[x] = x < 3 ? Rgb{40, 20, 215} : Rgb{200, 100, 55};
        RgbImage full = bars.try_clone().value();
        for (uint32_t i = 0; i < 31; ++i) jpeg_frame_generation(full, 8 * (i % 2), 8 * (i % 2), tables(67));
        const auto f = make_jpg({{"quality", 67.0}, {"generations", 31.0}, {"shift", true}});
        EXPECT_EQ(apply_filter(*f, bars, RenderView::whole(bars)).value(), full);
    }
    // Grey stays grey.
    RgbImage grey = img.try_clone().value();
    for (Rgb& p : grey.pixels_mut()) p = Rgb{p.g, p.g, p.g};
    for (bool shift : {false, true}) {
        const RgbImage g = apply_filter(*make_jpg({{"quality", 30.0}, {"generations", 5.0}, {"shift", shift}}), grey, view)
                               .value();
        for (Rgb p : g.pixels()) ASSERT_TRUE(p.r == p.g && p.g == p.b) << str(p);
    }
    // Regions grown by the halo match the whole render.
    for (bool shift : {false, true}) {
        const auto f = make_jpg({{"quality", 12.0}, {"generations", 4.0}, {"shift", shift}});
        render_any_workers(*f, img, view);
        for (Rect r : {Rect{37, 13, 20, 30}, Rect{0, 0, 9, 9}, Rect{70, 50, 13, 11}}) expect_region_equals_crop(*f, img, r);
    }
    // Smaller than a macroblock.
    const RgbImage tiny = busy_image(7, 5);
    for (bool shift : {false, true}) {
        const RgbImage t = apply_filter(*make_jpg({{"generations", 3.0}, {"shift", shift}}), tiny, view).value();
        EXPECT_EQ(t.width(), 7u);
    }
    // The shifted mode copies the frame: its allocation failure is the render's.
    const auto shifted = make_jpg({{"shift", true}, {"generations", 3.0}});
    expect_prepare_oom(*shifted, img, view, uint64_t(83) * 61 * 3);
}

}  // namespace
}  // namespace jpeg_dehancer_test
