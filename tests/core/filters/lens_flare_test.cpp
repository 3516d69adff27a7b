#include <gtest/gtest.h>

#include <cmath>

#include "core/colour.h"
#include "core/filters/lens_flare.h"
#include "light_test_support.h"
#include "tone_test_support.h"

namespace lens_flare_test {
using namespace karvelo;
using namespace karvelo::tone_test;
using namespace karvelo::light_test;

namespace {

auto make_flr(const ParamMap& p) { return build<LensFlareFilter, LensFlareFactory>(p); }

// Dark frame with clipped square lamps of the given half sizes.
RgbImage lamps(uint32_t w, uint32_t h, std::vector<std::array<uint32_t, 3>> at, Rgb colour = Rgb{255, 255, 255}) {
    RgbImage img = solid(w, h, Rgb{10, 12, 14});
    for (const auto& [cx, cy, r] : at)
        for (uint32_t y = cy - r; y <= cy + r; ++y)
            for (uint32_t x = cx - r; x <= cx + r; ++x) img.row_mut(y)[x] = colour;
    return img;
}

TEST(LensFlare, Catalogue) {
    const std::vector<std::string> want = {
        "filter lens_flare v1 flrName flrHint",
        "group sources lgtGroup",
        "threshold lgtThreshold lgtThresholdHint slider 0 100 1 80 percent",
        "headroom lgtHeadroom lgtHeadroomHint slider 0 10 0.1 6 stops",
        "auto_headroom lgtAuto lgtAutoHint checkbox true",
        "size lgtSize lgtSizeHint slider 0.2 10 0.1 2 percent",
        "group flare flrGroup",
        "lights flrLights flrLightsHint slider 1 5 1 1 none",
        "strength flrStrength flrStrengthHint slider 0 100 1 50 percent",
        "ghost_size flrSize flrSizeHint slider 25 300 5 100 percent",
        "blades flrBlades flrBladesHint select 6 [round:flrBladesRound 5:flrBlades5 6:flrBlades6 7:flrBlades7 "
        "8:flrBlades8 ]",
        "dispersion flrDispersion flrDispersionHint slider 0 100 1 40 percent",
        "ring flrRing flrRingHint slider 0 100 1 0 percent",
        "glow flrGlow flrGlowHint slider 0 100 1 25 percent",
    };
    EXPECT_EQ(schema_lines(LensFlareFactory{}.schema()), want);
    ASSERT_NE(FilterRegistry::find("lens_flare"), nullptr);

    const struct {
        ParamMap p;
        uint32_t blades;
        uint64_t lights;
        bool analysis;
    } cases[] = {
        {ParamMap::object(), 6, 1, true},
        {{{"blades", "round"}, {"lights", 2.5}}, 0, 3, true},
        {{{"blades", "8"}, {"lights", 4.4}}, 8, 4, true},
        {{{"blades", "9"}, {"lights", 0.0}}, 6, 1, true},
        {{{"strength", 0.0}, {"glow", 0.0}}, 6, 1, false},
        {{{"strength", 0.0}, {"glow", 0.0}, {"ring", 5.0}}, 6, 1, true},
    };
    for (const auto& c : cases) {
        const auto f = make_flr(c.p);
        EXPECT_EQ(f->blades, c.blades) << c.p.dump();
        EXPECT_EQ(f->lights, c.lights) << c.p.dump();
        EXPECT_EQ(f->needs_analysis(), c.analysis) << c.p.dump();
        EXPECT_EQ(f->margin(1600), 0u);
        EXPECT_FALSE(f->sources.has_value());
    }
}

TEST(LensFlare, PeakTest) {
    // 4 x 3 plane.
    const std::vector<float> p{0, 1, 1, 0,  //
                               0, 2, 2, 0,  //
                               0, 0, 0, 3};
    // Equal neighbours are allowed; (2, 1) loses to the 3 diagonally below it.
    const bool want[] = {false, false, false, false, false, true, false, false, false, false, false, true};
    for (std::size_t i = 0; i < p.size(); ++i) EXPECT_EQ(is_flare_peak(p, 4, 3, i), want[i]) << i;
}

// A light's colour is measured on its own cells only; each cell's colour is
// bit for bit its value in the plane of the whole grid.
TEST(LensFlare, CellColourIsTheGridPlaneValue) {
    const RgbImage img = busy_image(173, 91);
    for (const uint32_t f : {1u, 3u, 12u, 100u}) {
        const LowresGrid g = LowresGrid::create(img.width(), img.height(), f);
        const auto& lin = srgb_to_linear_table();
        const auto planes = reduce_planes<3>(g, img, [&](Rgb p) -> std::array<float, 3> {
            return {lin[p.r], lin[p.g], lin[p.b]};
        }).value();
        for (std::size_t i = 0; i < g.cells(); ++i) {
            const std::array<float, 3> c = flare_cell_linear_rgb(g, img, i);
            ASSERT_EQ(c, (std::array<float, 3>{planes[0][i], planes[1][i], planes[2][i]})) << f << " " << i;
        }
    }
}

TEST(LensFlare, FindsTheStrongestLights) {
    LightsSettings s;
    s.auto_headroom = false;
    // Nothing bright: no lights.
    EXPECT_TRUE(detect_flare_sources(s, solid(80, 60, Rgb{120, 120, 120}), 3).value().empty());

    // A big lamp and a small one far apart; an image up to 512 px uses 1 px cells.
    const RgbImage two = lamps(400, 300, {{100, 80, 2}, {300, 200, 1}});
    const auto one = detect_flare_sources(s, two, 1).value();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(one[0].x, 100.5f / 400, 1e-4);
    EXPECT_NEAR(one[0].y, 80.5f / 400, 1e-4);
    EXPECT_FLOAT_EQ(one[0].r, 1.0f);
    EXPECT_NEAR(one[0].g, 1.0f, 1e-5);
    const auto both = detect_flare_sources(s, two, 5).value();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_GT(both[0].weight, both[1].weight);
    EXPECT_NEAR(both[1].x, 300.5f / 400, 1e-4);

    // Two lamps closer than 4 % of the long side make one light.
    const RgbImage close = lamps(400, 300, {{100, 80, 1}, {110, 80, 2}});
    const auto merged = detect_flare_sources(s, close, 5).value();
    ASSERT_EQ(merged.size(), 1u);
    // Coloured light: the colour is normalised to its largest channel.
    const auto red = detect_flare_sources(s, lamps(200, 100, {{50, 50, 2}}, Rgb{255, 200, 200}), 1).value();
    ASSERT_EQ(red.size(), 1u);
    EXPECT_FLOAT_EQ(red[0].r, 1.0f);
    EXPECT_LT(red[0].g, 0.9f);
    EXPECT_FLOAT_EQ(red[0].g, red[0].b);
}

TEST(LensFlare, ElementsFollowTheSettings) {
    const LightSource light{0.25f, 0.2f, 0.001f, 1, 1, 1};
    const RenderView view{1000, 0, 0, 1000, 600};
    auto count_kinds = [&](const ParamMap& p) {
        std::array<int, 3> n{};
        for (const auto& e : make_flr(p)->build_elements(std::span(&light, 1), view)) ++n[e.kind];
        return n;
    };
    EXPECT_EQ(count_kinds({}), (std::array<int, 3>{6, 2, 1}));  // ghosts, two ring ghosts, glow
    EXPECT_EQ(count_kinds({{"ring", 50.0}}), (std::array<int, 3>{6, 3, 1}));
    EXPECT_EQ(count_kinds({{"strength", 0.0}, {"ring", 50.0}}), (std::array<int, 3>{0, 1, 1}));
    EXPECT_EQ(count_kinds({{"glow", 0.0}}), (std::array<int, 3>{6, 2, 0}));

    const auto f = make_flr({{"dispersion", 0.0}});
    const auto els = f->build_elements(std::span(&light, 1), view);
    // Ghost 0 at t = 0.35 on the line from the centre (500, 300) through the light (250, 200).
    const FlareElement& g0 = els[1];
    EXPECT_EQ(g0.kind, 0u);
    EXPECT_EQ(g0.blades, 6u);
    EXPECT_FLOAT_EQ(g0.cx, 500 + 0.35f * (250 - 500));
    EXPECT_FLOAT_EQ(g0.cy, 300 + 0.35f * (200 - 300));
    EXPECT_FLOAT_EQ(g0.radius[0], 10.0f);
    EXPECT_EQ(g0.radius[0], g0.radius[2]);  // no dispersion: equal radii
    // With dispersion red is larger than blue.
    const auto disp = make_flr({{"dispersion", 100.0}})->build_elements(std::span(&light, 1), view);
    EXPECT_FLOAT_EQ(disp[1].radius[0], 10.0f * 1.06f);
    EXPECT_FLOAT_EQ(disp[1].radius[2], 10.0f * 0.94f);
    // A light in the frame centre: every ghost sits on it.
    const LightSource mid{0.5f, 0.3f, 0.001f, 1, 1, 1};
    for (const auto& e : f->build_elements(std::span(&mid, 1), view)) {
        EXPECT_FLOAT_EQ(e.cx, 500);
        EXPECT_FLOAT_EQ(e.cy, 300);
    }
}

TEST(LensFlare, RendersGhostsAcrossTheFrame) {
    const RgbImage img = lamps(300, 200, {{60, 50, 2}});
    const RenderView view = RenderView::whole(img);
    auto f = make_flr({{"strength", 100.0}, {"auto_headroom", false}, {"blades", "round"}});
    ASSERT_TRUE(f->analyze(img).ok());
    ASSERT_TRUE(f->sources.has_value());
    ASSERT_EQ(f->sources->size(), 1u);
    EXPECT_EQ(f->settings.cached_median, auto_headroom_estimate(img));
    const RgbImage out = render_any_workers(*f, img, view);
    // Ghost 5 (t = -1.3, radius 6.5 % of the long side) lies beyond the centre.
    const float lx = (*f->sources)[0].x * 300, ly = (*f->sources)[0].y * 300;
    const uint32_t gx = uint32_t(150 + -1.3f * (lx - 150)), gy = uint32_t(100 + -1.3f * (ly - 100));
    EXPECT_GT(out.at(gx, gy).b, img.at(gx, gy).b);
    // Far from every element the frame is untouched.
    EXPECT_EQ(out.at(299, 0), img.at(299, 0));
    // A region renders the same pixels, ghosts of the light outside it included.
    for (Rect r : {Rect{gx - 20, gy - 15, 40, 30}, Rect{0, 0, 90, 70}, Rect{150, 90, 150, 110}})
        expect_region_equals_crop(*f, img, r);

    // Without an analysis, prepare finds the lights in the image it is given.
    const auto fresh = make_flr({{"strength", 100.0}, {"auto_headroom", false}, {"blades", "round"}});
    EXPECT_EQ(apply_filter(*fresh, img, view).value(), out);
    EXPECT_FALSE(fresh->sources.has_value());
}

// An analysis that fails keeps nothing of the photo analysed before: the
// filter then renders like one that was never analysed.
TEST(LensFlare, FailedAnalysisKeepsNoEarlierLights) {
    const RgbImage first = lamps(120, 80, {{30, 20, 2}});
    const RgbImage second = lamps(120, 80, {{90, 60, 3}});
    const RenderView view = RenderView::whole(second);
    const ParamMap params{{"strength", 100.0}, {"glow", 60.0}};
    const RgbImage unanalysed = apply_filter(*make_flr(params), second, view).value();
    int failures = 0;
    for (uint64_t nth = 1;; ++nth) {
        auto f = make_flr(params);
        ASSERT_TRUE(f->analyze(first).ok());
        inject_alloc_failure(nth);
        const bool ok = f->analyze(second).ok();
        inject_alloc_failure(0);
        if (ok) break;
        ++failures;
        EXPECT_FALSE(f->sources.has_value()) << nth;
        EXPECT_FALSE(f->settings.cached_median.has_value()) << nth;
        EXPECT_EQ(apply_filter(*f, second, view).value(), unanalysed) << nth;
    }
    EXPECT_GT(failures, 0);
}

// The glow of a 25 x 25 clipped lamp on black fades out before the edge of
// its box (no square outline: the box's outermost pixels stay within a code
// of black), and within half the box it is the plain profile 1 / (b^2 + 1)^2.
TEST(LensFlare, GlowFadesOutInsideItsBox) {
    RgbImage img = solid(400, 400, Rgb{0, 0, 0});
    for (uint32_t y = 188; y < 213; ++y)
        for (uint32_t x = 188; x < 213; ++x) img.row_mut(y)[x] = Rgb{255, 255, 255};
    const RenderView view = RenderView::whole(img);
    const auto& lin = srgb_to_linear_table();
    for (double glow : {25.0, 100.0}) {
        auto f = make_flr({{"strength", 0.0}, {"glow", glow}});
        ASSERT_TRUE(f->analyze(img).ok());
        ASSERT_EQ(f->sources->size(), 1u);
        const std::vector<FlareElement> els = f->build_elements(*f->sources, view);
        ASSERT_EQ(els.size(), 1u);
        const FlareElement& e = els[0];
        const RgbImage out = apply_filter(*f, img, view).value();
        int edge = 0;
        for (uint32_t y = 0; y < 400; ++y)
            for (uint32_t x = 0; x < 400; ++x) {
                const float cx = float(x) + 0.5f, cy = float(y) + 0.5f;
                if (!(e.x0 <= cx && cx <= e.x1 && e.y0 <= cy && cy <= e.y1)) continue;
                const float b = std::hypot(cx - e.cx, cy - e.cy) / e.width;
                if (img.at(x, y).g != 0) continue;  // the lamp
                if (std::min({cx - e.x0, e.x1 - cx, cy - e.y0, e.y1 - cy}) < 1.0f)
                    edge = std::max(edge, int(out.at(x, y).g));  // the box's outermost pixels
                if (b <= 4.0f) {
                    const float t = b * b + 1.0f;
                    EXPECT_EQ(out.at(x, y).g, linear_to_srgb8(1.0f / (t * t) * e.intensity[1] + lin[0])) << x << "," << y;
                }
            }
        EXPECT_LE(edge, 1) << "glow " << glow;
    }
}

TEST(LensFlare, ApertureShapesTheGhosts) {
    // A light in the frame centre puts every ghost on it; round ghosts are
    // rotationally symmetric, six-bladed ones are not.
    const RgbImage img = solid(201, 201, Rgb{0, 0, 0});
    const RenderView view = RenderView::whole(img);
    auto render = [&](const char* blades) {
        auto f = make_flr({{"glow", 0.0}, {"blades", blades}, {"dispersion", 0.0}});
        f->sources = std::vector<LightSource>{{100.5f / 201, 100.5f / 201, 0.0005f, 1, 1, 1}};
        return apply_filter(*f, img, view).value();
    };
    const RgbImage round = render("round"), six = render("6");
    for (uint32_t d : {3u, 6u, 9u, 12u}) {
        EXPECT_EQ(round.at(100 + d, 100), round.at(100, 100 + d)) << d;
        EXPECT_EQ(round.at(100 - d, 100), round.at(100 + d, 100)) << d;
    }
    EXPECT_NE(round, six);
    EXPECT_GT(round.at(100, 100).g, 0);
}

TEST(LensFlare, NothingToDraw) {
    const RgbImage busy = busy_image(60, 40);
    expect_identity<LensFlareFilter>(*make_flr({{"strength", 0.0}, {"glow", 0.0}, {"ring", 0.0}}), busy);
    const RgbImage dim = solid(90, 60, Rgb{100, 110, 120});
    auto f = make_flr({{"ring", 60.0}});
    ASSERT_TRUE(f->analyze(dim).ok());
    EXPECT_TRUE(f->sources->empty());
    EXPECT_EQ(apply_filter(*f, dim, RenderView::whole(dim)).value(), dim);
}

}  // namespace
}  // namespace lens_flare_test
