/*
 * Tests a film filter that sends each channel through a tone lookup table shaped by exposure,
 * contrast, toe, shoulder and fade, then adds grain built from two octaves of value noise, scaled
 * by a weight table indexed by the curved pixel's luma. The tests read the filter's tables, chroma
 * and grain size directly, check which stage prepare returns, and compare rendered pixels with two
 * reference renders written here: a per-pixel noise sum and a row-by-row lattice render. The grain
 * is sampled at whole-frame pixel centres, so a region render must equal the same pixels of the
 * whole render.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/colour.h"
#include "core/filters/film.h"
#include "core/numeric.h"
#include "tone_test_support.h"

namespace film_test {
using namespace karvelo;
using namespace karvelo::tone_test;

namespace {

// The static_cast assumes the box holds a FilmFilter; every box passed here comes from
// make("film", ...).
const FilmFilter& as_film(const FilterBox& f) { return static_cast<const FilmFilter&>(*f); }

TEST(Film, CharacteristicCurves) {
    // Each case gives an input code, the lookup table entry expected for it and the allowed
    // difference.
    const struct {
        ParamMap params;
        int code, out, tol;
    } cases[] = {
        {ParamMap::object(), 0, 1, 1},
        {ParamMap::object(), 128, 128, 1},
        {ParamMap::object(), 255, 248, 1},
        {{{"toe", 0}, {"shoulder", 0}}, 255, 254, 1},
        {{{"toe", 0}, {"shoulder", 0}}, 128, 128, 1},
        {{{"toe", 0}, {"shoulder", 0}}, 64, 64, 1},
        {{{"fade", 20}}, 0, 52, 1},  // at least 51
    };
    // With toe and shoulder both 0 the curve stays within 1 of the identity at 64, 128 and 255,
    // while the defaults lift 0 to 1 and pull 255 down to 248.
    for (const auto& c : cases) {
        const auto f = make("film", c.params);
        EXPECT_NEAR(as_film(f).tone_lut()[c.code], c.out, c.tol) << c.params.dump() << " code " << c.code;
    }
    // Fade 20 must raise black to at least 51, which is 20% of 255.
    const auto faded = make("film", {{"fade", 20}});
    EXPECT_GE(as_film(faded).tone_lut()[0], 51);
    // Exposure lifts and contrast steepens around the shifted mid-grey.
    const auto bright = make("film", {{"exposure", 1}});
    // One stop of exposure must raise code 100 by more than 20 above the default curve, and
    // contrast 200 must pull code 60 below 50.
    EXPECT_GT(as_film(bright).tone_lut()[100], as_film(make("film")).tone_lut()[100] + 20);
    const auto steep = make("film", {{"contrast", 200}});
    EXPECT_LT(as_film(steep).tone_lut()[60], 50);
}

// The weight is 0.1 at both ends of the luma range and 1 in the middle, so the shadows and
// highlights keep a tenth of the grain.
TEST(Film, GrainWeightPeaksInTheMidtones) {
    const auto f = make("film");
    const auto& w = as_film(f).grain_weight();
    EXPECT_FLOAT_EQ(w[0], 0.1f);
    EXPECT_FLOAT_EQ(w[255], 0.1f);
    EXPECT_NEAR(w[127], 1.0f, 1e-4f);
    EXPECT_NEAR(w[128], 1.0f, 1e-4f);
}

// With amount 0, prepare returns a curve-only stage and each output channel is exactly the table
// entry for its input; with the default amount it returns a grain stage.
TEST(Film, WithoutGrainOnlyTheCurve) {
    const auto f = make("film", {{"amount", 0}, {"toe", 70}, {"fade", 5}});
    const RgbImage src = busy_image(40, 30);
    auto stage = f->prepare(src, RenderView::whole(src)).value();
    EXPECT_NE(dynamic_cast<const FilmCurveStage*>(stage.get()), nullptr);
    const RgbImage out = apply_filter(*f, src, RenderView::whole(src)).value();
    const auto& t = as_film(f).tone_lut();
    for (uint32_t y = 0; y < src.height(); ++y)
        for (uint32_t x = 0; x < src.width(); ++x) {
            const Rgb p = src.at(x, y);
            ASSERT_EQ(out.at(x, y), (Rgb{t[p.r], t[p.g], t[p.b]}));
        }
    EXPECT_NE(dynamic_cast<const FilmGrainStage*>(make("film")->prepare(src, RenderView::whole(src)).value().get()),
              nullptr);
}

// The grain as the sum of two octaves of value noise at whole-frame pixel
// centres, mixed and weighted as a film grain stage does it.
Rgb reference_grain(const FilmFilter& f, Rgb p, float fx, float fy, float cell, float amplitude) {
    // Field 0 is shared by all three channels and fields 1 to 3 belong to red, green and blue;
    // octave o adds o to each seed.
    const uint32_t seeds[4] = {77, 161, 259, 357};
    float n[4] = {0, 0, 0, 0};
    // The second octave has cells half as large and weight 0.6 against the first octave's 0.8.
    const float inv[2] = {1.0f / cell, 1.0f / (0.5f * cell)};
    const float wo[2] = {0.8f, 0.6f};
    for (int o = 0; o < 2; ++o)
        for (int k = 0; k < 4; ++k)
            n[k] += value_noise_2d(fx * inv[o], fy * inv[o], seeds[k] + uint32_t(o)) * wo[o];
    const auto& t = f.tone_lut();
    const float c = f.chroma();
    // The mono and colour weights are scaled so that their squares sum to 1: for c = 0.6, norm =
    // sqrt(0.36 + 0.16) ≈ 0.7211, mono ≈ 0.5547 and col ≈ 0.8321.
    const float norm = std::sqrt(c * c + (1 - c) * (1 - c));
    const float mono = (1 - c) / norm, col = c / norm;
    const uint8_t ch[3] = {t[p.r], t[p.g], t[p.b]};
    // Luma is taken from the curved channels with Rec. 709 weights, then rounded and capped at 255
    // to index the weight table; d is the grain strength in code units.
    const float luma = 0.2126f * ch[0] + 0.7152f * ch[1] + 0.0722f * ch[2];
    const float d = f.grain_weight()[std::min(255, int(std::lround(luma)))] * amplitude * 255.0f;
    uint8_t out[3];
    for (int i = 0; i < 3; ++i) out[i] = scale255_to_code(float(ch[i]) + d * (mono * n[0] + col * n[i + 1]));
    return Rgb{out[0], out[1], out[2]};
}

TEST(Film, GrainIsTwoOctavesOfValueNoiseAtFramePositions) {
    const auto f = make("film", {{"amount", 100}, {"size", 0.3}, {"chroma", 60}});
    const RgbImage src = busy_image(120, 70);
    RenderView view{2000, 310, 45, 2000, 1400};  // a region of a larger frame
    auto stage = f->prepare(src, view).value();
    const float amplitude = static_cast<const FilmGrainStage&>(*stage).amplitude();
    // The cell is 0.003 × 2000 = 6 px, at least one pixel, so amount 100 gives 0.08 divided by the
    // noise's standard deviation.
    EXPECT_NEAR(amplitude, 0.08f / grain_noise_sigma(), 1e-6f);  // 6 px cell: full strength
    const RgbImage out = apply_filter(*f, src, view).value();
    const float cell = 0.003f * 2000.0f;
    int exact = 0;
    for (uint32_t y = 0; y < src.height(); ++y)
        for (uint32_t x = 0; x < src.width(); ++x) {
            // Frame coordinates are the pixel centre plus the view origin (310, 45), so the noise
            // here matches what the whole frame holds at those pixels.
            const Rgb want = reference_grain(as_film(f), src.at(x, y), float(x) + 310.5f, float(y) + 45.5f, cell,
                                             amplitude);
            // Each channel may differ by 1, but more than nine pixels in ten must match exactly.
            ASSERT_TRUE(near(out.at(x, y), want, 1)) << x << "," << y;
            exact += out.at(x, y) == want;
        }
    EXPECT_GT(exact, int(src.width() * src.height() * 9 / 10));
}

// Size 0.05 gives a cell of 0.0005 of the long edge.
TEST(Film, GrainQuietsBelowOnePixelCells) {
    const auto f = make("film", {{"size", 0.05}});
    const RgbImage src = solid(8, 8, Rgb{128, 128, 128});
    auto amp = [&](float long_edge) {
        auto s = f->prepare(src, RenderView{long_edge, 0, 0, long_edge, long_edge}).value();
        return static_cast<const FilmGrainStage&>(*s).amplitude();
    };
    // At a long edge of 1600 the cell is 0.8 px and the amplitude is scaled by 0.8; at 2000 (1 px)
    // and 4000 (2 px) it is the same.
    EXPECT_NEAR(amp(1600) / amp(4000), 0.8f, 1e-5f);  // 0.8 px cell
    EXPECT_FLOAT_EQ(amp(2000), amp(4000));           // 1 px and more: full
    // The noise's standard deviation must lie between 0.1 and 1.
    EXPECT_GT(grain_noise_sigma(), 0.1f);
    EXPECT_LT(grain_noise_sigma(), 1.0f);
}

TEST(Film, ChromaSplitsTheGrainIntoChannels) {
    const RgbImage grey = solid(64, 64, Rgb{120, 120, 120});
    RenderView view{1000, 0, 0, 1000, 1000};
    // With chroma 0 only the shared field is used, so every pixel stays grey; more than 100 of the
    // 4096 pixels must differ from the first one to show that grain is present.
    const RgbImage mono = apply_filter(*make("film", {{"amount", 100}, {"chroma", 0}}), grey, view).value();
    int varied = 0;
    for (const Rgb p : mono.pixels()) {
        ASSERT_EQ(p.r, p.g);
        ASSERT_EQ(p.g, p.b);
        varied += p.r != mono.at(0, 0).r;
    }
    EXPECT_GT(varied, 100);
    // With chroma 100 each channel gets its own field, so more than half the pixels must have
    // unequal channels.
    const RgbImage colour = apply_filter(*make("film", {{"amount", 100}, {"chroma", 100}}), grey, view).value();
    int split = 0;
    for (const Rgb p : colour.pixels()) split += (p.r != p.g || p.g != p.b);
    EXPECT_GT(split, 64 * 64 / 2);
}

TEST(Film, RegionRenderMatchesTheWholeFrame) {
    const RgbImage src = busy_image(300, 200);
    // The regions are a corner block, an interior block and the single last pixel, under both the
    // default and a strong coarse colour grain.
    for (const ParamMap& p : {ParamMap::object(), ParamMap{{"amount", 100}, {"size", 0.3}, {"chroma", 100}}}) {
        const auto f = make("film", p);
        expect_region_matches_whole(*f, src, Rect{0, 0, 64, 64});
        expect_region_matches_whole(*f, src, Rect{123, 77, 101, 57});
        expect_region_matches_whole(*f, src, Rect{299, 199, 1, 1});
    }
}

// The grain render written plainly, one row at a time and one lattice value
// after the other, as the stage computes it: the lattice columns of the
// row, their vertical blend, then the horizontal blend per pixel.
RgbImage plain_grain_render(const FilmFilter& f, const RgbImage& src, const RenderView& view, float amplitude) {
    const uint32_t seeds[4] = {77, 161, 259, 357};
    const float wo[2] = {0.8f, 0.6f};
    // The cell is floored at 1e-6 so that the inverses below stay finite when the size or long
    // edge is 0.
    const float cell = std::max(f.grain_size() * view.long_edge, 1e-6f);
    const float inv[2] = {1.0f / cell, 1.0f / (0.5f * cell)};
    const float c = f.chroma();
    const float norm = std::sqrt(c * c + (1.0f - c) * (1.0f - c));
    const float mono = (1.0f - c) / norm, colour = c / norm;
    // Smoothstep, 3r² − 2r³, eases each lattice weight so that the noise has no kinks at cell
    // edges.
    auto smooth = [](float r) { return (3.0f - 2.0f * r) * (r * r); };
    const uint32_t w = src.width();
    std::vector<int32_t> cells[2];
    std::vector<float> weights[2];
    // The lattice column and horizontal weight depend only on x, so they are computed once for
    // every row.
    for (int o = 0; o < 2; ++o)
        for (uint32_t x = 0; x < w; ++x) {
            const float p = (float(x) + view.origin_x + 0.5f) * inv[o];
            cells[o].push_back(sat_cast<int32_t>(std::floor(p)));
            weights[o].push_back(smooth(p - std::floor(p)));
        }
    RgbImage out = RgbImage::create(w, src.height()).value();
    for (uint32_t y = 0; y < src.height(); ++y) {
        std::vector<float> fields(4 * w, 0.0f);
        for (int o = 0; o < 2; ++o) {
            const float py = (float(y) + view.origin_y + 0.5f) * inv[o];
            const uint32_t y0 = uint32_t(sat_cast<int32_t>(std::floor(py)));
            const float wy = smooth(py - std::floor(py));
            const int32_t first = cells[o].front();
            // The count runs from the first pixel's cell to one past the last pixel's cell,
            // because each pixel blends cell i and cell i + 1: cells 3, 3, 4, 5 give first 3 and
            // count 4.
            const std::size_t count = std::size_t(int64_t(cells[o].back()) - first + 2);
            for (int k = 0; k < 4; ++k) {
                // The hash chain is seed, then lattice row, then lattice column; the unsigned
                // casts let negative cells wrap in the same way as the stage does.
                const uint32_t sh = hash_u32(seeds[k] + uint32_t(o));
                const uint32_t r0 = hash_u32(sh ^ y0), r1 = hash_u32(sh ^ (y0 + 1u));
                std::vector<float> row(count);
                for (std::size_t j = 0; j < count; ++j) {
                    const uint32_t a = uint32_t(first) + uint32_t(j);
                    const float v0 = noise_corner_value(hash_u32(r0 ^ a));
                    const float v1 = noise_corner_value(hash_u32(r1 ^ a));
                    // The vertical blend is done once per lattice column, and then each pixel
                    // blends two of these horizontally.
                    row[j] = v0 + (v1 - v0) * wy;
                }
                for (uint32_t x = 0; x < w; ++x) {
                    const std::size_t i = std::size_t(int64_t(cells[o][x]) - first);
                    fields[4 * x + k] += (row[i] + (row[i + 1] - row[i]) * weights[o][x]) * wo[o];
                }
            }
        }
        const auto& lut = f.tone_lut();
        for (uint32_t x = 0; x < w; ++x) {
            const Rgb p = src.at(x, y);
            const uint8_t ch[3] = {lut[p.r], lut[p.g], lut[p.b]};
            const float lf = 0.2126f * float(ch[0]) + 0.7152f * float(ch[1]) + 0.0722f * float(ch[2]);
            // Unlike reference_grain, this rounds to unsigned and then caps at 255, matching the
            // stage's own index.
            const float d = f.grain_weight()[std::min<uint32_t>(sat_round<uint32_t>(lf), 255u)] * amplitude * 255.0f;
            const float* nf = fields.data() + 4 * x;
            uint8_t o[3];
            for (int i = 0; i < 3; ++i) o[i] = scale255_to_code(float(ch[i]) + d * (mono * nf[0] + colour * nf[i + 1]));
            out.row_mut(y)[x] = Rgb{o[0], o[1], o[2]};
        }
    }
    return out;
}

TEST(Film, BandsGiveThePlainRowByRowGrain) {
    // Cells under a pixel (rows skip lattice rows), of a few pixels (rows
    // share them) and of many; odd widths for the vector tails, a height that
    // ends in a partial band, and a region deep inside a large frame.
    const struct {
        double size;
        RenderView view;
        uint32_t w, h;
    } cases[] = {
        {0.05, {300, 0, 0, 300, 200}, 300, 200},
        {0.05, {1600, 0, 0, 1600, 1067}, 161, 37},
        {0.05, {6000, 0, 0, 6000, 4000}, 203, 53},
        {0.3, {6000, 2345, 1234, 6000, 4000}, 77, 40},
        {0.02, {24000, 19000, 15000, 24000, 18000}, 130, 33},
    };
    // Worked cells: 0.0005 × 300 = 0.15 px, 0.0005 × 1600 = 0.8 px, 0.0005 × 6000 = 3 px, 0.003 ×
    // 6000 = 18 px and 0.0002 × 24000 = 4.8 px.
    for (const auto& c : cases) {
        const auto f = make("film", {{"size", c.size}, {"amount", 80}, {"chroma", 45}, {"toe", 55}});
        const RgbImage src = busy_image(c.w, c.h, 3);
        auto stage = f->prepare(src, c.view).value();
        const float amplitude = static_cast<const FilmGrainStage&>(*stage).amplitude();
        const RgbImage want = plain_grain_render(as_film(f), src, c.view, amplitude);
        // The band render must equal the plain render bit for bit, not just within a tolerance.
        EXPECT_TRUE(apply_filter(*f, src, c.view).value() == want) << c.size << " at " << c.view.long_edge;
        // The same rows a few columns further on: the same lattice rows, other
        // lattice columns.
        RenderView shifted = c.view;
        // A shift of 3 px keeps each row's lattice rows but changes which lattice columns the row
        // spans and where each pixel falls inside its cell.
        shifted.origin_x += 3.0f;
        auto shifted_stage = f->prepare(src, shifted).value();
        EXPECT_TRUE(apply_filter(*f, src, shifted).value() ==
                    plain_grain_render(as_film(f), src, shifted,
                                       static_cast<const FilmGrainStage&>(*shifted_stage).amplitude()))
            << c.size << " at " << c.view.long_edge << ", shifted";
        // Single rows through stage_row, as a row-by-row caller renders them.
        for (uint32_t y : {0u, 1u, c.h / 2, c.h - 1}) {
            std::vector<Rgb> row(c.w);
            // A single row given to stage_row must reproduce the band-rendered row exactly,
            // including the first and last rows.
            stage->stage_row(y, src.row(y), PixelSliceMut(row.data(), row.size()));
            for (uint32_t x = 0; x < c.w; ++x) ASSERT_EQ(row[x], want.at(x, y)) << x << "," << y;
        }
    }
}

// The schema lists each parameter's range, step, default and unit, and the curve and grain presets
// with their parameter values.
TEST(Film, CatalogueEntry) {
    expect_schema("film",
                  {
                      "filter film v1 flmName flmHint",
                      "group curve crvGroup",
                      "exposure crvExposure crvExposureHint slider -3 3 0.1 0 stops signed",
                      "contrast crvContrast crvContrastHint slider 50 200 1 100 percent",
                      "toe crvToe crvToeHint slider 0 100 1 30 percent",
                      "shoulder crvShoulder crvShoulderHint slider 0 100 1 15 percent",
                      "fade crvFade crvFadeHint slider 0 20 0.5 0 percent",
                      "group grain grnGroup",
                      "size grnSize grnSizeHint slider 0.02 0.3 0.01 0.05 percent",
                      "amount grnAmount grnAmountHint slider 0 100 1 35 percent",
                      "chroma grnChroma grnChromaHint slider 0 100 1 30 percent",
                      "preset negative crvNegative contrast=85.0 exposure=0.5 fade=0.0 shoulder=70.0 toe=60.0",
                      "preset slide crvSlide contrast=135.0 exposure=-0.3 fade=0.0 shoulder=5.0 toe=25.0",
                      "preset cine crvCine contrast=95.0 exposure=0.3 fade=2.0 shoulder=80.0 toe=70.0",
                      "preset push crvPush contrast=120.0 exposure=0.0 fade=0.0 shoulder=30.0 toe=40.0",
                      "preset iso100 grnIso100 amount=20.0 chroma=20.0 size=0.03",
                      "preset iso400 grnIso400 amount=35.0 chroma=30.0 size=0.05",
                      "preset iso1600 grnIso1600 amount=55.0 chroma=40.0 size=0.08",
                      "preset iso3200 grnIso3200 amount=75.0 chroma=50.0 size=0.12",
                  });
}

}  // namespace
}  // namespace film_test
