// Rounding, saturating conversion and the 8-bit code rule at the values where
// a plain cast or std::lround would go wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/numeric.h"

namespace karvelo {
namespace numeric_test {
namespace {

// Quiet NaN and infinity at both float and double width, because each helper is checked for both
// argument types.
constexpr float NaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float INFf = std::numeric_limits<float>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

TEST(Numeric, RoundHalfAwayFromZero) {
    // Ties must move away from zero in both directions (2.5 gives 3, -2.5 gives -3), and a value
    // below one half rounds to a zero of its own sign.
    const struct { double v, want; } cases[] = {
        {2.5, 3.0}, {-2.5, -3.0}, {0.5, 1.0}, {-0.5, -1.0}, {3.5, 4.0}, {-0.4, -0.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_half_away(c.v), c.want) << c.v;
        // The same table through the float overload; 2.5, 0.5 and 3.5 are exact in float, so the
        // ties are still ties after the cast.
        EXPECT_EQ(round_half_away(float(c.v)), float(c.want)) << c.v;
    }
    // 0.49999999999999994 is the largest double below 0.5, so the correct result is 0.
    EXPECT_EQ(round_half_away(0.49999999999999994), 0.0);  // adding 0.5 first would give 1
    EXPECT_TRUE(std::isnan(round_half_away(NaN)));
    // sat_round rounds half away first and then saturates: 254.5 becomes 255, which still fits,
    // and -0.5 becomes -1, which clamps to 0.
    EXPECT_EQ(sat_round<int>(2.5f), 3);
    EXPECT_EQ(sat_round<int>(-2.5f), -3);
    EXPECT_EQ(sat_round<uint8_t>(254.5f), 255);
    EXPECT_EQ(sat_round<uint8_t>(-0.5f), 0);
}

TEST(Numeric, SaturatingCastTruncatesAndClamps) {
    // NaN has no range to clamp to, so it becomes 0 for every target type.
    EXPECT_EQ(sat_cast<uint8_t>(NaNf), 0);
    EXPECT_EQ(sat_cast<int32_t>(NaN), 0);
    // sat_cast truncates toward zero instead of rounding: 255.9 gives 255, -0.9 gives 0 and -7.9
    // gives -7.
    EXPECT_EQ(sat_cast<uint8_t>(255.9f), 255);
    EXPECT_EQ(sat_cast<uint8_t>(256.0f), 255);
    EXPECT_EQ(sat_cast<uint8_t>(-0.9f), 0);
    EXPECT_EQ(sat_cast<uint8_t>(-INFf), 0);
    EXPECT_EQ(sat_cast<int32_t>(-7.9f), -7);
    EXPECT_EQ(sat_cast<int32_t>(INFf), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(sat_cast<int32_t>(-INF), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(sat_cast<int32_t>(2147483648.0f), std::numeric_limits<int32_t>::max());  // float(INT32_MAX) rounds up
    EXPECT_EQ(sat_cast<int32_t>(2147483520.0f), 2147483520);                           // largest float below it
    EXPECT_EQ(sat_cast<int32_t>(2147483647.0), 2147483647);
    EXPECT_EQ(sat_cast<int32_t>(-2147483649.0), std::numeric_limits<int32_t>::min());
    // The unsigned case follows the same pattern: 4294967296.0f is 2^32 and clamps to the maximum,
    // while 4294967040 is 2^32 - 256, the largest float below it, and converts exactly.
    EXPECT_EQ(sat_cast<uint32_t>(4294967296.0f), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(sat_cast<uint32_t>(4294967040.0f), 4294967040u);
    EXPECT_EQ(sat_cast<uint32_t>(-1.0), 0u);
    // 9.3e18 lies above the int64 maximum of about 9.22e18, so it clamps.
    EXPECT_EQ(sat_cast<int64_t>(9.3e18f), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(sat_cast<uint64_t>(1e30), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(sat_cast<int16_t>(-40000.0f), std::numeric_limits<int16_t>::min());
}

TEST(Numeric, EightBitCodeRule) {
    // v * 255 + 0.5, clamped to 0..255, truncated.
    const struct { float v; uint8_t code; } unit[] = {
        {0.0f, 0},   {0.5f / 255.0f, 1}, {0.49f / 255.0f, 0}, {0.5f, 128}, {1.0f, 255},
        {1.5f, 255}, {-0.2f, 0},         {NaNf, 0},           {INFf, 255}, {-INFf, 0},
    };
    for (const auto& c : unit) {
        EXPECT_EQ(unit_to_code(c.v), c.code) << c.v;
        EXPECT_EQ(unit_to_code(double(c.v)), c.code) << c.v;
    }
    // The value is already on the 0..255 scale, so only the + 0.5 and truncation apply: 254.49
    // gives 254.99 and code 254, while 254.5 gives exactly 255.
    const struct { float v; uint8_t code; } scale[] = {
        {0.0f, 0}, {0.49f, 0}, {0.5f, 1}, {127.5f, 128}, {254.49f, 254}, {254.5f, 255}, {300.0f, 255}, {-3.0f, 0},
        {NaNf, 0},
    };
    for (const auto& c : scale) {
        EXPECT_EQ(scale255_to_code(c.v), c.code) << c.v;
        EXPECT_EQ(scale255_to_code(double(c.v)), c.code) << c.v;
    }
    // clamp01 is checked for a float below the range, a double above it, and a float inside it
    // that must pass unchanged.
    EXPECT_EQ(clamp01(-0.5f), 0.0f);
    EXPECT_EQ(clamp01(1.5), 1.0);
    EXPECT_EQ(clamp01(0.25f), 0.25f);
}

}  // namespace
}  // namespace numeric_test
}  // namespace karvelo
