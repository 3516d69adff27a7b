#include <gtest/gtest.h>

#include <bit>
#include <set>

#include "core/colour.h"
#include "core/filters/mosaic.h"
#include "graphic_test_support.h"

namespace mosaic_test {
using namespace karvelo;
using namespace karvelo::graphic_test;

namespace {

TEST(Mosaic, LocatesSquareAndHexCells) {
    const struct {
        uint8_t shape;
        float g, px, py;
        int32_t ix, iy;
        float dist;
    } cases[] = {
        {0, 10, 0.5f, 0.5f, 0, 0, 0.5f},
        {0, 10, 25, 13, 2, 1, 3},
        {0, 10, 39.5f, 5, 3, 0, 0.5f},
        {0, 4, -1, 6, -1, 1, 1},
        // Hexagon (0, 0) is centred on the top-left corner; centres of a row
        // are g apart, rows 1.5 s apart with every other row shifted by g / 2.
        {1, 10, 0, 0, 0, 0, 5},
        {1, 10, 10, 0, 1, 0, 5},
        {1, 10, 5, 8.660254f, 0, 1, 5},
        {1, 10, 4, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        const CellHit h = locate_cell(c.g, c.shape, c.px, c.py);
        EXPECT_EQ(h.ix, c.ix) << int(c.shape) << " " << c.px << "," << c.py;
        EXPECT_EQ(h.iy, c.iy) << int(c.shape) << " " << c.px << "," << c.py;
        EXPECT_NEAR(h.dist, c.dist, 1e-4f) << int(c.shape) << " " << c.px << "," << c.py;
    }
}

TEST(Mosaic, GlassCellsAreNearestSites) {
    // Every point belongs to the lattice cell of its nearest site, at a
    // non-negative distance from the bisector towards the second nearest.
    const float g = 12;
    for (float py = 0.5f; py < 60; py += 3.7f) {
        for (float px = 0.5f; px < 60; px += 2.9f) {
            const CellHit h = locate_cell(g, 2, px, py);
            EXPECT_GE(h.dist, 0.0f);
            EXPECT_LE(std::abs(h.ix - int(std::floor(px / g))), 1);
            EXPECT_LE(std::abs(h.iy - int(std::floor(py / g))), 1);
        }
    }
    const auto batch = locate_cells_batch(g, 2, std::vector<std::array<float, 2>>{{1, 2}, {30, 40}});
    EXPECT_EQ(batch[1].ix, locate_cell(g, 2, 30, 40).ix);
    EXPECT_EQ(batch[1].dist, locate_cell(g, 2, 30, 40).dist);
}

TEST(Mosaic, RowLocationIsLocateCellBitForBit) {
    // Every shape, pitches from one pixel up, origins that put the pixel
    // centres on both sides of zero and far out, rows on and off the lattice.
    const struct {
        float g, origin_x;
        uint32_t width;
    } cases[] = {{1.0f, 0.0f, 40}, {4.8f, -37.0f, 90}, {24.0f, 1234.0f, 300}, {7.3f, 29000.5f, 64}};
    for (uint8_t shape = 0; shape < 3; ++shape)
        for (const auto& c : cases) {
            const CellColumns cols(c.g, shape, c.origin_x, c.width);
            for (float py : {0.5f, 7.5f, -3.5f, 24.0f, 611.5f, 29000.5f}) {
                CellRow row(cols, py);
                for (uint32_t x = 0; x < c.width; ++x) {
                    const CellHit got = row.at(x);
                    const CellHit want = locate_cell(c.g, shape, (float(x) + c.origin_x) + 0.5f, py);
                    ASSERT_TRUE(got.ix == want.ix && got.iy == want.iy &&
                                std::bit_cast<uint32_t>(got.dist) == std::bit_cast<uint32_t>(want.dist))
                        << int(shape) << " g " << c.g << " x " << x << " py " << py;
                }
            }
        }
}

TEST(Mosaic, TilesCarryTheLinearMeanOfTheirPixels) {
    // Two colours in alternating columns inside 10 px squares (size 10 % of 100 px).
    RgbImage src = solid(100, 50, Rgb{0, 0, 0});
    for (uint32_t y = 0; y < 50; ++y)
        for (uint32_t x = 0; x < 100; x += 2) src.row_mut(y)[x] = Rgb{255, 128, 40};
    const auto f = make("mosaic", {{"size", 8}, {"grout", 0}, {"jitter", 0}});
    const RgbImage out = render(*f, src);
    const auto& lin = srgb_to_linear_table();
    const Rgb want{linear_to_srgb8(lin[255] / 2), linear_to_srgb8(lin[128] / 2), linear_to_srgb8(lin[40] / 2)};
    EXPECT_TRUE(near(out.at(3, 3), want));
    EXPECT_TRUE(near(out.at(50, 20), want));
    // A flat photo without grout and variation comes back unchanged.
    const RgbImage flat = solid(60, 40, Rgb{201, 77, 13});
    for (const char* shape : {"square", "hex", "glass"})
        EXPECT_TRUE(render(*make("mosaic", {{"shape", shape}, {"grout", 0}, {"jitter", 0}}), flat) == flat) << shape;
}

TEST(Mosaic, GroutAndBrightnessVariation) {
    const RgbImage flat = solid(200, 100, Rgb{200, 200, 200});
    // Square seams lie on the multiples of the pitch (here 16 px).
    const RgbImage seams = render(*make("mosaic", {{"size", 8}, {"grout", 100}, {"jitter", 0}}), flat);
    EXPECT_LT(seams.at(16, 8).r, 100);
    EXPECT_LT(seams.at(8, 15).r, 100);
    EXPECT_EQ(seams.at(8, 8), (Rgb{200, 200, 200}));
    // Variation changes whole tiles by at most 15 % of their light.
    const RgbImage varied = render(*make("mosaic", {{"size", 8}, {"grout", 0}, {"jitter", 100}}), flat);
    std::set<uint8_t> levels;
    for (uint32_t ty = 0; ty < 6; ++ty)
        for (uint32_t tx = 0; tx < 12; ++tx) {
            const Rgb p = varied.at(tx * 16 + 3, ty * 16 + 3);
            EXPECT_EQ(varied.at(tx * 16 + 12, ty * 16 + 12), p);
            const float ratio = srgb8_to_linear(p.r) / srgb8_to_linear(uint8_t(200));
            EXPECT_NEAR(ratio, 1.0f, 0.151f);
            levels.insert(p.r);
        }
    EXPECT_GT(levels.size(), 5u);
    // A pitch below one pixel uses 1 px tiles: every pixel gets some grout.
    const RgbImage tiny = render(*make("mosaic", {{"size", 0.3}, {"grout", 100}, {"jitter", 0}}), solid(100, 80, Rgb{200, 200, 200}));
    for (const Rgb p : tiny.pixels()) ASSERT_LT(p.r, 200);
}

// The grout colours and where the stained-glass seams fall. A flat 200 grey
// at a pitch of 20 px (4 % of a 500 px long side), grout 100 % (1.5 px half
// seams), no variation: pixel (0, 0) lies 0.5 px from a square border, so it
// is all grout; along row 10 the glass seam between the panes of lattice
// cells (0, 0) and (1, 0), whose sites come from the site hash, lies between
// pixels 18 and 19, and (0, 10) is 1.86 px from the seam to cell (-1, 0).
TEST(Mosaic, GroutColoursAndGlassSeams) {
    const RgbImage flat = solid(40, 20, Rgb{200, 200, 200});
    RenderView view = RenderView::whole(flat);
    view.long_edge = 500;
    const auto square = make("mosaic", {{"size", 4}, {"grout", 100}, {"jitter", 0}});
    EXPECT_EQ(apply_filter(*square, flat, view).value().at(0, 0), (Rgb{46, 44, 42}));
    const auto glass_filter = make("mosaic", {{"shape", "glass"}, {"size", 4}, {"grout", 100}, {"jitter", 0}});
    const RgbImage glass = apply_filter(*glass_filter, flat, view).value();
    const struct {
        uint32_t x;
        Rgb want;
    } row10[] = {{0, {187, 187, 187}}, {16, {200, 200, 200}}, {17, {176, 176, 176}},
                 {18, {18, 18, 20}},   {19, {18, 18, 20}},    {20, {108, 108, 109}}};
    for (const auto& c : row10) EXPECT_EQ(glass.at(c.x, 10), c.want) << c.x;
}

TEST(Mosaic, MarginAndSourceRect) {
    const struct {
        double size;
        float long_edge;
        uint32_t margin;
    } cases[] = {{1.5, 1000, 32}, {8, 100, 18}, {0.3, 100, 3}, {1.5, 1001, 33}};
    for (const auto& c : cases) {
        const auto f = make("mosaic", {{"size", c.size}});
        EXPECT_EQ(f->margin(c.long_edge), c.margin) << c.size;
        const double m = c.margin;
        EXPECT_EQ(f->source_rect(Bounds{1, 2, 3, 4}, c.long_edge, 9, 9), (Bounds{1 - m, 2 - m, 3 + m, 4 + m}));
    }
}

TEST(Mosaic, RegionsAndWorkers) {
    const RgbImage src = busy_image(200, 130);
    for (const char* shape : {"square", "hex", "glass"}) {
        const auto f = make("mosaic", {{"shape", shape}, {"size", 5}});
        expect_region_matches_whole(*f, src, Rect{50, 40, 60, 50});
        expect_region_matches_whole(*f, src, Rect{0, 0, 31, 17});
        expect_region_matches_whole(*f, src, Rect{170, 100, 30, 30});
        expect_same_with_any_workers(*f, src);
    }
}

TEST(Mosaic, CatalogueEntry) {
    tone_test::expect_schema("mosaic",
                             {
                                 "filter mosaic v1 mosName mosHint",
                                 "group tiles mosGroup",
                                 "shape mosShape mosShapeHint select square [square:mosSquare hex:mosHex glass:mosGlass ]",
                                 "size mosSize mosSizeHint slider 0.3 8 0.1 1.5 percent",
                                 "grout mosGrout mosGroutHint slider 0 100 1 30 percent",
                                 "jitter mosJitter mosJitterHint slider 0 100 1 20 percent",
                             });
}

}  // namespace
}  // namespace mosaic_test
