/*
 * Checks geometry helpers against plain formulas bit for bit: the exact float remainder and its
 * four-lane form against std::fmod, the four-lane supersample sum against the one-point form under
 * the same mapping, and bilinear sampling against a floor, clamp and interpolate formula. Results
 * are compared by bit pattern, so signed zeros and rounding must match, while any NaN equals any
 * other NaN.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/colour.h"
#include "core/filters/geometry_common.h"
#include "core/numeric.h"

namespace geometry_common_test {
using namespace karvelo;

namespace {

TEST(GeometryCommon, FmodExactIsFmodBitForBit) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // The divisors cover plain values, fractions of pi, large values and tiny ones down to a
    // subnormal 1e-44.
    const float divisors[] = {1.0f, 3.1415927f, 3.1415927f / 32.0f, 2.0f * 3.1415927f / 6.0f, 12000.0f, 2.0f * 601.0f,
                              1e-30f, 1e-44f};
    // The fixed values include both zeros, both infinities, NaN, the smallest subnormal, a
    // negative subnormal and magnitudes near the float maximum.
    std::vector<float> values = {0.0f, -0.0f, inf, -inf, nan, 1e-45f, -3e-39f, 0x1p27f, -0x1p28f, 3e38f, -3e38f};
    for (const float d : divisors) {
        // Exact multiples, their neighbours, and the edges of the fast range.
        for (int k = -40; k <= 40; ++k) {
            const float m = float(k) * d;
            values.insert(values.end(), {m, std::nextafter(m, inf), std::nextafter(m, -inf)});
        }
        // Each edge is taken with both signs and one step toward zero.
        for (const float e : {0x1p28f * d, 0x1p27f * d, d})
            values.insert(values.end(), {e, -e, std::nextafter(e, 0.0f), -std::nextafter(e, 0.0f)});
    }
    uint32_t h = 12345;
    for (int i = 0; i < 200000; ++i) {
        h = hash_u32(h + 0x9E3779B9u);
        // Random bit patterns over a spread of exponents around the divisors.
        const uint32_t bits = (h & 0x807fffffu) | ((((h >> 23) & 63u) + 97u) << 23);
        values.push_back(std::bit_cast<float>(bits));
    }
    auto same = [](float a, float b) {
        return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
    };
    for (const float d : divisors)
        for (const float v : values) {
            const float want = std::fmod(v, d), got = geometry::fmod_exact(v, d);
            ASSERT_TRUE(same(got, want)) << v << " mod " << d << ": " << got << " against " << want;
        }
    // The four-lane form, every value in every lane beside varying neighbours
    // (some in the short range, some past the fast one).
    for (const float d : divisors)
        for (std::size_t i = 0; i + 4 <= values.size(); ++i) {
            const geometry::Lanes v{values[i], values[i + 1], values[i + 2], values[i + 3]};
            const geometry::Lanes got = geometry::fmod_exact_lanes(v, d);
            for (int k = 0; k < 4; ++k)
                ASSERT_TRUE(same(got[k], std::fmod(v[k], d))) << v[k] << " mod " << d << " in lane " << k;
        }
}

TEST(GeometryCommon, FourLaneSupersampleSumIsTheOneSampleSum) {
    // A mapping that sends points past every edge, onto the last pixel and to
    // NaN, computed per point and per lane with the same operations.
    RgbImage src = RgbImage::create(9, 6).value();
    // The 9×6 source is filled with the top byte of a hash of each byte index, so the channels
    // vary.
    for (std::size_t i = 0; i < src.bytes().size(); ++i) src.data()[i] = uint8_t(hash_u32(uint32_t(i) + 7u) >> 24);
    // wmax and hmax are the last column and row as coordinates.
    const float wmax = 8.0f, hmax = 5.0f;
    auto one = [](float x, float y) {
        // u is linear in x and v is quadratic in y, and both leave the image on each side; points
        // with x > 11 and y > 7 map to NaN.
        const float u = x * 1.37f - 2.1f, v = (y - 1.3f) * (y - 1.3f) * 0.9f - 1.0f;
        return std::array<float, 2>{u, x > 11.0f && y > 7.0f ? std::numeric_limits<float>::quiet_NaN() : v};
    };
    auto lanes = [&](geometry::Lanes x, geometry::Lanes y) {
        std::array<geometry::Lanes, 2> p;
        for (int k = 0; k < 4; ++k) {
            const auto q = one(x[k], y[k]);
            p[0][k] = q[0];
            p[1][k] = q[1];
        }
        return p;
    };
    // The steps 0.3125 and 0.375 start at −1, past the top and left edges, and run past the right
    // and bottom.
    for (float yy = -1.0f; yy < 9.0f; yy += 0.3125f)
        for (float xx = -1.0f; xx < 13.0f; xx += 0.375f) {
            const auto want = geometry::supersample_sum(src, xx, yy, wmax, hmax, one);
            const auto got = geometry::supersample_sum_lanes(src, xx, yy, wmax, hmax, lanes);
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(std::bit_cast<uint32_t>(got[c]), std::bit_cast<uint32_t>(want[c]))
                    << xx << "," << yy << " channel " << c;
        }
}

TEST(GeometryCommon, BilinearReadMatchesTheFlooredFormula) {
    // The plain formula: floor, clamp both neighbours, interpolate per channel.
    auto plain = [](const RgbImage& src, float px, float py) {
        const uint32_t w = src.width(), h = src.height();
        const uint32_t x0 = std::min(sat_cast<uint32_t>(std::floor(px)), w - 1);
        const uint32_t y0 = std::min(sat_cast<uint32_t>(std::floor(py)), h - 1);
        const uint32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
        const float fx = px - float(x0), fy = py - float(y0);
        std::array<float, 3> out{};
        for (int c = 0; c < 3; ++c) {
            auto at = [&](uint32_t x, uint32_t y) { return float(src.data()[(std::size_t(y) * w + x) * 3 + c]); };
            const float top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * fx;
            const float bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * fx;
            out[c] = top + (bottom - top) * fy;
        }
        return out;
    };
    // The sizes include a single column, a single row and 1×1, where the second neighbour clamps
    // onto the first.
    for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{7, 5}, {1, 3}, {4, 1}, {1, 1}}) {
        RgbImage src = RgbImage::create(w, h).value();
        for (std::size_t i = 0; i < src.bytes().size(); ++i) src.data()[i] = uint8_t(hash_u32(uint32_t(i)) >> 24);
        const float wmax = float(w - 1), hmax = float(h - 1);
        // The xs include −0, the last column, the float just below it and a tiny positive offset;
        // NaN is appended to xs only.
        std::vector<float> xs = {0.0f, -0.0f, wmax, std::nextafter(wmax, 0.0f), 0.5f, 1e-7f}, ys = {0.0f, -0.0f, hmax};
        for (float t = 0.0f; t <= 1.0f; t += 0.0625f) {
            xs.push_back(t * wmax);
            ys.push_back(t * hmax);
        }
        xs.push_back(std::numeric_limits<float>::quiet_NaN());
        for (const float x : xs)
            for (const float y : ys) {
                const auto want = plain(src, x, y);
                const auto got = geometry::bilinear(src, x, y);
                for (int c = 0; c < 3; ++c)
                    EXPECT_TRUE(std::bit_cast<uint32_t>(got[c]) == std::bit_cast<uint32_t>(want[c]) ||
                                (std::isnan(got[c]) && std::isnan(want[c])))
                        << w << "x" << h << " at " << x << "," << y << " channel " << c;
            }
    }
}

}  // namespace
}  // namespace geometry_common_test
