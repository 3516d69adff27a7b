/*
 * Checks the colour helpers: the 8-bit sRGB decode table and the linear-to-sRGB encode table with
 * their clamping, Oklab conversion with chroma reduction for colours outside the sRGB gamut, a
 * seeded 2D value noise built on a 32-bit hash, and a total order on floats. Expectations are
 * worked values or brute-force reference loops, and the noise must give the same values on every
 * thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/colour.h"
#include "core/parallel.h"

namespace colour_test {
using namespace karvelo;

namespace {

// Every code 0..255 decoded through the table and encoded again must return itself, and decoded
// values must rise strictly, so no two codes share a linear value.
TEST(SrgbTables, EveryCodeSurvivesTheRoundTrip) {
    const auto& lin = srgb_to_linear_table();
    EXPECT_EQ(lin[0], 0.0f);
    EXPECT_EQ(lin[255], 1.0f);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(linear_to_srgb8(lin[i]), i) << i;
        if (i > 0) {
            ASSERT_LT(lin[i - 1], lin[i]) << i;
        }
    }
    // The checks treat encode table index i as linear value i / 8192: the last entry is 255 and
    // entry 4096 is the sRGB curve at 0.5 scaled to 255, left fractional rather than rounded.
    const auto& enc = linear_to_srgb_table();
    EXPECT_EQ(enc[0], 0.0f);
    EXPECT_NEAR(enc[8192], 255.0f, 1e-3f);
    EXPECT_NEAR(enc[4096], 255.0f * (1.055f * std::pow(0.5f, 1.0f / 2.4f) - 0.055f), 1e-3f);
}

TEST(SrgbTables, EncodeClampsOutOfRangeValues) {
    struct Case {
        float v;
        int code;
    };
    // 0.5 encodes as 255 * (1.055 * 0.5^(1/2.4) - 0.055), about 187.5, which rounds to 188;
    // 0.0031308 is on the linear segment, 12.92 * 0.0031308 * 255 is about 10.3, so 10. Negatives
    // and NaN give 0, anything from 1 up, infinity included, gives 255.
    const Case cases[] = {
        {0.0f, 0},   {-1.0f, 0},  {-0.000001f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0},
        {1.0f, 255}, {3.7f, 255}, {std::numeric_limits<float>::infinity(), 255},
        {0.5f, 188}, {0.21586f, 128}, {0.0031308f, 10},
    };
    for (const auto& c : cases) EXPECT_EQ(linear_to_srgb8(c.v), c.code) << c.v;
}

TEST(SrgbTables, PixelDecodeTakesEachChannel) {
    const auto& lin = srgb_to_linear_table();
    const std::array<float, 3> want{lin[10], lin[200], lin[255]};
    EXPECT_EQ(srgb8_to_linear(Rgb{10, 200, 255}), want);
    // The packed form holds red in the low byte, green in the next and blue in the third; both
    // forms must decode through the same table.
    EXPECT_EQ(srgb8_to_linear(uint32_t{10u | 200u << 8 | 255u << 16}), want);
    EXPECT_EQ(linear_to_srgb8(want), (Rgb{10, 200, 255}));
}

TEST(Oklab, WhiteGreyAndOutOfGamutColours) {
    const auto white = oklab_to_linear_srgb(1.0f, 0.0f, 0.0f);
    for (float c : white) EXPECT_NEAR(c, 1.0f, 1e-4f);
    // Lightness above 1 with no chroma clamps to white and below 0 to black rather than
    // extrapolating.
    const auto over = oklab_to_linear_srgb(1.5f, 0.0f, 0.0f);
    for (float c : over) EXPECT_NEAR(c, 1.0f, 1e-4f);
    const auto black = oklab_to_linear_srgb(-0.2f, 0.0f, 0.0f);
    for (float c : black) EXPECT_NEAR(c, 0.0f, 1e-6f);

    // Far outside the gamut: chroma is reduced by a multiple of 1/4096 below
    // 1, found by bisection; the result equals converting the reduced colour.
    const auto red = oklab_to_linear_srgb(0.5f, 0.4f, 0.0f);
    float k = -1.0f;
    for (int n = 0; n < 4096; ++n) {
        const auto c = oklab_to_linear_srgb_raw(0.5f, 0.4f * (float(n) / 4096.0f), 0.0f);
        bool inside = true;
        for (float v : c) inside = inside && v >= -0.0001f && v <= 1.0001f;
        if (!inside) break;
        k = float(n) / 4096.0f;
    }
    ASSERT_GT(k, 0.0f);
    ASSERT_LT(k, 1.0f);
    const auto want = oklab_to_linear_srgb_raw(0.5f, 0.4f * k, 0.0f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(red[i], 0.0f);
        EXPECT_LE(red[i], 1.0f);
        EXPECT_NEAR(red[i], std::clamp(want[i], 0.0f, 1.0f), 1e-6f) << i;
    }
}

TEST(Oklab, ForwardAndBackAgreeInsideTheGamut) {
    const auto& lin = srgb_to_linear_table();
    // A 16 x 6 x 4 grid of codes, each axis reaching 255, must come back as the same 8-bit colour
    // after the trip through Oklab.
    for (int r = 0; r < 256; r += 17)
        for (int g = 0; g < 256; g += 51)
            for (int b = 0; b < 256; b += 85) {
                const Oklab lab = linear_srgb_to_oklab(lin[r], lin[g], lin[b]);
                EXPECT_EQ(linear_to_srgb8(oklab_to_linear_srgb(lab)), (Rgb{uint8_t(r), uint8_t(g), uint8_t(b)}))
                    << r << "," << g << "," << b;
            }
    const Oklab grey = linear_srgb_to_oklab(0.2f, 0.2f, 0.2f);
    EXPECT_NEAR(grey.a, 0.0f, 1e-4f);
    EXPECT_NEAR(grey.b, 0.0f, 1e-4f);
}

TEST(ValueNoise, CornerValuesAndHash) {
    EXPECT_EQ(hash_u32(0), 0u);
    // Fixed points of the mapping from a hash to a corner value: 0 gives -1, all ones gives 1, and
    // the two half patterns both give 0.
    EXPECT_EQ(noise_corner_value(0), -1.0f);
    EXPECT_EQ(noise_corner_value(0xffffffffu), 1.0f);
    EXPECT_EQ(noise_corner_value(0x0000ffffu), 0.0f);
    EXPECT_EQ(noise_corner_value(0xffff0000u), 0.0f);
    // At a lattice point the noise is that point's corner value.
    for (uint32_t seed : {0u, 7u, 0xdeadbeefu})
        for (int iy : {-3, 0, 5})
            for (int ix : {-1000, 0, 12}) {
                // The lattice hash chains three rounds: the seed, then the row xored in, then the
                // column xored in; at integer coordinates the noise must equal that corner's value
                // exactly.
                const uint32_t h =
                    hash_u32(hash_u32(hash_u32(seed) ^ uint32_t(iy)) ^ uint32_t(ix));
                EXPECT_EQ(value_noise_2d(float(ix), float(iy), seed), noise_corner_value(h)) << ix << "," << iy;
            }
    // Far outside the integer range the lattice saturates instead of
    // wrapping unpredictably, and NaN-free inputs stay inside [-1, 1].
    EXPECT_EQ(value_noise_2d(1e30f, -1e30f, 3), value_noise_2d(3e30f, -5e30f, 3));
}

TEST(ValueNoise, SmoothBoundedDeterministicAndSeeded) {
    // Continuous across cell borders, within [-1, 1].
    for (float y : {-2.5f, 0.25f, 7.75f})
        for (float x = -3.0f; x < 3.0f; x += 1.0f) {
            // Compares the value just left of each integer x with the value at it, so a jump at a
            // cell border would show.
            const float left = value_noise_2d(std::nextafter(x, -10.0f), y, 9);
            const float right = value_noise_2d(x, y, 9);
            EXPECT_NEAR(left, right, 1e-5f) << x << "," << y;
        }
    std::vector<float> a, b;
    float lo = 1.0f, hi = -1.0f;
    for (int i = 0; i < 2000; ++i) {
        const float x = float(i) * 0.37f - 100.0f, y = float(i % 53) * 0.91f;
        const float v = value_noise_2d(x, y, 1);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        a.push_back(v);
        b.push_back(value_noise_2d(x, y, 2));
    }
    EXPECT_GE(lo, -1.0f);
    EXPECT_LE(hi, 1.0f);
    // The 2000 samples must also reach past -0.4 and 0.4, so a field stuck near 0 fails.
    EXPECT_LT(lo, -0.4f);
    EXPECT_GT(hi, 0.4f);
    // Same on every call and every thread.
    const auto again = par::map(a.size(), [](std::size_t i) {
        return value_noise_2d(float(i) * 0.37f - 100.0f, float(i % 53) * 0.91f, 1);
    });
    EXPECT_EQ(again, a);
    // Another seed gives an unrelated field.
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    // The normalised correlation of the seed 1 and seed 2 samples must stay under 0.2 in
    // magnitude.
    EXPECT_LT(std::fabs(dot / std::sqrt(na * nb)), 0.2);
}

TEST(FloatTotalOrder, SortsSignedZerosInfinitiesAndNaNs) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The expected order runs negative NaN, -inf, -1, the negative subnormal, -0, +0, the positive
    // subnormal, 1, inf, then NaN; comparing bit patterns tells the zeros and the NaN signs apart.
    std::vector<float> v = {nan, 1.0f, 0.0f, -0.0f, -inf, -1.0f, inf, -nan, 1e-45f, -1e-45f};
    sort_total(v);
    const std::vector<uint32_t> want = {std::bit_cast<uint32_t>(-nan), std::bit_cast<uint32_t>(-inf),
                                        std::bit_cast<uint32_t>(-1.0f),  std::bit_cast<uint32_t>(-1e-45f),
                                        std::bit_cast<uint32_t>(-0.0f),  std::bit_cast<uint32_t>(0.0f),
                                        std::bit_cast<uint32_t>(1e-45f), std::bit_cast<uint32_t>(1.0f),
                                        std::bit_cast<uint32_t>(inf),    std::bit_cast<uint32_t>(nan)};
    ASSERT_EQ(v.size(), want.size());
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(v[i]), want[i]) << i;
    EXPECT_TRUE(total_less(-0.0f, 0.0f));
    EXPECT_FALSE(total_less(0.0f, 0.0f));
}

}  // namespace
}  // namespace colour_test
