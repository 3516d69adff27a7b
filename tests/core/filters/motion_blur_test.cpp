#include <gtest/gtest.h>

#include "core/filters/motion_blur.h"
#include "light_test_support.h"

using namespace karvelo;
using namespace karvelo::light_test;

namespace {

std::unique_ptr<MotionBlurFilter> mbl(const ParamMap& p) { return build<MotionBlurFilter, MotionBlurFactory>(p); }

TEST(MotionBlur, CreateMapsEveryMode) {
    using Tag = MotionPath::Tag;
    const struct {
        ParamMap p;
        Tag tag;
        float value;
    } cases[] = {
        {{{"amount", 0}, {"mode", "linear"}}, Tag::None, 0.0f},
        {{{"amount", 30}}, Tag::Zoom, 0.12f},
        {{{"amount", 30}, {"kind", "spin"}}, Tag::Spin, 0.15707964f},
        {{{"amount", 50}, {"mode", "linear"}, {"kind", "spin"}}, Tag::Linear, 0.05f},
        {{{"amount", 250}}, Tag::Zoom, 0.4f},
    };
    for (const auto& c : cases) {
        const auto f = mbl(c.p);
        EXPECT_EQ(f->motion().tag, c.tag) << c.p.dump();
        if (c.tag == Tag::Linear) {
            EXPECT_FLOAT_EQ(f->motion().length_frac(), c.value);
        }
        if (c.tag == Tag::Zoom || c.tag == Tag::Spin) {
            EXPECT_FLOAT_EQ(f->motion().a, c.value);
        }
    }
    const auto lin = mbl({{"mode", "linear"}, {"angle", 90}, {"center_x", 80}});
    EXPECT_NEAR(lin->motion().dir_x(), 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(lin->motion().dir_y(), -1.0f);
    EXPECT_FLOAT_EQ(lin->center_x(), 0.5f);
}

TEST(MotionBlur, NothingToDo) {
    const RgbImage src = busy_image(53, 31);
    const auto none = mbl({{"amount", 0}});
    expect_identity<MotionBlurFilter>(*none, src);
    const Bounds b{3, 4, 20, 30};
    EXPECT_EQ(none->source_rect(b, 53, 53, 31), b);
    // Linear 1 % on a long edge of 1499 px: a path under 1.5 px copies every
    // pixel (at 1500 px the product in floats is 1.5000001 and two samples run).
    const RgbImage wide = busy_image(1499, 3);
    EXPECT_TRUE(apply_filter(*mbl({{"amount", 1}, {"mode", "linear"}}), wide, RenderView::whole(wide)).value() ==
                wide);
    // 1 x 1: no path reaches 1.5 px.
    const RgbImage one = busy_image(1, 1);
    EXPECT_TRUE(apply_filter(*mbl({{"amount", 100}, {"kind", "spin"}}), one, RenderView::whole(one)).value() == one);
}

TEST(MotionBlur, ZoomKeepsPixelsNearTheCentre) {
    const RgbImage src = busy_image(101, 81);
    const RgbImage out = render_any_workers(*mbl({{"amount", 100}}), src, RenderView::whole(src));
    // Centre (50.5, 40.5): pixels within 3.75 px keep their bytes.
    for (uint32_t y = 37; y <= 43; ++y)
        for (uint32_t x = 47; x <= 53; ++x) {
            const float dx = float(x) + 0.5f - 50.5f, dy = float(y) + 0.5f - 40.5f;
            if (dx * dx + dy * dy <= 3.75f * 3.75f) {
                EXPECT_EQ(out.at(x, y), src.at(x, y)) << x << "," << y;
            }
        }
    EXPECT_NE(out.at(0, 0), src.at(0, 0));
}

TEST(MotionBlur, LinearTrailsFollowTheAngle) {
    // One white dot on black; long edge 200 at 100 % gives a 20 px segment.
    RgbImage src = solid(200, 120, Rgb{0, 0, 0});
    src.row_mut(60)[100] = Rgb{255, 255, 255};
    const struct {
        double angle;
        uint32_t x, y;    // reached by the trail
        uint32_t nx, ny;  // not reached
    } cases[] = {{0, 106, 60, 100, 66}, {90, 100, 54, 106, 60}, {180, 94, 60, 100, 54}};
    for (const auto& c : cases) {
        const RgbImage out = render_any_workers(*mbl({{"amount", 100}, {"mode", "linear"}, {"angle", c.angle}}), src,
                                                RenderView::whole(src));
        EXPECT_GT(out.at(c.x, c.y).g, 0) << c.angle;
        EXPECT_EQ(out.at(c.nx, c.ny), (Rgb{0, 0, 0})) << c.angle;
        // Linear light: a dot averaged over 14 samples stays far above 255 / 14.
        EXPECT_GT(out.at(c.x, c.y).g, 60) << c.angle;
    }
    // A flat image stays flat whatever the path.
    const RgbImage flat = solid(60, 40, Rgb{90, 140, 220});
    for (const ParamMap& p : {ParamMap{{"amount", 100}}, ParamMap{{"amount", 70}, {"kind", "spin"}}}) {
        const RgbImage out = apply_filter(*mbl(p), flat, RenderView::whole(flat)).value();
        EXPECT_LE(max_diff(out, flat), 1);
    }
}

TEST(MotionBlur, RegionEqualsCropWithJitter) {
    const RgbImage src = busy_image(180, 120);
    const ParamMap cases[] = {
        {{"amount", 60}, {"center_x", 20}, {"center_y", -10}},
        {{"amount", 100}, {"kind", "spin"}, {"center_x", -30}},
        {{"amount", 100}, {"mode", "linear"}, {"angle", 33}},
    };
    for (const ParamMap& p : cases) {
        const auto f = mbl(p);
        expect_region_equals_crop(*f, src, Rect{10, 12, 40, 30});
        expect_region_equals_crop(*f, src, Rect{120, 70, 60, 50});
        const RgbImage out = render_any_workers(*f, src, RenderView::whole(src));
        EXPECT_GT(max_diff(out, src), 20) << p.dump();
    }
}

TEST(MotionBlur, SourceRectCoversThePath) {
    // Linear along x at L = 1000, 100 %: 100 px segment, half each side.
    const auto lin = mbl({{"amount", 100}, {"mode", "linear"}});
    const Bounds b = lin->source_rect(Bounds{400, 300, 500, 400}, 1000, 1000, 800);
    // Box 350..550 x 300..400: pad = 200 * 0.02 + 2 = 6.
    EXPECT_NEAR(b.x0, 344, 1e-3);
    EXPECT_NEAR(b.x1, 556, 1e-3);
    EXPECT_NEAR(b.y0, 294, 1e-3);
    EXPECT_NEAR(b.y1, 406, 1e-3);
    // Zoom 50 % about the frame centre (500, 400): the corner (400, 300)
    // moves out to 500 - 100 * 1.1 = 390 at s = 0.5; the box is 110 wide.
    const Bounds z = mbl({{"amount", 50}})->source_rect(Bounds{400, 300, 500, 400}, 1000, 1000, 800);
    EXPECT_NEAR(z.x0, 390 - (110 * 0.02 + 2), 1e-3);
    EXPECT_NEAR(z.y1, 400 + (110 * 0.02 + 2), 1e-3);
}

TEST(MotionBlur, CatalogueEntry) {
    expect_schema("motion_blur",
                  {
                      "filter motion_blur v1 mblName mblHint",
                      "group blur mblGroup",
                      "mode mblMode mblModeHint select radial [radial:mblRadial linear:mblLinear ]",
                      "kind mblKind mblKindHint select zoom [zoom:mblZoom spin:mblSpin ] if mode=\"radial\"",
                      "amount mblAmount mblAmountHint slider 0 100 1 30 percent",
                      "angle mblAngle mblAngleHint slider 0 180 1 0 degrees if mode=\"linear\"",
                      "center_x mblCenterX mblCenterHint slider -50 50 1 0 percent signed if mode=\"radial\"",
                      "center_y mblCenterY mblCenterHint slider -50 50 1 0 percent signed if mode=\"radial\"",
                  });
}

}  // namespace
