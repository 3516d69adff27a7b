#include "engine/wipe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace karvelo {
namespace wipe_test {
namespace {

TEST(WipeGeometry, SplitAndLineWidth) {
    struct Case {
        uint32_t w, h;
        float at;
        uint32_t split, line;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {6000, 4000, 0.5f, 3000, 8},  // 7.5 rounds to 8
        {1000, 800, 0.5f, 500, 2},    // 1.25 rounds to 1, raised to 2
        {1000, 800, 0.0f, 0, 2},
        {1000, 800, 1.0f, 1000, 2},
        {1000, 800, 3.7f, 1000, 2},
        {1000, 800, -0.2f, 0, 2},
        {1000, 800, nan, 0, 2},
        {1000, 800, std::numeric_limits<float>::infinity(), 1000, 2},
        {3, 2, 0.5f, 2, 2},  // 1.5 rounds away from zero
        {30000, 100, 0.25f, 7500, 38},
    };
    for (const Case& c : cases) {
        const WipeGeometry g = wipe_geometry(c.w, c.h, c.at);
        EXPECT_EQ(g.split_x, c.split) << c.w << "x" << c.h << " at " << c.at;
        EXPECT_EQ(g.line, c.line) << c.w << "x" << c.h << " at " << c.at;
    }
}

// Rows where the source is (10, 20, 30) and the result (200, 100, 50), so
// every output pixel tells where it came from.
constexpr Rgb SRC{10, 20, 30};
constexpr Rgb RES{200, 100, 50};
constexpr Rgb DARK_SRC{(10 + 5) >> 1, (20 + 7) >> 1, (30 + 15) >> 1};
constexpr Rgb DARK_RES{(200 + 5) >> 1, (100 + 7) >> 1, (50 + 15) >> 1};

std::vector<Rgb> compose(std::size_t w, uint32_t split, uint32_t line) {
    std::vector<Rgb> s(w, SRC), r(w, RES), out(w, Rgb{1, 2, 3});
    compose_wipe_row(s, r, out, split, line);
    return out;
}

TEST(ComposeWipeRow, DividerCentredOnSplit) {
    // 6000 wide at 0.5: divider 2996..3003, darkened 2995 (source) and 3004 (result).
    const auto out = compose(6000, 3000, 8);
    EXPECT_EQ(out[0], SRC);
    EXPECT_EQ(out[2994], SRC);
    EXPECT_EQ(out[2995], DARK_SRC);
    for (int i = 2996; i <= 3003; ++i) EXPECT_EQ(out[i], WIPE_DIVIDER) << i;
    EXPECT_EQ(out[3004], DARK_RES);
    EXPECT_EQ(out[3005], RES);
    EXPECT_EQ(out[5999], RES);
}

TEST(ComposeWipeRow, EdgesAndOddLines) {
    struct Case {
        uint32_t split, line;
        std::vector<Rgb> want;
    };
    const Rgb D = WIPE_DIVIDER;
    const Case cases[] = {
        {0, 2, {D, DARK_RES, RES, RES, RES, RES}},      // c = -1: only column 0 is divider
        {6, 2, {SRC, SRC, SRC, SRC, DARK_SRC, D}},      // split at W: last column divider
        {99, 2, {SRC, SRC, SRC, SRC, DARK_SRC, D}},     // split beyond W counts as W
        {3, 3, {SRC, DARK_SRC, D, D, D, DARK_RES}},     // odd line: c = 3 - 1
        {3, 0, {SRC, SRC, DARK_SRC, DARK_RES, RES, RES}},  // no divider, both sides darkened
        {2, 10, {D, D, D, D, D, D}},                    // divider wider than the row
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compose(6, c.split, c.line), c.want) << "split " << c.split << " line " << c.line;
    }
}

}  // namespace
}  // namespace wipe_test
}  // namespace karvelo
