#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/colour.h"
#include "core/filters/motion_blur.h"
#include "core/numeric.h"
#include "light_test_support.h"

namespace motion_blur_test {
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

// The stage's output pixel by pixel, one sample after the other, as plainly
// as the formula reads.
RgbImage plain_motion_blur(const MotionBlurFilter& f, const RgbImage& src, const RenderView& view) {
    using Tag = MotionPath::Tag;
    const MotionPath mo = f.motion();
    const float cx = view.full_width * (f.center_x() + 0.5f), cy = view.full_height * (f.center_y() + 0.5f);
    const float length = mo.tag == Tag::Linear ? view.long_edge * mo.length_frac() : 0.0f;
    const float max_x = float(src.width() - 1), max_y = float(src.height() - 1);
    const auto& lin = srgb_to_linear_table();
    RgbImage out = src.try_clone().value();
    for (uint32_t y = 0; y < src.height(); ++y) {
        const float py = (float(y) + view.origin_y) + 0.5f;
        const float dy = py - cy;
        const uint32_t row_hash = hash_u32(sat_cast<uint32_t>(py));
        for (uint32_t i = 0; i < src.width(); ++i) {
            const float px = (float(i) + view.origin_x) + 0.5f;
            const float dx = px - cx;
            const float r = mo.tag == Tag::Linear ? length : std::sqrt(dx * dx + dy * dy) * mo.a;
            const uint32_t u = sat_cast<uint32_t>(std::ceil(r / 1.5f));
            if (u < 2) continue;
            const uint32_t n = std::min(u, 128u);
            const float nf = float(n);
            const uint32_t q = sat_cast<uint32_t>(px) * 0x9E3779B9u;
            const float shift = float(hash_u32(q ^ row_hash)) * 2.3283064e-10f / nf - 0.5f;
            float s[3] = {0.0f, 0.0f, 0.0f};
            auto sample = [&](float sx, float sy) {
                const float lx = std::clamp(sx - view.origin_x, 0.0f, max_x);
                const float ly = std::clamp(sy - view.origin_y, 0.0f, max_y);
                const Rgb p = src.at(uint32_t(lx), uint32_t(ly));
                s[0] += lin[p.r];
                s[1] += lin[p.g];
                s[2] += lin[p.b];
            };
            if (mo.tag == Tag::Spin) {
                const float a0 = shift * mo.spin_angle();
                float fx = dx * std::cos(a0) - dy * std::sin(a0), gy = dy * std::cos(a0) + dx * std::sin(a0);
                const float step = mo.spin_angle() / nf;
                for (uint32_t m = 0; m < n; ++m) {
                    sample(cx + fx, cy + gy);
                    const float f2 = fx * std::cos(step) - gy * std::sin(step);
                    gy = gy * std::cos(step) + fx * std::sin(step);
                    fx = f2;
                }
            } else {
                for (uint32_t m = 0; m < n; ++m) {
                    const float t = float(m) / nf + shift;
                    if (mo.tag == Tag::Linear)
                        sample(px + mo.dir_x() * (t * length), py + mo.dir_y() * (t * length));
                    else
                        sample(cx + dx * (t * mo.zoom_frac() + 1.0f), cy + dy * (t * mo.zoom_frac() + 1.0f));
                }
            }
            const float inv = 1.0f / nf;
            out.row_mut(y)[i] = Rgb{linear_to_srgb8(s[0] * inv), linear_to_srgb8(s[1] * inv), linear_to_srgb8(s[2] * inv)};
        }
    }
    return out;
}

TEST(MotionBlur, EqualsThePlainPerPixelLoop) {
    // Paths past 190.5 px take the cap of 128 samples (the corner centre for
    // zoom and spin, a long edge over 1920 px for linear); widths that leave
    // a partial strip of columns and a partial group of pixels; a row
    // narrower than one group; whole frames and regions of a larger frame.
    const struct {
        ParamMap p;
        uint32_t w, h;
        RenderView view;  // long_edge 0: the whole image
    } cases[] = {
        {{{"amount", 100}, {"center_x", -50}, {"center_y", -50}}, 603, 401, {}},
        {{{"amount", 100}, {"kind", "spin"}, {"center_x", 50}, {"center_y", 50}}, 389, 263, {}},
        {{{"amount", 100}, {"mode", "linear"}, {"angle", 30}}, 1931, 23, {}},
        {{{"amount", 100}, {"mode", "linear"}, {"angle", 160}}, 263, 130, {2400, 1133.5f, 700.25f, 2400, 1600}},
        {{{"amount", 85}, {"center_x", 20}}, 301, 133, {2400, 1650, 1300, 2400, 1600}},
        {{{"amount", 90}, {"kind", "spin"}, {"center_y", -30}}, 211, 157, {2400, 2150.75f, 17, 2400, 1600}},
        {{{"amount", 100}}, 5, 301, {}},
    };
    for (const auto& c : cases) {
        const RgbImage src = busy_image(c.w, c.h);
        const RenderView view = c.view.long_edge == 0.0f ? RenderView::whole(src) : c.view;
        const auto f = mbl(c.p);
        EXPECT_TRUE(render_any_workers(*f, src, view) == plain_motion_blur(*f, src, view)) << c.p.dump();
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

// Paths longer than 190.5 px take 128 samples, not one per 1.5 px: a linear
// blur of 400 px (amount 100 % at a long side of 4000) over a row with every
// seventh pixel white. The spin turns (dx, dy) by +angle as y points down:
// on a 5 px checker about the frame centre, turning the other way would give
// 178 and 197 below.
TEST(MotionBlur, SampleCapAndSpinDirection) {
    RgbImage stripes = solid(600, 2, Rgb{0, 0, 0});
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 600; x += 7) stripes.row_mut(y)[x] = Rgb{255, 255, 255};
    RenderView far = RenderView::whole(stripes);
    far.long_edge = 4000;
    const RgbImage smeared = apply_filter(*mbl({{"mode", "linear"}, {"amount", 100}}), stripes, far).value();
    const struct {
        uint32_t x, y;
        uint8_t grey;
    } linear[] = {{300, 0, 102}, {302, 0, 102}, {303, 0, 105}};  // with one sample per 1.5 px: 105, 105, 107
    for (const auto& c : linear) EXPECT_EQ(smeared.at(c.x, c.y), (Rgb{c.grey, c.grey, c.grey})) << c.x;

    RgbImage checker = solid(64, 64, Rgb{0, 0, 0});
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            if ((x / 5 + y / 5) % 2) checker.row_mut(y)[x] = Rgb{255, 255, 255};
    const RgbImage spun =
        apply_filter(*mbl({{"kind", "spin"}, {"amount", 100}}), checker, RenderView::whole(checker)).value();
    const struct {
        uint32_t x, y;
        uint8_t grey;
    } spin[] = {{15, 48, 197}, {8, 30, 178}};
    for (const auto& c : spin) EXPECT_EQ(spun.at(c.x, c.y), (Rgb{c.grey, c.grey, c.grey})) << c.x << "," << c.y;
}

}  // namespace
}  // namespace motion_blur_test
