#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/colour.h"
#include "core/oklab_batch.h"

namespace oklab_batch_test {
using namespace karvelo;

namespace {

// A deterministic float in [lo, hi).
float uniform(uint32_t& s, float lo, float hi) {
    s = hash_u32(s + 0x9e3779b9u);
    return lo + (hi - lo) * float(s >> 8) / 16777216.0f;
}

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

// Lengths around the lane and block widths, and a long one.
const std::size_t LENGTHS[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 1000};

TEST(OklabBatch, ForwardGivesTheOnePixelBits) {
    uint32_t s = 5;
    for (std::size_t n : LENGTHS) {
        std::vector<float> r(n), g(n), b(n), L(n), A(n), B(n);
        const auto& codes = srgb_to_linear_table();
        for (std::size_t i = 0; i < n; ++i) {
            // Code values (what point filters feed), exact zeros and ones, and
            // arbitrary values in and a little beyond the unit range.
            switch (i % 4) {
                case 0: r[i] = codes[hash_u32(uint32_t(i)) & 255]; g[i] = codes[i & 255]; b[i] = codes[(i * 7) & 255]; break;
                case 1: r[i] = g[i] = b[i] = (i % 8 == 1) ? 0.0f : 1.0f; break;
                case 2: r[i] = uniform(s, 0, 1); g[i] = uniform(s, 0, 1); b[i] = uniform(s, 0, 1.02f); break;
                default: r[i] = uniform(s, 0, 1e-3f); g[i] = 0.0f; b[i] = uniform(s, 0, 1e-30f); break;
            }
        }
        linear_srgb_to_oklab_n(r.data(), g.data(), b.data(), L.data(), A.data(), B.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const Oklab want = linear_srgb_to_oklab(r[i], g[i], b[i]);
            ASSERT_EQ(bits(L[i]), bits(want.l)) << n << " " << i;
            ASSERT_EQ(bits(A[i]), bits(want.a)) << n << " " << i;
            ASSERT_EQ(bits(B[i]), bits(want.b)) << n << " " << i;
        }
    }
}

TEST(OklabBatch, BackwardGivesTheOnePixelCodes) {
    struct Range {
        float l_lo, l_hi, ab;  // L range, and a, b in [-ab, ab]
    };
    // Mostly inside the gamut; often outside; far outside (large tints);
    // lightness beyond [0, 1].
    const Range ranges[] = {{0, 1, 0.05f}, {0, 1, 0.4f}, {0, 1, 3.5f}, {-0.3f, 1.3f, 0.3f}};
    uint32_t s = 11;
    for (const Range& rg : ranges) {
        for (std::size_t n : LENGTHS) {
            std::vector<float> L(n), A(n), B(n);
            for (std::size_t i = 0; i < n; ++i) {
                L[i] = uniform(s, rg.l_lo, rg.l_hi);
                A[i] = uniform(s, -rg.ab, rg.ab);
                B[i] = uniform(s, -rg.ab, rg.ab);
            }
            std::vector<Rgb> out(n);
            oklab_to_srgb8_n(L.data(), A.data(), B.data(), out.data(), n);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(out[i], linear_to_srgb8(oklab_to_linear_srgb(L[i], A[i], B[i])))
                    << "L " << L[i] << " a " << A[i] << " b " << B[i];
        }
    }
    // A few colours outside the gamut among many inside, at block and pass
    // borders and in runs.
    for (std::size_t n : {std::size_t(600), std::size_t(40)}) {
        std::vector<float> L(n), A(n), B(n);
        for (std::size_t i = 0; i < n; ++i) {
            const bool out = i % 37 == 5 || i % 256 == 255 || i % 256 == 0 || (i >= 300 && i < 321);
            L[i] = uniform(s, 0.1f, 0.9f);
            A[i] = out ? uniform(s, 0.3f, 0.6f) : uniform(s, -0.02f, 0.02f);
            B[i] = out ? uniform(s, -0.6f, -0.3f) : uniform(s, -0.02f, 0.02f);
        }
        std::vector<Rgb> out(n);
        oklab_to_srgb8_n(L.data(), A.data(), B.data(), out.data(), n);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(out[i], linear_to_srgb8(oklab_to_linear_srgb(L[i], A[i], B[i]))) << n << " " << i;
    }
    // Non-finite input takes the same road as in the one-pixel code.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float L[] = {nan, 0.5f, 0.5f, inf, -inf, 0.5f, 0.7f, 0.2f, 0.9f};
    const float A[] = {0.0f, nan, inf, 0.0f, 0.1f, -inf, 0.0f, 0.1f, -0.2f};
    const float B[] = {0.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.0f, nan, 0.1f, 0.3f};
    Rgb out[9];
    oklab_to_srgb8_n(L, A, B, out, 9);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(out[i], linear_to_srgb8(oklab_to_linear_srgb(L[i], A[i], B[i]))) << i;
}

TEST(OklabBatch, EightBitInAndRawOut) {
    // 8-bit pixels in: every code on each channel, then hashed pixels, over
    // a few pieces of the conversion and a partial one.
    std::vector<Rgb> px;
    for (uint32_t v = 0; v < 256; ++v) px.push_back(Rgb{uint8_t(v), uint8_t(255 - v), uint8_t(v * 7)});
    for (uint32_t i = 0; px.size() < 700; ++i) {
        const uint32_t h = hash_u32(i * 0x9e3779b9u + 3u);
        px.push_back(Rgb{uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16)});
    }
    const float* lin = srgb_to_linear_table().data();
    std::vector<float> L(px.size()), A(px.size()), B(px.size());
    srgb8_to_oklab_n(px.data(), lin, L.data(), A.data(), B.data(), px.size());
    for (std::size_t i = 0; i < px.size(); ++i) {
        const Oklab want = linear_srgb_to_oklab(lin[px[i].r], lin[px[i].g], lin[px[i].b]);
        ASSERT_TRUE(bits(L[i]) == bits(want.l) && bits(A[i]) == bits(want.a) && bits(B[i]) == bits(want.b)) << i;
    }

    // Raw codes out, without gamut handling: inside the gamut, far outside
    // it (channels below 0 and above 1), lightness beyond [0, 1], and
    // non-finite values.
    const float ranges[][3] = {{0, 1, 0.05f}, {0, 1, 0.4f}, {0, 1, 3.5f}, {-0.3f, 1.3f, 0.3f}};
    uint32_t s = 23;
    for (const auto& rg : ranges) {
        for (std::size_t n : LENGTHS) {
            std::vector<float> l(n), a(n), b(n);
            for (std::size_t i = 0; i < n; ++i) {
                l[i] = uniform(s, rg[0], rg[1]);
                a[i] = uniform(s, -rg[2], rg[2]);
                b[i] = uniform(s, -rg[2], rg[2]);
            }
            std::vector<Rgb> out(n);
            oklab_raw_to_srgb8_n(l.data(), a.data(), b.data(), out.data(), n);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(out[i], linear_to_srgb8(oklab_to_linear_srgb_raw(l[i], a[i], b[i])))
                    << "L " << l[i] << " a " << a[i] << " b " << b[i];
        }
    }
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float l[] = {nan, 0.5f, 0.5f, inf, -inf, 0.5f, 0.7f, 0.2f, 0.9f, 1.0f};
    const float a[] = {0.0f, nan, inf, 0.0f, 0.1f, -inf, 0.0f, 0.1f, -0.2f, 0.0f};
    const float b[] = {0.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.0f, nan, 0.1f, 0.3f, 0.0f};
    Rgb out[10];
    oklab_raw_to_srgb8_n(l, a, b, out, 10);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(out[i], linear_to_srgb8(oklab_to_linear_srgb_raw(l[i], a[i], b[i]))) << i;
}

}  // namespace
}  // namespace oklab_batch_test
