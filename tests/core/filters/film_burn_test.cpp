#include <gtest/gtest.h>

#include "core/filters/film_burn.h"
#include "light_test_support.h"

namespace film_burn_test {
using namespace karvelo;
using namespace karvelo::light_test;

namespace {

std::unique_ptr<FilmBurnFilter> burn(const ParamMap& p) { return build<FilmBurnFilter, FilmBurnFactory>(p); }

const FilmBurnStage& stage_of(const StageBox& b) { return dynamic_cast<const FilmBurnStage&>(*b); }

TEST(FilmBurn, ColourRamp) {
    const struct {
        float level;
        LinearRgb want;
    } cases[] = {
        {-1, {0, 0, 0}},        {0, {0, 0, 0}},       {30, {0.0028f, 0, 0}},
        {60, {0.6015f, 0.2651f, 0.0306f}},           {60.5f, {0.64885f, 0.32255f, 0.0524f}},
        {100, {1, 1, 1}},       {250, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        const LinearRgb got = film_burn_color(c.level);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.want[k], 1e-6f) << c.level << " " << k;
    }
    // Below 30 the red rise meets the table continuously.
    EXPECT_NEAR(film_burn_color(29.999f)[0], 0.0028f, 1e-6f);
    EXPECT_GT(film_burn_color(20)[0], 0.0f);

    // Hue 40 keeps the table; another hue turns only the fringe.
    const auto plain = burn({{"hue", 40}});
    for (int i = 0; i <= 400; ++i) ASSERT_EQ(plain->ramp()[i], film_burn_color(float(i) * 0.25f)) << i;
    const auto magenta = burn({{"hue", 330}});
    EXPECT_EQ(magenta->ramp()[0], (LinearRgb{0, 0, 0}));
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(magenta->ramp()[400][k], 1.0f, 1e-3f);
    const LinearRgb fringe = magenta->ramp()[240];  // level 60: orange in the table
    EXPECT_GT(fringe[2], fringe[1]) << "blue above green once turned to magenta";
}

TEST(FilmBurn, StageScales) {
    // Long edge 2000, contrast and raggedness 50 %: every octave weighs in,
    // 49 / 1675 of the long edge in all, one level per 1.19 px.
    const RgbImage px = solid(1, 1, Rgb{0, 0, 0});
    auto st = burn(ParamMap::object())->prepare(px, RenderView{2000, 0, 0, 2000, 1500}).value();
    float s8 = 0;
    for (float w : stage_of(st).octave_weights()) s8 += w;
    EXPECT_NEAR(s8, 49.0f / 1675.0f, 1e-6f);
    EXPECT_NEAR(stage_of(st).edge_softness() * 2000.0f, 2000.0f / 1675.0f, 1e-4f);
    // A small render at contrast 100 holds the level step at 0.08 px.
    auto small = burn({{"contrast", 100}})->prepare(px, RenderView{500, 0, 0, 500, 300}).value();
    EXPECT_NEAR(stage_of(small).edge_softness(), 0.08f / 500.0f, 1e-9f);
    // Raggedness 0: no boundary noise at all.
    auto straight = burn({{"ragged", 0}})->prepare(px, RenderView{2000, 0, 0, 2000, 1500}).value();
    for (float w : stage_of(straight).octave_weights()) EXPECT_EQ(w, 0.0f);
}

TEST(FilmBurn, BandOnTheChosenEdge) {
    // Position 0, width 40 %: the band is centred on the edge, 20 % shows.
    const RgbImage src = solid(400, 200, Rgb{60, 90, 120});
    const struct {
        const char* side;
        uint32_t bx, by;  // burned white
        uint32_t ux, uy;  // untouched
    } cases[] = {
        {"right", 395, 100, 200, 100},
        {"left", 4, 100, 200, 100},
        {"top", 200, 4, 200, 150},
        {"bottom", 200, 195, 200, 50},
    };
    for (const auto& c : cases) {
        const auto f = burn({{"side", c.side}, {"ragged", 0}});
        const RgbImage out = render_any_workers(*f, src, RenderView::whole(src));
        EXPECT_EQ(out.at(c.bx, c.by), (Rgb{255, 255, 255})) << c.side;
        EXPECT_EQ(out.at(c.ux, c.uy), src.at(c.ux, c.uy)) << c.side;
    }
    // Straight boundaries with raggedness 0: for a right burn of a photo the
    // white columns are white in every row.
    const RgbImage out = apply_filter(*burn({{"ragged", 0}, {"contrast", 100}}), src, RenderView::whole(src)).value();
    for (uint32_t y = 0; y < 200; ++y) ASSERT_EQ(out.at(390, y), (Rgb{255, 255, 255})) << y;
    // Position 100 puts the band on the opposite edge.
    const RgbImage far = apply_filter(*burn({{"position", 100}, {"ragged", 0}}), src, RenderView::whole(src)).value();
    EXPECT_EQ(far.at(4, 100), (Rgb{255, 255, 255}));
    EXPECT_EQ(far.at(395, 100), src.at(395, 100));
}

TEST(FilmBurn, RegionEqualsCrop) {
    const RgbImage src = busy_image(300, 180);
    for (const ParamMap& p : {ParamMap{{"width", 60}, {"ragged", 100}, {"variant", 8}},
                              ParamMap{{"side", "top"}, {"position", 30}, {"hue", 200}, {"contrast", 10}}}) {
        const auto f = burn(p);
        expect_region_equals_crop(*f, src, Rect{0, 0, 100, 60});
        expect_region_equals_crop(*f, src, Rect{190, 40, 110, 90});
    }
}

TEST(FilmBurn, CatalogueEntry) {
    expect_schema("film_burn",
                  {
                      "filter film_burn v1 brnName brnHint",
                      "group band brnBandGroup",
                      "side brnSide brnSideHint select right [left:brnLeft right:brnRight top:brnTop bottom:brnBottom ]",
                      "position brnPosition brnPositionHint slider 0 100 1 0 percent",
                      "width brnWidth brnWidthHint slider 1 100 1 40 percent",
                      "group edge brnEdgeGroup",
                      "contrast brnContrast brnContrastHint slider 0 100 1 50 percent",
                      "ragged brnRagged brnRaggedHint slider 0 100 1 50 percent",
                      "variant brnVariant brnVariantHint slider 1 100 1 1 none",
                      "hue brnHue - hue 40 [chipRed:5 chipOrange:40 chipYellow:55 chipMagenta:330 ]",
                      "dice side",
                      "dice position",
                      "dice width",
                      "dice contrast",
                      "dice ragged",
                      "dice variant",
                      "dice hue",
                  });
    const auto& dice = FilmBurnFactory{}.schema().dice;
    EXPECT_EQ(dice[1].max, 25.0);
    EXPECT_EQ(dice[6].min, 15.0);
    EXPECT_EQ(dice[6].max, 50.0);
}

// At a long side of 1675 px and contrast 50 % one level is one pixel, and the
// band (right edge, width 40 %) has its inner boundary at level 60 at x =
// 1339.5. Pixel 1350 lies at level 70.5, beyond the fringe mottling: over a
// grey of 100 the burn is screened on, 1 - (1 - burn) (1 - source). Pixels
// 1330 and 1325 lie in the mottled fringe, whose noise comes from the
// variant's seeds (variant 2 gives (79, 29, 0) and (78, 28, 0) there).
TEST(FilmBurn, ScreenBlendAndSeeds) {
    const auto f = burn({{"ragged", 0}});
    const struct {
        uint32_t x;
        Rgb source, want;
    } cases[] = {
        {1350, {100, 100, 100}, {238, 241, 224}}, {1330, {0, 0, 0}, {75, 26, 0}}, {1325, {0, 0, 0}, {45, 7, 0}},
    };
    for (const auto& c : cases) {
        const RgbImage one = solid(1, 1, c.source);
        EXPECT_EQ(apply_filter(*f, one, RenderView{1675, float(c.x), 0, 1675, 1000}).value().at(0, 0), c.want) << c.x;
    }
}

}  // namespace
}  // namespace film_burn_test
