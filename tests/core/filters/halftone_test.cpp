#include <gtest/gtest.h>

#include <cmath>

#include "core/colour.h"
#include "core/filters/halftone.h"
#include "graphic_test_support.h"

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

}  // namespace
