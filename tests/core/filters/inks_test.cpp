#include <gtest/gtest.h>

#include <cmath>

#include "core/colour.h"
#include "core/filters/inks.h"

using namespace karvelo;

namespace {

constexpr uint32_t pack(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }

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
    EXPECT_EQ(separate_inks(both, {-3.0f, 0.0f, 0.0005f}), separate_inks(both, {0.001f, 0.001f, 0.001f}));
    EXPECT_TRUE(separate_inks({}, {0.5f, 0.5f, 0.5f}).empty());
}

TEST(Inks, ClearInkKeepsItsStartingCoverage) {
    const InkTransmittance clear{1.0f, 1.0f, 1.0f};
    const InkTransmittance grey{0.4f, 0.4f, 0.4f};
    const InkTransmittance inks[] = {clear, grey};
    const auto c = separate_inks(inks, {0.7f, 0.7f, 0.7f});
    EXPECT_EQ(c[0], 0.3f);
    EXPECT_NEAR(1.0f - c[1] + c[1] * 0.4f, 0.7f, 1e-4f);
    // One ink alone: the first step is the closed form, later steps converge.
    const InkTransmittance one[] = {grey};
    EXPECT_NEAR(separate_inks(one, {0.7f, 0.7f, 0.7f})[0], c[1], 1e-5f);
}

TEST(Inks, LookupIsTrilinearOverTheNodes) {
    // Node values that are linear in the node indices are reproduced exactly
    // (up to rounding) anywhere; 0 and 255 read the first and last nodes.
    const SeparationTable t = build_separation_table(2, [](float r, float g, float b, std::span<float> out) {
        out[0] = r * 32.0f;
        out[1] = g * 32.0f + b * 320.0f;
    });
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

}  // namespace
