/*
 * Tests the engine's pure helpers, each against hand-worked expectations. It covers JSON parameter
 * comparison, tier and proxy sizing, the region geometry used for zoomed renders, the histogram
 * and clip marks. The region tests call region_frame, then region_margins, then region_cut,
 * because the cut needs both the frame and the margins. The histogram test builds its expected
 * bins and marked bytes in one serial pass, then checks the worker-split results against them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/geometry.h"
#include "engine/histogram.h"
#include "engine/param_equal.h"
#include "core/parallel.h"

namespace karvelo {
namespace helpers_test {
namespace {

using json = nlohmann::json;

// Integers and floats differ even when their values match, but 0.0 and -0.0 are equal. Object key
// order does not matter, while a null value and a missing key differ. Arrays and nested objects
// are compared element by element.
TEST(ParamsEqual, NumberKindsAndNesting) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {R"({"a":1})", R"({"a":1.0})", false},  // nlohmann's == says equal
        {R"({"a":1.5})", R"({"a":1.5})", true},
        {R"({"a":-3})", R"({"a":-3})", true},
        {R"({"a":-3})", R"({"a":-3.0})", false},
        {R"({"a":0.0})", R"({"a":-0.0})", true},
        {R"({"a":true})", R"({"a":1})", false},
        {R"({"a":null})", R"({"a":null})", true},
        {R"({"a":null})", R"({})", false},
        {R"({"a":"x"})", R"({"a":"X"})", false},
        {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
        {R"({"a":1})", R"({"a":1,"b":2})", false},
        {R"({"a":1,"c":2})", R"({"a":1,"b":2})", false},
        {R"({"a":[1,2.0,{"x":[true]}]})", R"({"a":[1,2.0,{"x":[true]}]})", true},
        {R"({"a":[1,2]})", R"({"a":[1,2.0]})", false},
        {R"({"a":[1,2]})", R"({"a":[1,2,3]})", false},
        {R"({"o":{"k":1}})", R"({"o":{"k":1.0}})", false},
        {R"({})", R"({})", true},
    };
    // Each case runs in both argument orders, so params_equal must give the same answer either way
    // round.
    for (const Case& c : cases) {
        EXPECT_EQ(params_equal(json::parse(c.a), json::parse(c.b)), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(params_equal(json::parse(c.b), json::parse(c.a)), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(ParamsEqual, SignedAndUnsignedStorageOfTheSameInteger) {
    // Built in code a 5 is stored signed, parsed it is unsigned: same kind.
    EXPECT_TRUE(params_equal(json{{"a", 5}}, json::parse(R"({"a":5})")));
    // Integer 5 against float 5.0 differs here too, whichever way the integer was stored.
    EXPECT_FALSE(params_equal(json{{"a", 5}}, json{{"a", 5.0}}));
    // Signed -1 and the largest uint64 share a bit pattern; the comparison must not wrap one into
    // the other.
    EXPECT_FALSE(params_equal(json{{"a", -1}}, json{{"a", uint64_t(18446744073709551615ull)}}));
}

// Each expected value holds the fit width and height, then the draft width and height. For 6000 x
// 4000 at edge 1600, the fit is 1600 x 4000·1600/6000 = 1066.7, rounded to 1067, and the draft is
// 800 x 533. Photos no larger than the edge keep their size, and the draft never drops below 1.
TEST(TierSizes, FitDraftAndSmallPhotos) {
    struct Case {
        uint32_t w, h, edge;
        TierSizes want;
    };
    const Case cases[] = {
        {6000, 4000, 1600, {1600, 1067, 800, 533}},
        {4000, 6000, 1600, {1067, 1600, 533, 800}},
        {1200, 800, 1600, {1200, 800, 600, 400}},
        {1600, 900, 1600, {1600, 900, 800, 450}},  // exactly the edge: not scaled
        {1, 1, 1600, {1, 1, 1, 1}},
        {3, 1, 1600, {3, 1, 1, 1}},
        {30000, 10, 64, {64, 1, 32, 1}},  // short side at least 1
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tier_sizes(c.w, c.h, c.edge), c.want) << c.w << "x" << c.h << " @" << c.edge;
    }
}

TEST(AnalysisProxySize, LongSideBound) {
    EXPECT_EQ(analysis_proxy_size(6000, 4000), std::make_pair(2048u, 1365u));
    EXPECT_EQ(analysis_proxy_size(2000, 1000), std::make_pair(2000u, 1000u));
    EXPECT_EQ(analysis_proxy_size(2048, 2048), std::make_pair(2048u, 2048u));
    EXPECT_EQ(analysis_proxy_size(1000, 30000), std::make_pair(68u, 2048u));
    EXPECT_EQ(analysis_proxy_size(30000, 1), std::make_pair(2048u, 1u));
}

// A 400 x 300 region shown at 200 x 150 gives scale 0.5, so the photo as a whole sits on a 2000 x
// 1500 grid.
TEST(RegionGeometry, GrownByAHaloOfTenRenderPixels) {
    // 4000 x 3000 photo, region {1000, 1000, 400, 300} at 200 x 150.
    const Rect rect{1000, 1000, 400, 300};
    const RegionFrame f = region_frame(rect, 200, 150, 4000, 3000);
    EXPECT_EQ(f.out_w, 200u);
    EXPECT_EQ(f.out_h, 150u);
    EXPECT_EQ(f.scale, 0.5f);
    EXPECT_EQ(f.long_edge, 2000.0f);
    EXPECT_EQ(f.full_width, 2000.0f);
    EXPECT_EQ(f.full_height, 1500.0f);
    const Area need{f.wanted.x0 - 10, f.wanted.y0 - 10, f.wanted.x1 + 10, f.wanted.y1 + 10};
    // Ten render pixels at scale 0.5 are 10 / 0.5 = 20 photo pixels on each side.
    const Margins m = region_margins(f.wanted, need, f.scale);
    EXPECT_EQ(m, (Margins{20, 20, 20, 20}));
    // 10 pixels on each side of the 200 x 150 at the half-size grid.
    const RegionCut c = region_cut(rect, m, f, 4000, 3000);
    // first = (1000 − 20)·0.5 = 490 and count = 200 + 10 + 10 = 220. The cut of 10 is where the
    // region starts inside the window.
    EXPECT_EQ(c.x, (RegionAxis{490, 220, 0.0, 10}));
    EXPECT_EQ(c.y, (RegionAxis{490, 170, 0.0, 10}));
    EXPECT_EQ(c.origin_x, 490.0f);
    EXPECT_EQ(c.origin_y, 490.0f);
}

TEST(RegionGeometry, WindowKeepsTheRegionsPlaceOnTheGrid) {
    // At half size x = 101 starts half-way into grid pixel 50; a margin of 7
    // photo pixels is 4 grid pixels, so the window starts at 46.5 and the
    // region's pixels are the same grid pixels with or without it.
    const Rect rect{101, 50, 40, 30};
    const RegionFrame f = region_frame(rect, 20, 15, 400, 300);
    // Margins are left, top, right, bottom in photo pixels, and each rounds up to whole grid
    // pixels. The right margin of 3 becomes 1.5, then 2, so the count is 4 + 20 + 2 = 26. The
    // bottom margin of 1 becomes 0.5, then 1, so 15 + 1 = 16.
    const RegionCut c = region_cut(rect, Margins{7, 0, 3, 1}, f, 400, 300);
    EXPECT_EQ(c.x, (RegionAxis{46, 26, 0.5, 4}));
    EXPECT_EQ(c.y, (RegionAxis{25, 16, 0.0, 0}));
    EXPECT_EQ(c.origin_x, 46.5f);
    EXPECT_EQ(c.origin_y, 25.0f);
    // A request whose height is scaled apart from its width: the rows keep
    // their own grid, the view places them by the photo row they start at.
    const RegionFrame g = region_frame(rect, 20, 10, 400, 300);
    const RegionCut d = region_cut(rect, Margins{}, g, 400, 300);
    // At a row scale of 10/30, photo row 50 is grid row 16.67, giving first 16 and phase 2/3.
    // origin_y stays 50·0.5 = 25, on the width's scale.
    EXPECT_EQ(d.y, (RegionAxis{16, 10, 2.0 / 3.0, 0}));
    EXPECT_FLOAT_EQ(d.origin_y, 25.0f);
}

TEST(RegionGeometry, ClampedAtThePhotoCorners) {
    const Rect rect{0, 0, 400, 300};
    const RegionFrame f = region_frame(rect, 200, 150, 4000, 3000);
    const Margins m{20, 20, 20, 20};
    const RegionCut c = region_cut(rect, m, f, 4000, 3000);
    // The left and top margins would start before grid pixel 0, so the window starts at 0 with no
    // cut. Only the right margin adds to the count: 200 + 10.
    EXPECT_EQ(c.x, (RegionAxis{0, 210, 0.0, 0}));
    EXPECT_EQ(c.y, (RegionAxis{0, 160, 0.0, 0}));
    EXPECT_EQ(c.origin_x, 0.0f);

    const Rect br{3600, 2700, 400, 300};
    const RegionCut d = region_cut(br, m, region_frame(br, 200, 150, 4000, 3000), 4000, 3000);
    // At the opposite corner, 3600·0.5 − 10 = 1790. The window stops at the grid's edge of 2000,
    // so the count is again 210.
    EXPECT_EQ(d.x, (RegionAxis{1790, 210, 0.0, 10}));
    EXPECT_EQ(d.y, (RegionAxis{1340, 160, 0.0, 10}));
}

TEST(RegionGeometry, OutputSizeRules) {
    struct Case {
        uint32_t out_w, out_h, want_w, want_h;
    };
    // A zero side becomes 1. Each side is capped separately at the rectangle's size, so 200 x 600
    // becomes 200 x 300.
    const Case cases[] = {{0, 0, 1, 1}, {800, 600, 400, 300}, {200, 600, 200, 300}, {0, 10, 1, 10}};
    for (const Case& c : cases) {
        const RegionFrame f = region_frame(Rect{0, 0, 400, 300}, c.out_w, c.out_h, 1000, 1000);
        EXPECT_EQ(f.out_w, c.want_w);
        EXPECT_EQ(f.out_h, c.want_h);
    }
}

TEST(RegionGeometry, MarginsIgnoreShrinkingNanAndHugeAreas) {
    const Area want{100, 100, 200, 200};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A source area inside the wanted one needs no margin.
    EXPECT_EQ(region_margins(want, Area{110, 120, 190, 180}, 1.0f), Margins{});
    // A NaN source area asks for no margin.
    EXPECT_EQ(region_margins(want, Area{nan, nan, nan, nan}, 0.5f), Margins{});
    const Margins huge = region_margins(want, Area{-inf, -1e300, inf, 1e300}, 0.5f);
    // Unbounded or enormous areas saturate each side at the largest uint32.
    EXPECT_EQ(huge, (Margins{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}));
    // A fraction of a pixel rounds up; an exact multiple does not (the 1e-6 slack).
    EXPECT_EQ(region_margins(want, Area{99.2, 100, 200, 200}, 1.0f).left, 1u);
    // An exact 3-pixel reach stays 3 rather than rounding up to 4.
    EXPECT_EQ(region_margins(want, Area{97.0, 100, 200, 200}, 1.0f).left, 3u);
    // Huge margins clamp to the photo without wrapping.
    const Rect rect{10, 10, 20, 20};
    const RegionCut c = region_cut(rect, huge, region_frame(rect, 20, 20, 50, 40), 50, 40);
    // At scale 1 the window covers the whole 50 x 40 photo, and the cut keeps the region's offset
    // of 10.
    EXPECT_EQ(c.x, (RegionAxis{0, 50, 0.0, 10}));
    EXPECT_EQ(c.y, (RegionAxis{0, 40, 0.0, 10}));
}

TEST(Histogram, CountsAndTotal) {
    auto img = RgbImage::create(2, 1).value();
    img.row_mut(0)[0] = Rgb{255, 255, 255};
    const Histogram h = compute_histogram(img).value();  // second pixel is black
    EXPECT_EQ(h.r[0], 1u);
    EXPECT_EQ(h.r[255], 1u);
    EXPECT_EQ(h.luma[0], 1u);
    EXPECT_EQ(h.luma[255], 1u);
    // over counts pixels whose largest channel is 255, and under counts those whose largest
    // channel is 0.
    EXPECT_EQ(h.over, 1u);
    EXPECT_EQ(h.under, 1u);
    EXPECT_EQ(h.total, 2u);

    auto one = RgbImage::create(3, 1).value();
    one.row_mut(0)[0] = Rgb{255, 0, 0};    // over, luma (54*255+128)>>8 = 54
    one.row_mut(0)[1] = Rgb{0, 0, 1};      // neither, luma 0
    one.row_mut(0)[2] = Rgb{100, 150, 200};  // luma (5400+27450+3800+128)>>8 = 143
    const Histogram k = compute_histogram(one).value();
    EXPECT_EQ(k.luma[54], 1u);
    EXPECT_EQ(k.luma[0], 1u);
    EXPECT_EQ(k.luma[143], 1u);
    EXPECT_EQ(k.b[1], 1u);
    EXPECT_EQ(k.over, 1u);
    // The pixel {0, 0, 1} has a largest channel of 1, so it is not counted as under.
    EXPECT_EQ(k.under, 0u);
}

// Previews are counted and marked in pieces on the workers: the bins and the
// marks are those of one pass over the pixels in order, at piece edges too.
TEST(Histogram, PiecesOnTheWorkersCountLikeOnePass) {
    // Sizes: a single pixel, widths of 256 and 257, a fit-sized photo and a tall narrow strip.
    const uint32_t sizes[][2] = {{1, 1}, {256, 256}, {257, 256}, {1600, 1067}, {5, 26215}};
    for (const auto& wh : sizes) {
        auto img = RgbImage::create(wh[0], wh[1]).value();
        uint32_t n = 12345;
        for (uint32_t y = 0; y < wh[1]; ++y)
            for (Rgb& p : img.row_mut(y)) {
                // A fixed-seed linear congruential step gives the same pixels on every run. Bits 8
                // to 10 choose black 1 time in 8 and a red channel at 255 1 time in 8.
                n = n * 1664525u + 1013904223u;
                const uint8_t v = uint8_t(n >> 24);
                // Plenty of clipped pixels, both ways.
                const uint32_t kind = (n >> 8) & 7;
                p = kind == 0 ? Rgb{0, 0, 0} : kind == 1 ? Rgb{255, v, 3} : Rgb{v, uint8_t(n >> 16), uint8_t(n >> 8)};
            }
        Histogram plain;
        // This copy is marked during the serial pass and becomes the expected output of
        // apply_clip_marks.
        std::vector<uint8_t> marked(img.bytes().begin(), img.bytes().end());
        for (Rgb& p : as_pixels(std::span<uint8_t>(marked))) {
            plain.r[p.r] += 1;
            plain.g[p.g] += 1;
            plain.b[p.b] += 1;
            plain.luma[(54u * p.r + 183u * p.g + 19u * p.b + 128u) >> 8] += 1;
            const uint8_t m = std::max({p.r, p.g, p.b});
            plain.over += m == 255;
            plain.under += m == 0;
            // Shadows are tested first, though a pixel's largest channel cannot be both 0 and 255.
            if (m == 0) p = SHADOW_MARK;
            else if (m == 255) p = HIGHLIGHT_MARK;
        }
        plain.total = uint64_t(wh[0]) * wh[1];
        // The first pass runs on one worker. In the second the optional stays empty, leaving the
        // worker count unlimited. Each limit lasts only for its own iteration.
        for (std::size_t workers : {std::size_t(1), std::size_t(0)}) {
            std::optional<par::ScopedWorkerLimit> limit;
            if (workers != 0) limit.emplace(workers);
            EXPECT_EQ(compute_histogram(img).value(), plain) << wh[0] << " x " << wh[1];
            // Marks go on a clone, so img stays unmarked for the next worker count.
            RgbImage copy = img.try_clone().value();
            ASSERT_TRUE(apply_clip_marks(copy.bytes_mut(), true, true).ok());
            EXPECT_TRUE(std::equal(marked.begin(), marked.end(), copy.bytes().begin())) << wh[0] << " x " << wh[1];
        }
    }
}

TEST(ClipMarks, FlagsAndColours) {
    struct Case {
        bool hi, sh;
        Rgb black, red, grey;
    };
    const Rgb K{0, 0, 0}, R{255, 10, 10}, G{254, 254, 254};
    // Only the flagged kinds are replaced. The 254 grey is never marked.
    const Case cases[] = {
        {true, true, SHADOW_MARK, HIGHLIGHT_MARK, G},
        {true, false, K, HIGHLIGHT_MARK, G},
        {false, true, SHADOW_MARK, R, G},
        {false, false, K, R, G},
    };
    for (const Case& c : cases) {
        // Ten bytes make three pixels plus one stray byte, which must stay untouched.
        std::vector<uint8_t> px = {0, 0, 0, 255, 10, 10, 254, 254, 254, 9};  // trailing partial pixel
        ASSERT_TRUE(apply_clip_marks(px, c.hi, c.sh).ok());
        const auto p = as_pixels(std::span<const uint8_t>(px));
        EXPECT_EQ(p[0], c.black);
        EXPECT_EQ(p[1], c.red);
        EXPECT_EQ(p[2], c.grey);
        EXPECT_EQ(px[9], 9);
    }
}

}  // namespace
}  // namespace helpers_test
}  // namespace karvelo
