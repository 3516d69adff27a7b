#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/alloc.h"
#include "core/colour.h"
#include "core/lowres.h"

namespace lowres_test {
using namespace karvelo;

namespace {

// An image whose red code is the column and green code the row, so a reduced
// plane of (r, g) holds the mean column and mean row of every cell.
RgbImage coord_image(uint32_t w, uint32_t h) {
    auto img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y) {
        auto row = img.row_mut(y);
        for (uint32_t x = 0; x < w; ++x) row[x] = Rgb{uint8_t(x), uint8_t(y), uint8_t((x * 7 + y * 13) % 251)};
    }
    return img;
}

Result<std::array<Plane, 2>, CoreError> reduce_xy(const LowresGrid& g, const RgbImage& img) {
    return reduce_planes<2>(g, img, [](Rgb p) { return std::array<float, 2>{float(p.r), float(p.g)}; });
}

struct TapCase {
    const char* name;
    LowresGrid grid;
    uint64_t plane_width;
    std::vector<GridTap> taps;
    Plane cell_mean_x;  // mean column of each cell
};

TEST(LowresGrid, ColumnTapsAndCells) {
    const TapCase cases[] = {
        {"w10 f4",
         LowresGrid::create(10, 1, 4),
         3,
         {{0, 1, 0}, {0, 1, 0}, {0, 1, 0.125f}, {0, 1, 0.375f}, {0, 1, 0.625f}, {0, 1, 0.875f}, {1, 2, 0.125f},
          {1, 2, 0.375f}, {1, 2, 0.625f}, {1, 2, 0.875f}},
         {1.5f, 5.5f, 8.5f}},
        {"w10 f4 origin 5",
         LowresGrid::new_aligned(10, 1, 4, 5.0f, 0.0f),
         3,
         {{0, 1, 0}, {0, 1, 0.125f}, {0, 1, 0.375f}, {0, 1, 0.625f}, {0, 1, 0.875f}, {1, 2, 0.125f}, {1, 2, 0.375f},
          {1, 2, 0.625f}, {1, 2, 0.875f}, {2, 2, 0.125f}},
         {1.0f, 4.5f, 8.0f}},
        {"w8 f4",
         LowresGrid::create(8, 1, 4),
         2,
         {{0, 1, 0}, {0, 1, 0}, {0, 1, 0.125f}, {0, 1, 0.375f}, {0, 1, 0.625f}, {0, 1, 0.875f}, {1, 1, 0.125f},
          {1, 1, 0.375f}},
         {1.5f, 5.5f}},
        {"w4 f1", LowresGrid::create(4, 1, 1), 4, {{0, 1, 0}, {1, 2, 0}, {2, 3, 0}, {3, 3, 0}}, {0, 1, 2, 3}},
        {"w1 f1", LowresGrid::create(1, 1, 1), 1, {{0, 0, 0}}, {0}},
        {"w3 f32", LowresGrid::create(3, 1, 32), 1, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.grid.plane_width, c.plane_width);
        EXPECT_EQ(c.grid.plane_height, 1u);
        EXPECT_EQ(c.grid.x_taps, c.taps);
        const auto img = coord_image(c.grid.width, 1);
        auto planes = reduce_xy(c.grid, img);
        ASSERT_TRUE(planes.ok());
        EXPECT_EQ((*planes)[0], c.cell_mean_x);
    }
}

TEST(LowresGrid, PhaseFromRenderOrigin) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float origin;
        uint32_t factor, phase;
    } cases[] = {{2.5f, 4, 3}, {4.4f, 4, 0}, {7.5f, 4, 0}, {-3.0f, 4, 0}, {nan, 4, 0},
                 {1e12f, 7, 4294967295u % 7}, {37.0f, 32, 5}, {37.0f, 1, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(aligned_phase(c.origin, c.factor), c.phase) << c.origin << " mod " << c.factor;
        const auto g = LowresGrid::new_aligned(5, 5, c.factor, 0.0f, c.origin);
        EXPECT_EQ(g.phase_x, 0u);
        EXPECT_EQ(g.phase_y, c.phase);
    }
}

TEST(LowresGrid, RowTapsFollowTheColumnRule) {
    const auto g = LowresGrid::new_aligned(3, 10, 4, 0.0f, 5.0f);  // phase_y 1
    EXPECT_EQ(g.plane_height, 3u);
    const RowTap want[] = {{0, 1, 0}, {0, 1, 0.125f}, {0, 1, 0.375f}, {0, 1, 0.625f}, {0, 1, 0.875f},
                           {1, 2, 0.125f}, {1, 2, 0.375f}, {1, 2, 0.625f}, {1, 2, 0.875f}, {2, 2, 0.125f}};
    for (uint32_t y = 0; y < 10; ++y) EXPECT_EQ(g.row_tap(y), want[y]) << y;
    // Bottom cells average only the rows that exist: rows 0-2, 3-6, 7-9.
    auto planes = reduce_xy(g, coord_image(3, 10));
    ASSERT_TRUE(planes.ok());
    const Plane mean_y = {1, 4.5f, 8};  // one cell column (width 3 < factor)
    EXPECT_EQ((*planes)[1], mean_y);
}

TEST(LowresGrid, FactorOneReadsBackEveryPixelExactly) {
    const auto img = coord_image(9, 6);
    const auto g = LowresGrid::create(9, 6, 1);
    auto planes = reduce_planes<3>(g, img, [](Rgb p) {
        return std::array<float, 3>{float(p.r), float(p.g), float(p.b) / 255.0f};
    });
    ASSERT_TRUE(planes.ok());
    for (uint32_t y = 0; y < 6; ++y) {
        const RowTap rt = g.row_tap(y);
        for (uint32_t x = 0; x < 9; ++x) {
            const Rgb p = img.at(x, y);
            EXPECT_EQ(sample_lowres_planes(g, *planes, x, rt, 0), float(p.r));
            EXPECT_EQ(sample_lowres_planes(g, *planes, x, rt, 1), float(p.g));
            EXPECT_EQ(sample_lowres_planes(g, *planes, x, rt, 2), float(p.b) / 255.0f);
        }
    }
}

TEST(LowresGrid, BilinearReadBackBetweenCellCentres) {
    // Cells of 4: plane values 0 | 8 along x, 0 | 80 along y.
    std::vector<float> plane = {0, 8, 80, 88};
    const auto g = LowresGrid::create(8, 8, 4);
    ASSERT_EQ(g.cells(), 4u);
    const RowTap r3 = g.row_tap(3);  // fy 0.375
    EXPECT_FLOAT_EQ(sample_lowres(g, plane.data(), 3, r3), 0.375f * 8 + 0.375f * 80);
    EXPECT_FLOAT_EQ(sample_lowres(g, plane.data(), 7, g.row_tap(7)), 88.0f);  // past the last centre: the cell
    EXPECT_FLOAT_EQ(sample_lowres(g, plane.data(), 0, g.row_tap(0)), 0.0f);
}

// A region's taps are the whole frame's to the bit: the same cell (counted
// from the region's first cell) and the same weight, for cells of every size,
// also where measuring from the region's corner rounds the weight otherwise.
// Pixels before the centre of the region's first cell read that cell alone.
TEST(LowresGrid, RegionTapsEqualTheWholeFrameTaps) {
    for (const uint32_t f : {2u, 5u, 7u, 13u, 22u, 32u}) {
        const auto whole = LowresGrid::new_aligned(6000, 6000, f, 0.0f, 0.0f);
        for (const uint32_t at : {1u, 37u, 233u, 1489u, 4589u, 5732u}) {
            const auto region = LowresGrid::new_aligned(260, 260, f, float(at), float(at));
            const uint64_t first = (at - at % f) / f;
            for (uint32_t x = 0; x < 260; ++x) {
                const GridTap& w = whole.x_taps[at + x];
                const GridTap& r = region.x_taps[x];
                const RowTap rt = region.row_tap(x), wt = whole.row_tap(at + x);
                if (w.i0 < first) {
                    EXPECT_EQ(r, (GridTap{0, 1, 0.0f})) << f << " " << at << " " << x;
                    EXPECT_EQ(rt, (RowTap{0, 1, 0.0f}));
                    continue;
                }
                EXPECT_EQ(r.i0 + first, w.i0) << f << " " << at << " " << x;
                EXPECT_EQ(std::bit_cast<uint32_t>(r.frac), std::bit_cast<uint32_t>(w.frac))
                    << f << " " << at << " " << x;
                EXPECT_EQ(rt.y0 + first, wt.y0);
                EXPECT_EQ(std::bit_cast<uint32_t>(rt.fy), std::bit_cast<uint32_t>(wt.fy));
            }
        }
    }
}

// A region render with the origin of its top-left gets, over its extent, the
// cells of the whole-image grid: every cell that lies wholly inside the region
// has exactly the whole-image value.
TEST(LowresGrid, AlignedRegionSharesTheWholeImageCells) {
    const uint32_t W = 53, H = 41, f = 6;
    const auto whole = coord_image(W, H);
    const auto gw = LowresGrid::new_aligned(W, H, f, 0.0f, 0.0f);
    auto pw = reduce_planes<1>(gw, whole, [](Rgb p) { return std::array<float, 1>{float(p.b) * 0.37f}; });
    ASSERT_TRUE(pw.ok());
    const Rect regions[] = {{7, 13, 30, 20}, {12, 0, 41, 41}, {1, 5, 11, 9}};
    for (const Rect& r : regions) {
        const auto crop = whole.crop(r).value();
        const auto gr = LowresGrid::new_aligned(r.w, r.h, f, float(r.x), float(r.y));
        auto pr = reduce_planes<1>(gr, crop, [](Rgb p) { return std::array<float, 1>{float(p.b) * 0.37f}; });
        ASSERT_TRUE(pr.ok());
        int full_cells = 0;
        for (uint64_t j = 0; j < gr.plane_height; ++j) {
            for (uint64_t i = 0; i < gr.plane_width; ++i) {
                if (gr.cell_x_end(i) - gr.cell_x_start(i) != f || gr.cell_y_end(j) - gr.cell_y_start(j) != f) continue;
                const uint64_t wi = (gr.cell_x_start(i) + r.x) / f, wj = (gr.cell_y_start(j) + r.y) / f;
                EXPECT_EQ((*pr)[0][j * gr.plane_width + i], (*pw)[0][wj * gw.plane_width + wi]) << i << "," << j;
                ++full_cells;
            }
        }
        EXPECT_GT(full_cells, 0);
    }
}

TEST(ReducePlanes, ToneInstancesAndAllocationFailures) {
    auto img = RgbImage::create(2, 1).value();
    img.row_mut(0)[0] = Rgb{255, 255, 255};
    img.row_mut(0)[1] = Rgb{0, 0, 0};
    const auto g = LowresGrid::create(2, 1, 1);
    auto luma = reduce_luma_plane(g, img);
    ASSERT_TRUE(luma.ok());
    EXPECT_NEAR((*luma)[0], 1.0f, 1e-6f);
    EXPECT_EQ((*luma)[1], 0.0f);
    auto log_luma = reduce_log_luma_plane(g, img);
    ASSERT_TRUE(log_luma.ok());
    EXPECT_NEAR((*log_luma)[0], std::log2(1.0f + 1.0f / 4096), 1e-6f);
    EXPECT_FLOAT_EQ((*log_luma)[1], -12.0f);
    auto dn = reduce_denoise_planes(g, img);
    ASSERT_TRUE(dn.ok());
    EXPECT_NEAR((*dn)[0][0], 1.0f, 1e-4f);  // white: L 1, no chroma
    EXPECT_NEAR((*dn)[1][0], 0.0f, 1e-4f);
    EXPECT_NEAR((*dn)[3][0], 1.0f, 2e-4f);
    EXPECT_EQ((*dn)[0][1], 0.0f);

    // A flat cell is a mean like any other: its float running sum times the
    // reciprocal of its pixel count (1024, 256, 192 and 48 pixels here), which
    // for most values is not the pixels' own value to the last bit.
    const auto flat_grid = LowresGrid::create(70, 40, 32);
    const auto mean_of = [](float v, uint64_t n) {
        float sum = 0.0f;
        for (uint64_t k = 0; k < n; ++k) sum += v;
        return sum * (1.0f / float(n));
    };
    int off_own_value = 0;
    for (Rgb c : {Rgb{97, 140, 60}, Rgb{3, 5, 2}, Rgb{250, 251, 249}}) {
        auto flat = RgbImage::create(70, 40).value();
        for (Rgb& p : flat.pixels_mut()) p = c;
        const auto& lin = srgb_to_linear_table();
        const float y = std::log2(0.0722f * lin[c.b] + (0.7152f * lin[c.g] + 0.2126f * lin[c.r]) + 0.00024414063f);
        const Oklab lab = linear_srgb_to_oklab(lin[c.r], lin[c.g], lin[c.b]);
        auto lp = reduce_log_luma_plane(flat_grid, flat);
        auto dp = reduce_denoise_planes(flat_grid, flat);
        ASSERT_TRUE(lp.ok() && dp.ok());
        for (uint64_t j = 0; j < flat_grid.plane_height; ++j)
            for (uint64_t i = 0; i < flat_grid.plane_width; ++i) {
                const uint64_t n = uint64_t(flat_grid.cell_x_end(i) - flat_grid.cell_x_start(i)) *
                                   (flat_grid.cell_y_end(j) - flat_grid.cell_y_start(j));
                const std::size_t at = j * flat_grid.plane_width + i;
                EXPECT_EQ((*lp)[at], mean_of(y, n)) << i << "," << j;
                EXPECT_EQ((*dp)[2][at], mean_of(lab.b, n)) << i << "," << j;
                EXPECT_EQ((*dp)[4][at], mean_of(lab.l * lab.a, n)) << i << "," << j;
                off_own_value += mean_of(y, n) != y;
            }
    }
    EXPECT_GT(off_own_value, 0);  // the case shows the difference

    // The interleaved buffer, then one split plane per component.
    const auto big = LowresGrid::create(40, 30, 4);  // 10 x 8 cells
    const auto src = coord_image(40, 30);
    const struct {
        uint64_t nth, bytes;
    } fails[] = {{1, 80 * 6 * 4}, {2, 80 * 4}, {7, 80 * 4}};
    for (const auto& c : fails) {
        inject_alloc_failure(c.nth);
        auto r = reduce_denoise_planes(big, src);
        inject_alloc_failure(0);
        ASSERT_FALSE(r.ok()) << c.nth;
        EXPECT_EQ(r.error().as<OutOfMemory>()->bytes, c.bytes) << c.nth;
    }
}

TEST(ReducePlanes, DenoisePlanesAreThePerPixelOklabMeans) {
    // The row-wise batch conversion against the plain per-pixel reduction:
    // rows of several conversion pieces with a partial one, cells of one
    // pixel and of several with a phase.
    auto img = RgbImage::create(613, 23).value();
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x) {
            const uint32_t h = hash_u32(y * 7919u + x);
            img.row_mut(y)[x] = Rgb{uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16)};
        }
    const float* lin = srgb_to_linear_table().data();
    for (const LowresGrid& g : {LowresGrid::create(613, 23, 1), LowresGrid::new_aligned(613, 23, 5, 1237.0f, 3.0f),
                                LowresGrid::create(613, 23, 32)}) {
        auto want = reduce_planes<6>(g, img, [lin](Rgb p) {
            const Oklab c = linear_srgb_to_oklab(lin[p.r], lin[p.g], lin[p.b]);
            return std::array<float, 6>{c.l, c.a, c.b, c.l * c.l, c.l * c.a, c.l * c.b};
        });
        auto got = reduce_denoise_planes(g, img);
        ASSERT_TRUE(want.ok() && got.ok());
        for (std::size_t k = 0; k < 6; ++k)
            EXPECT_EQ(std::memcmp((*got)[k].data(), (*want)[k].data(), (*want)[k].size() * sizeof(float)), 0)
                << g.factor_x << " plane " << k;
    }
}

TEST(ReducePlanes, CellsIntoLargeBuffersEqualThePlanes) {
    // Plane sizes past the one from which a FloatBuffer is a mapping of its
    // own (zeros from the system, pages first touched by the workers).
    const uint32_t w = 900, h = 700;
    auto img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = hash_u32(y * 6007u + x);
            img.row_mut(y)[x] = Rgb{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
        }
    for (const LowresGrid& g : {LowresGrid::create(w, h, 1), LowresGrid::new_aligned(w, h, 2, 3.0f, 1.0f)}) {
        const std::size_t cells = g.cells();
        auto luma = reduce_planes<1>(g, img, [](Rgb p) {
            const float y = 0.0722f * float(p.b) + (0.7152f * float(p.g) + 0.2126f * float(p.r));
            return std::array<float, 1>{y / 255.0f};
        });
        auto luma_plane = reduce_luma_plane(g, img);
        auto luma_cells = FloatBuffer::allocate(cells, Fill::Zero);
        ASSERT_TRUE(luma.ok() && luma_plane.ok() && luma_cells.ok());
        reduce_luma_cells(g, img, luma_cells->data());
        EXPECT_EQ(std::memcmp(luma_plane->data(), (*luma)[0].data(), cells * sizeof(float)), 0) << g.factor_x;
        EXPECT_EQ(std::memcmp(luma_cells->data(), (*luma)[0].data(), cells * sizeof(float)), 0) << g.factor_x;

        auto planes = reduce_denoise_planes(g, img);
        auto stats = FloatBuffer::allocate(cells * 6, Fill::Zero);
        ASSERT_TRUE(planes.ok() && stats.ok());
        reduce_denoise_cells(g, img, stats->data());
        for (std::size_t k = 0; k < 6; ++k) {
            std::size_t differ = 0;
            for (std::size_t c = 0; c < cells; ++c)
                differ += std::memcmp(&(*stats)[c * 6 + k], &(*planes)[k][c], sizeof(float)) != 0;
            EXPECT_EQ(differ, 0u) << g.factor_x << " component " << k;
        }
    }
}

}  // namespace
}  // namespace lowres_test
