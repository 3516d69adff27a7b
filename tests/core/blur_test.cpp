/*
 * Checks the blur routines against plain reference sums: the Gaussian radius and raw kernel, the
 * separable Gaussian plane blur with repeated edges, and the box filter on one line, on a whole
 * plane and from an interleaved strided source into a given buffer. Several checks compare bytes
 * with memcmp, so the blurs must add taps in the same order as the references, not merely come
 * close. Results are also compared across worker counts, and a failed allocation must report its
 * byte count and leave the input plane as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/alloc.h"
#include "core/blur.h"
#include "core/lowres.h"
#include "core/parallel.h"

namespace blur_test {
using namespace karvelo;

namespace {

// Deterministic for a given seed, so each case sees the same data on every run; values span [-2,
// 5), so negative inputs and inputs above one are covered.
std::vector<float> random_plane(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-2.0f, 5.0f);
    std::vector<float> p(n);
    for (float& v : p) v = d(rng);
    return p;
}

TEST(GaussianKernel, RadiusAndWeights) {
    const struct {
        float sigma;
        int32_t radius;
    } radii[] = {{1.0f, 3}, {0.5f, 2}, {0.1f, 1}, {2.2f, 7}, {std::numeric_limits<float>::quiet_NaN(), 1}};
    for (const auto& c : radii) EXPECT_EQ(gaussian_radius(c.sigma), c.radius) << c.sigma;

    // The raw kernel is unnormalised with 1 at the centre: for sigma 0.5 the weight at offset d is
    // exp(-d*d / 0.5), so exp(-2) at offset 1 and exp(-8) at offset 2.
    const auto raw = gaussian_kernel(0.5f, 2);
    const float expect_raw[] = {0.00033546f, 0.13533528f, 1.0f, 0.13533528f, 0.00033546f};
    ASSERT_EQ(raw.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(raw[i], expect_raw[i], 1e-7f) << i;
}

// An impulse in the middle of a plane comes back as the outer product of the
// normalised kernel (cut at +-3 sigma and renormalised).
TEST(GaussianBlur, ImpulseGivesNormalisedSeparableKernel) {
    // The sigma 1 kernel, seven taps for offsets -3 to 3 after dividing by their sum; the edge
    // test below sums these same weights.
    const float k[] = {0.004433f, 0.054006f, 0.242036f, 0.39905f, 0.242036f, 0.054006f, 0.004433f};
    std::vector<float> p(11 * 9, 0.0f);
    // A single 1 at column 5, row 4: the 7x7 footprint of radius 3 fits inside the 11x9 plane, so
    // no edge repeat adds weight and the total must stay 1.
    p[4 * 11 + 5] = 1.0f;
    ASSERT_TRUE(gaussian_blur_plane(p, 11, 9, 1.0f).ok());
    float total = 0.0f;
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 11; ++x) {
            const int dx = x - 5, dy = y - 4;
            const float want = (std::abs(dx) <= 3 && std::abs(dy) <= 3) ? k[dx + 3] * k[dy + 3] : 0.0f;
            EXPECT_NEAR(p[y * 11 + x], want, 2e-6f) << x << "," << y;
            total += p[y * 11 + x];
        }
    }
    EXPECT_NEAR(total, 1.0f, 1e-5f);
}

TEST(GaussianBlur, EdgesRepeatAndThinPlanesBlurOneWay) {
    // One row: offsets reaching past the left end read the edge value.
    std::vector<float> row = {1, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(gaussian_blur_plane(row, 7, 1, 1.0f).ok());
    // At x = 0 the offsets -3 to 0 all clamp to index 0 and pick up the 1, so four weights add; at
    // x = 1 the offsets -3 to -1 do, three weights; at x = 3 only offset -3; from x = 4 no tap
    // reaches index 0, so an exact 0 is expected.
    EXPECT_NEAR(row[0], 0.004433f + 0.054006f + 0.242036f + 0.39905f, 2e-6f);
    EXPECT_NEAR(row[1], 0.004433f + 0.054006f + 0.242036f, 2e-6f);
    EXPECT_NEAR(row[3], 0.004433f, 1e-6f);
    EXPECT_EQ(row[4], 0.0f);

    // The same data as one column blurs the same way along the column.
    std::vector<float> col = {1, 0, 0, 0, 0, 0, 0};
    // A 1x7 plane has only a vertical pass, so it must match the 7x1 row result element by
    // element.
    ASSERT_TRUE(gaussian_blur_plane(col, 1, 7, 1.0f).ok());
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(col[i], row[i], 1e-6f) << i;

    // A tiny sigma leaves the plane as it was; a constant plane stays constant.
    auto p = random_plane(6 * 5, 3);
    auto q = p;
    // Sigma 0.1 gives radius 1 with side weights of exp(-50) before normalising, far below float
    // resolution next to the centre weight, so each value survives to within a few ulps.
    ASSERT_TRUE(gaussian_blur_plane(q, 6, 5, 0.1f).ok());
    for (std::size_t i = 0; i < p.size(); ++i) EXPECT_FLOAT_EQ(q[i], p[i]);
    std::vector<float> flat(8 * 8, 0.37f);
    // Each output is the constant times a weight sum that is 1 after normalising, so only rounding
    // can move it.
    ASSERT_TRUE(gaussian_blur_plane(flat, 8, 8, 2.5f).ok());
    for (float v : flat) EXPECT_NEAR(v, 0.37f, 1e-6f);
}

TEST(GaussianBlur, EqualsThePlainTwoPassSum) {
    // Rows, then columns, each output summed from 0 over the taps in order
    // with the edge value repeated, written one element at a time: widths
    // around the vector width, radii past the plane's size.
    auto plain = [](std::vector<float> p, std::size_t w, std::size_t h, float sigma) {
        // The reference normalises by summing the weights in kernel order and then dividing each
        // one; the memcmp below only passes if the blur derives its weights the same way.
        const int64_t r = gaussian_radius(sigma);
        std::vector<float> k = gaussian_kernel(sigma, int32_t(r));
        float sum = 0.0f;
        for (float v : k) sum += v;
        for (float& v : k) v = v / sum;
        // Clamping the index repeats the first or last sample for taps past an end, which keeps
        // radii larger than the plane reading valid data.
        auto at = [](int64_t i, int64_t n) { return std::size_t(std::clamp<int64_t>(i, 0, n - 1)); };
        std::vector<float> t(w * h);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                float acc = 0.0f;
                for (int64_t j = 0; j < int64_t(k.size()); ++j) acc += p[y * w + at(int64_t(x) + j - r, int64_t(w))] * k[j];
                t[y * w + x] = acc;
            }
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                float acc = 0.0f;
                for (int64_t j = 0; j < int64_t(k.size()); ++j) acc += t[at(int64_t(y) + j - r, int64_t(h)) * w + x] * k[j];
                p[y * w + x] = acc;
            }
        return p;
    };
    // {40, 6, 9.0f} has radius 27, far more than the height; 1031 x 523 floats take 2156852 bytes,
    // just over 2 MiB.
    const struct {
        std::size_t w, h;
        float sigma;
    } cases[] = {{1, 5, 1.0f},  {7, 3, 0.7f},   {8, 9, 2.0f},   {9, 4, 1.3f},
                 {23, 17, 3.1f}, {67, 11, 1.9f}, {40, 6, 9.0f},
                 {1031, 523, 1.2f}};  // a scratch plane mapped on its own
    for (const auto& c : cases) {
        const auto p = random_plane(c.w * c.h, uint32_t(c.w * 31 + c.h));
        auto got = p;
        ASSERT_TRUE(gaussian_blur_plane(got, uint32_t(c.w), uint32_t(c.h), c.sigma).ok());
        const auto want = plain(p, c.w, c.h, c.sigma);
        // Bit-for-bit equality rather than a tolerance: widths around the vector width must sum in
        // the same order as the scalar reference.
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << c.w << "x" << c.h;
    }
}

// The ends average only the samples inside the line: with radius 1 the first value is (1 + 2) / 2
// = 1.5, with radius 2 the second is (1 + 2 + 3 + 4) / 4 = 2.5, and from radius 4 on every window
// covers all five values, mean 3.
TEST(BoxFilterLine, WindowShrinksAtTheEnds) {
    const struct {
        uint32_t radius;
        std::vector<float> want;
    } cases[] = {
        {0, {1, 2, 3, 4, 5}},
        {1, {1.5f, 2, 3, 4, 4.5f}},
        {2, {2, 2.5f, 3, 3.5f, 4}},
        {4, {3, 3, 3, 3, 3}},
        {1000, {3, 3, 3, 3, 3}},
    };
    for (const auto& c : cases) {
        std::vector<float> line = {1, 2, 3, 4, 5};
        box_filter_line(line, c.radius);
        EXPECT_EQ(line, c.want) << "radius " << c.radius;
    }
}

TEST(BoxBlurPlane, MatchesDirectWindowMeans) {
    const uint32_t w = 13, h = 7;
    const auto p = random_plane(w * h, 11);
    const struct {
        uint32_t rx, ry;
    } radii[] = {{0, 0}, {2, 1}, {0, 3}, {5, 0}, {20, 20}};
    for (const auto& r : radii) {
        auto out = box_blur_plane(p, w, h, r.rx, r.ry);
        ASSERT_TRUE(out.ok());
        // Rows first, then columns, each over the samples that exist.
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                double col_sum = 0;
                int ny = 0;
                for (int yy = int(y) - int(r.ry); yy <= int(y + r.ry); ++yy) {
                    if (yy < 0 || yy >= int(h)) continue;
                    double row_sum = 0;
                    int nx = 0;
                    for (int xx = int(x) - int(r.rx); xx <= int(x + r.rx); ++xx) {
                        if (xx < 0 || xx >= int(w)) continue;
                        row_sum += p[yy * w + xx];
                        ++nx;
                    }
                    // Each row mean is rounded to float before the column mean, as a float
                    // intermediate plane would be; the 1e-5 tolerance covers the different
                    // summation.
                    col_sum += float(row_sum / nx);
                    ++ny;
                }
                EXPECT_NEAR((*out)[y * w + x], col_sum / ny, 1e-5) << x << "," << y << " r " << r.rx << "," << r.ry;
            }
        }
        // A radius of 0 in both directions must hand back the input exactly.
        if (r.rx == 0 && r.ry == 0) {
            EXPECT_EQ(std::vector<float>(out->begin(), out->end()), p);
        }
    }
    // A constant plane stays exactly constant: the mean divides by the
    // samples actually inside the window.
    const Plane flat(w * h, 0.1f);
    auto out = box_blur_plane(flat, w, h, 3, 4);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, flat);
}

TEST(BoxBlurInto, EqualsLineByLineFiltering) {
    // Rows, then columns, each line through box_filter_line on its own. One
    // component of three interleaved values per cell, read in place; sizes
    // with whole and partial groups of lines, and one where the output is a
    // mapping of its own.
    auto line_by_line = [](std::vector<float> p, std::size_t w, std::size_t h, uint32_t rx, uint32_t ry) {
        for (std::size_t y = 0; y < h && rx > 0; ++y) box_filter_line(std::span<float>(p.data() + y * w, w), rx);
        std::vector<float> col(h);
        for (std::size_t x = 0; x < w && ry > 0; ++x) {
            for (std::size_t y = 0; y < h; ++y) col[y] = p[y * w + x];
            box_filter_line(col, ry);
            for (std::size_t y = 0; y < h; ++y) p[y * w + x] = col[y];
        }
        return p;
    };
    const struct {
        uint32_t w, h, rx, ry;
    } cases[] = {{5, 3, 1, 9}, {16, 8, 2, 3}, {37, 29, 0, 5}, {37, 29, 6, 0}, {41, 19, 40, 40}, {1100, 500, 3, 4}};
    for (const auto& c : cases) {
        const std::size_t n = std::size_t(c.w) * c.h;
        // Three interleaved components per cell: component k starts at offset k with stride 3, and
        // the gathered plane feeds the same values to both references.
        const auto cells = random_plane(n * 3, c.w + c.h);
        for (std::size_t k = 0; k < 3; ++k) {
            std::vector<float> plane(n);
            for (std::size_t i = 0; i < n; ++i) plane[i] = cells[i * 3 + k];
            const auto want = line_by_line(plane, c.w, c.h, c.rx, c.ry);
            auto whole = box_blur_plane(plane, c.w, c.h, c.rx, c.ry);
            auto got = FloatBuffer::allocate(n, Fill::Unspecified);
            ASSERT_TRUE(whole.ok() && got.ok());
            // box_blur_into reads the strided source in place and writes into the buffer it is
            // given, so both it and box_blur_plane must equal the line-by-line result byte for
            // byte.
            box_blur_into(cells.data() + k, 3, got->span(), c.w, c.h, c.rx, c.ry);
            EXPECT_EQ(std::memcmp(whole->data(), want.data(), n * sizeof(float)), 0) << c.w << "x" << c.h;
            EXPECT_EQ(std::memcmp(got->data(), want.data(), n * sizeof(float)), 0) << c.w << "x" << c.h << " " << k;
        }
    }
}

TEST(PlaneBlurs, ResultsDoNotDependOnWorkerCount) {
    const uint32_t w = 301, h = 157;
    const auto p = random_plane(w * h, 5);
    auto run = [&] {
        auto g = p;
        EXPECT_TRUE(gaussian_blur_plane(g, w, h, 3.3f).ok());
        auto b = box_blur_plane(p, w, h, 7, 4);
        EXPECT_TRUE(b.ok());
        return std::make_pair(g, *b);
    };
    const auto all = run();
    // The second run uses one worker; exact equality shows that splitting rows or columns among
    // workers changes no sum.
    par::ScopedWorkerLimit one(1);
    EXPECT_EQ(run(), all);
}

TEST(PlaneBlurs, FailedAllocationReportsItsSizeAndKeepsThePlane) {
    const uint32_t w = 10, h = 6;
    const auto p = random_plane(w * h, 9);
    // The next allocation fails, here the result plane: 10 x 6 floats of 4 bytes, so 240 bytes
    // reported.
    inject_alloc_failure(1);  // the result plane
    auto out = box_blur_plane(p, w, h, 1, 1);
    inject_alloc_failure(0);
    ASSERT_FALSE(out.ok());
    ASSERT_NE(out.error().as<OutOfMemory>(), nullptr);
    EXPECT_EQ(out.error().as<OutOfMemory>()->bytes, uint64_t(w) * h * 4);
    auto g = p;
    // For the in-place Gaussian the failing allocation is its 240-byte scratch plane; g must still
    // equal p, so the plane is not touched before that allocation succeeds.
    inject_alloc_failure(1);
    auto r = gaussian_blur_plane(g, w, h, 1.0f);
    inject_alloc_failure(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "out of memory allocating 240 bytes");
    EXPECT_EQ(g, p);
}

}  // namespace
}  // namespace blur_test
