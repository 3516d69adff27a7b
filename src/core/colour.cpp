/*
 * Direct sRGB transfer formulas, the tables built once from them, the gamut mapping from OKLab to
 * linear sRGB, and 2-D value noise. The tables sample the same two formulas, so table lookups and
 * direct calls agree at the sampled points. Gamut mapping checks a raw conversion and, if it falls
 * outside, reduces chroma by bisection before clamping.
 */
#include "core/colour.h"

#include "core/numeric.h"

namespace karvelo {

float srgb_decode_unit(float v) noexcept {
    // Below 0.04045 the curve is the linear segment; for example v = 0.02 gives 0.02 / 12.92,
    // about 0.00155.
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

float srgb_encode_unit(float x) noexcept {
    // 0.41666666 is 1 / 2.4, the inverse of the decode exponent.
    return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 0.41666666f) - 0.055f;
}

const std::array<float, 256>& srgb_to_linear_table() noexcept {
    // A function-local static, so the lambda runs on the first call only, and C++ makes that first
    // initialisation happen once even under concurrent callers.
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) t[i] = srgb_decode_unit(static_cast<float>(i) / 255.0f);
        return t;
    }();
    return table;
}

const std::array<float, 8193>& linear_to_srgb_table() noexcept {
    static const std::array<float, 8193> table = [] {
        std::array<float, 8193> t{};
        for (int i = 0; i <= 8192; ++i) t[i] = srgb_encode_unit(static_cast<float>(i) / 8192.0f) * 255.0f;
        return t;
    }();
    return table;
}

namespace {
bool in_gamut(const std::array<float, 3>& c) noexcept {
    // The negated range test also rejects NaN, since every comparison with NaN is false.
    for (float v : c)
        if (!(v >= -0.0001f && v <= 1.0001f)) return false;
    return true;
}
}  // namespace

std::array<float, 3> oklab_to_linear_srgb(float L, float a, float b) noexcept {
    std::array<float, 3> c = oklab_to_linear_srgb_raw(L, a, b);
    if (!in_gamut(c)) {
        const float lc = clamp01(L);
        float lo = 0.0f, hi = 1.0f;
        // lo only ever holds a scale whose colour was in gamut (0, pure grey, to start), so twelve
        // halvings leave it within 1/4096 of the boundary.
        for (int i = 0; i < 12; ++i) {
            const float mid = (lo + hi) / 2.0f;
            if (in_gamut(oklab_to_linear_srgb_raw(lc, a * mid, b * mid))) lo = mid;
            else hi = mid;
        }
        c = oklab_to_linear_srgb_raw(lc, a * lo, b * lo);
    }
    for (float& v : c) v = clamp01(v);
    return c;
}

float value_noise_2d(float x, float y, uint32_t seed) noexcept {
    const float fx = std::floor(x);
    const float fy = std::floor(y);
    // A negative cell index turns into a large unsigned value (-1 becomes 0xFFFFFFFF), and ix + 1
    // then wraps back to 0, so neighbouring cells stay consistent.
    const auto ix = static_cast<uint32_t>(sat_cast<int32_t>(fx));
    const auto iy = static_cast<uint32_t>(sat_cast<int32_t>(fy));
    const float tx = x - fx;
    const float ty = y - fy;
    // The smoothstep 3t² - 2t³ gives 0 at t = 0, so integer points return c00, and 0.5 at t = 0.5.
    const float sx = tx * tx * (3.0f - 2.0f * tx);
    const float sy = ty * ty * (3.0f - 2.0f * ty);
    const uint32_t hs = hash_u32(seed);
    const uint32_t r0 = hash_u32(hs ^ iy);
    const uint32_t r1 = hash_u32(hs ^ (iy + 1u));
    const float c00 = noise_corner_value(hash_u32(r0 ^ ix));
    const float c10 = noise_corner_value(hash_u32(r0 ^ (ix + 1u)));
    const float c01 = noise_corner_value(hash_u32(r1 ^ ix));
    const float c11 = noise_corner_value(hash_u32(r1 ^ (ix + 1u)));
    const float a0 = c00 + (c10 - c00) * sx;
    const float a1 = c01 + (c11 - c01) * sx;
    return a0 + (a1 - a0) * sy;
}

}  // namespace karvelo
