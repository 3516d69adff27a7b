#include <gtest/gtest.h>

#include <cmath>

#include "core/colour.h"
#include "core/filters/vignette.h"
#include "tone_test_support.h"

namespace vignette_test {
using namespace karvelo;
using namespace karvelo::tone_test;

namespace {

const VignetteFilter& as_vignette(const FilterBox& f) { return static_cast<const VignetteFilter&>(*f); }

// The one pixel whose centre lies at whole-frame point (px, py) of a
// full_w x full_h frame, rendered as a 1 x 1 region.
Rgb pixel_at(const Filter& f, float full_w, float full_h, float px, float py, Rgb value) {
    const RgbImage src = solid(1, 1, value);
    const RenderView view{std::max(full_w, full_h), px - 0.5f, py - 0.5f, full_w, full_h};
    return apply_filter(f, src, view).value().at(0, 0);
}

TEST(Vignette, CornerGainIsTheAmountInStopsWhateverTheShape) {
    const struct {
        double amount, shape;
        float corner_gain;
    } cases[] = {
        {1, 0, 0.5f}, {1, 100, 0.5f}, {2, 40, 0.25f}, {4, 0, 0.0625f}, {-1, 0, 2.0f}, {-2, 100, 4.0f},
    };
    for (const auto& c : cases) {
        const auto f = make("vignette", {{"amount", c.amount}, {"shape", c.shape}});
        const auto& curve = as_vignette(f).gain_curve();
        EXPECT_NEAR(curve[4096], c.corner_gain, 1e-5f * c.corner_gain) << c.amount << " " << c.shape;
        EXPECT_EQ(curve[0], 1.0f);
    }
    // Shape 100 keeps the middle even: at r = 1/2 the gain is still above 0.99.
    const auto flat = make("vignette", {{"shape", 100}});
    const auto round = make("vignette", {{"shape", 0}});
    EXPECT_GT(as_vignette(flat).gain_curve()[1024], 0.99f);
    EXPECT_LT(as_vignette(round).gain_curve()[1024], 0.83f);
}

TEST(Vignette, CentreUnchangedAndCornersDarkened) {
    const auto f = make("vignette", {{"amount", 1}});
    const RgbImage src = solid(201, 101, Rgb{128, 128, 128});
    const RgbImage out = apply_filter(*f, src, RenderView::whole(src)).value();
    EXPECT_EQ(out.at(100, 50), (Rgb{128, 128, 128}));
    // The corner point itself gets one stop less light: code 128 is linear
    // 0.2158, half of it encodes to about 93; the corner pixel lies half a
    // pixel inside and gets slightly more.
    const Rgb corner_point = pixel_at(*f, 201, 101, 0, 0, Rgb{128, 128, 128});
    EXPECT_TRUE(near(corner_point, Rgb{93, 93, 93}));
    for (const Rgb c : {out.at(0, 0), out.at(200, 0), out.at(0, 100), out.at(200, 100)}) {
        EXPECT_EQ(c, out.at(0, 0));
        EXPECT_GE(c.r, corner_point.r);
        EXPECT_LE(c.r, corner_point.r + 1);
    }
    // A negative amount brightens by a stop at the corner point and
    // saturates channels whose product reaches 1.
    const auto lift = make("vignette", {{"amount", -1}});
    EXPECT_TRUE(near(pixel_at(*lift, 201, 101, 0, 0, Rgb{93, 128, 200}), Rgb{128, 175, 255}));
}

TEST(Vignette, OvalFollowsTheFrameCircleDoesNot) {
    const Rgb grey{160, 160, 160};
    const float w = 300, h = 200;
    const auto oval = make("vignette", {{"amount", 2}, {"oval", true}});
    const Rgb top = pixel_at(*oval, w, h, 150, 0, grey);
    EXPECT_EQ(pixel_at(*oval, w, h, 150, 200, grey), top);
    EXPECT_EQ(pixel_at(*oval, w, h, 0, 100, grey), top);
    EXPECT_EQ(pixel_at(*oval, w, h, 300, 100, grey), top);
    EXPECT_LT(top.r, grey.r);

    // Round: r^2 = 1 / 3.25 at the top and bottom, 2.25 / 3.25 at the sides.
    const auto round = make("vignette", {{"amount", 2}});
    const Rgb rtop = pixel_at(*round, w, h, 150, 0, grey);
    const Rgb rleft = pixel_at(*round, w, h, 0, 100, grey);
    EXPECT_EQ(pixel_at(*round, w, h, 150, 200, grey), rtop);
    EXPECT_EQ(pixel_at(*round, w, h, 300, 100, grey), rleft);
    EXPECT_GT(rtop.r, top.r);
    EXPECT_LT(rleft.r, top.r);
}

TEST(Vignette, AmountZeroIsTheIdentityStage) {
    const auto f = make("vignette", {{"amount", 0}, {"shape", 70}, {"oval", true}});
    const RgbImage src = busy_image(37, 23);
    auto stage = f->prepare(src, RenderView::whole(src)).value();
    EXPECT_NE(dynamic_cast<const VignetteIdentityStage*>(stage.get()), nullptr);
    EXPECT_TRUE(apply_filter(*f, src, RenderView::whole(src)).value() == src);
    EXPECT_EQ(dynamic_cast<const VignetteIdentityStage*>(
                  make("vignette")->prepare(src, RenderView::whole(src)).value().get()),
              nullptr);
}

TEST(Vignette, RegionRenderMatchesTheWholeFrame) {
    const RgbImage src = busy_image(160, 90);
    for (const ParamMap& p : {ParamMap{{"amount", 1.5}}, ParamMap{{"amount", -1}, {"shape", 50}, {"oval", true}}}) {
        const auto f = make("vignette", p);
        expect_region_matches_whole(*f, src, Rect{0, 0, 40, 30});
        expect_region_matches_whole(*f, src, Rect{97, 41, 63, 49});
        expect_region_matches_whole(*f, src, Rect{13, 77, 1, 1});
    }
}

TEST(Vignette, TinyFramesStayFinite) {
    const auto f = make("vignette", {{"amount", 4}});
    const RgbImage src = solid(1, 1, Rgb{200, 100, 50});
    const Rgb out = apply_filter(*f, src, RenderView::whole(src)).value().at(0, 0);
    // The half sizes are clamped to 1, so the single pixel sits near the middle.
    EXPECT_TRUE(near(out, Rgb{200, 100, 50}, 2));
}

TEST(Vignette, CatalogueEntry) {
    expect_schema("vignette", {
                                  "filter vignette v1 vigName vigHint",
                                  "group vignette vigGroup",
                                  "amount vigAmount vigAmountHint slider -2 4 0.1 1 stops signed",
                                  "shape vigShape vigShapeHint slider 0 100 1 0 percent",
                                  "oval vigOval vigOvalHint checkbox false",
                              });
}

}  // namespace
}  // namespace vignette_test
