#include <gtest/gtest.h>

#include "core/colour.h"
#include "core/filters/pro_mist.h"
#include "light_test_support.h"
#include "tone_test_support.h"

namespace pro_mist_test {
using namespace karvelo;
using namespace karvelo::tone_test;
using namespace karvelo::light_test;

namespace {

auto make_pms(const ParamMap& p) { return build<ProMistFilter, ProMistFactory>(p); }

TEST(ProMist, Catalogue) {
    const std::vector<std::string> want = {
        "filter pro_mist v1 pmsName pmsHint",
        "group mist pmsGroup",
        "style pmsStyle pmsStyleHint select black [black:pmsBlack white:pmsWhite ]",
        "density pmsDensity pmsDensityHint slider 0 100 0.5 50 percent",
        "radius pmsRadius pmsRadiusHint slider 0.5 6 0.1 2 percent",
        "headroom pmsHeadroom pmsHeadroomHint slider 0 4 0.1 2 stops",
        "preset grade8 pmsGrade8 density=12.5",
        "preset grade4 pmsGrade4 density=25.0",
        "preset grade2 pmsGrade2 density=50.0",
        "preset grade1 pmsGrade1 density=100.0",
    };
    EXPECT_EQ(schema_lines(ProMistFactory{}.schema()), want);
    ASSERT_NE(FilterRegistry::find("pro_mist"), nullptr);

    // The presets' mixes, and the other settings as create stores them.
    const float mixes[] = {0.075f, 0.15f, 0.3f, 0.6f};
    const auto& presets = ProMistFactory{}.schema().presets;
    for (std::size_t i = 0; i < 4; ++i) {
        ParamMap p = ParamMap::object();
        for (const auto& [k, v] : presets[i].values) p[k] = v;
        EXPECT_FLOAT_EQ(make_pms(p)->mix, mixes[i]) << presets[i].id;
    }
    const struct {
        ParamMap p;
        bool black;
        float excess;
    } cases[] = {
        {ParamMap::object(), true, 3.0f},
        {{{"style", "white"}, {"headroom", 0.0}}, false, 0.0f},
        {{{"style", "grey"}, {"headroom", 9.0}}, true, 15.0f},  // unknown kind: default; headroom clamped to 4
    };
    for (const auto& c : cases) {
        const auto f = make_pms(c.p);
        EXPECT_EQ(f->black, c.black) << c.p.dump();
        EXPECT_FLOAT_EQ(f->headroom_excess, c.excess) << c.p.dump();
    }
}

TEST(ProMist, ScaleAndHalo) {
    const struct {
        double radius, density;
        float L;
        uint32_t factor, margin;
    } cases[] = {
        {2, 50, 1600, 2, 2 * (48 + 2)}, {0.5, 50, 100, 1, 1 * (2 + 2)}, {6, 50, 30000, 32, 32 * (169 + 2)},
        {6, 50, 1600, 7, 7 * (42 + 2)},  {2, 0, 1600, 2, 0},
    };
    for (const auto& c : cases) {
        const auto f = make_pms({{"radius", c.radius}, {"density", c.density}});
        EXPECT_EQ(f->factor(c.L), c.factor) << c.radius << " " << c.L;
        EXPECT_EQ(f->margin(c.L), c.margin) << c.radius << " " << c.L;
        EXPECT_EQ(f->margin_xy(c.L), (MarginXY{c.margin, c.margin}));
    }
    expect_identity<ProMistFilter>(*make_pms({{"density", 0.0}}), busy_image(50, 30));
}

TEST(ProMist, FlatFieldsAndShadows) {
    // A uniform frame up to linear luminance 0.75 comes back as it was, in both kinds.
    for (const char* style : {"black", "white"})
        for (uint8_t c : {uint8_t(0), uint8_t(30), uint8_t(128), uint8_t(200), uint8_t(225)}) {
            const RgbImage flat = solid(40, 30, Rgb{c, c, c});
            const auto f = make_pms({{"style", style}, {"density", 100.0}});
            EXPECT_LE(max_diff(apply_filter(*f, flat, RenderView::whole(flat)).value(), flat), 1)
                << style << " " << int(c);
        }

    // A white disc on a dark field: "white" lifts the far shadows (haze),
    // "black" leaves the dark field alone away from the glow; both brighten
    // the dark field next to the disc.
    RgbImage img = solid(120, 80, Rgb{20, 20, 20});
    for (uint32_t y = 30; y < 50; ++y)
        for (uint32_t x = 50; x < 70; ++x) img.row_mut(y)[x] = Rgb{255, 255, 255};
    const RenderView view{400, 0, 0, 120, 80};  // R = 8 px
    const RgbImage blk = render_any_workers(*make_pms({{"density", 100.0}}), img, view);
    const RgbImage wht = render_any_workers(*make_pms({{"density", 100.0}, {"style", "white"}}), img, view);
    EXPECT_EQ(blk.at(2, 2), img.at(2, 2));
    EXPECT_GT(blk.at(47, 40).r, 20);
    EXPECT_GT(wht.at(47, 40).r, 20);
}

TEST(ProMist, RegionAndMemory) {
    const RgbImage img = busy_image(600, 240);
    const auto f = make_pms({{"density", 80.0}, {"radius", 6.0}});  // R = 36 px, cells of 2 px
    ASSERT_EQ(f->factor(600), 2u);
    for (Rect r : {Rect{101, 57, 60, 41}, Rect{0, 0, 33, 20}, Rect{513, 199, 87, 41}})
        expect_region_equals_crop(*f, img, r);
    const RenderView view = RenderView::whole(img);
    expect_prepare_oom(*f, img, view, uint64_t(300) * 120 * 24);

    // Cells of 7 px (long side 1600, radius 6 %): the wide blur reaches 42
    // cells, and the read-back one cell more on each side of the region.
    const RgbImage wide = busy_image(760, 30), tall = busy_image(30, 760);
    for (const char* style : {"black", "white"}) {
        const auto g = make_pms({{"density", 80.0}, {"radius", 6.0}, {"style", style}});
        ASSERT_EQ(g->factor(1600), 7u);
        for (uint32_t at : {330u, 334u}) {
            expect_region_equals_crop(*g, wide, Rect{at, 0, 60, 30}, 1600);
            expect_region_equals_crop(*g, tall, Rect{0, at, 30, 60}, 1600);
        }
    }
}

}  // namespace
}  // namespace pro_mist_test
