#pragma once
// Resampling shared by the geometric filters: a bilinear read of the 8-bit
// values and the 2 x 2 supersampled sum around one output pixel centre.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/image.h"
#include "core/numeric.h"

namespace karvelo::geometry {

// R, G, B and a zero in the lanes of one vector: the bilinear read works on
// the three channels at once, each lane doing the operations of one channel.
using Channels = float __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Channels channels(Rgb p) noexcept {
    using Ints = int32_t __attribute__((vector_size(16)));
    return __builtin_convertvector((Ints{p.r, p.g, p.b, 0}), Channels);
}

// The same from one 4-byte read at p, which must not be the image's last
// pixel; lane 3 holds the next byte instead of 0 and is never used.
[[gnu::always_inline]] inline Channels channels_before_last(const Rgb* p) noexcept {
#if defined(__SSE2__)
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    const __m128i zero = _mm_setzero_si128();
    const __m128i x = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero), zero);
    return Channels(_mm_cvtepi32_ps(x));
#else
    return channels(*p);
#endif
}

// The blend of bilinear: pixels (x0, y0), (x1, y0), (x0, y1), (x1, y1) of the
// w x h image at base, column weight fx, row weight fy.
[[gnu::always_inline]] inline Channels blend_2x2(const Rgb* base, uint32_t w, uint32_t h, uint32_t x0, uint32_t y0,
                                                  uint32_t x1, uint32_t y1, float fx, float fy) noexcept {
    const Rgb* r0 = base + std::size_t(y0) * w;
    const Rgb* r1 = base + std::size_t(y1) * w;
    Channels a, b, c, d;
    if (x1 != w - 1 || y1 != h - 1) {
        a = channels_before_last(r0 + x0);
        b = channels_before_last(r0 + x1);
        c = channels_before_last(r1 + x0);
        d = channels_before_last(r1 + x1);
    } else {
        a = channels(r0[x0]);
        b = channels(r0[x1]);
        c = channels(r1[x0]);
        d = channels(r1[x1]);
    }
    const Channels top = a + (b - a) * fx;
    const Channels bottom = c + (d - c) * fx;
    return top + (bottom - top) * fy;
}

// Bilinear read of the 8-bit values at (px, py), already clamped into the
// image: [0, w - 1] x [0, h - 1]. There truncation is the floor and the
// right and lower neighbours need no clamp below w - 1, h - 1; a NaN reads
// column (row) 0, as the floor would through sat_cast.
[[gnu::always_inline]] inline Channels bilinear(const RgbImage& src, float px, float py) noexcept {
    const uint32_t w = src.width(), h = src.height();
    const uint32_t x0 = px > 0.0f ? uint32_t(px) : 0u;
    const uint32_t y0 = py > 0.0f ? uint32_t(py) : 0u;
    const uint32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const float fx = px - float(x0), fy = py - float(y0);
    return blend_2x2(src.row(0).data(), w, h, x0, y0, x1, y1, fx, fy);
}

// std::fmod(v, d) for d > 0, bit for bit, without the library call where
// the quotient is small. fmod is exact: it returns v - n d, n = trunc(v / d),
// which is representable. For |v| < d that is v itself. Otherwise, with
// |v| < 2^28 d, the remainder is a nonzero multiple of ulp(d) or zero, so
// v / d lies at least 2^-24 from any integer it is not equal to, while the
// double quotient errs by at most 2^-25: its truncation is n. n d then has
// at most 28 + 24 bits and v - n d is representable, so double computes
// both exactly. A zero remainder takes the sign of v, as fmod's does.
inline float fmod_exact(float v, float d) noexcept {
    const float a = std::fabs(v);
    if (a < d) return v;
    if (!(a < 0x1p28f * d)) return std::fmod(v, d);  // also NaN and infinities
    const double n = double(int64_t(double(v) / double(d)));
    const double r = double(v) - n * double(d);
    return r == 0.0 ? std::copysign(0.0f, v) : float(r);
}

// Sum of the four bilinear reads at the sub-pixel offsets (+-0.25, +-0.25) of
// the output centre (xx, yy), rows outer. `to_source(x, y)` maps a point to
// source-buffer coordinates; they are clamped to [0, wmax] x [0, hmax] here.
template <class ToSource>
std::array<float, 3> supersample_sum(const RgbImage& src, float xx, float yy, float wmax, float hmax,
                                     ToSource&& to_source) noexcept {
    static constexpr float SUB[2] = {-0.25f, 0.25f};
    Channels sum{};
    for (float sy : SUB) {
        for (float sx : SUB) {
            const std::array<float, 2> p = to_source(xx + sx, yy + sy);
            sum += bilinear(src, std::clamp(p[0], 0.0f, wmax), std::clamp(p[1], 0.0f, hmax));
        }
    }
    return {sum[0], sum[1], sum[2]};
}

// The four sub-samples of one output pixel, one per lane, in the order the
// sum takes them: (-0.25, -0.25), (+0.25, -0.25), (-0.25, +0.25), (+0.25,
// +0.25). Each lane does the operations of the one-sample code on its value.
using Lanes = float __attribute__((vector_size(16)));
using LaneMask = int32_t __attribute__((vector_size(16)));

// Per lane: m ? a : b (m all ones or zero).
[[gnu::always_inline]] inline Lanes select(LaneMask m, Lanes a, Lanes b) noexcept {
    return Lanes((LaneMask(a) & m) | (LaneMask(b) & ~m));
}

[[gnu::always_inline]] inline LaneMask min_lanes(LaneMask a, LaneMask b) noexcept {
    const LaneMask m = a < b;
    return (a & m) | (b & ~m);
}

[[gnu::always_inline]] inline Lanes splat(float v) noexcept { return Lanes{v, v, v, v}; }

[[gnu::always_inline]] inline bool all_lanes(LaneMask m) noexcept {
#if defined(__SSE2__)
    return _mm_movemask_ps(__m128(m)) == 0xf;
#else
    return (m[0] & m[1] & m[2] & m[3]) != 0;
#endif
}

[[gnu::always_inline]] inline Lanes abs_lanes(Lanes v) noexcept { return Lanes(LaneMask(v) & 0x7fffffff); }

[[gnu::always_inline]] inline Lanes sqrt_lanes(Lanes v) noexcept {
#if defined(__SSE2__)
    return Lanes(_mm_sqrt_ps(__m128(v)));
#else
    return Lanes{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}

// fmod_exact on each lane, with the same operations: the quotient, its
// truncation, the product and the difference in double.
inline Lanes fmod_exact_lanes(Lanes v, float d) noexcept {
    const Lanes a = abs_lanes(v);
    const LaneMask small = a < splat(d);
    if (all_lanes(small)) return v;
    if (!all_lanes(a < splat(0x1p28f * d)))
        return Lanes{fmod_exact(v[0], d), fmod_exact(v[1], d), fmod_exact(v[2], d), fmod_exact(v[3], d)};
    using Doubles = double __attribute__((vector_size(32)));
    using Wide = int64_t __attribute__((vector_size(32)));
    const Doubles vd = __builtin_convertvector(v, Doubles);
    // |v / d| <= 2^28 here, so the truncation to 32 bits is the 64-bit one.
    const Doubles n = __builtin_convertvector(__builtin_convertvector(vd / double(d), LaneMask), Doubles);
    const Doubles r = vd - n * double(d);
    const LaneMask zero = __builtin_convertvector(Wide(r == 0.0), LaneMask);
    const Lanes signed_zero = Lanes(LaneMask(v) & int32_t(0x80000000u));
    return select(small, v, select(zero, signed_zero, __builtin_convertvector(r, Lanes)));
}

// The four sub-samples' offsets from the output centre, in lane order.
inline constexpr Lanes SUB_X{-0.25f, 0.25f, -0.25f, 0.25f};
inline constexpr Lanes SUB_Y{-0.25f, -0.25f, 0.25f, 0.25f};

[[gnu::always_inline]] inline Lanes load_lanes(const float* p) noexcept {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store_lanes(float* p, Lanes v) noexcept { std::memcpy(p, &v, sizeof v); }

// The sum of supersample_sum_lanes from its four points already mapped to
// source-buffer coordinates p (clamped here).
[[gnu::always_inline]] inline std::array<float, 3> supersample_sum_at(const RgbImage& src, const std::array<Lanes, 2>& p,
                                                                      float wmax, float hmax) noexcept {
    // std::clamp(v, 0, max): v < 0 ? 0 : (max < v ? max : v).
    const Lanes zero{}, xmax = splat(wmax), ymax = splat(hmax);
    const Lanes px = select(p[0] < zero, zero, select(xmax < p[0], xmax, p[0]));
    const Lanes py = select(p[1] < zero, zero, select(ymax < p[1], ymax, p[1]));
    // The bilinear reads of the lanes, their positions found as bilinear's.
    const LaneMask x0 = __builtin_convertvector(select(px > zero, px, zero), LaneMask);
    const LaneMask y0 = __builtin_convertvector(select(py > zero, py, zero), LaneMask);
    const Lanes fx = px - __builtin_convertvector(x0, Lanes), fy = py - __builtin_convertvector(y0, Lanes);
    const uint32_t w = src.width(), h = src.height();
    const LaneMask x1 = min_lanes(x0 + 1, LaneMask{} + int32_t(w - 1));
    const LaneMask y1 = min_lanes(y0 + 1, LaneMask{} + int32_t(h - 1));
    const Rgb* base = src.row(0).data();
    Channels sum{};
    for (int i = 0; i < 4; ++i)
        sum += blend_2x2(base, w, h, uint32_t(x0[i]), uint32_t(y0[i]), uint32_t(x1[i]), uint32_t(y1[i]), fx[i], fy[i]);
    return {sum[0], sum[1], sum[2]};
}

// supersample_sum with the four points mapped at once: `to_source(x, y)`
// takes the lanes' points and returns their source-buffer coordinates.
template <class ToSource>
std::array<float, 3> supersample_sum_lanes(const RgbImage& src, float xx, float yy, float wmax, float hmax,
                                           ToSource&& to_source) noexcept {
    const Lanes sx = splat(xx) + SUB_X;
    const Lanes sy = splat(yy) + SUB_Y;
    return supersample_sum_at(src, to_source(sx, sy), wmax, hmax);
}

// The output pixel of a four-read sum, scaled by `gain` (1 for a full pixel).
inline Rgb average_of_four(const std::array<float, 3>& sum, float gain = 1.0f) noexcept {
    auto chan = [&](float s) { return uint8_t(std::clamp(s * 0.25f * gain + 0.5f, 0.0f, 255.0f)); };
    return Rgb{chan(sum[0]), chan(sum[1]), chan(sum[2])};
}

// Fills the output band that starts at row `first_row` (rows of src.width()
// pixels): each pixel is `pixel_at(xx, yy)`, given its centre in full-frame
// coordinates (the view origin added).
template <class PixelAt>
void fill_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst, float origin_x, float origin_y,
               PixelAt&& pixel_at) {
    const uint32_t w = src.width();
    const std::size_t rows = dst.size() / w;
    for (std::size_t k = 0; k < rows; ++k) {
        const float yy = float(first_row + k) + origin_y + 0.5f;
        Rgb* out = dst.data() + k * w;
        for (uint32_t x = 0; x < w; ++x) out[x] = pixel_at(float(x) + origin_x + 0.5f, yy);
    }
}

// The offsets from (cx, cy) of the four sub-samples of every pixel of buffer
// row y, w pixels wide, the view's origin added: pixel x's lanes at dx + 4 x
// and dy + 4 x.
inline void sub_sample_offsets(uint32_t y, uint32_t w, float origin_x, float origin_y, float cx, float cy, float* dx,
                               float* dy) noexcept {
    const float yy = float(y) + origin_y + 0.5f;
    const Lanes row_dy = (splat(yy) + SUB_Y) - cy;
    for (uint32_t x = 0; x < w; ++x) {
        const float xx = float(x) + origin_x + 0.5f;
        store_lanes(dx + 4 * std::size_t(x), (splat(xx) + SUB_X) - cx);
        store_lanes(dy + 4 * std::size_t(x), row_dy);
    }
}

// fill_band for a mapping done a row at a time: `map_row(y, w, scratch, px,
// py)` writes the source points of the four sub-samples of every pixel of
// buffer row y (pixel x's lanes at px + 4 x, py + 4 x), using `scratch_rows`
// times 4 w floats of scratch; each pixel is then read as
// supersample_sum_lanes reads it.
template <class MapRow>
void fill_band_by_rows(uint32_t first_row, const RgbImage& src, PixelSliceMut dst, std::size_t scratch_rows,
                       MapRow&& map_row) {
    const uint32_t w = src.width();
    const std::size_t rows = dst.size() / w;
    const std::size_t n = 4 * std::size_t(w);
    const float wmax = float(w - 1), hmax = float(src.height() - 1);
    std::vector<float> buf((scratch_rows + 2) * n);
    float* const px = buf.data();
    float* const py = px + n;
    float* const scratch = py + n;
    for (std::size_t k = 0; k < rows; ++k) {
        map_row(first_row + uint32_t(k), w, scratch, px, py);
        Rgb* out = dst.data() + k * w;
        for (uint32_t x = 0; x < w; ++x) {
            const std::size_t i = 4 * std::size_t(x);
            const std::array<Lanes, 2> p{load_lanes(px + i), load_lanes(py + i)};
            out[x] = average_of_four(supersample_sum_at(src, p, wmax, hmax));
        }
    }
}

}  // namespace karvelo::geometry
