#include <gtest/gtest.h>

#include <cmath>

#include "core/filters/kaleidoscope.h"
#include "graphic_test_support.h"

namespace kaleidoscope_test {
using namespace karvelo;
using namespace karvelo::graphic_test;

namespace {

const KaleidoscopeFilter& as_kal(const FilterBox& f) { return static_cast<const KaleidoscopeFilter&>(*f); }

// A smooth ramp: bilinear sub-samples of a linear function give it back.
RgbImage ramp(uint32_t w, uint32_t h) {
    RgbImage img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) img.row_mut(y)[x] = Rgb{uint8_t(x * 2), uint8_t(y * 2), uint8_t(100)};
    return img;
}

TEST(Kaleidoscope, Parameters) {
    const struct {
        ParamMap p;
        float wedge, rotate, zoom;
    } cases[] = {
        {ParamMap::object(), 3.1415927f / 6, 0, 1},
        {{{"segments", 6.5}}, 3.1415927f / 7, 0, 1},
        {{{"segments", 2}, {"rotate", 360}}, 3.1415927f / 2, 0, 1},
        {{{"rotate", 450}, {"zoom", 400}}, 3.1415927f / 6, 90 * 0.017453292f, 4},
    };
    for (const auto& c : cases) {
        const auto f = make("kaleidoscope", c.p);
        EXPECT_FLOAT_EQ(as_kal(f).wedge(), c.wedge) << c.p.dump();
        EXPECT_FLOAT_EQ(as_kal(f).rotate(), c.rotate) << c.p.dump();
        EXPECT_FLOAT_EQ(as_kal(f).zoom(), c.zoom) << c.p.dump();
    }
    EXPECT_FLOAT_EQ(kaleidoscope_fold(-3, 10), 3);
    EXPECT_FLOAT_EQ(kaleidoscope_fold(13, 10), 7);
    EXPECT_FLOAT_EQ(kaleidoscope_fold(27, 10), 7);
}

TEST(Kaleidoscope, TwoSegmentsMirrorTheLowerRightQuadrant) {
    const uint32_t w = 80, h = 60;
    const RgbImage src = ramp(w, h);
    const RgbImage out = render(*make("kaleidoscope", {{"segments", 2}}), src);
    for (uint32_t y = h / 2 + 1; y < h - 1; ++y)
        for (uint32_t x = w / 2 + 1; x < w - 1; ++x) {
            ASSERT_TRUE(near(out.at(x, y), src.at(x, y))) << x << "," << y;
            ASSERT_TRUE(near(out.at(w - 1 - x, y), src.at(x, y))) << x << "," << y;
            ASSERT_TRUE(near(out.at(x, h - 1 - y), src.at(x, y))) << x << "," << y;
            ASSERT_TRUE(near(out.at(w - 1 - x, h - 1 - y), src.at(x, y))) << x << "," << y;
        }
    // A full turn of rotation is no turn.
    EXPECT_TRUE(out == render(*make("kaleidoscope", {{"segments", 2}, {"rotate", 360}}), src));
}

TEST(Kaleidoscope, SourceRectCoversTheSectorOrWholeAxes) {
    const auto wide = make("kaleidoscope", {{"zoom", 25}});
    EXPECT_EQ(wide->source_rect(Bounds{0, 0, 200, 100}, 200, 200, 100), (Bounds{-2, -2, 202, 102}));
    // Zoom 400 % around the middle spot reads only near the spot.
    const auto close = make("kaleidoscope", {{"zoom", 400}});
    const Bounds b = close->source_rect(Bounds{90, 40, 110, 60}, 200, 200, 100);
    EXPECT_GE(b.x0, 95);
    EXPECT_LE(b.x1, 110);
    EXPECT_GE(b.y0, 45);
    EXPECT_LE(b.y1, 60);
}

TEST(Kaleidoscope, RegionsAndWorkers) {
    const RgbImage src = busy_image(160, 110);
    for (const ParamMap& p : {ParamMap::object(), ParamMap{{"segments", 5}, {"rotate", 33}, {"zoom", 250}},
                              ParamMap{{"center_x", -50}, {"center_y", -50}, {"rotate", 180}, {"zoom", 40}}}) {
        const auto f = make("kaleidoscope", p);
        expect_region_matches_whole(*f, src, Rect{70, 45, 20, 20});
        expect_region_matches_whole(*f, src, Rect{0, 0, 30, 25});
        expect_region_matches_whole(*f, src, Rect{120, 80, 40, 30});
        expect_same_with_any_workers(*f, src);
    }
    EXPECT_EQ(render(*make("kaleidoscope"), solid(1, 1, Rgb{4, 5, 6})).at(0, 0), (Rgb{4, 5, 6}));
}

TEST(Kaleidoscope, CatalogueEntry) {
    tone_test::expect_schema("kaleidoscope",
                             {
                                 "filter kaleidoscope v1 kalName kalHint",
                                 "group mirrors kalGroup",
                                 "segments kalSegments kalSegmentsHint slider 2 16 1 6 none",
                                 "rotate kalRotate kalRotateHint slider 0 360 1 0 degrees wrap",
                                 "zoom kalZoom kalZoomHint slider 25 400 1 100 percent",
                                 "center_x kalCenterX kalCenterHint slider -50 50 1 0 percent signed",
                                 "center_y kalCenterY kalCenterHint slider -50 50 1 0 percent signed",
                             });
}

}  // namespace
}  // namespace kaleidoscope_test
