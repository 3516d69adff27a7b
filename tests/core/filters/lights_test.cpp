#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/blur.h"
#include "core/colour.h"
#include "core/filters/lights.h"
#include "core/lowres.h"
#include "core/parallel.h"
#include "tone_test_support.h"

using karvelo::tone_test::solid;

namespace lights_test {
using namespace karvelo;

namespace {

RgbImage dot_on_black(uint32_t w, uint32_t h, uint32_t x, uint32_t y, Rgb c) {
    RgbImage img = solid(w, h, Rgb{0, 0, 0});
    img.row_mut(y)[x] = c;
    return img;
}

TEST(Lights, MedianOfSampledRows) {
    const float lin128 = srgb_to_linear_table()[128];
    const struct {
        const char* what;
        RgbImage img;
        float want;
    } cases[] = {
        {"black", solid(7, 5, Rgb{0, 0, 0}), 0.5f / 4096},
        {"white", solid(3, 3, Rgb{255, 255, 255}), 4095.5f / 4096},
        {"grey 128", solid(4, 4, Rgb{128, 128, 128}), (std::floor(lin128 * 4096) + 0.5f) / 4096},
    };
    for (const auto& c : cases) EXPECT_NEAR(auto_headroom_estimate(c.img), c.want, 1.01f / 4096) << c.what;

    // Odd rows are never looked at: white odd rows leave a black median.
    RgbImage striped = solid(5, 6, Rgb{0, 0, 0});
    for (uint32_t y = 1; y < 6; y += 2)
        for (Rgb& p : striped.row_mut(y)) p = Rgb{255, 255, 255};
    EXPECT_FLOAT_EQ(auto_headroom_estimate(striped), 0.5f / 4096);
    // Of rows 0 and 2 (one black, one white), the median is the lower half's top: black.
    RgbImage three = solid(4, 3, Rgb{0, 0, 0});
    for (Rgb& p : three.row_mut(2)) p = Rgb{255, 255, 255};
    EXPECT_FLOAT_EQ(auto_headroom_estimate(three), 0.5f / 4096);
    // One row: row 0 only.
    EXPECT_FLOAT_EQ(auto_headroom_estimate(solid(9, 1, Rgb{255, 255, 255})), 4095.5f / 4096);

    // The same with one worker and with all of them, on a tall image.
    RgbImage tall = tone_test::busy_image(40, 301);
    const float all = auto_headroom_estimate(tall);
    par::ScopedWorkerLimit one(1);
    EXPECT_EQ(auto_headroom_estimate(tall), all);
}

TEST(Lights, EffectiveHeadroom) {
    const RgbImage black = solid(4, 4, Rgb{0, 0, 0});
    const struct {
        bool autoh;
        std::optional<float> median;
        float headroom, want;
    } cases[] = {
        {false, 0.01f, 6, 6},        // slider value as it is
        {true, 0.18f, 6, 0},         // mid-grey frame: no headroom
        {true, 0.5f, 6, 0},          // brighter frame: still none
        {true, 0.045f, 6, 3},        // two stops darker: three stops
        {true, 0.045f, 2, 2},        // capped by the slider
        {true, std::nullopt, 6, 6},  // black frame measured now: cap above 10 stops
        {true, 0.0f, 10, 10},
    };
    for (const auto& c : cases) {
        LightsSettings s;
        s.auto_headroom = c.autoh;
        s.cached_median = c.median;
        s.headroom = c.headroom;
        EXPECT_NEAR(effective_headroom(s, black), c.want, 1e-5) << c.autoh << " " << c.headroom;
    }
}

TEST(Lights, ExtractIsolatedHighlightsOnly) {
    LightsSettings s;
    s.auto_headroom = false;
    s.headroom = 0;
    s.size = 0.002f;
    const LowresGrid g1 = LowresGrid::create(9, 9, 1);
    // A lone white pixel at threshold 100 %: onset weight 0.5, no boost
    // (gain 1), minus twice its 3 x 3 box mean (radius raised to 1 cell).
    s.threshold = 1.0f;
    Plane p = extract_lights(s, dot_on_black(9, 9, 4, 4, Rgb{255, 255, 255}), g1, 9).value();
    EXPECT_NEAR(p[4 * 9 + 4], 0.5f - 2 * 0.5f / 9, 1e-6);
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (i != 4 * 9 + 4) {
            EXPECT_EQ(p[i], 0.0f) << i;
        }
    }

    // Threshold 80 % with two stops of headroom: full weight, boost 4.
    s.threshold = 0.8f;
    s.headroom = 2;
    p = extract_lights(s, dot_on_black(9, 9, 4, 4, Rgb{255, 255, 255}), g1, 9).value();
    EXPECT_NEAR(p[4 * 9 + 4], 4.0f - 2 * 4.0f / 9, 1e-5);
    // A dim dot below threshold - 0.1 gives nothing.
    p = extract_lights(s, dot_on_black(9, 9, 4, 4, Rgb{170, 170, 170}), g1, 9).value();
    for (float v : p) EXPECT_EQ(v, 0.0f);
    // Uniformly bright frames cancel against their own mean.
    p = extract_lights(s, solid(9, 9, Rgb{255, 255, 255}), g1, 9).value();
    for (float v : p) EXPECT_EQ(v, 0.0f);

    // Cells of 3 px: the plane holds cell means.
    const LowresGrid g3 = LowresGrid::create(9, 9, 3);
    p = extract_lights(s, dot_on_black(9, 9, 4, 4, Rgb{255, 255, 255}), g3, 9).value();
    ASSERT_EQ(p.size(), 9u);
    EXPECT_NEAR(p[4], 4.0f / 9 - 2 * (4.0f / 9) / 9, 1e-5);
}

TEST(Lights, GaussianPassesAndEdgeCases) {
    // An impulse spreads into normalised, symmetric weights.
    std::vector<float> row(41, 0.0f);
    row[20] = 1.0f;
    lights_blur_rows(row, 41, 2.0f);
    float sum = 0;
    for (float v : row) sum += v;
    EXPECT_NEAR(sum, 1.0f, 1e-5);
    EXPECT_FLOAT_EQ(row[17], row[23]);
    EXPECT_NEAR(row[22] / row[20], std::exp(-4.0f / 8.0f), 1e-5);
    EXPECT_EQ(row[13], 0.0f);  // beyond 3 sigma

    // Columns do the same across rows.
    std::vector<float> col(3 * 21, 0.0f);
    col[10 * 3 + 1] = 1.0f;
    ASSERT_TRUE(lights_blur_cols(col, 3, 21, 1.0f).ok());
    EXPECT_NEAR(col[11 * 3 + 1] / col[10 * 3 + 1], std::exp(-0.5f), 1e-5);
    EXPECT_EQ(col[10 * 3 + 0], 0.0f);

    // Nothing happens on one-cell lines or below sigma 0.3.
    const std::vector<float> orig{1, 5, 2, 8, 3, 0};
    std::vector<float> v = orig;
    lights_blur_rows(v, 1, 3.0f);
    EXPECT_EQ(v, orig);
    lights_blur_rows(v, 6, 0.29f);
    EXPECT_EQ(v, orig);
    ASSERT_TRUE(lights_blur_cols(v, 6, 1, 3.0f).ok());
    EXPECT_EQ(v, orig);
    ASSERT_TRUE(lights_blur_cols(v, 2, 3, 0.29f).ok());
    EXPECT_EQ(v, orig);
}

// The row pass equals the plain per-cell sum of its taps in increasing
// order, with clamped reads, also where the kernel is wider than the row.
TEST(Lights, RowPassMatchesPlainTapSum) {
    for (const auto& [width, sigma] : {std::pair{std::size_t(57), 2.5f}, {std::size_t(7), 4.0f}}) {
        const std::size_t rows = 3;
        std::vector<float> plane(width * rows);
        for (std::size_t k = 0; k < plane.size(); ++k) plane[k] = float((k * 40503u) % 251u) / 13.0f;
        const int32_t r = gaussian_radius(sigma);
        std::vector<float> w = gaussian_kernel(sigma, r);
        float sum = 0.0f;
        for (const float q : w) sum += q;
        for (float& q : w) q = q / sum;
        std::vector<float> want(plane.size());
        for (std::size_t y = 0; y < rows; ++y)
            for (int64_t x = 0; x < int64_t(width); ++x) {
                float acc = 0.0f;
                for (int64_t j = 0; j <= 2 * int64_t(r); ++j)
                    acc += w[std::size_t(j)] *
                           plane[y * width + std::size_t(std::clamp<int64_t>(x - r + j, 0, int64_t(width) - 1))];
                want[y * width + std::size_t(x)] = acc;
            }
        lights_blur_rows(plane, width, sigma);
        EXPECT_EQ(plane, want) << width;
    }
}

// The in-place plane Gaussian gives gaussian_blur_plane's values: column
// strips with a ragged end, one-cell rows and columns, kernels wider than the
// plane, and sigmas below the line passes' 0.3 floor.
TEST(Lights, PlaneGaussianMatchesThePlaneBlur) {
    const struct {
        std::size_t w, h;
        float sigma;
    } cases[] = {{83, 41, 4.0f}, {70, 37, 12.0f}, {1, 9, 2.0f}, {9, 1, 2.0f}, {5, 4, 6.0f}, {33, 17, 0.25f}};
    for (const auto& c : cases) {
        std::vector<float> plane(c.w * c.h);
        for (std::size_t k = 0; k < plane.size(); ++k) plane[k] = float((k * 40503u) % 251u) / 13.0f;
        std::vector<float> want = plane;
        ASSERT_TRUE(gaussian_blur_plane(want, uint32_t(c.w), uint32_t(c.h), c.sigma).ok());
        lights_gaussian_plane(plane, c.w, c.h, c.sigma);
        EXPECT_EQ(plane, want) << c.w << " x " << c.h << " sigma " << c.sigma;
    }
}

// A batch of planes of different sizes and kernels, an empty one among them,
// gives each plane gaussian_blur_plane's values, at 1 worker and at all.
TEST(Lights, PlaneGaussianBatchMatchesOneCallPerPlane) {
    const struct {
        std::size_t w, h;
        float sigma;
    } cases[] = {{83, 41, 4.0f}, {0, 5, 2.0f}, {70, 37, 12.0f}, {9, 1, 2.0f}, {41, 66, 1.5f}};
    std::vector<std::vector<float>> want;
    for (const auto& c : cases) {
        std::vector<float> plane(c.w * c.h);
        for (std::size_t k = 0; k < plane.size(); ++k) plane[k] = float((k * 40503u + c.w) % 251u) / 13.0f;
        want.push_back(plane);
        if (!plane.empty()) {
            ASSERT_TRUE(gaussian_blur_plane(want.back(), uint32_t(c.w), uint32_t(c.h), c.sigma).ok());
        }
    }
    for (const std::size_t workers : {std::size_t(1), par::worker_count()}) {
        par::ScopedWorkerLimit limit(workers);
        std::vector<std::vector<float>> got;
        std::vector<PlaneGaussian> batch;
        for (const auto& c : cases) {
            got.emplace_back(c.w * c.h);
            for (std::size_t k = 0; k < got.back().size(); ++k) got.back()[k] = float((k * 40503u + c.w) % 251u) / 13.0f;
        }
        for (std::size_t i = 0; i < got.size(); ++i) batch.push_back({got[i], cases[i].w, cases[i].h, cases[i].sigma});
        lights_gaussian_planes(batch);
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << i << " at " << workers;
    }
}

// A run of columns read eight at a time gives sample_lowres's values, on
// square and oblong cells, for runs starting anywhere and ending in a
// partial group.
TEST(Lights, SampleRunMatchesTheOneColumnRead) {
    for (const LowresGrid& g : {LowresGrid::create(61, 23, 3), LowresGrid::new_xy(45, 17, 2, 5),
                                LowresGrid::new_aligned(50, 20, 4, 3.0f, 1.0f)}) {
        std::vector<float> plane(std::size_t(g.cells()));
        for (std::size_t k = 0; k < plane.size(); ++k) plane[k] = float((k * 40503u) % 251u) / 13.0f - 7.0f;
        const LowresColumnTaps taps(g);
        for (uint32_t y = 0; y < g.height; ++y) {
            const RowTap rt = g.row_tap(y);
            for (const auto& [x0, m] : {std::pair{std::size_t(0), std::size_t(g.width)}, {std::size_t(5), std::size_t(11)}}) {
                std::vector<float> got(m);
                sample_lowres_run(g, taps, plane.data(), rt, x0, m, got.data());
                for (std::size_t i = 0; i < m; ++i) {
                    ASSERT_EQ(got[i], sample_lowres(g, plane.data(), uint32_t(x0 + i), rt)) << y << " " << x0 + i;
                }
            }
        }
    }
}

TEST(Lights, ExponentialSmoothing) {
    std::vector<float> v{3, 1, 4, 1, 5};
    const std::vector<float> orig = v;
    exp_smooth_line(v, 0.0f);
    EXPECT_EQ(v, orig);
    std::vector<float> one{2.0f};
    exp_smooth_line(one, 0.5f);
    EXPECT_FLOAT_EQ(one[0], 2.0f * 0.5f / 1.5f);
    std::vector<float> none;
    exp_smooth_line(none, 0.5f);

    // An impulse far from the ends: x^|k| scaled to sum to 1.
    std::vector<float> line(201, 0.0f);
    line[100] = 1.0f;
    const float x = 0.8f;
    exp_smooth_line(line, x);
    for (int k : {0, 1, 5, -7}) EXPECT_NEAR(line[100 + k], std::pow(x, std::abs(k)) * (1 - x) / (1 + x), 1e-6) << k;
    float sum = 0;
    for (float q : line) sum += q;
    EXPECT_NEAR(sum, 1.0f, 1e-4);
}

// Lines smoothed side by side give exactly what exp_smooth_line gives each
// line alone: lines across a plane and along it, full and partial lane
// groups, a line of one value, into another plane and in place.
TEST(Lights, SmoothingSideBySideMatchesOneLine) {
    const float xa = 0.93f, xb = 0.41f;
    auto mix = [](float a, float b) { return b * 0.39999998f + a * 0.6f; };
    std::vector<float> scratch;
    for (const std::size_t n : {std::size_t(1), std::size_t(2), std::size_t(37)})
        for (const std::size_t lanes : {std::size_t(1), std::size_t(5), SMOOTH_LANES})
            for (const bool across : {true, false}) {
                // A plane two lines wider and one value longer than the lines used.
                const std::size_t wide = lanes + 2, step_j = across ? wide : 1, step_i = across ? 1 : n + 1;
                std::vector<float> in((n + 1) * wide);
                for (std::size_t k = 0; k < in.size(); ++k) in[k] = float((k * 2654435761u) % 1000u) / 97.0f;
                std::vector<float> out(in.size(), -1.0f);
                exp_smooth_pair_lines(in.data(), out.data(), step_j, step_i, n, lanes, xa, xb, scratch, mix);
                std::vector<float> inplace = in;
                exp_smooth_pair_lines(inplace.data(), inplace.data(), step_j, step_i, n, lanes, xa, xb, scratch, mix);
                std::vector<float> want(in.size(), -1.0f), want_inplace = in;
                for (std::size_t i = 0; i < lanes; ++i) {
                    std::vector<float> a(n), b(n);
                    for (std::size_t j = 0; j < n; ++j) a[j] = b[j] = in[j * step_j + i * step_i];
                    exp_smooth_line(a, xa);
                    exp_smooth_line(b, xb);
                    for (std::size_t j = 0; j < n; ++j)
                        want[j * step_j + i * step_i] = want_inplace[j * step_j + i * step_i] = mix(a[j], b[j]);
                }
                EXPECT_EQ(out, want) << n << " " << lanes << " " << across;
                EXPECT_EQ(inplace, want_inplace) << n << " " << lanes << " " << across;
            }
}

}  // namespace
}  // namespace lights_test
