// Colour and noise helpers shared by the filters: the sRGB transfer tables
// and the conversions built on them, OKLab, the luma weights, the integer
// hash, 2-D value noise and a total order for 32-bit floats.
//
// Filters repeat some of these computations inline; they must give exactly
// the results of the functions here.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

#include "core/image.h"
#include "core/numeric.h"

namespace karvelo {

// ---- sRGB transfer ---------------------------------------------------------

// Entry i: the linear value of code i (i / 255 decoded). Built once.
const std::array<float, 256>& srgb_to_linear_table() noexcept;
// Entry i (0..8192): the sRGB code value, on the 0..255 scale and not
// rounded, of the linear value i / 8192. Built once.
const std::array<float, 8193>& linear_to_srgb_table() noexcept;

// The sRGB decode of v = i / 255, computed directly (the table's formula).
float srgb_decode_unit(float v) noexcept;
// The sRGB encode of a linear x in [0, 1], computed directly (0..1 scale).
float srgb_encode_unit(float x) noexcept;

inline float srgb8_to_linear(uint8_t code) noexcept { return srgb_to_linear_table()[code]; }

// The three channels of a pixel in linear light, R, G, B.
inline std::array<float, 3> srgb8_to_linear(Rgb p) noexcept {
    const auto& t = srgb_to_linear_table();
    return {t[p.r], t[p.g], t[p.b]};
}
// The same for a pixel packed as R | G << 8 | B << 16.
inline std::array<float, 3> srgb8_to_linear(uint32_t packed) noexcept {
    const auto& t = srgb_to_linear_table();
    return {t[packed & 0xffu], t[(packed >> 8) & 0xffu], t[(packed >> 16) & 0xffu]};
}

// Encodes one linear channel: 0 for v <= 0 (and NaN), 255 for v >= 1,
// otherwise the table interpolated at v * 8192, plus 0.5, truncated. This
// form takes linear_to_srgb_table().data() from a loop that fetched it once.
inline uint8_t linear_to_srgb8(const float* t, float v) noexcept {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    const float s = v * 8192.0f;
    const uint32_t i = std::min<uint32_t>(static_cast<uint32_t>(s), 8191u);
    const float f = s - static_cast<float>(i);
    const float y = t[i] + (t[i + 1] - t[i]) * f + 0.5f;
    if (!(y > 0.0f)) return 0;
    if (y >= 255.0f) return 255;
    return static_cast<uint8_t>(y);
}

inline uint8_t linear_to_srgb8(float v) noexcept {
    return linear_to_srgb8(linear_to_srgb_table().data(), v);
}

inline Rgb linear_to_srgb8(const std::array<float, 3>& c) noexcept {
    return Rgb{linear_to_srgb8(c[0]), linear_to_srgb8(c[1]), linear_to_srgb8(c[2])};
}

// ---- luma ------------------------------------------------------------------

inline constexpr float LUMA_R = 0.2126f;
inline constexpr float LUMA_G = 0.7152f;
inline constexpr float LUMA_B = 0.0722f;

// Rec. 709 luma of three values (linear or encoded, as the caller decides).
inline float luma709(float r, float g, float b) noexcept { return LUMA_R * r + LUMA_G * g + LUMA_B * b; }

// The 8-bit approximation (54 R + 183 G + 19 B + 128) >> 8.
inline uint8_t luma709_u8(Rgb p) noexcept {
    return static_cast<uint8_t>((54u * p.r + 183u * p.g + 19u * p.b + 128u) >> 8);
}

// ---- OKLab -----------------------------------------------------------------

struct Oklab {
    float l = 0.0f;
    float a = 0.0f;
    float b = 0.0f;
};

// Linear sRGB to OKLab (single precision, the published matrices).
inline Oklab linear_srgb_to_oklab(float r, float g, float b) noexcept {
    const float l = std::cbrt(0.41222146f * r + 0.53633255f * g + 0.051445995f * b);
    const float m = std::cbrt(0.2119035f * r + 0.6806995f * g + 0.10739696f * b);
    const float s = std::cbrt(0.08830246f * r + 0.28171885f * g + 0.6299787f * b);
    return Oklab{0.21045426f * l + 0.7936178f * m - 0.004072047f * s,
                 1.9779985f * l - 2.4285922f * m + 0.4505937f * s,
                 0.025904037f * l + 0.78277177f * m - 0.80867577f * s};
}

// OKLab to linear sRGB without any gamut handling.
inline std::array<float, 3> oklab_to_linear_srgb_raw(float L, float a, float b) noexcept {
    const float lp = L + 0.39633778f * a + 0.21580376f * b;
    const float mp = L - 0.105561346f * a - 0.06385417f * b;
    const float sp = L - 0.08948418f * a - 1.2914855f * b;
    const float l = lp * lp * lp;
    const float m = mp * mp * mp;
    const float s = sp * sp * sp;
    return {4.0767417f * l - 3.3077116f * m + 0.23096994f * s,
            -1.268438f * l + 2.6097574f * m - 0.34131938f * s,
            -0.0041960864f * l - 0.7034186f * m + 1.7076147f * s};
}

// OKLab to linear sRGB in [0, 1]. A colour outside the gamut (a channel
// beyond [-0.0001, 1.0001]) keeps its hue and loses chroma: L is clamped to
// [0, 1] and a, b are scaled by the largest of 12 bisection steps that stays
// inside. Every channel is clamped to [0, 1] at the end.
std::array<float, 3> oklab_to_linear_srgb(float L, float a, float b) noexcept;
inline std::array<float, 3> oklab_to_linear_srgb(const Oklab& c) noexcept { return oklab_to_linear_srgb(c.l, c.a, c.b); }

// ---- hashing and noise -----------------------------------------------------

// The 32-bit integer hash used by every pseudo-random value of the filters.
constexpr uint32_t hash_u32(uint32_t h) noexcept {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

// The value of a lattice corner with hash h, in [-1, 1]: the sum of its two
// 16-bit halves, each over 65535, minus 1.
inline float noise_corner_value(uint32_t h) noexcept {
    return static_cast<float>(h >> 16) / 65535.0f + static_cast<float>(h & 0xffffu) / 65535.0f - 1.0f;
}

// Smooth deterministic lattice noise in [-1, 1]; equals the corner value at
// integer points.
float value_noise_2d(float x, float y, uint32_t seed) noexcept;

// ---- float total order -----------------------------------------------------

// A key whose unsigned order is the IEEE total order of floats:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
constexpr uint32_t float_total_key(float v) noexcept {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

constexpr bool total_less(float a, float b) noexcept { return float_total_key(a) < float_total_key(b); }

// Stable ascending sort by the total order.
inline void sort_total(std::span<float> values) {
    std::stable_sort(values.begin(), values.end(), [](float a, float b) { return total_less(a, b); });
}

}  // namespace karvelo
