/*
 * Checks the pixel_sort filter: its default thresholds and the brightness, hue and saturation
 * keys, settings that leave the image alone, how runs of in-range pixels are cut and stably
 * sorted, and that every segment size yields a permutation. It also pins the exact segment lengths
 * the hash chooses and checks that regions and worker counts match whole renders. row_image builds
 * one-row inputs whose expected output can be written out pixel by pixel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/filters/pixel_sort.h"
#include "graphic_test_support.h"

namespace pixel_sort_test {
using namespace karvelo;
using namespace karvelo::graphic_test;

namespace {

// The downcast relies on the box having been made from "pixel_sort".
const PixelSortFilter& as_sort(const FilterBox& f) { return static_cast<const PixelSortFilter&>(*f); }

RgbImage row_image(std::vector<Rgb> px) {
    RgbImage img = RgbImage::create(uint32_t(px.size()), 1).value();
    std::copy(px.begin(), px.end(), img.row_mut(0).begin());
    return img;
}

TEST(PixelSort, ParametersAndKeys) {
    const auto box = make("pixel_sort");
    const auto& d = as_sort(box);
    // The schema defaults of 25 % and 85 % of 255 round to 64 and 217, and 40 % becomes 0.4.
    EXPECT_EQ(d.low(), 64);
    EXPECT_EQ(d.high(), 217);
    EXPECT_FLOAT_EQ(d.length(), 0.4f);
    const struct {
        Rgb p;
        uint8_t luma, hue, sat;
    } cases[] = {
        {{255, 0, 0}, 77, 0, 255},     {{0, 255, 0}, 149, 85, 255},   {{0, 0, 255}, 29, 170, 255},
        {{255, 0, 10}, 78, 255, 255},  {{128, 128, 128}, 128, 0, 0},  {{200, 100, 100}, 130, 0, 127},
        {{255, 255, 0}, 226, 42, 255}, {{10, 200, 200}, 143, 127, 242},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pixel_sort_luma(c.p), c.luma) << tone_test::str(c.p);
        EXPECT_EQ(pixel_sort_hue(c.p), c.hue) << tone_test::str(c.p);
        EXPECT_EQ(pixel_sort_saturation(c.p), c.sat) << tone_test::str(c.p);
    }
}

TEST(PixelSort, InactiveSettingsLeaveTheImageAndTheAreaAlone) {
    const RgbImage src = busy_image(60, 20);
    const Bounds b{10, 5, 30, 9};
    // Both a zero length and a low above the high turn sorting off, and then the area read is just
    // the area asked for.
    for (const ParamMap& p : {ParamMap{{"length", 0}}, ParamMap{{"low", 90}, {"high", 10}}}) {
        const auto f = make("pixel_sort", p);
        EXPECT_TRUE(render(*f, src) == src);
        EXPECT_EQ(f->source_rect(b, 60, 60, 20), b);
    }
    // With sorting on, the read area spans the whole row width but keeps its rows.
    EXPECT_EQ(make("pixel_sort")->source_rect(b, 60, 60, 20), (Bounds{0, 5, 60, 9}));
    // round(0.4 * 3) = 1 < 2: too narrow to sort.
    const RgbImage narrow = busy_image(3, 10);
    EXPECT_TRUE(render(*make("pixel_sort", {{"low", 0}, {"high", 100}}), narrow) == narrow);
}

TEST(PixelSort, RunsAreCutAtOutOfRangePixelsAndSortedStably) {
    const Rgb dark{0, 0, 0};
    // Two runs split by a dark pixel, and a lone in-range pixel: the runs
    // come out ascending by brightness, the lone pixel and the dark ones stay.
    const RgbImage src = row_image({dark, {200, 200, 200}, {120, 120, 120}, {160, 160, 160}, dark, {150, 150, 150},
                                    dark, {210, 0, 255}, {90, 90, 90}, dark});
    // A length of 100 makes segments at least half the row (5 px here), so each short run is
    // sorted whole and starts at its run.
    const auto asc = make("pixel_sort", {{"length", 100}});
    const RgbImage out = render(*asc, src);
    const std::vector<Rgb> want = {dark, {120, 120, 120}, {160, 160, 160}, {200, 200, 200}, dark, {150, 150, 150},
                                   dark, {90, 90, 90},    {210, 0, 255},   dark};
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.row(0).begin()));
    // Equal keys keep their order in both directions: greys all have
    // saturation 0, so nothing moves.
    RgbImage flat = busy_image(40, 1);
    // Copying red into all channels makes every pixel grey, so all saturation keys tie at 0.
    for (auto& p : flat.pixels_mut()) p = Rgb{p.r, p.r, p.r};
    for (const char* order : {"ascending", "descending"}) {
        const auto f = make("pixel_sort", {{"key", "saturation"}, {"order", order}, {"low", 0}, {"high", 100}, {"length", 100}});
        EXPECT_TRUE(render(*f, flat) == flat) << order;
    }
    // Sorting descending moves 150 to the front, and the two pixels after it keep their input
    // order.
    const RgbImage three =
        row_image({dark, {100, 100, 100}, {99, 101, 100}, {150, 150, 150}, dark, dark, dark, dark, dark, dark});
    const RgbImage desc = render(*make("pixel_sort", {{"order", "descending"}, {"length", 100}}), three);
    EXPECT_EQ(desc.at(1, 0), (Rgb{150, 150, 150}));
    EXPECT_EQ(desc.at(2, 0), (Rgb{100, 100, 100}));
    EXPECT_EQ(desc.at(3, 0), (Rgb{99, 101, 100}));
}

TEST(PixelSort, SegmentsOfEverySizeArePermutationsSortedFromTheRunStart) {
    // Width 200: segments of 100..200 px (counting sort); width 40: 20..40 px
    // (insertion sort for most of them). The first half row is one segment.
    for (uint32_t w : {200u, 40u}) {
        for (const char* order : {"ascending", "descending"}) {
            for (const char* key : {"brightness", "hue", "saturation"}) {
                const RgbImage src = busy_image(w, 12, w);
                const auto f = make("pixel_sort",
                                    {{"low", 0}, {"high", 100}, {"length", 100}, {"order", order}, {"key", key}});
                const RgbImage out = render(*f, src);
                auto k = [&](Rgb p) {
                    return std::string(key) == "hue" ? pixel_sort_hue(p)
                           : std::string(key) == "saturation" ? pixel_sort_saturation(p) : pixel_sort_luma(p);
                };
                for (uint32_t y = 0; y < 12; ++y) {
                    std::vector<uint32_t> a, b;
                    for (uint32_t x = 0; x < w; ++x) {
                        // Packing each pixel into one integer and sorting both lists checks the
                        // output row is a permutation of the input row.
                        a.push_back(src.at(x, y).r | src.at(x, y).g << 8 | src.at(x, y).b << 16);
                        b.push_back(out.at(x, y).r | out.at(x, y).g << 8 | out.at(x, y).b << 16);
                    }
                    std::sort(a.begin(), a.end());
                    std::sort(b.begin(), b.end());
                    ASSERT_EQ(a, b);
                    // Only the first half row is checked for order, because only that part is sure
                    // to be one segment.
                    for (uint32_t x = 1; x < w / 2; ++x) {
                        const int prev = k(out.at(x - 1, y)), cur = k(out.at(x, y));
                        ASSERT_TRUE(std::string(order) == "ascending" ? prev <= cur : prev >= cur)
                            << w << " " << order << " " << key << " row " << y << " x " << x;
                    }
                }
            }
        }
    }
}

// Where the segments end: a falling grey ramp of 64 px with every pixel in
// range and length 25 % (segments of 8 to 16 px) comes out with each segment
// turned round. The lengths follow the hash of the row and of each
// segment's start column.
TEST(PixelSort, SegmentLengthsFromTheHash) {
    // The ramp falls from 255 to 3 in steps of 4, so every pixel is in range, and an ascending
    // sort reverses each segment.
    RgbImage ramp = RgbImage::create(64, 2).value();
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const auto v = uint8_t(255 - 4 * x);
            ramp.row_mut(y)[x] = Rgb{v, v, v};
        }
    const RgbImage out = render(*make("pixel_sort", {{"low", 0}, {"high", 100}, {"length", 25}}), ramp);
    const struct {
        uint32_t y;
        std::vector<uint32_t> lengths;
    } rows[] = {{0, {8, 11, 15, 11, 8, 11}}, {1, {10, 13, 14, 11, 8, 8}}};
    for (const auto& r : rows) {
        uint32_t start = 0;
        for (const uint32_t n : r.lengths) {
            for (uint32_t k = 0; k < n; ++k)
                ASSERT_EQ(out.at(start + k, r.y), ramp.at(start + n - 1 - k, r.y))
                    << "row " << r.y << " at " << start + k;
            start += n;
        }
    }
}

TEST(PixelSort, RegionsAndWorkers) {
    const RgbImage src = busy_image(150, 60);
    // The second setting puts every pixel in range and sorts by hue, so runs are long and segments
    // short.
    for (const ParamMap& p : {ParamMap::object(), ParamMap{{"low", 0}, {"high", 100}, {"key", "hue"}, {"length", 30}}}) {
        const auto f = make("pixel_sort", p);
        expect_region_matches_whole(*f, src, Rect{60, 10, 50, 20});
        // A single bottom-right pixel still needs its whole row read for the result to match the
        // full render.
        expect_region_matches_whole(*f, src, Rect{149, 59, 1, 1});
        expect_same_with_any_workers(*f, src);
    }
}

TEST(PixelSort, CatalogueEntry) {
    // The defaults listed here (25, 85, 40) are the ones behind the thresholds and length checked
    // in ParametersAndKeys.
    tone_test::expect_schema(
        "pixel_sort",
        {
            "filter pixel_sort v1 pxsName pxsHint",
            "group sort pxsGroup",
            "key pxsKey pxsKeyHint select brightness [brightness:pxsBrightness hue:pxsHue saturation:pxsSaturation ]",
            "order pxsOrder pxsOrderHint select ascending [ascending:pxsAscending descending:pxsDescending ]",
            "low pxsLow pxsLowHint slider 0 100 1 25 percent",
            "high pxsHigh pxsHighHint slider 0 100 1 85 percent",
            "length pxsLength pxsLengthHint slider 0 100 1 40 percent",
        });
}

}  // namespace
}  // namespace pixel_sort_test
