/*
 * Tests the kaleidoscope filter from its parameters to its rendered pixels. It checks how the
 * segment, rotate and zoom settings are read, the fold helper, the mirror symmetry of two
 * segments, the source rectangle a region reads, and that regions and worker counts give the same
 * result as a whole render. A per-pixel mapping is rebuilt here from the filter's accessors, and
 * the row stage must reproduce it sub-sample for sub-sample.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/filters/kaleidoscope.h"
#include "graphic_test_support.h"

namespace kaleidoscope_test {
using namespace karvelo;
using namespace karvelo::graphic_test;

namespace {

// The static_cast requires that make("kaleidoscope") returned a KaleidoscopeFilter.
const KaleidoscopeFilter& as_kal(const FilterBox& f) { return static_cast<const KaleidoscopeFilter&>(*f); }

// A smooth ramp: bilinear sub-samples of a linear function give it back.
RgbImage ramp(uint32_t w, uint32_t h) {
    RgbImage img = RgbImage::create(w, h).value();
    // Each channel is a uint8_t, so x * 2 stays linear only up to x = 127; the tests use at most
    // 80 x 60, which gives 160 and 120.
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
    // The wedge is pi over the segment count: 6 gives pi/6 and 6.5 reads as 7. Rotate 360 reads as
    // 0 and 450 as 90 degrees in radians; zoom 400 percent reads as 4.
    for (const auto& c : cases) {
        const auto f = make("kaleidoscope", c.p);
        EXPECT_FLOAT_EQ(as_kal(f).wedge(), c.wedge) << c.p.dump();
        EXPECT_FLOAT_EQ(as_kal(f).rotate(), c.rotate) << c.p.dump();
        EXPECT_FLOAT_EQ(as_kal(f).zoom(), c.zoom) << c.p.dump();
    }
    // The fold reflects into [0, w] with period 2w: -3 gives 3, 13 gives 20 - 13 = 7, and 27 wraps
    // to 7 as well.
    EXPECT_FLOAT_EQ(kaleidoscope_fold(-3, 10), 3);
    EXPECT_FLOAT_EQ(kaleidoscope_fold(13, 10), 7);
    EXPECT_FLOAT_EQ(kaleidoscope_fold(27, 10), 7);
}

TEST(Kaleidoscope, TwoSegmentsMirrorTheLowerRightQuadrant) {
    const uint32_t w = 80, h = 60;
    const RgbImage src = ramp(w, h);
    const RgbImage out = render(*make("kaleidoscope", {{"segments", 2}}), src);
    // Only the inner part of the lower-right quadrant is checked; the rows and columns on the
    // mirror lines and at the frame edge are skipped.
    for (uint32_t y = h / 2 + 1; y < h - 1; ++y)
        for (uint32_t x = w / 2 + 1; x < w - 1; ++x) {
            // Two segments make each wedge a half turn, so the lower-right quadrant is kept and
            // mirrored into the other three.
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
    // At 25 percent zoom, distances grow fourfold and folding covers the frame, so a whole-frame
    // area reads the frame plus 2 px.
    EXPECT_EQ(wide->source_rect(Bounds{0, 0, 200, 100}, 200, 200, 100), (Bounds{-2, -2, 202, 102}));
    // Zoom 400 % around the middle spot reads only near the spot.
    const auto close = make("kaleidoscope", {{"zoom", 400}});
    // At zoom 4, a 20 px area around the middle (100, 50) lies 10 px out at most and reads only
    // 2.5 px from the spot.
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
    // In a 1 x 1 frame every sub-sample folds back onto the single pixel.
    EXPECT_EQ(render(*make("kaleidoscope"), solid(1, 1, Rgb{4, 5, 6})).at(0, 0), (Rgb{4, 5, 6}));
}

// The mapping of one output pixel's four sub-samples.
auto kaleidoscope_mapping(const KaleidoscopeFilter& f, const RenderView& v) {
    using geometry::Lanes, geometry::select, geometry::splat;
    return [&f, v](Lanes sx, Lanes sy) {
        // For example, with w = 80, x = -30 is taken modulo 160 to -30, shifted up to 130, then
        // mirrored to 160 - 130 = 30.
        auto fold_lanes = [](Lanes x, float w) {
            Lanes m = geometry::fmod_exact_lanes(x, 2.0f * w);
            m = select(m < Lanes{}, m + 2.0f * w, m);
            return select(m > splat(w), 2.0f * w - m, m);
        };
        const float two_wedge = 2.0f * f.wedge();
        const Lanes dx = sx - v.full_width / 2.0f, dy = sy - v.full_height / 2.0f;
        Lanes th;
        // atan2, cos and sin have no lane form here, so they run per lane.
        for (int i = 0; i < 4; ++i) th[i] = std::atan2(dy[i], dx[i]);
        // The angle is folded into one wedge with the same reflection, so neighbouring wedges
        // mirror each other.
        th = geometry::fmod_exact_lanes(th, two_wedge);
        th = select(th < Lanes{}, th + two_wedge, th);
        th = select(th > splat(f.wedge()), two_wedge - th, th);
        th += f.rotate();
        const Lanes rho = geometry::sqrt_lanes(dx * dx + dy * dy) / f.zoom();
        Lanes c, s;
        for (int i = 0; i < 4; ++i) {
            c[i] = std::cos(th[i]);
            s[i] = std::sin(th[i]);
        }
        // center_x is a signed fraction of the frame, and + 0.5 puts 0 at the frame's middle.
        const Lanes qx = (f.center_x() + 0.5f) * v.full_width + rho * c;
        const Lanes qy = (f.center_y() + 0.5f) * v.full_height + rho * s;
        // Subtracting the view origin gives coordinates in the rendered region, and the - 0.5
        // turns pixel-centre positions into sample positions.
        return std::array<Lanes, 2>{fold_lanes(qx, v.full_width) - v.origin_x - 0.5f,
                                    fold_lanes(qy, v.full_height) - v.origin_y - 0.5f};
    };
}

TEST(Kaleidoscope, RowsGiveThePixelByPixelMapping) {
    for (const ParamMap& p : {ParamMap::object(), ParamMap{{"segments", 5}, {"rotate", 33}, {"zoom", 250}},
                              ParamMap{{"segments", 16}, {"center_x", -50}, {"center_y", 37}, {"zoom", 25}}}) {
        const auto f = make("kaleidoscope", p);
        expect_rows_map_as_pixels<KaleidoscopeStage>(*f, [&](const RenderView& v) { return kaleidoscope_mapping(as_kal(f), v); });
    }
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
