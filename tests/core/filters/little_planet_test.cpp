#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/filters/little_planet.h"
#include "graphic_test_support.h"

namespace little_planet_test {
using namespace karvelo;
using namespace karvelo::graphic_test;

namespace {

// Red follows the column, green the row.
RgbImage coded(uint32_t w, uint32_t h) {
    RgbImage img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            img.row_mut(y)[x] = Rgb{uint8_t(x * 255 / (w - 1)), uint8_t(y * 255 / (h - 1)), 90};
    return img;
}

TEST(LittlePlanet, RowsRunOutwardColumnsAround) {
    const RgbImage src = coded(256, 200);  // full 256 x 200, R = 100
    const RgbImage planet = render(*make("little_planet"), src);
    const RgbImage tunnel = render(*make("little_planet", {{"mode", "tunnel"}}), src);
    // The centre shows the bottom row in the planet, the top row in the tunnel.
    EXPECT_GT(planet.at(128, 100).g, 245);
    EXPECT_LT(tunnel.at(128, 100).g, 10);
    // The horizon circle (0.6 R = 60 px) shows the middle row.
    EXPECT_NEAR(planet.at(128 + 60, 100).g, 128, 3);
    EXPECT_NEAR(planet.at(128, 100 - 60).g, 128, 3);
    // Mirrored: the ray to the right shows the left edge, the ray to the
    // left the right edge, so there is no seam.
    EXPECT_LT(planet.at(250, 100).r, 6);
    EXPECT_GT(planet.at(5, 100).r, 249);
    EXPECT_NEAR(planet.at(250, 99).r, planet.at(250, 100).r, 6);
    // Without the mirror the two edges meet on the ray to the right.
    const RgbImage seam = render(*make("little_planet", {{"mirror", false}}), src);
    EXPECT_GT(seam.at(250, 95).r, 200);
    EXPECT_LT(seam.at(250, 105).r, 50);
    // Size 10 % shrinks the ground to a tenth of R; a turn of 360 is none.
    const RgbImage small = render(*make("little_planet", {{"size", 10}}), src);
    EXPECT_NEAR(small.at(128 + 10, 100).g, 128, 8);
    EXPECT_TRUE(render(*make("little_planet", {{"rotate", 360}}), src) == planet);
}

TEST(LittlePlanet, SourceRect) {
    const auto f = make("little_planet");
    // An area holding the centre reads every column.
    const Bounds mid = f->source_rect(Bounds{100, 80, 150, 120}, 256, 256, 200);
    EXPECT_LE(mid.x0, 0);
    EXPECT_GE(mid.x1, 256);
    // An area in a corner reads a narrow band of columns and rows.
    const Bounds corner = f->source_rect(Bounds{0, 0, 20, 20}, 256, 256, 200);
    EXPECT_LT(corner.x1 - corner.x0, 60);
    EXPECT_LT(corner.y1 - corner.y0, 40);
    // Without the mirror a span across the seam reads the whole width.
    const Bounds seam = make("little_planet", {{"mirror", false}})->source_rect(Bounds{230, 90, 256, 110}, 256, 256, 200);
    EXPECT_LE(seam.x0, 0);
    EXPECT_GE(seam.x1, 256);
}

TEST(LittlePlanet, RegionsAndWorkers) {
    const RgbImage src = busy_image(170, 120);
    for (const ParamMap& p : {ParamMap::object(), ParamMap{{"mode", "tunnel"}, {"mirror", false}, {"rotate", 100}},
                              ParamMap{{"size", 200}, {"rotate", 270}}}) {
        const auto f = make("little_planet", p);
        expect_region_matches_whole(*f, src, Rect{0, 0, 25, 20});
        expect_region_matches_whole(*f, src, Rect{70, 50, 30, 20});
        expect_region_matches_whole(*f, src, Rect{130, 10, 40, 50});
        expect_region_matches_whole(*f, src, Rect{100, 70, 50, 50});
        expect_same_with_any_workers(*f, src);
    }
    EXPECT_EQ(render(*make("little_planet"), solid(1, 1, Rgb{3, 2, 1})).at(0, 0), (Rgb{3, 2, 1}));
}

// The mapping of one output pixel's four sub-samples.
auto little_planet_mapping(const LittlePlanetFilter& f, const RenderView& v) {
    using geometry::Lanes, geometry::select;
    return [&f, v](Lanes sx, Lanes sy) {
        constexpr float TWO_PI = 6.2831855f;
        const Lanes dx = sx - v.full_width / 2.0f, dy = sy - v.full_height / 2.0f;
        Lanes a;
        for (int i = 0; i < 4; ++i) a[i] = std::atan2(dy[i], dx[i]);
        Lanes u = geometry::fmod_exact_lanes((a + f.rotate()) / TWO_PI, 1.0f);
        u = select(u < Lanes{}, u + 1.0f, u);
        if (f.mirror()) u = 1.0f - geometry::abs_lanes(2.0f * u - 1.0f);
        const Lanes r = geometry::sqrt_lanes(dx * dx + dy * dy) / (std::min(v.full_width, v.full_height) / 2.0f) / f.size();
        Lanes t;
        for (int i = 0; i < 4; ++i) t[i] = std::atan(r[i]);
        t *= 0.63661975f;
        if (!f.tunnel()) t = 1.0f - t;
        return std::array<Lanes, 2>{u * v.full_width - v.origin_x - 0.5f, t * v.full_height - v.origin_y - 0.5f};
    };
}

TEST(LittlePlanet, RowsGiveThePixelByPixelMapping) {
    for (const ParamMap& p : {ParamMap::object(), ParamMap{{"mode", "tunnel"}, {"rotate", 123}, {"mirror", false}},
                              ParamMap{{"size", 200}, {"rotate", 359}}}) {
        const auto f = make("little_planet", p);
        const auto& lp = static_cast<const LittlePlanetFilter&>(*f);
        expect_rows_map_as_pixels<LittlePlanetStage>(*f, [&](const RenderView& v) { return little_planet_mapping(lp, v); });
    }
}

TEST(LittlePlanet, CatalogueEntry) {
    tone_test::expect_schema("little_planet",
                             {
                                 "filter little_planet v1 lplName lplHint",
                                 "group planet lplGroup",
                                 "mode lplMode lplModeHint select planet [planet:lplPlanet tunnel:lplTunnel ]",
                                 "size lplSize lplSizeHint slider 10 200 1 60 percent",
                                 "rotate lplRotate lplRotateHint slider 0 360 1 0 degrees wrap",
                                 "mirror lplMirror lplMirrorHint checkbox true",
                             });
}

}  // namespace
}  // namespace little_planet_test
