#include <gtest/gtest.h>

#include "core/filters/vhs.h"
#include "light_test_support.h"

namespace vhs_test {
using namespace karvelo;
using namespace karvelo::light_test;

namespace {

std::unique_ptr<VhsFilter> vhs(const ParamMap& p) { return build<VhsFilter, VhsFactory>(p); }

std::pair<int, int> channel_range(const RgbImage& img) {
    int lo = 255, hi = 0;
    for (const Rgb p : img.pixels()) lo = std::min({lo, int(p.r), int(p.g), int(p.b)}), hi = std::max({hi, int(p.r), int(p.g), int(p.b)});
    return {lo, hi};
}

TEST(Vhs, StageRadiiAndHalo) {
    const auto f = vhs(ParamMap::object());
    const RgbImage src = busy_image(4, 4);
    auto st = f->prepare(src, RenderView{1000, 0, 0, 1000, 750}).value();
    const auto& vs = dynamic_cast<const VhsStage&>(*st);
    EXPECT_EQ(vs.luma_radius(), 1u);
    EXPECT_EQ(vs.smear_radius(), 4u);
    EXPECT_FLOAT_EQ(vs.chroma_shift(), 2.0f);
    EXPECT_EQ(f->margin_xy(1000), (MarginXY{27, 0}));
    EXPECT_EQ(f->margin_xy(1600), (MarginXY{41, 0}));
    EXPECT_EQ(f->source_rect(Bounds{100, 50, 200, 80}, 1000, 1000, 750), (Bounds{73, 50, 227, 80}));
    EXPECT_EQ(vhs({{"mode", "crt"}})->margin_xy(1000), (MarginXY{2, 0}));
}

TEST(Vhs, TapeFlatImages) {
    // No wear, bleed or tracking: flat greys pass unchanged.
    const auto clean = vhs({{"wear", 0}, {"bleed", 0}, {"tracking", 0}});
    for (uint8_t v : {0, 128, 255}) {
        const RgbImage src = solid(90, 60, Rgb{v, v, v});
        EXPECT_TRUE(apply_filter(*clean, src, RenderView::whole(src)).value() == src) << int(v);
    }
    // Defaults: lifted blacks, compressed whites, noise of amplitude 18 x wear
    // outside the tracking band (rows 100 to 110 of 150 are inside it, where
    // the noise grows with the band's displacement).
    const auto def = vhs(ParamMap::object());
    const struct {
        uint8_t v;
        int lo, hi;
    } cases[] = {{0, 0, 7}, {255, 251, 255}};
    for (const auto& c : cases) {
        const RgbImage src = solid(200, 150, Rgb{c.v, c.v, c.v});
        const RgbImage out = render_any_workers(*def, src, RenderView::whole(src));
        for (const Rect r : {Rect{0, 0, 200, 99}, Rect{0, 112, 200, 38}}) {
            const auto [lo, hi] = channel_range(out.crop(r).value());
            EXPECT_GE(lo, c.lo);
            EXPECT_LE(hi, c.hi);
            EXPECT_LT(lo, hi);
        }
        const auto [lo, hi] = channel_range(out.crop(Rect{0, 100, 200, 11}).value());
        EXPECT_GT(hi - lo, c.hi - c.lo) << "stronger noise inside the band";
    }
}

TEST(Vhs, TearAndBandStayInTheirRows) {
    // A vertical edge shows every sideways displacement; no wobble, no noise.
    RgbImage src = RgbImage::create(400, 400).value();
    for (uint32_t y = 0; y < 400; ++y)
        for (uint32_t x = 0; x < 400; ++x) src.row_mut(y)[x] = x < 200 ? Rgb{20, 20, 20} : Rgb{230, 230, 230};
    const auto f = vhs({{"wear", 100}, {"bleed", 0}, {"tracking", 100}, {"track_pos", 50}, {"variant", 9}});
    const RgbImage out = apply_filter(*f, src, RenderView::whole(src)).value();
    // Row luma along the edge: the mean of a row's left half is a proxy for d.
    auto edge_pos = [&](uint32_t y) {
        int n = 0;
        for (uint32_t x = 100; x < 300; ++x) n += out.at(x, y).g < 125 ? 1 : 0;
        return n;
    };
    // The tear pushes the bottom row right; the band rows jump about.
    EXPECT_GT(edge_pos(399), edge_pos(300) + 2);
    int spread = 0;
    for (uint32_t y = 190; y < 210; ++y) spread = std::max(spread, std::abs(edge_pos(y) - edge_pos(190)));
    EXPECT_GT(spread, 3);
}

TEST(Vhs, TubeWorkedValues) {
    const auto f = vhs({{"mode", "crt"}});
    const RgbImage src = solid(1000, 750, Rgb{128, 128, 128});
    const RgbImage out = render_any_workers(*f, src, RenderView::whole(src));
    EXPECT_EQ(out.at(0, 0), (Rgb{112, 112, 108}));
    EXPECT_EQ(out.at(500, 375), (Rgb{127, 128, 124}));
    // Too many lines for the render: no scanlines or mask, only the vignette.
    const auto dense = vhs({{"mode", "crt"}, {"lines", 720}});
    const RgbImage small = solid(400, 300, Rgb{128, 128, 128});
    const RgbImage d = apply_filter(*dense, small, RenderView::whole(small)).value();
    EXPECT_EQ(d.at(200, 150), (Rgb{128, 128, 128}));
    EXPECT_EQ(d.at(200, 151), d.at(200, 150));
    EXPECT_LT(d.at(0, 0).r, 120);
}

TEST(Vhs, RegionEqualsCrop) {
    const RgbImage src = busy_image(240, 160);
    for (const ParamMap& p : {ParamMap{{"wear", 80}, {"tracking", 60}, {"track_pos", 40}, {"variant", 3}},
                              ParamMap{{"mode", "crt"}, {"lines", 40}}}) {
        const auto f = vhs(p);
        expect_region_equals_crop(*f, src, Rect{0, 0, 60, 50});
        expect_region_equals_crop(*f, src, Rect{100, 55, 70, 30});
        expect_region_equals_crop(*f, src, Rect{200, 130, 40, 30});
    }
}

TEST(Vhs, CatalogueEntry) {
    expect_schema("vhs", {
                             "filter vhs v1 vhsName vhsHint",
                             "group video vhsGroup",
                             "mode vhsMode vhsModeHint select vhs [vhs:vhsTape crt:vhsCrt ]",
                             "wear vhsWear vhsWearHint slider 0 100 1 50 percent if mode=\"vhs\"",
                             "bleed vhsBleed vhsBleedHint slider 0 100 1 50 percent if mode=\"vhs\"",
                             "tracking vhsTracking vhsTrackingHint slider 0 100 1 30 percent if mode=\"vhs\"",
                             "track_pos vhsTrackPos vhsTrackPosHint slider 0 100 1 70 percent if mode=\"vhs\"",
                             "variant vhsVariant vhsVariantHint slider 1 100 1 1 none if mode=\"vhs\"",
                             "lines vhsLines vhsLinesHint slider 120 720 1 288 none if mode=\"crt\"",
                             "scanlines vhsScanlines vhsScanlinesHint slider 0 100 1 60 percent if mode=\"crt\"",
                             "mask vhsMask vhsMaskHint slider 0 100 1 40 percent if mode=\"crt\"",
                         });
}

// Tape mode across a red | dark edge (one row, defaults without tracking, a
// 1000 px frame: luma radius 1, smear radius 4, colour shifted 2 px): the
// colour reaches right of the edge (it is taken from the left), the luma
// overshoots on both sides of the edge, and the chroma is faded to 0.9 (far
// from the edge the red would be about 200 unfaded).
TEST(Vhs, TapeChromaSideRingingAndFade) {
    RgbImage row = solid(40, 1, Rgb{40, 40, 40});
    for (uint32_t x = 0; x < 20; ++x) row.row_mut(0)[x] = Rgb{200, 60, 60};
    const RgbImage out = apply_filter(*vhs({{"tracking", 0}}), row, RenderView{1000, 0, 0, 1000, 1000}).value();
    const struct {
        uint32_t x;
        Rgb want;
    } cases[] = {{8, {190, 64, 64}}, {17, {195, 71, 70}}, {21, {88, 20, 20}}, {23, {71, 31, 31}}};
    for (const auto& c : cases) EXPECT_EQ(out.at(c.x, 0), c.want) << c.x;
}

}  // namespace
}  // namespace vhs_test
