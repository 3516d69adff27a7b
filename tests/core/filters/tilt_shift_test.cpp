#include <gtest/gtest.h>

#include "core/filters/tilt_shift.h"
#include "light_test_support.h"

namespace tilt_shift_test {
using namespace karvelo;
using namespace karvelo::light_test;

namespace {

std::unique_ptr<TiltShiftFilter> ts(const ParamMap& p) { return build<TiltShiftFilter, TiltShiftFactory>(p); }

TEST(TiltShift, MarginAndLevelFactors) {
    const struct {
        double blur;
        float long_edge;
        uint32_t margin;
        std::array<uint32_t, 4> factors;
    } cases[] = {
        // The largest (blur radius in cells + 2) x factor of the levels.
        {1, 1600, (12 + 2) * 4, {1, 2, 3, 4}},
        {1, 6000, (12 + 2) * 15, {3, 7, 11, 15}},
        {3, 6000, (17 + 2) * 32, {11, 22, 32, 32}},
    };
    const RgbImage src = busy_image(40, 30);
    for (const auto& c : cases) {
        const auto f = ts({{"blur", c.blur}});
        EXPECT_EQ(f->margin(c.long_edge), c.margin);
        EXPECT_EQ(f->source_rect(Bounds{10, 10, 20, 20}, c.long_edge, 40, 30),
                  (Bounds{10.0 - c.margin, 10.0 - c.margin, 20.0 + c.margin, 20.0 + c.margin}));
        auto st = f->prepare(src, RenderView{c.long_edge, 0, 0, 40, 30}).value();
        const auto& levels = dynamic_cast<const TiltShiftStage&>(*st).levels();
        ASSERT_EQ(levels.size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(levels[k].grid.factor_x, c.factors[k]) << c.long_edge << " " << k;
    }
    // Below half a pixel of sigma there is no blur and no halo.
    EXPECT_EQ(ts({{"blur", 3}})->margin(16.0f), 0u);
    EXPECT_EQ(ts({{"blur", 0}})->margin(6000.0f), 0u);
}

TEST(TiltShift, NoBlurNoBoostKeepsEveryByte) {
    const RgbImage src = busy_image(61, 43);
    EXPECT_TRUE(render_any_workers(*ts({{"blur", 0}, {"saturation", 0}}), src, RenderView::whole(src)) == src);
    // A tiny image at the largest blur stays below half a pixel: unchanged.
    const RgbImage tiny = busy_image(16, 9);
    EXPECT_TRUE(apply_filter(*ts({{"blur", 3}, {"saturation", 0}}), tiny, RenderView::whole(tiny)).value() == tiny);
}

TEST(TiltShift, SaturationOnlyWithoutBlurAndGreyStaysGrey) {
    RgbImage src = busy_image(50, 40);
    for (uint32_t x = 0; x < 50; ++x) src.row_mut(0)[x] = Rgb{uint8_t(x * 5), uint8_t(x * 5), uint8_t(x * 5)};
    const auto f = ts({{"blur", 0}, {"saturation", 100}});
    const RgbImage out = render_any_workers(*f, src, RenderView::whole(src));
    for (uint32_t x = 0; x < 50; ++x) EXPECT_EQ(out.at(x, 0), src.at(x, 0));
    // A colour pixel moves away from its luma everywhere in the frame.
    const Rgb before = src.at(3, 39), after = out.at(3, 39);
    EXPECT_NE(before, after);
    EXPECT_EQ(apply_filter(*f, solid(1, 1, Rgb{200, 100, 50}), RenderView{1, 0, 0, 1, 1}).value().at(0, 0),
              apply_filter(*f, solid(1, 1, Rgb{200, 100, 50}), RenderView{1000, 0, 999, 1000, 1000}).value().at(0, 0));
}

TEST(TiltShift, SharpBandKeptFarRowsTakeTheWidestLevel) {
    // 200 x 100, position 50 %, band 10 % (half band 10 px), transition 10 %.
    const RgbImage src = busy_image(200, 100);
    const auto f = ts({{"position", 50}, {"band", 10}, {"transition", 10}, {"blur", 3}, {"saturation", 0}});
    const RgbImage out = render_any_workers(*f, src, RenderView::whole(src));
    for (uint32_t y = 41; y <= 58; ++y)  // centres within 10 px of y = 50
        for (uint32_t x = 0; x < 200; ++x) ASSERT_EQ(out.at(x, y), src.at(x, y)) << x << "," << y;
    EXPECT_GT(max_diff(out.crop(Rect{0, 0, 200, 20}).value(), src.crop(Rect{0, 0, 200, 20}).value()), 20);
    // Beyond band + transition the widest level alone: a flat image stays flat.
    const RgbImage flat = solid(200, 100, Rgb{120, 60, 200});
    EXPECT_LE(max_diff(apply_filter(*f, flat, RenderView::whole(flat)).value(), flat), 1);

    // Angle 90: the focus line is vertical through the middle of the frame.
    const auto v = ts({{"angle", 90}, {"band", 10}, {"transition", 10}, {"blur", 3}, {"saturation", 0}});
    const RgbImage vo = apply_filter(*v, src, RenderView::whole(src)).value();
    for (uint32_t y = 0; y < 100; ++y) ASSERT_EQ(vo.at(100, y), src.at(100, y));
    EXPECT_NE(vo.crop(Rect{0, 0, 20, 100}).value(), src.crop(Rect{0, 0, 20, 100}).value());
}

TEST(TiltShift, RegionPlacesTheBandLikeTheWholeRender) {
    const RgbImage src = busy_image(160, 120);
    // Without blur the region is exact.
    expect_region_equals_crop(*ts({{"blur", 0}, {"saturation", 60}}), src, Rect{30, 40, 50, 50});
    // With blur too: the levels' cells lie on the whole frame.
    const auto f = ts({{"blur", 3}, {"position", 50}, {"band", 20}});
    for (const Rect& r : {Rect{30, 40, 50, 50}, Rect{0, 50, 100, 20}, Rect{101, 77, 59, 43}})
        expect_region_equals_crop(*f, src, r);
}

TEST(TiltShift, OutOfMemoryWhenALevelCannotBeReserved) {
    const RgbImage src = busy_image(64, 48);
    // Level 1 at long edge 64, blur 3 %: sigma 0.48 -> factor 1, 64 x 48 cells x 3.
    expect_prepare_oom(*ts({{"blur", 3}}), src, RenderView{64, 0, 0, 64, 48}, 64u * 48u * 3u * 4u);
}

TEST(TiltShift, CatalogueEntry) {
    expect_schema("tilt_shift", {
                                    "filter tilt_shift v1 tsName tsHint",
                                    "group focus tsGroup",
                                    "position tsPosition tsPositionHint slider 0 100 1 55 percent",
                                    "angle tsAngle tsAngleHint slider -90 90 1 0 degrees signed",
                                    "band tsBand tsBandHint slider 0 60 1 10 percent",
                                    "transition tsTransition tsTransitionHint slider 1 60 1 20 percent",
                                    "blur tsBlur tsBlurHint slider 0 3 0.1 1 percent",
                                    "saturation tsSaturation tsSaturationHint slider 0 100 1 20 percent",
                                });
}

// The level position follows the smoothstep of u, p = (3 - 2u) u^2 x 4, not
// u itself: on a 1 px checker of 200 and 40 (whose first level, sigma 4 px,
// is the linear mean 0.2994), with the focus line at the top, no sharp band
// and a 160 px transition (10 % of 1600 px).
TEST(TiltShift, LevelCurve) {
    RgbImage checker = solid(64, 64, Rgb{40, 40, 40});
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            if ((x + y) % 2 == 0) checker.row_mut(y)[x] = Rgb{200, 200, 200};
    const auto f = ts({{"position", 0}, {"band", 0}, {"transition", 10}, {"blur", 1}, {"saturation", 0}});
    const RgbImage out = apply_filter(*f, checker, RenderView{1600, 0, 0, 64, 64}).value();
    const struct {
        uint32_t x, y;
        uint8_t grey;  // u = (y + 0.5) / 160
    } cases[] = {{32, 20, 192}, {32, 39, 121}, {33, 39, 171}, {31, 50, 145}};  // a linear curve: 176, 148, 150, 164
    for (const auto& c : cases) EXPECT_EQ(out.at(c.x, c.y), (Rgb{c.grey, c.grey, c.grey})) << c.x << "," << c.y;
}

}  // namespace
}  // namespace tilt_shift_test
