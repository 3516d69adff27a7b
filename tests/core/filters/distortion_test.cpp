/*
 * Tests the distortion filter, whose mode, amount and circle parameters select a model kind and a
 * strength. build_distortion_model turns these into a 4097-entry radius table and a remap from
 * centred coordinates to source coordinates. Tiny amounts must take the identity stage. The
 * circular fisheye is checked to be black outside its disc, and regions, worker counts and 1 by 1
 * images are checked for consistency. The four-lane remap must equal the one-point remap bit for
 * bit, and whole renders must match a supersampled reference loop built from those same helpers.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/filters/distortion.h"
#include "graphic_test_support.h"

namespace distortion_test {
using namespace karvelo;
using namespace karvelo::graphic_test;

namespace {

// The cast exposes kind() and strength(), which the generic filter box does not.
const DistortionFilter& as_dist(const FilterBox& f) { return static_cast<const DistortionFilter&>(*f); }

// Lens amount 100 gives 0.5 and 0.05 gives 0.0005, which is small enough that the kind is None.
// Lens amount -100 gives -0.3 rather than -0.5. Fisheye strength is the amount fraction times
// 1.3962635, which is 80 degrees in radians. With circle set, a positive amount picks the circular
// fisheye and a negative one the inverse fisheye, at the same magnitude.
TEST(Distortion, KindsAndStrengthsFromTheParameters) {
    const struct {
        ParamMap params;
        DistortionKind kind;
        float strength;
    } cases[] = {
        {{{"amount", 0.05}, {"mode", "lens"}}, DistortionKind::None, 0.0005f},
        {{{"amount", 100}, {"mode", "lens"}}, DistortionKind::Lens, 0.5f},
        {{{"amount", -100}, {"mode", "lens"}, {"circle", true}}, DistortionKind::Lens, -0.3f},
        {{{"amount", 50}}, DistortionKind::Fisheye, 0.5f * 1.3962635f},
        {{{"amount", 100}, {"circle", true}}, DistortionKind::CircularFisheye, 1.3962635f},
        {{{"amount", -100}, {"circle", true}}, DistortionKind::InverseFisheye, 1.3962635f},
    };
    for (const auto& c : cases) {
        const auto f = make("distortion", c.params);
        EXPECT_EQ(as_dist(f).kind(), c.kind) << c.params.dump();
        EXPECT_FLOAT_EQ(as_dist(f).strength(), c.strength) << c.params.dump();
    }
}

// Amounts within 0.09 of zero, in any mode, take the identity stage, copy bytes exactly and leave
// source_rect unchanged.
TEST(Distortion, TinyAmountsAreByteExactCopies) {
    const RgbImage src = busy_image(61, 37);
    for (const ParamMap& p : {ParamMap{{"amount", 0}}, ParamMap{{"amount", -0.09}, {"mode", "lens"}},
                              ParamMap{{"amount", 0.09}, {"circle", true}}}) {
        const auto f = make("distortion", p);
        auto st = f->prepare(src, RenderView::whole(src)).value();
        EXPECT_NE(dynamic_cast<const DistortionIdentityStage*>(st.get()), nullptr);
        EXPECT_TRUE(render(*f, src) == src);
        EXPECT_EQ(f->source_rect(Bounds{3, 4, 10, 20}, 61, 61, 37), (Bounds{3, 4, 10, 20}));
    }
}

TEST(Distortion, RadiusModelsFillTheFrame) {
    // {kind, k, W, H, table at the centre, table at the corner, table at e}.
    const float e32 = 1.0f / std::sqrt(3.25f);  // the long edges' midpoint of a 3:2 frame
    const struct {
        DistortionKind kind;
        float k, w, h;
        float centre, corner;
        bool edge_exact;
    } cases[] = {
        {DistortionKind::Lens, 0.5f, 300, 300, 1.0f / 1.5f, 1.0f, false},
        {DistortionKind::Lens, -0.3f, 300, 200, 1.1017f, 0.7712f, true},
        {DistortionKind::Fisheye, 1.3962635f, 300, 200, 1.3962635f / std::tan(1.3962635f), 1.0f, false},
        {DistortionKind::InverseFisheye, 1.3962635f, 300, 200, 0.613f * std::tan(1.3962635f) / 1.3962635f, 0.613f, true},
    };
    for (const auto& c : cases) {
        const DistortionModel m = build_distortion_model(c.kind, c.k, c.w, c.h);
        // Entry 0 is the centre and entry 4096 the corner.
        ASSERT_EQ(m.radius_table.size(), 4097u);
        EXPECT_NEAR(m.radius_table[0], c.centre, 2e-3f) << int(c.kind);
        EXPECT_NEAR(m.radius_table[4096], c.corner, 2e-3f) << int(c.kind);
        if (c.edge_exact) {
            // The long edge's midpoint samples the edge itself.
            const auto p = m.remap(0, -e32 * m.half_diagonal);
            EXPECT_NEAR(p[1], 0.0f, 0.05f) << int(c.kind);
        }
        // Only the circular fisheye sets a circle ratio, and it is 0 for these kinds.
        EXPECT_EQ(m.circle_ratio, 0.0f);
    }
    const DistortionModel circ = build_distortion_model(DistortionKind::CircularFisheye, 1.3962635f, 300, 200);
    EXPECT_NEAR(circ.circle_ratio, e32, 1e-6f);
    // The rim reads the inscribed circle of the source.
    const auto rim = circ.remap(0, 100);
    EXPECT_NEAR(rim[1], 200.0f, 0.05f);
}

TEST(Distortion, CircularFisheyeIsBlackOutsideTheDisc) {
    const RgbImage src = solid(300, 200, Rgb{200, 180, 160});
    const RgbImage out = render(*make("distortion", {{"amount", 100}, {"circle", true}}), src);
    for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 0; x < 300; ++x) {
            const float dx = x + 0.5f - 150, dy = y + 0.5f - 100;
            const float d = std::sqrt(dx * dx + dy * dy);
            // The disc has radius 100 about (150, 100). The one-pixel band between 99.5 and 100.5
            // is left unchecked because it gets partial coverage.
            if (d >= 100.5f) { ASSERT_EQ(out.at(x, y), (Rgb{0, 0, 0})); }
            if (d <= 99.5f) { ASSERT_EQ(out.at(x, y), (Rgb{200, 180, 160})); }
        }
}

TEST(Distortion, RegionsWorkersAndTinyImages) {
    const RgbImage src = busy_image(180, 120);
    for (const ParamMap& p :
         {ParamMap{{"amount", 100}, {"mode", "lens"}}, ParamMap{{"amount", -100}, {"mode", "lens"}},
          ParamMap{{"amount", 70}}, ParamMap{{"amount", -60}}, ParamMap{{"amount", 100}, {"circle", true}}}) {
        const auto f = make("distortion", p);
        // The rectangles sit near the top-left, the middle and the bottom-right corner, so crops
        // that touch the frame's edges are covered.
        expect_region_matches_whole(*f, src, Rect{10, 10, 40, 30});
        expect_region_matches_whole(*f, src, Rect{80, 50, 30, 30});
        expect_region_matches_whole(*f, src, Rect{150, 100, 30, 20});
        expect_same_with_any_workers(*f, src);
        // A 1 by 1 image keeps its only pixel under every setting.
        EXPECT_EQ(render(*f, solid(1, 1, Rgb{9, 8, 7})).at(0, 0), (Rgb{9, 8, 7}));
    }
}

// The four sub-samples of a pixel are mapped at once with the operations of
// the one-point mapping: the same points bit for bit, so the same pixels as
// the one-sample sum.
TEST(Distortion, LanesMapAsOnePointAtATime) {
    // Infinities, NaN, -0 and huge values exercise edge paths in the lane code as well as ordinary
    // offsets.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const DistortionKind kinds[] = {DistortionKind::Lens, DistortionKind::Fisheye, DistortionKind::InverseFisheye,
                                    DistortionKind::CircularFisheye};
    for (const DistortionKind kind : kinds) {
        const float k = kind == DistortionKind::Lens ? -0.3f : 1.3962635f;
        const DistortionModel m = build_distortion_model(kind, k, 161, 107);
        std::vector<float> d = {0.0f, -0.0f, 1e-30f, 0.25f, -80.75f, 96.0f, 96.25f, 1e6f, -3e38f, inf, -inf, nan};
        for (int i = 0; i < 400; ++i) d.push_back(float(i % 97) * 1.37f - 66.0f);
        // Windows of four slide along d, and dy draws from other positions, so each lane gets
        // different pairs.
        for (std::size_t i = 0; i + 4 <= d.size(); ++i) {
            const geometry::Lanes dx{d[i], d[i + 1], d[i + 2], d[i + 3]};
            const geometry::Lanes dy{d[d.size() - 1 - i], d[i + 2], d[i], d[(i * 7) % d.size()]};
            const auto got = m.remap_lanes(dx, dy);
            for (int l = 0; l < 4; ++l) {
                const auto want = m.remap(dx[l], dy[l]);
                // Bit patterns are compared so that NaN and signed zeros must match exactly, not
                // just compare equal.
                ASSERT_EQ(std::bit_cast<uint32_t>(got[0][l]), std::bit_cast<uint32_t>(want[0])) << dx[l] << "," << dy[l];
                ASSERT_EQ(std::bit_cast<uint32_t>(got[1][l]), std::bit_cast<uint32_t>(want[1])) << dx[l] << "," << dy[l];
            }
        }
    }
    // Whole renders and crops with their origins, against the one-sample sum.
    const RgbImage full = busy_image(161, 107);
    for (const ParamMap& p : {ParamMap{{"amount", -60}, {"mode", "lens"}}, ParamMap{{"amount", 70}},
                              ParamMap{{"amount", -45}}, ParamMap{{"amount", 100}, {"circle", true}}}) {
        const auto f = make("distortion", p);
        // The crops are the full frame, an interior block and the one-pixel last column.
        for (const Rect c : {Rect{0, 0, 161, 107}, Rect{37, 21, 90, 55}, Rect{160, 0, 1, 107}}) {
            const RgbImage src = full.crop(c).value();
            // The view keeps the full frame's size, so the model is built for 161 by 107 while the
            // source is only the crop, offset by origin.
            RenderView view = RenderView::whole(full);
            view.origin_x = float(c.x);
            view.origin_y = float(c.y);
            const DistortionModel m = build_distortion_model(as_dist(f).kind(), as_dist(f).strength(), 161, 107);
            const float wmax = float(src.width() - 1), hmax = float(src.height() - 1);
            const float rim = m.circle_ratio * m.half_diagonal;
            RgbImage want = RgbImage::create(src.width(), src.height()).value();
            for (uint32_t y = 0; y < src.height(); ++y)
                for (uint32_t x = 0; x < src.width(); ++x) {
                    // This is the pixel centre in full-frame coordinates.
                    const float xx = float(x) + view.origin_x + 0.5f, yy = float(y) + view.origin_y + 0.5f;
                    float cover = 1.0f;
                    if (m.circle_ratio > 0.0f) {
                        const float ddx = xx - m.centre_x, ddy = yy - m.centre_y;
                        // Coverage ramps across one pixel: a pixel centre exactly on the rim gets
                        // 0.5, and one 0.5 outside it gets 0 and is set black.
                        cover = std::min(std::max(rim - std::sqrt(ddx * ddx + ddy * ddy) + 0.5f, 0.0f), 1.0f);
                        if (cover <= 0.0f) {
                            want.row_mut(y)[x] = Rgb{0, 0, 0};
                            continue;
                        }
                    }
                    // Each sub-sample is remapped about the centre, then shifted into the crop's
                    // own coordinates by subtracting origin plus a half pixel.
                    const auto sum = geometry::supersample_sum(src, xx, yy, wmax, hmax, [&](float qx, float qy) {
                        const auto q = m.remap(qx - m.centre_x, qy - m.centre_y);
                        return std::array<float, 2>{q[0] - (view.origin_x + 0.5f), q[1] - (view.origin_y + 0.5f)};
                    });
                    // The four sub-samples are averaged and scaled by the rim coverage.
                    want.row_mut(y)[x] = geometry::average_of_four(sum, cover);
                }
            EXPECT_TRUE(apply_filter(*f, src, view).value() == want) << p.dump() << " crop " << c.x << "," << c.y;
        }
    }
}

TEST(Distortion, CatalogueEntry) {
    // The circle checkbox is shown only when mode is fisheye, and amount is a signed slider from
    // -100 to 100.
    tone_test::expect_schema("distortion", {
                                               "filter distortion v1 disName disHint",
                                               "group lens disGroup",
                                               "mode disMode disModeHint select fisheye [fisheye:disFisheye lens:disLens ]",
                                               "amount disAmount disAmountHint slider -100 100 1 50 percent signed",
                                               "circle disCircle disCircleHint checkbox false if mode=\"fisheye\"",
                                           });
}

}  // namespace
}  // namespace distortion_test
