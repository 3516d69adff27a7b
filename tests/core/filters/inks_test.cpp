/*
 * Tests the ink helpers: the linear ratio of an ink to its paper, the iterative separation of a
 * target colour into ink coverages, trilinear lookups in a separation table built from a callback,
 * and the row and eight-lane kernels, which must reproduce their one-pixel counterparts bit for
 * bit. Each test builds its own inputs and tables, so none depends on another's state. The
 * lane-noise test is compiled only with KARVELO_PRINT_LANES and skips itself on processors without
 * eight-lane kernels.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/colour.h"
#include "core/filters/inks.h"

namespace inks_test {
using namespace karvelo;

namespace {

// Packs three 8-bit channels with red in the low byte, the form these cases pass for ink and
// paper; pack(255, 0, 10) is 0x0A00FF.
constexpr uint32_t pack(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }

// Grey 128 on white gives the linear value of code 128, about 0.2159, in every channel; ink equal
// to its paper gives 1 in every channel.
TEST(Inks, AbsorbanceIsLinearRatioClampedToItsRange) {
    const struct {
        uint32_t ink, paper;
        InkTransmittance want;
    } cases[] = {
        {pack(128, 128, 128), pack(255, 255, 255), {0.21586050f, 0.21586050f, 0.21586050f}},
        {pack(255, 0, 10), pack(200, 200, 200), {1.0f, 0.02f, 0.02f}},  // brighter than paper, very dark
        {pack(200, 200, 200), pack(200, 200, 200), {1.0f, 1.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        const InkTransmittance t = ink_absorbance(c.ink, c.paper);
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(t[ch], c.want[ch], 1e-6f) << c.ink << " ch " << ch;
    }
}

TEST(Inks, SeparationReachesReachableTargetsAndStopsAtTheLimits) {
    const InkTransmittance cyan{0.05f, 0.5f, 0.9f};
    const InkTransmittance magenta{0.8f, 0.1f, 0.5f};
    const InkTransmittance both[] = {cyan, magenta};
    // An overprint of known coverages is found again.
    auto film = [](const InkTransmittance& t, float c, int ch) { return 1.0f - c + c * t[ch]; };
    // The overprint multiplies the two layers channel by channel, the model that separate_inks has
    // to invert to recover 0.6 and 0.25.
    const std::array<float, 3> mix{film(cyan, 0.6f, 0) * film(magenta, 0.25f, 0),
                                   film(cyan, 0.6f, 1) * film(magenta, 0.25f, 1),
                                   film(cyan, 0.6f, 2) * film(magenta, 0.25f, 2)};
    const auto c = separate_inks(both, mix);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_NEAR(c[0], 0.6f, 1e-3f);
    EXPECT_NEAR(c[1], 0.25f, 1e-3f);

    // The paper itself needs no ink; a target beyond the darkest overprint
    // saturates, and channels at or below 0 count as 0.001.
    for (float v : separate_inks(both, {1.0f, 1.0f, 1.0f})) EXPECT_NEAR(v, 0.0f, 1e-3f);
    for (float v : separate_inks(both, {0.0f, 0.0f, 0.0f})) EXPECT_EQ(v, 1.0f);
    // 0.0005 also lies below the 0.001 floor, so all three channels become exactly the 0.001
    // target and the results compare equal with ==.
    EXPECT_EQ(separate_inks(both, {-3.0f, 0.0f, 0.0005f}), separate_inks(both, {0.001f, 0.001f, 0.001f}));
    // No inks gives an empty result rather than a failure.
    EXPECT_TRUE(separate_inks({}, {0.5f, 0.5f, 0.5f}).empty());
}

TEST(Inks, ClearInkKeepsItsStartingCoverage) {
    const InkTransmittance clear{1.0f, 1.0f, 1.0f};
    const InkTransmittance grey{0.4f, 0.4f, 0.4f};
    const InkTransmittance inks[] = {clear, grey};
    const auto c = separate_inks(inks, {0.7f, 0.7f, 0.7f});
    // A clear ink changes no channel, so its coverage stays at 0.3 (compared exactly); the grey
    // ink alone must then reach the target.
    EXPECT_EQ(c[0], 0.3f);
    EXPECT_NEAR(1.0f - c[1] + c[1] * 0.4f, 0.7f, 1e-4f);
    // One ink alone: the first step is the closed form, later steps converge.
    const InkTransmittance one[] = {grey};
    // Grey alone solves 1 - c + 0.4c = 0.7, so c = 0.5, which must match the coverage found next
    // to the clear ink.
    EXPECT_NEAR(separate_inks(one, {0.7f, 0.7f, 0.7f})[0], c[1], 1e-5f);
}

TEST(Inks, LookupIsTrilinearOverTheNodes) {
    // Node values that are linear in the node indices are reproduced exactly
    // (up to rounding) anywhere; 0 and 255 read the first and last nodes.
    const SeparationTable t = build_separation_table(2, [](float r, float g, float b, std::span<float> out) {
        out[0] = r * 32.0f;
        out[1] = g * 32.0f + b * 320.0f;
    });
    // 33 nodes per axis, 33^3 = 35937, with two values at each node.
    ASSERT_EQ(t.values.size(), std::size_t(35937) * 2);
    const struct {
        uint8_t r, g, b;
        float v0, v1;
    } cases[] = {
        {0, 0, 0, 0.0f, 0.0f},
        {255, 255, 255, 32.0f, 352.0f},
        {128, 3, 250, 128 * 0.1254902f, 3 * 0.1254902f + 250 * 1.254902f},
        {255, 0, 0, 32.0f, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(sample_separation(t, c.r, c.g, c.b, 0), c.v0, 1e-4f);
        EXPECT_NEAR(sample_separation(t, c.r, c.g, c.b, 1), c.v1, 1e-3f);
    }
}

TEST(Inks, JointLookupGivesEachValueBitForBit) {
    // Nodes with unrelated values, so a wrong corner or weight shows.
    auto table_of = [](uint32_t k) {
        return build_separation_table(k, [k](float r, float g, float b, std::span<float> out) {
            for (uint32_t j = 0; j < k; ++j) out[j] = std::sin(r * 91.0f + g * (7.0f + float(j)) + b * 13.0f) * 0.5f;
        });
    };
    const SeparationTable t2 = table_of(2), t3 = table_of(3), t4 = table_of(4);
    const SeparationAxis* axes = separation_axes().data();
    for (uint32_t r = 0; r < 256; r += 3)
        for (uint32_t g = 0; g < 256; g += 5)
            for (uint32_t b : {0u, 1u, 7u, 8u, 127u, 128u, 254u, 255u}) {
                float v[4];
                sample_separation_all<4>(t4, axes, uint8_t(r), uint8_t(g), uint8_t(b), v);
                // Comparing bits also separates -0 from +0 and tells NaN payloads apart, which ==
                // would not.
                for (uint32_t j = 0; j < 4; ++j)
                    ASSERT_EQ(std::bit_cast<uint32_t>(v[j]),
                              std::bit_cast<uint32_t>(sample_separation(t4, uint8_t(r), uint8_t(g), uint8_t(b), j)))
                        << r << "," << g << "," << b << " value " << j;
                sample_separation_all<3>(t3, axes, uint8_t(r), uint8_t(g), uint8_t(b), v);
                for (uint32_t j = 0; j < 3; ++j)
                    ASSERT_EQ(v[j], sample_separation(t3, uint8_t(r), uint8_t(g), uint8_t(b), j));
                sample_separation_all<2>(t2, axes, uint8_t(r), uint8_t(g), uint8_t(b), v);
                for (uint32_t j = 0; j < 2; ++j)
                    ASSERT_EQ(v[j], sample_separation(t2, uint8_t(r), uint8_t(g), uint8_t(b), j));
            }
}

TEST(Inks, RowEncodeMatchesTheOnePixelEncode) {
    // Every table entry and its neighbours, the ends, values outside [0, 1],
    // NaN and signed zeros, in rows of several lengths (whole groups of
    // eight and a remainder).
    std::vector<float> v = {0.0f, -0.0f, -1.0f, -1e-6f, 1e-30f, 1.0f, 0.99999994f, 1.0000001f, 3.7f,
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    // Each table entry and the floats right beside it, where rounding to a code can flip.
    for (float e : srgb_to_linear_table()) v.insert(v.end(), {e, std::nextafter(e, 0.0f), std::nextafter(e, 2.0f)});
    for (int i = 0; i <= 8192; i += 7) v.push_back(float(i) / 8192.0f);
    // A multiplicative hash spreads 4000 values over [0, 1): the top 24 bits of i x 2654435761
    // scaled by 2^-24.
    for (uint32_t i = 0; i < 4000; ++i) v.push_back(float(i * 2654435761u >> 8) * 0x1p-24f);
    for (std::size_t n : {v.size(), std::size_t(13), std::size_t(8), std::size_t(1)}) {
        // Green reversed and blue taken at stride 7, so the three channels of a pixel differ.
        std::vector<float> g(v.rbegin(), v.rend()), b(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) b[i] = v[(i * 7) % v.size()];
        std::vector<Rgb> out(n);
        // Lengths 13 and 1 leave a remainder after the groups of eight; 8 is exactly one group.
        linear_rows_to_srgb8(v.data(), g.data(), b.data(), out.data(), n);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(out[i], (Rgb{linear_to_srgb8(v[i]), linear_to_srgb8(g[i]), linear_to_srgb8(b[i])}))
                << i << " of " << n << ": " << v[i] << " " << g[i] << " " << b[i];
    }
}

#if KARVELO_PRINT_LANES
TEST(Inks, LaneNoiseIsValueNoiseBitForBit) {
    if (!print_lanes::available()) GTEST_SKIP() << "no eight-lane kernels on this processor";
    // Lattice points and their neighbours, negative and positive, signed
    // zeros, fractions of every size and coordinates up to just below 2^31.
    std::vector<float> pts = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 1e-30f, -1e-30f, 0.99999994f, -0.99999994f,
                              2147483520.0f, -2147483520.0f, 8388607.5f, -8388608.5f, 16777216.0f};
    for (int e = -20; e <= 29; e += 7) {
        const float m = std::ldexp(1.0f, e);
        pts.insert(pts.end(), {m, -m, std::nextafter(m, 0.0f), -std::nextafter(m, 0.0f), m * 1.37f, -m * 2.71f});
    }
    // Signed hashed values scaled by 2^-12, up to about ±2^19, with fractional parts of every
    // kind.
    for (uint32_t i = 0; i < 400; ++i) pts.push_back(float(int32_t(i * 2654435761u)) * 0x1p-12f);
    const std::size_t groups = (pts.size() + 7) / 8;
    // Pads to whole groups of eight with 0.25, a harmless in-range coordinate.
    pts.resize(groups * 8, 0.25f);
    for (uint32_t seed : {0u, 101u, 108u, 0xffffffffu})
        for (std::size_t k = 0; k < groups; ++k) {
            float ys[8], got[8];
            // Stride 5 with offset 3 pairs each x with a different y from the same pool.
            for (int i = 0; i < 8; ++i) ys[i] = pts[(k * 8 + i * 5 + 3) % pts.size()];
            // The kernel returns true only when it has handled the whole group.
            ASSERT_TRUE(print_lanes::value_noise_x8(&pts[k * 8], ys, seed, got));
            for (int i = 0; i < 8; ++i)
                ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(value_noise_2d(pts[k * 8 + i], ys[i], seed)))
                    << pts[k * 8 + i] << ", " << ys[i] << " seed " << seed;
        }
    // Beyond 2^31, and NaN, the lanes decline.
    for (float bad : {2147483648.0f, -2147483648.0f, std::numeric_limits<float>::quiet_NaN()}) {
        // A single bad lane, in x or in y, makes the kernel decline the whole group.
        float xs[8] = {1, 2, 3, 4, 5, 6, 7, bad}, ys[8] = {}, out[8];
        EXPECT_FALSE(print_lanes::value_noise_x8(xs, ys, 1, out)) << bad;
        EXPECT_FALSE(print_lanes::value_noise_x8(ys, xs, 1, out)) << bad;
    }
}
#endif

}  // namespace
}  // namespace inks_test
