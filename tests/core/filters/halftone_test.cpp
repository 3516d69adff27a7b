#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/colour.h"
#include "core/filters/halftone.h"
#include "core/numeric.h"
#include "graphic_test_support.h"

namespace halftone_test {
using namespace karvelo;
using namespace karvelo::graphic_test;

namespace {

const HalftoneFilter& as_halftone(const FilterBox& f) { return static_cast<const HalftoneFilter&>(*f); }

TEST(Halftone, PlateOffsetsAndMargin) {
    const struct {
        double misregister;
        float long_edge;
        std::array<std::array<int, 2>, 4> offsets;
        uint32_t margin;
    } cases[] = {
        {0, 1000, {{{0, 0}, {0, 0}, {0, 0}, {0, 0}}}, 1},
        {100, 1000, {{{3, 0}, {-2, 3}, {-2, -3}, {0, 0}}}, 4},
        {100, 10000, {{{30, 0}, {-15, 26}, {-15, -26}, {0, 0}}}, 31},
        {50, 2000, {{{3, 0}, {-2, 3}, {-2, -3}, {0, 0}}}, 4},
    };
    for (const auto& c : cases) {
        const auto f = make("halftone", {{"misregister", c.misregister}});
        const auto o = as_halftone(f).plate_offsets(c.long_edge);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(o[i].dx, c.offsets[i][0]) << c.misregister << " ink " << i;
            EXPECT_EQ(o[i].dy, c.offsets[i][1]) << c.misregister << " ink " << i;
        }
        EXPECT_EQ(f->margin(c.long_edge), c.margin);
        const Bounds b = f->source_rect(Bounds{10, 20, 30, 40}, c.long_edge, c.long_edge, c.long_edge);
        const double m = c.margin;
        EXPECT_EQ(b, (Bounds{10 - m, 20 - m, 30 + m, 40 + m}));
    }
}

TEST(Halftone, PlatesReadTheSourceAtTheirShift) {
    // L = 1000 at 100 %: cyan reads 3 px to the left, magenta and yellow 2 px
    // to the right, black in place. A one-pixel black column at x = 500 thus
    // inks exactly the columns 498, 500 and 503; the rest stays paper.
    RgbImage src = solid(1000, 12, Rgb{255, 255, 255});
    for (uint32_t y = 0; y < 12; ++y) src.row_mut(y)[500] = Rgb{0, 0, 0};
    const RgbImage out = render(*make("halftone", {{"misregister", 100}, {"screen", 0.3}}), src);
    for (uint32_t x = 490; x < 510; ++x) {
        bool inked = false;
        for (uint32_t y = 0; y < 12; ++y) inked |= out.at(x, y) != Rgb{234, 230, 216};
        EXPECT_EQ(inked, x == 498 || x == 500 || x == 503) << x;
    }
}

TEST(Halftone, SpotFunctionAndThresholdOrder) {
    EXPECT_NEAR(halftone_spot(0, 0), 1.0f, 1e-6f);
    EXPECT_NEAR(halftone_spot(3, -2), 1.0f, 1e-6f);
    EXPECT_NEAR(halftone_spot(0.5f, 0.5f), 0.0f, 1e-6f);
    EXPECT_NEAR(halftone_spot(0.5f, 0), 0.5f, 1e-6f);
    const auto& order = halftone_threshold_order();
    EXPECT_GT(order[0], 0.999f);
    EXPECT_LT(order[1024], 0.001f);
    EXPECT_NEAR(order[512], 0.5f, 0.01f);  // the spot function is symmetric about 1/2
    for (int i = 1; i <= 1024; ++i) ASSERT_LE(order[i], order[i - 1]);
}

TEST(Halftone, WhiteIsPaperAndSolidsHaveNoPattern) {
    for (const char* inks : {"cmyk", "black"}) {
        const auto f = make("halftone", {{"inks", inks}, {"screen", 3}});
        const RgbImage white = solid(64, 48, Rgb{255, 255, 255});
        const RgbImage paper = render(*f, white);
        for (const Rgb p : paper.pixels()) ASSERT_EQ(p, (Rgb{234, 230, 216})) << inks;
        // Black saturates every coverage: solid ink, the same everywhere.
        const RgbImage out = render(*f, solid(64, 48, Rgb{0, 0, 0}));
        for (const Rgb p : out.pixels()) ASSERT_EQ(p, out.at(0, 0)) << inks;
        EXPECT_LT(out.at(0, 0).r, 40) << inks;
    }
}

TEST(Halftone, FineScreensGiveFlatToneCoarseOnesDots) {
    const RgbImage grey = solid(200, 100, Rgb{150, 120, 100});
    // long edge 200: screen 0.8 % is a 1.6 px cell (flat), 3 % is 6 px (dots).
    const RgbImage flat = render(*make("halftone", {{"screen", 0.8}}), grey);
    for (const Rgb p : flat.pixels()) ASSERT_EQ(p, flat.at(0, 0));
    const RgbImage dots = render(*make("halftone", {{"screen", 3}}), grey);
    int lighter = 0, darker = 0;
    double mean = 0;
    for (const Rgb p : dots.pixels()) {
        lighter += p.g > flat.at(0, 0).g + 20;
        darker += p.g + 20 < flat.at(0, 0).g;
        mean += srgb8_to_linear(p.g);
    }
    EXPECT_GT(lighter, 1000);
    EXPECT_GT(darker, 1000);
    // The inked area follows the coverage, so the mean light stays close.
    mean /= double(dots.pixels().size());
    EXPECT_NEAR(mean, srgb8_to_linear(flat.at(0, 0).g), 0.03);
}

TEST(Halftone, BlackInkPrintsOnlyPaperAndBlackMixes) {
    const auto f = make("halftone", {{"inks", "black"}, {"screen", 2}});
    const RgbImage out = render(*f, busy_image(90, 70));
    const auto& t = halftone_ink_set()[3];
    const auto& lin = srgb_to_linear_table();
    const float paper[3] = {lin[234], lin[230], lin[216]};
    for (const Rgb p : out.pixels()) {
        // The ink amount from red predicts green and blue.
        const float w = (1.0f - lin[p.r] / paper[0]) / (1.0f - t[0]);
        const Rgb want{p.r, linear_to_srgb8(paper[1] * (t[1] * w + 1.0f - w)),
                       linear_to_srgb8(paper[2] * (t[2] * w + 1.0f - w))};
        ASSERT_TRUE(near(p, want, 2));
    }
}

TEST(Halftone, RegionsWorkersAndEdges) {
    const RgbImage src = busy_image(150, 110);
    for (const ParamMap& p : {ParamMap{{"screen", 3}, {"misregister", 100}},
                              ParamMap{{"inks", "black"}, {"screen", 1.5}, {"misregister", 0}}}) {
        const auto f = make("halftone", p);
        expect_region_matches_whole(*f, src, Rect{0, 0, 40, 30});
        expect_region_matches_whole(*f, src, Rect{61, 37, 89, 53});
        expect_region_matches_whole(*f, src, Rect{149, 109, 1, 1});
        expect_same_with_any_workers(*f, src);
    }
    // A single pixel and a single row render without reading outside.
    const auto f = make("halftone", {{"misregister", 100}, {"screen", 3}});
    EXPECT_EQ(render(*f, solid(1, 1, Rgb{255, 255, 255})).at(0, 0), (Rgb{234, 230, 216}));
    EXPECT_EQ(render(*f, busy_image(300, 1)).width(), 300u);
}

// The kernel as first written, one pixel at a time: frac through fmod, the
// table lookups through floor. The banded kernel must give its bytes.
RgbImage reference_render(const HalftoneFilter& f, const RgbImage& src, const RenderView& view) {
    const auto& profile = halftone_dot_profile();
    const auto& order = halftone_threshold_order();
    const auto& inkset = halftone_ink_set();
    const SeparationTable& table = f.black_only() ? halftone_black_table() : halftone_cmyk_table();
    const std::vector<uint32_t> inks = f.black_only() ? std::vector<uint32_t>{3} : std::vector<uint32_t>{0, 1, 2, 3};
    const float angles[4][2] = {{0.9659258f, 0.25881904f}, {0.25881907f, 0.9659258f}, {1.0f, 0.0f},
                                {0.70710677f, 0.70710677f}};
    const auto offsets = f.plate_offsets(view.long_edge);
    const float cell = std::max(f.screen() * view.long_edge, 0.5f);
    const auto& lin = srgb_to_linear_table();
    auto frac = [](float z) {
        float r = std::fmod(z, 1.0f);
        if (r < 0.0f) r += 1.0f;
        return r;
    };
    auto lookup = [](const std::array<float, 1025>& t, float a) {
        const uint32_t i = std::min<uint32_t>(sat_cast<uint32_t>(std::floor(a)), 1023u);
        return t[i] + (a - float(i)) * (t[i + 1] - t[i]);
    };
    auto prof = [&](float z) { return lookup(profile, z * 1024.0f); };
    const float g = 1.5707964f / cell;
    const float ts = std::clamp((cell - 2.0f) * 0.5f, 0.0f, 1.0f);
    const float smooth = ts * ts * (3.0f - 2.0f * ts);
    const int64_t wmax = int64_t(src.width()) - 1, hmax = int64_t(src.height()) - 1;
    RgbImage out = RgbImage::create(src.width(), src.height()).value();
    for (int64_t y = 0; y <= hmax; ++y) {
        const float yy = float(y) + view.origin_y + 0.5f;
        for (int64_t x = 0; x <= wmax; ++x) {
            const float xx = float(x) + view.origin_x + 0.5f;
            float c[3] = {lin[234], lin[230], lin[216]};
            for (uint32_t h : inks) {
                const PlateOffset o = offsets[h];
                const Rgb p = src.at(uint32_t(std::clamp(x - o.dx, int64_t(0), wmax)),
                                     uint32_t(std::clamp(y - o.dy, int64_t(0), hmax)));
                const float cov = sample_separation(table, p.r, p.g, p.b, h);
                float w;
                if (cov <= 0.002f) {
                    w = 0.0f;
                } else if (cov >= 0.998f) {
                    w = 1.0f;
                } else {
                    const float px = xx - float(o.dx), py = yy - float(o.dy);
                    const float u = (px * angles[h][0] + py * angles[h][1]) / cell;
                    const float v = (py * angles[h][0] - px * angles[h][1]) / cell;
                    const float s = (prof(frac(v)) + prof(frac(u))) * 0.25f + 0.5f;
                    const float th = lookup(order, cov * 1024.0f);
                    const float gu = prof(frac(u - 0.25f)), gv = prof(frac(v - 0.25f));
                    const float grad = std::sqrt(gv * gv + gu * gu);
                    const float e = std::clamp((s - th) / (std::max(grad, 0.25f) * g) + 0.5f, 0.0f, 1.0f);
                    w = cov + smooth * (e - cov);
                }
                for (int ch = 0; ch < 3; ++ch) c[ch] *= inkset[h][ch] * w + (1.0f - w);
            }
            out.row_mut(uint32_t(y))[std::size_t(x)] = Rgb{linear_to_srgb8(c[0]), linear_to_srgb8(c[1]), linear_to_srgb8(c[2])};
        }
    }
    return out;
}

TEST(Halftone, BandedKernelGivesTheBytesOfThePlainOne) {
    // Several column strips with a ragged end, plate shifts of many pixels
    // (a long edge of 6000 at full misregister), rows clamped at both ends,
    // a region's origin, and cells from flat tone through the blend to dots;
    // the eight-lane kernel and the one-pixel one alike.
    const RgbImage src = busy_image(613, 53);
    const struct {
        ParamMap params;
        RenderView view;
    } cases[] = {
        {{{"screen", 3}, {"misregister", 100}}, RenderView{6000, 1234, 777, 6000, 4000}},
        {{{"screen", 0.8}}, RenderView{6000, 0, 3947, 6000, 4000}},
        {{{"screen", 0.3}, {"misregister", 60}}, RenderView{1000, 0, 0, 1000, 700}},  // 3 px cells
        {{{"screen", 0.3}, {"misregister", 0}}, RenderView{613, 0, 0, 613, 53}},     // 1.8 px: flat
        {{{"inks", "black"}, {"screen", 1.5}}, RenderView{4000, 3387, 21, 4000, 3000}},
        // Screen coordinates beyond 2^31, where floor no longer comes from an
        // integer conversion.
        {{{"screen", 0.3}}, RenderView{1000, 3.0e9f, 2.5e9f, 1000, 700}},
    };
    for (const auto& c : cases) {
        const auto f = make("halftone", c.params);
        const HalftoneFilter& hf = as_halftone(f);
        const RgbImage want = reference_render(hf, src, c.view);
        EXPECT_TRUE(apply_filter(*f, src, c.view).value() == want) << c.params.dump();
        EXPECT_TRUE(render_bands(HalftoneStage(hf, c.view, false), src) == want) << c.params.dump();
    }
}

TEST(Halftone, CatalogueEntry) {
    tone_test::expect_schema("halftone",
                             {
                                 "filter halftone v1 hftName hftHint",
                                 "group print hftGroup",
                                 "inks hftInks hftInksHint select cmyk [cmyk:hftCmyk black:hftBlack ]",
                                 "screen hftScreen hftScreenHint slider 0.3 3 0.05 0.8 percent",
                                 "misregister hftMisregister hftMisregisterHint slider 0 100 1 20 percent",
                             });
}

// Flat tint (a cell of 0.8 px at a long side of 100): black generation takes
// 0.8 x (1 - max) as black ink, so black comes out as (11, 5, 3) (with 0.7 it
// would be (15, 7, 4)); a light cyan shows the cyan ink's colour.
// Dots (8 px cells at a long side of 1000): one ink at a time where the
// colour asks for one, magenta on its 75 degree screen, yellow on 0 degrees,
// cyan (with some yellow) on 15, black alone on 45.
TEST(Halftone, InkColoursBlackGenerationAndScreenAngles) {
    const struct {
        Rgb colour;
        const char* inks;
        float long_edge;
        uint32_t x, y;
        Rgb want;
    } cases[] = {
        {{0, 0, 0}, "cmyk", 100, 0, 0, {11, 5, 3}},
        {{128, 255, 255}, "cmyk", 100, 0, 0, {125, 178, 179}},
        {{255, 128, 255}, "cmyk", 1000, 10, 0, {228, 114, 147}},
        {{255, 128, 255}, "cmyk", 1000, 3, 1, {227, 75, 132}},
        {{255, 128, 255}, "cmyk", 1000, 5, 1, {228, 137, 158}},
        {{255, 255, 128}, "cmyk", 1000, 3, 0, {234, 230, 162}},
        {{255, 255, 128}, "cmyk", 1000, 5, 1, {234, 230, 188}},
        {{255, 255, 128}, "cmyk", 1000, 10, 1, {234, 230, 188}},
        {{128, 255, 255}, "cmyk", 1000, 11, 0, {103, 171, 216}},
        {{128, 255, 255}, "cmyk", 1000, 12, 1, {123, 178, 216}},
        {{128, 255, 255}, "cmyk", 1000, 4, 2, {137, 183, 216}},
        {{128, 128, 128}, "black", 1000, 3, 1, {137, 134, 126}},
        {{128, 128, 128}, "black", 1000, 4, 2, {85, 84, 78}},
        {{128, 128, 128}, "black", 1000, 7, 1, {183, 180, 169}},
    };
    for (const auto& c : cases) {
        const RgbImage flat = solid(16, 16, c.colour);
        RenderView view = RenderView::whole(flat);
        view.long_edge = c.long_edge;
        const RgbImage out = apply_filter(*make("halftone", {{"inks", c.inks}}), flat, view).value();
        EXPECT_EQ(out.at(c.x, c.y), c.want) << tone_test::str(c.colour) << " " << c.inks << " at " << c.x << "," << c.y;
    }
}

}  // namespace
}  // namespace halftone_test
