// basic: exposure in stops, a contrast S-curve, a hue rotation and a
// saturation scale. Exposure and contrast are baked into a tone table per
// code value; hue and saturation act on OKLab chroma, so grey stays grey and
// lightness is kept. Changes nothing at its defaults.
#include "core/filters/basic.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/colour.h"
#include "core/numeric.h"
#include "core/registry.h"

namespace karvelo {

FilterSchema build_basic_schema() {
    using namespace schema;
    return filter("basic", 1, "bas")
        .add(group("light", "basGroupLight",
                   {
                       slider("exposure", "basExposure", -3, 3, 0.05, 0, SliderUnit::Stops, Signed).with_hint(),
                       slider("contrast", "basContrast", -100, 100, 1, 0, SliderUnit::Percent, Signed).with_hint(),
                   }))
        .add(group("color", "basGroupColor",
                   {
                       slider("hue", "basHue", -180, 180, 1, 0, SliderUnit::Degrees, Signed).with_hint(),
                       slider("saturation", "basSaturation", -100, 100, 1, 0, SliderUnit::Percent, Signed).with_hint(),
                   }));
}

BasicFilter::BasicFilter(double exposure, double contrast, double hue, double saturation) {
    const auto ev = static_cast<float>(exposure);
    const float gain = std::exp2(ev);
    const auto c = static_cast<float>(contrast / 100.0);
    const float p = std::exp2(1.3f * c);
    const auto& lin = srgb_to_linear_table();

    if (ev != 0.0f || c != 0.0f) {
        for (int i = 0; i < 256; ++i) {
            const float x = std::min(lin[i] * gain, 1.0f);
            const float e = srgb_encode_unit(x);
            float m;
            if (e <= 0.0f || e >= 1.0f) {
                m = clamp01(e);
            } else {
                const float ep = std::pow(e, p);
                m = ep / (ep + std::pow(1.0f - e, p));
            }
            tone_lut[i] = unit_to_code(m);
            tone_lin[i] = srgb_decode_unit(m);
        }
    } else {
        for (int i = 0; i < 256; ++i) {
            tone_lut[i] = static_cast<uint8_t>(i);
            tone_lin[i] = lin[i];
        }
    }

    const auto h = static_cast<float>(hue);
    const auto s = static_cast<float>(saturation / 100.0);
    if (h != 0.0f || s != 0.0f) {
        hue_sat_on = true;
        hue_cos = std::cos(h * 0.017453292f);
        hue_sin = std::sin(h * 0.017453292f);
        sat_scale = 1.0f + s;
    }
}

namespace {

// ---- cube root ---------------------------------------------------------------
//
// The colour path spends most of its time in three cube roots per pixel. The
// C library's cbrtf is a cubic first guess refined by one rational (Halley)
// step in double precision; cbrt_fast below is that same sequence written
// with bit operations instead of frexpf/ldexpf calls, so it inlines. It is
// only used after a start-up check that it gives the bits of std::cbrt on a
// spread of inputs (see fast_cbrt_matches); otherwise std::cbrt is used.

constexpr double CBRT_FACTOR[5] = {1.0 / 1.5874010519681994748, 1.0 / 1.2599210498948731648, 1.0,
                                   1.2599210498948731648, 1.5874010519681994748};

[[gnu::always_inline]] inline float cbrt_fast(float x) noexcept {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const uint32_t e = (bits >> 23) & 0xffu;
    // Zero, subnormals, negatives, infinities and NaN take the library path.
    if (e == 0 || e == 0xffu || (bits >> 31) != 0) return std::cbrt(x);
    const int xe = static_cast<int>(e) - 126;  // x = xm * 2^xe, xm in [0.5, 1)
    const float xm = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f000000u);
    const double xd = xm;
    const float u = static_cast<float>(0.492659620528969547 + (0.697570460207922770 - 0.191502161678719066 * xd) * xd);
    const float t2 = u * u * u;
    const double ud = u;
    const double t2d = t2;
    const float ym = static_cast<float>(ud * (t2d + 2.0 * xd) / (2.0 * t2d + xd) * CBRT_FACTOR[2 + xe % 3]);
    // ym is normal and so is the result: scaling by 2^(xe/3) is exact.
    return ym * std::bit_cast<float>(static_cast<uint32_t>(xe / 3 + 127) << 23);
}

bool fast_cbrt_matches() noexcept {
    // Every exponent the colour path can meet, each with a spread of
    // mantissas, plus the ends of the unit range.
    for (uint32_t e = 1; e < 128; ++e) {
        for (uint32_t k = 0; k < 512; ++k) {
            const uint32_t mant = hash_u32(e * 4099u + k) & 0x007fffffu;
            const float x = std::bit_cast<float>((e << 23) | mant);
            if (std::bit_cast<uint32_t>(cbrt_fast(x)) != std::bit_cast<uint32_t>(std::cbrt(x))) return false;
        }
    }
    for (float x : {0.0f, 1.0f, 0.5f, 0.125f, 1.0000001f, 0.99999994f, 1e-30f})
        if (std::bit_cast<uint32_t>(cbrt_fast(x)) != std::bit_cast<uint32_t>(std::cbrt(x))) return false;
    return true;
}

bool use_fast_cbrt() noexcept {
    static const bool ok = fast_cbrt_matches();
    return ok;
}

// ---- eight pixels at a time --------------------------------------------------
//
// The OKLab round trip and the gamut search below repeat the arithmetic of
// linear_srgb_to_oklab and oklab_to_linear_srgb operation for operation, in
// the same order, on eight lanes. Only +, -, *, / and comparisons are used
// and contraction is off, so each lane gives the bits of the scalar code. The
// gamut search always takes 12 steps, so lanes never diverge: a lane inside
// the gamut simply ignores the search's result.

// The eight-lane helpers are always inlined into their callers, so the
// vector calling convention of a build without AVX never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

constexpr std::size_t LANES = 8;
using f8 = float __attribute__((vector_size(32)));
using i8 = int32_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline f8 splat(float v) noexcept { return f8{v, v, v, v, v, v, v, v}; }

[[gnu::always_inline]] inline f8 select(i8 mask, f8 yes, f8 no) noexcept {
    return reinterpret_cast<f8>((mask & reinterpret_cast<i8>(yes)) | (~mask & reinterpret_cast<i8>(no)));
}

struct Lin8 {
    f8 r, g, b;
};

[[gnu::always_inline]] inline Lin8 oklab_to_linear8(f8 L, f8 a, f8 b) noexcept {
    const f8 lp = L + splat(0.39633778f) * a + splat(0.21580376f) * b;
    const f8 mp = L - splat(0.105561346f) * a - splat(0.06385417f) * b;
    const f8 sp = L - splat(0.08948418f) * a - splat(1.2914855f) * b;
    const f8 l = lp * lp * lp;
    const f8 m = mp * mp * mp;
    const f8 s = sp * sp * sp;
    return Lin8{splat(4.0767417f) * l - splat(3.3077116f) * m + splat(0.23096994f) * s,
                splat(-1.268438f) * l + splat(2.6097574f) * m - splat(0.34131938f) * s,
                splat(-0.0041960864f) * l - splat(0.7034186f) * m + splat(1.7076147f) * s};
}

[[gnu::always_inline]] inline i8 in_gamut8(const Lin8& c) noexcept {
    const f8 lo = splat(-0.0001f);
    const f8 hi = splat(1.0001f);
    return (c.r >= lo) & (c.r <= hi) & (c.g >= lo) & (c.g <= hi) & (c.b >= lo) & (c.b <= hi);
}

[[gnu::always_inline]] inline bool all_set(const i8& m) noexcept {
    int32_t acc = -1;
    for (std::size_t i = 0; i < LANES; ++i) acc &= m[i];
    return acc != 0;
}

[[gnu::always_inline]] inline f8 clamp01_8(f8 v) noexcept {
    const f8 upper = select(v > splat(1.0f), splat(1.0f), v);
    return select(v < splat(0.0f), splat(0.0f), upper);
}

template <bool FastCbrt>
[[gnu::always_inline]] inline void hue_sat_row(const BasicFilter& f, const Rgb* src, Rgb* dst, std::size_t n) noexcept {
    const float* lin = f.tone_lin.data();
    for (std::size_t base = 0; base < n; base += LANES) {
        const std::size_t count = std::min(LANES, n - base);
        f8 r{}, g{}, b{};
        for (std::size_t i = 0; i < count; ++i) {
            const Rgb p = src[base + i];
            r[i] = lin[p.r];
            g[i] = lin[p.g];
            b[i] = lin[p.b];
        }
        // linear_srgb_to_oklab
        f8 lq = splat(0.41222146f) * r + splat(0.53633255f) * g + splat(0.051445995f) * b;
        f8 mq = splat(0.2119035f) * r + splat(0.6806995f) * g + splat(0.10739696f) * b;
        f8 sq = splat(0.08830246f) * r + splat(0.28171885f) * g + splat(0.6299787f) * b;
        for (std::size_t i = 0; i < LANES; ++i) {
            if constexpr (FastCbrt) {
                lq[i] = cbrt_fast(lq[i]);
                mq[i] = cbrt_fast(mq[i]);
                sq[i] = cbrt_fast(sq[i]);
            } else {
                lq[i] = std::cbrt(lq[i]);
                mq[i] = std::cbrt(mq[i]);
                sq[i] = std::cbrt(sq[i]);
            }
        }
        const f8 L = splat(0.21045426f) * lq + splat(0.7936178f) * mq - splat(0.004072047f) * sq;
        const f8 A = splat(1.9779985f) * lq - splat(2.4285922f) * mq + splat(0.4505937f) * sq;
        const f8 B = splat(0.025904037f) * lq + splat(0.78277177f) * mq - splat(0.80867577f) * sq;
        // hue rotation and saturation scale
        const f8 a2 = (A * splat(f.hue_cos) - B * splat(f.hue_sin)) * splat(f.sat_scale);
        const f8 b2 = (A * splat(f.hue_sin) + B * splat(f.hue_cos)) * splat(f.sat_scale);
        // oklab_to_linear_srgb
        Lin8 c = oklab_to_linear8(L, a2, b2);
        const i8 inside = in_gamut8(c);
        if (!all_set(inside)) {
            const f8 lc = clamp01_8(L);
            f8 lo = splat(0.0f);
            f8 hi = splat(1.0f);
            for (int step = 0; step < 12; ++step) {
                const f8 mid = (lo + hi) / splat(2.0f);
                const i8 ok = in_gamut8(oklab_to_linear8(lc, a2 * mid, b2 * mid));
                lo = select(ok, mid, lo);
                hi = select(ok, hi, mid);
            }
            const Lin8 shrunk = oklab_to_linear8(lc, a2 * lo, b2 * lo);
            c.r = select(inside, c.r, shrunk.r);
            c.g = select(inside, c.g, shrunk.g);
            c.b = select(inside, c.b, shrunk.b);
        }
        c.r = clamp01_8(c.r);
        c.g = clamp01_8(c.g);
        c.b = clamp01_8(c.b);
        for (std::size_t i = 0; i < count; ++i)
            dst[base + i] = Rgb{linear_to_srgb8(c.r[i]), linear_to_srgb8(c.g[i]), linear_to_srgb8(c.b[i])};
    }
}

template <bool FastCbrt>
void hue_sat_row_generic(const BasicFilter& f, const Rgb* src, Rgb* dst, std::size_t n) noexcept {
    hue_sat_row<FastCbrt>(f, src, dst, n);
}

#if defined(__x86_64__) || defined(__i386__)
template <bool FastCbrt>
__attribute__((target("avx2"))) void hue_sat_row_avx2(const BasicFilter& f, const Rgb* src, Rgb* dst,
                                                       std::size_t n) noexcept {
    hue_sat_row<FastCbrt>(f, src, dst, n);
}
#endif

using HueSatRowFn = void (*)(const BasicFilter&, const Rgb*, Rgb*, std::size_t) noexcept;

HueSatRowFn pick_hue_sat_row() noexcept {
    const bool fast = use_fast_cbrt();
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2")) return fast ? &hue_sat_row_avx2<true> : &hue_sat_row_avx2<false>;
#endif
    return fast ? &hue_sat_row_generic<true> : &hue_sat_row_generic<false>;
}

}  // namespace

void BasicFilter::row_op(PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    if (!hue_sat_on) {
        for (std::size_t i = 0; i < n; ++i)
            dst[i] = Rgb{tone_lut[src[i].r], tone_lut[src[i].g], tone_lut[src[i].b]};
        return;
    }
    static const HueSatRowFn hue_sat = pick_hue_sat_row();
    // Each block of eight reads all its pixels before it writes any, so src
    // and dst may be the same row.
    hue_sat(*this, src.data(), dst.data(), n);
}

Result<StageBox, CoreError> BasicFilter::prepare(const RgbImage&, const RenderView&) const {
    return point_stage(*this);
}

const FilterSchema& BasicFactory::schema() const {
    static const FilterSchema s = build_basic_schema();
    return s;
}

Result<FilterBox, CoreError> BasicFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    return make_filter<BasicFilter>(param_number(s, params, "exposure"), param_number(s, params, "contrast"),
                                    param_number(s, params, "hue"), param_number(s, params, "saturation"));
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(basic, karvelo::BasicFactory)
