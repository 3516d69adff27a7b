#include <gtest/gtest.h>

#include <cmath>

#include "core/filters/distortion.h"
#include "graphic_test_support.h"

namespace distortion_test {
using namespace karvelo;
using namespace karvelo::graphic_test;

namespace {

const DistortionFilter& as_dist(const FilterBox& f) { return static_cast<const DistortionFilter&>(*f); }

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
        ASSERT_EQ(m.radius_table.size(), 4097u);
        EXPECT_NEAR(m.radius_table[0], c.centre, 2e-3f) << int(c.kind);
        EXPECT_NEAR(m.radius_table[4096], c.corner, 2e-3f) << int(c.kind);
        if (c.edge_exact) {
            // The long edge's midpoint samples the edge itself.
            const auto p = m.remap(0, -e32 * m.half_diagonal);
            EXPECT_NEAR(p[1], 0.0f, 0.05f) << int(c.kind);
        }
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
        expect_region_matches_whole(*f, src, Rect{10, 10, 40, 30});
        expect_region_matches_whole(*f, src, Rect{80, 50, 30, 30});
        expect_region_matches_whole(*f, src, Rect{150, 100, 30, 20});
        expect_same_with_any_workers(*f, src);
        EXPECT_EQ(render(*f, solid(1, 1, Rgb{9, 8, 7})).at(0, 0), (Rgb{9, 8, 7}));
    }
}

TEST(Distortion, CatalogueEntry) {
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
