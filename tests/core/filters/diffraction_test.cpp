/*
 * Tests the diffraction filter, which spreads bright sources into straight rays on a
 * reduced-resolution grid. The tests check how the parameters are parsed, how the grid cell factor
 * and the halo margin are sized, how edge reads behave in the bilinear sampler, and where rays
 * fall on a small lamp image. reference_render redoes the whole pipeline in plain per-channel
 * steps. It extracts and blurs the lights, rotates the plane so that each ray line runs along the
 * rows, smooths those rows, rotates them back and accumulates the result. It then adds the rays to
 * the source in linear light, and the filter's output must match it byte for byte. A last test
 * covers analysis caching and the memory limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "core/colour.h"
#include "core/filters/diffraction.h"
#include "core/lowres.h"
#include "light_test_support.h"
#include "tone_test_support.h"

namespace diffraction_test {
using namespace karvelo;
using namespace karvelo::tone_test;
using namespace karvelo::light_test;

namespace {

// Building through the factory returns the concrete filter, so tests can read its fields and
// helpers directly.
auto make_dif(const ParamMap& p) { return build<DiffractionFilter, DiffractionFactory>(p); }

// Example: side 161 gives c = 80, so the 3 by 3 white block covers rows and columns 79 to 81 on
// the bg colour.
RgbImage lamp(uint32_t side, Rgb bg = Rgb{0, 0, 0}) {
    RgbImage img = solid(side, side, bg);
    const uint32_t c = side / 2;
    for (uint32_t y = c - 1; y <= c + 1; ++y)
        for (uint32_t x = c - 1; x <= c + 1; ++x) img.row_mut(y)[x] = Rgb{255, 255, 255};
    return img;
}

TEST(Diffraction, Catalogue) {
    const std::vector<std::string> want = {
        "filter diffraction v1 difName difHint",
        "group sources lgtGroup",
        "threshold lgtThreshold lgtThresholdHint slider 0 100 1 80 percent",
        "headroom lgtHeadroom lgtHeadroomHint slider 0 10 0.1 6 stops",
        "auto_headroom lgtAuto lgtAutoHint checkbox true",
        "size lgtSize lgtSizeHint slider 0.2 10 0.1 2 percent",
        "group rays difGroup",
        "count difCount difCountHint select 6 [4:difCount4 6:difCount6 8:difCount8 ]",
        "rotation difRotation difRotationHint slider 0 180 1 15 degrees wrap",
        "length difLength difLengthHint slider 1 50 1 8 percent",
        "thickness difThickness difThicknessHint slider 0.05 0.5 0.05 0.1 percent",
        "strength difStrength difStrengthHint slider 0 100 1 30 percent",
        "dispersion difDispersion difDispersionHint slider 0 100 1 30 percent",
    };
    EXPECT_EQ(schema_lines(DiffractionFactory{}.schema()), want);
    ASSERT_NE(FilterRegistry::find("diffraction"), nullptr);

    // A count that is not an offered option falls back to 6. Rotation is wrapped into [0, 180)
    // degrees before conversion to radians, so 180 becomes 0, 270 becomes 90 and -30 becomes 150.
    const struct {
        ParamMap p;
        uint32_t count;
        float rotation;
    } cases[] = {
        {ParamMap::object(), 6, 15 * 0.017453292f},
        {{{"count", "4"}, {"rotation", 180.0}}, 4, 0.0f},
        {{{"count", "8"}, {"rotation", 270.0}}, 8, 90 * 0.017453292f},
        {{{"count", "5"}, {"rotation", -30.0}}, 6, 150 * 0.017453292f},
    };
    for (const auto& c : cases) {
        const auto f = make_dif(c.p);
        EXPECT_EQ(f->count, c.count) << c.p.dump();
        EXPECT_FLOAT_EQ(f->rotation, c.rotation) << c.p.dump();
    }
}

// The margin is the factor, plus the source size (size percent of L), plus ray reach. Ray reach is
// 4 * L * length * (1 + 0.25 * dispersion), rounded up; case 4 gives 4 * 50 * 1.25 = 250. The
// factor is about a quarter of the ray thickness, with a minimum of 1. Case 2 gives 0.5 % of 4000
// = 20 and 20 / 4 = 5. Case 3 would give 3.75 but is raised to 30000 / 2048 = 14.6, rounded up to
// 15.
TEST(Diffraction, CellsAndHalo) {
    const struct {
        double thickness, length, dispersion, size;
        float L;
        uint32_t f, margin;
    } cases[] = {
        {0.1, 8, 30, 2, 1600, 1, 1 + 32 + 551},     // 1.075 x 128 x 4 = 550.4
        {0.5, 8, 0, 2, 4000, 5, 5 + 80 + 1280},     // thick rays: cells of T / 4
        {0.05, 1, 100, 0.2, 30000, 15, 15 + 60 + 1501},  // at least L / 2048; the 32-bit ray reach is just above 1500
        {0.1, 50, 100, 10, 100, 1, 1 + 10 + 250},
    };
    for (const auto& c : cases) {
        const auto f = make_dif({{"thickness", c.thickness}, {"length", c.length}, {"dispersion", c.dispersion},
                                 {"size", c.size}});
        EXPECT_EQ(f->factor(c.L), c.f) << c.thickness << " " << c.L;
        EXPECT_EQ(f->margin(c.L), c.margin) << c.thickness << " " << c.L;
        // source_rect grows the requested bounds by the margin on every side.
        EXPECT_EQ(f->source_rect(Bounds{1, 2, 3, 4}, c.L, 0, 0),
                  (Bounds{1.0 - c.margin, 2.0 - c.margin, 3.0 + c.margin, 4.0 + c.margin}));
    }
    // At zero strength the filter needs no margin and no analysis and must copy its input exactly.
    const auto off = make_dif({{"strength", 0.0}});
    EXPECT_EQ(off->margin(1600), 0u);
    EXPECT_FALSE(off->needs_analysis());
    expect_identity<DiffractionFilter>(*off, busy_image(40, 30));
    const RgbImage dim = solid(60, 40, Rgb{140, 120, 150});
    // An evenly lit mid-tone image comes back unchanged even at full strength.
    EXPECT_EQ(apply_filter(*make_dif({{"strength", 100.0}}), dim, RenderView::whole(dim)).value(), dim);
}

// The plane rows are {1, 2, 3} and {4, 5, 6}. A tap outside counts as 0, so (2.5, 0) is half of 3
// and (-0.5, -0.5) keeps only a quarter of the corner value 1.
TEST(Diffraction, BilinearSampleReadsZeroOutside) {
    const std::vector<float> p{1, 2, 3, 4, 5, 6};  // 3 x 2
    const struct {
        float x, y, want;
    } cases[] = {
        {0, 0, 1}, {2, 1, 6}, {0.5f, 0, 1.5f}, {1, 0.5f, 3.5f}, {-1, 0, 0}, {2.5f, 0, 1.5f}, {-0.5f, -0.5f, 0.25f},
        {0, 1.5f, 2},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(sample_plane_bilinear(p, 3, 2, c.x, c.y), c.want) << c.x << "," << c.y;
}

TEST(Diffraction, RaysFollowCountAndRotation) {
    const RgbImage img = lamp(161);
    const RenderView view = RenderView::whole(img);
    const ParamMap base{{"strength", 100.0}, {"auto_headroom", false}, {"dispersion", 0.0}, {"length", 10.0}};
    // Entries in extra override the shared base parameters.
    auto with = [&](ParamMap extra) {
        ParamMap p = base;
        for (auto& [k, v] : extra.items()) p[k] = v;
        return make_dif(p);
    };
    const uint32_t c = 80, d = 20;
    const RgbImage plus = render_any_workers(*with({{"count", "4"}, {"rotation", 0.0}}), img, view);
    // With four rays at rotation 0 the two lines run along the axes, so points 20 cells out on
    // each axis are lit. The diagonal point (14, 14), about 19.8 away, stays black.
    for (auto [dx, dy] : {std::pair{int(d), 0}, {-int(d), 0}, {0, int(d)}, {0, -int(d)}})
        EXPECT_GT(plus.at(c + dx, c + dy).g, 0) << dx << "," << dy;
    EXPECT_EQ(plus.at(c + 14, c + 14), (Rgb{0, 0, 0}));
    // Neutral rays without dispersion.
    const Rgb on_ray = plus.at(c + d, c);
    EXPECT_EQ(on_ray.r, on_ray.g);
    EXPECT_EQ(on_ray.g, on_ray.b);

    const RgbImage cross = apply_filter(*with({{"count", "4"}, {"rotation", 45.0}}), img, view).value();
    EXPECT_GT(cross.at(c + 14, c + 14).g, 0);
    EXPECT_EQ(cross.at(c + d, c), (Rgb{0, 0, 0}));
    // 90 degrees gives the same star for four rays. (The rotated frame may
    // come out one cell larger, which samples it half a cell off and widens
    // the rays slightly, so only the ray centres are compared.)
    const RgbImage turned = apply_filter(*with({{"count", "4"}, {"rotation", 90.0}}), img, view).value();
    for (uint32_t k = 0; k < 161; ++k) {
        EXPECT_NEAR(turned.at(k, c).g, plus.at(k, c).g, 4) << k;
        EXPECT_NEAR(turned.at(c, k).g, plus.at(c, k).g, 4) << k;
    }
    EXPECT_EQ(turned.at(c + 14, c + 14), (Rgb{0, 0, 0}));
    // Six rays at 0, 60 and 120 degrees.
    const RgbImage six = apply_filter(*with({{"count", "6"}, {"rotation", 0.0}}), img, view).value();
    // The point (10, 17) lies close to 60 degrees, at roughly 19.7 from the centre, while straight
    // down (90 degrees) falls between rays.
    EXPECT_GT(six.at(c + 10, c + 17).g, 0);  // 60 degrees, y down
    EXPECT_EQ(six.at(c, c + d), (Rgb{0, 0, 0}));

    // Rainbow: red reaches farther than blue.
    const RgbImage rainbow = apply_filter(*with({{"count", "4"}, {"rotation", 0.0}, {"dispersion", 100.0}}), img, view)
                                 .value();
    // Red's smoothing length is 1 + 0.25 * dispersion times the mean and blue's is 1 - 0.25 *
    // dispersion times it, so at 45 px red is still brighter.
    const Rgb far = rainbow.at(c + 45, c);
    EXPECT_GT(far.r, far.b);
}

// The rays computed the plain way: every channel on its own, each frame row
// smoothed on its own, planes stored by rows.
RgbImage reference_render(const DiffractionFilter& f, const RgbImage& src) {
    // L is the longer image side, the unit for thickness, length and size.
    const float L = float(std::max(src.width(), src.height()));
    const uint32_t fac = f.factor(L);
    const LowresGrid grid = LowresGrid::create(src.width(), src.height(), fac);
    const std::size_t W = grid.plane_width, H = grid.plane_height;
    Plane P = extract_lights(f.settings, src, grid, L).value();
    // The blur sigma is the ray thickness measured in grid cells.
    const float ff = float(fac), sigma = f.thickness * L / ff;
    lights_blur_rows(P, W, sigma);
    EXPECT_TRUE(lights_blur_cols(P, W, H, sigma).ok());
    // Each line through the centre carries two opposite rays, so count 4 gives 2 lines and count 8
    // gives 4.
    const uint32_t lines = std::max<uint32_t>(f.count / 2, 1);
    const float share = f.strength / float(lines), span = L * f.length;
    // Lengths are in cells and never drop below 0.5. At dispersion 1 red is 1.25 times the span
    // and blue 0.75 times it.
    const float lens[3] = {std::max((1.0f + 0.25f * f.dispersion) * span / ff, 0.5f), std::max(span / ff, 0.5f),
                           std::max((1.0f - 0.25f * f.dispersion) * span / ff, 0.5f)};
    std::vector<Plane> acc(3, Plane(W * H, 0.0f));
    for (uint32_t k = 0; k < lines; ++k) {
        // Lines are spaced pi / lines apart and start at the rotation angle.
        const float theta = float(k) * 3.14159265f / float(lines) + f.rotation;
        const float c = std::cos(theta), s = std::sin(theta);
        // The rotated frame is the bounding box of the W by H plane turned by theta, plus 2 cells,
        // so no source cell falls outside it.
        const std::size_t Wr = std::size_t(std::ceil(std::fabs(c) * float(W) + std::fabs(s) * float(H))) + 2;
        const std::size_t Hr = std::size_t(std::ceil(std::fabs(s) * float(W) + std::fabs(c) * float(H))) + 2;
        Plane Q(Wr * Hr);
        for (std::size_t i = 0; i < Hr; ++i)
            for (std::size_t j = 0; j < Wr; ++j) {
                // u and v are measured from the frame's centre, then rotated into the plane's
                // pixel-centre coordinates.
                const float u = float(j) + 0.5f - float(Wr) / 2.0f, v = float(i) + 0.5f - float(Hr) / 2.0f;
                Q[i * Wr + j] = sample_plane_bilinear(P, W, H, c * u - s * v + float(W) / 2.0f - 0.5f,
                                                      c * v + s * u + float(H) / 2.0f - 0.5f);
            }
        for (std::size_t ch = 0; ch < 3; ++ch) {
            const float l = lens[ch];
            // A short core smoother (0.15 of the length) and a long tail smoother are run on
            // copies of each row and blended 0.6 to 0.4.
            const float x_core = std::exp(-1.0f / (l * 0.15f)), x_tail = std::exp(-1.0f / l);
            Plane Qc = Q;
            for (std::size_t i = 0; i < Hr; ++i) {
                std::span<float> row(Qc.data() + i * Wr, Wr);
                std::vector<float> core(row.begin(), row.end());
                exp_smooth_line(core, x_core);
                exp_smooth_line(row, x_tail);
                for (std::size_t q = 0; q < Wr; ++q) row[q] = row[q] * 0.39999998f + core[q] * 0.6f;
            }
            for (std::size_t y = 0; y < H; ++y)
                for (std::size_t x = 0; x < W; ++x) {
                    const float a = float(x) + 0.5f - float(W) / 2.0f, b = float(y) + 0.5f - float(H) / 2.0f;
                    // The inverse rotation carries each plane cell back into the rotated frame,
                    // and each line adds its share of the strength.
                    acc[ch][y * W + x] += sample_plane_bilinear(Qc, Wr, Hr, b * s + c * a + float(Wr) / 2.0f - 0.5f,
                                                                b * c - a * s + float(Hr) / 2.0f - 0.5f) *
                                          share;
                }
        }
    }
    const auto& lin = srgb_to_linear_table();
    RgbImage out = src.try_clone().value();
    for (uint32_t y = 0; y < src.height(); ++y) {
        const RowTap rt = grid.row_tap(y);
        for (uint32_t x = 0; x < src.width(); ++x) {
            const float v[3] = {sample_lowres(grid, acc[0].data(), x, rt), sample_lowres(grid, acc[1].data(), x, rt),
                                sample_lowres(grid, acc[2].data(), x, rt)};
            // The negated comparison also skips NaN, so pixels where no channel is lit keep their
            // source bytes.
            if (!(v[0] > 0.0f) && !(v[1] > 0.0f) && !(v[2] > 0.0f)) continue;
            const Rgb p = src.at(x, y);
            // Rays are added to the source's linear value and the sum is converted back to 8-bit
            // sRGB.
            out.row_mut(y)[x] = Rgb{linear_to_srgb8(std::max(v[0], 0.0f) + lin[p.r]),
                                    linear_to_srgb8(std::max(v[1], 0.0f) + lin[p.g]),
                                    linear_to_srgb8(std::max(v[2], 0.0f) + lin[p.b])};
        }
    }
    return out;
}

// Neutral rays (no dispersion) share one plane, coloured rays have three;
// either way the bytes are those of the plain computation, on a frame whose
// rotated rows are no multiple of the lanes smoothed side by side.
TEST(Diffraction, MatchesPlainComputation) {
    // Nine 2 by 2 white spots spread across the frame give several sources that the threshold of
    // 60 picks up.
    RgbImage img = busy_image(203, 137);
    for (uint32_t k = 0; k < 9; ++k) {
        const uint32_t cx = 11 + k * 21, cy = 9 + (k * 37) % 120;
        for (uint32_t y = cy; y < cy + 2; ++y)
            for (uint32_t x = cx; x < cx + 2; ++x) img.row_mut(y)[x] = Rgb{255, 255, 255};
    }
    const ParamMap cases[] = {
        {{"strength", 100.0}, {"threshold", 60.0}},
        {{"strength", 100.0}, {"threshold", 60.0}, {"dispersion", 0.0}, {"count", "8"}, {"rotation", 33.0}},
        {{"strength", 100.0}, {"threshold", 60.0}, {"dispersion", 100.0}, {"count", "4"}, {"thickness", 0.5}},
        {{"strength", 100.0}, {"threshold", 60.0}, {"dispersion", 100.0}, {"length", 1.0}},
    };
    for (const ParamMap& p : cases) {
        const auto f = make_dif(p);
        const RgbImage want = reference_render(*f, img);
        // The case must change the image, or matching the reference would prove nothing.
        EXPECT_NE(want, img) << p.dump();
        EXPECT_EQ(render_any_workers(*f, img, RenderView::whole(img)), want) << p.dump();
    }
    // Rays of 0.45 cells: green and blue are held at the shortest length
    // and share a plane, red has one of its own.
    const RgbImage small = lamp(45, Rgb{40, 60, 90});
    // Length 1 % of 45 is 0.45 cells. Red gets 1.25 * 0.45 = 0.5625, while green (0.45) and blue
    // (0.3375) are both raised to the 0.5 floor.
    const auto two = make_dif({{"strength", 100.0}, {"dispersion", 100.0}, {"length", 1.0}, {"auto_headroom", false}});
    const RgbImage want = reference_render(*two, small);
    EXPECT_NE(want, small);
    EXPECT_EQ(render_any_workers(*two, small, RenderView::whole(small)), want);
}

// auto_headroom is on by default, so the filter asks for analysis. Rendering before analyze must
// equal rendering after it, and analyze caches the auto_headroom_estimate of the image.
TEST(Diffraction, AnalysisAndMemory) {
    const RgbImage img = lamp(101, Rgb{30, 30, 30});
    const RenderView view = RenderView::whole(img);
    auto f = make_dif({});
    EXPECT_TRUE(f->needs_analysis());
    const RgbImage before = apply_filter(*f, img, view).value();
    ASSERT_TRUE(f->analyze(img).ok());
    EXPECT_EQ(f->settings.cached_median, auto_headroom_estimate(img));
    EXPECT_EQ(apply_filter(*f, img, view).value(), before);
    // The byte figure passed is 32 bytes for each pixel of the 101 by 101 frame.
    expect_prepare_oom(*f, img, view, uint64_t(101) * 101 * 32);
}

}  // namespace
}  // namespace diffraction_test
