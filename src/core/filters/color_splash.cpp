#include "core/filters/color_splash.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_color_splash_schema() {
    using namespace schema;
    return filter("color_splash", 1, "splash")
        .add(group("target", "splashGroupTarget",
                   {
                       hue("hue", "splashHue", 0,
                           {{"chipRed", 0},
                            {"chipYellow", 60},
                            {"chipGreen", 120},
                            {"chipCyan", 180},
                            {"chipBlue", 240},
                            {"chipMagenta", 300}})
                           .with_hint(),
                       slider("tolerance", "splashTolerance", 0, 90, 1, 20, SliderUnit::Degrees).with_hint(),
                       slider("feather", "splashFeather", 0, 90, 1, 20, SliderUnit::Degrees).with_hint(),
                       slider("min_chroma", "splashMinChroma", 0, 100, 1, 12, SliderUnit::Percent).with_hint(),
                   }))
        .add(group("output", "splashGroupOutput",
                   {
                       slider("amount", "splashAmount", 0, 100, 1, 100, SliderUnit::Percent).with_hint(),
                       checkbox("invert", "splashInvert", false).with_hint(),
                       select("view", "splashView", {{"image", "splashViewImage"}, {"mask", "splashViewMask"}},
                              "image")
                           .with_hint(),
                   }));
}

// Smooth step from e0 to e1; a hard step at e0 when the edges meet or cross.
inline float smooth_edge(float e0, float e1, float x) {
    if (e0 >= e1) return x >= e0 ? 1.0f : 0.0f;
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// ---- batches of W pixels -----------------------------------------------------
//
// splash_lanes repeats the arithmetic of ColorSplashFilter::splash_pixel
// operation for operation on W lanes: the branches become selects between
// values computed in every lane (a lane whose value is not selected may
// divide by zero; nothing traps and the value is dropped), and only +, -, *,
// /, comparisons and truncating conversions of values in [0, 255] are used,
// so each lane gives the bits of the one-pixel code.

#pragma GCC diagnostic ignored "-Wpsabi"

template <class F>
[[gnu::always_inline]] inline F splat(float v) noexcept {
    return F{} + v;
}

template <class F, class I>
[[gnu::always_inline]] inline F sel(const I& mask, const F& yes, const F& no) noexcept {
    return reinterpret_cast<F>((mask & reinterpret_cast<I>(yes)) | (~mask & reinterpret_cast<I>(no)));
}

// std::clamp(v, 0, 1): v < 0 gives 0, 1 < v gives 1, anything else (NaN too)
// stays.
template <class F, class I>
[[gnu::always_inline]] inline F clamp01_lanes(const F& v) noexcept {
    return sel<F, I>(v < splat<F>(0.0f), splat<F>(0.0f), sel<F, I>(splat<F>(1.0f) < v, splat<F>(1.0f), v));
}

template <class F, class I>
[[gnu::always_inline]] inline F smooth_edge_lanes(float e0, float e1, const F& x) noexcept {
    if (e0 >= e1) return sel<F, I>(x >= splat<F>(e0), splat<F>(1.0f), splat<F>(0.0f));
    const F t = clamp01_lanes<F, I>((x - e0) / (e1 - e0));
    return t * t * (3.0f - 2.0f * t);
}

// v + 0.5 (or v * 255 + 0.5) as an 8-bit code: truncated, 0 unless above 0
// (NaN too), 255 from 255 up.
template <class F, class I>
[[gnu::always_inline]] inline I code_lanes(const F& c) noexcept {
    const F low = sel<F, I>(c > splat<F>(0.0f), c, splat<F>(0.0f));
    return __builtin_convertvector(sel<F, I>(low >= splat<F>(255.0f), splat<F>(255.0f), low), I);
}

template <class F, class I, std::size_t W>
[[gnu::always_inline]] inline void splash_lanes(const ColorSplashSettings& s, const Rgb* src, Rgb* dst) noexcept {
    float rr[W], gg[W], bb[W];
    for (std::size_t i = 0; i < W; ++i) {
        rr[i] = src[i].r;
        gg[i] = src[i].g;
        bb[i] = src[i].b;
    }
    F r, g, b;
    std::memcpy(&r, rr, sizeof r);
    std::memcpy(&g, gg, sizeof g);
    std::memcpy(&b, bb, sizeof b);
    const F zero = splat<F>(0.0f);
    // std::max(x, y) is y when x < y, else x; std::min(x, y) is y when y < x.
    const F mx0 = sel<F, I>(r < g, g, r);
    const F mx = sel<F, I>(mx0 < b, b, mx0);
    const F mn0 = sel<F, I>(g < r, g, r);
    const F mn = sel<F, I>(b < mn0, b, mn0);
    const F d = mx - mn;
    const I coloured = d > zero;
    const I red = mx == r;
    const I green = ~red & (mx == g);
    const F num = sel<F, I>(red, g - b, sel<F, I>(green, b - r, r - g));
    const F q = num / d;
    const F h = sel<F, I>(red, sel<F, I>(q < zero, q + 6.0f, q), sel<F, I>(green, q + 2.0f, q + 4.0f));
    const F hue = sel<F, I>(coloured, 60.0f * h, zero);
    const F chroma = sel<F, I>(coloured, d / 255.0f, zero);
    F x = (hue - s.hue) + 180.0f;
    x = sel<F, I>(x >= splat<F>(360.0f), x - 360.0f, x);
    x = sel<F, I>(x < zero, x + 360.0f, x);
    const F dist = reinterpret_cast<F>(reinterpret_cast<I>(x - 180.0f) & (I{} + 0x7fffffff));
    const F reject = smooth_edge_lanes<F, I>(s.tolerance, s.tolerance + s.feather, dist);
    const F accept = smooth_edge_lanes<F, I>(s.min_chroma, s.min_chroma + 0.06f, chroma);
    F m = (1.0f - reject) * accept;
    if (s.invert) m = 1.0f - m;
    if (s.show_mask) {
        const I v = code_lanes<F, I>(m * 255.0f + 0.5f);
        for (std::size_t i = 0; i < W; ++i) dst[i] = Rgb{uint8_t(v[i]), uint8_t(v[i]), uint8_t(v[i])};
    } else {
        const F y = (r * 0.2126f + g * 0.7152f) + b * 0.0722f;
        const F k = (1.0f - m) * s.amount;
        const I cr = code_lanes<F, I>(((y - r) * k + r) + 0.5f);
        const I cg = code_lanes<F, I>(((y - g) * k + g) + 0.5f);
        const I cb = code_lanes<F, I>(((y - b) * k + b) + 0.5f);
        for (std::size_t i = 0; i < W; ++i) dst[i] = Rgb{uint8_t(cr[i]), uint8_t(cg[i]), uint8_t(cb[i])};
    }
}

using F4 = float __attribute__((vector_size(16)));
using I4 = int32_t __attribute__((vector_size(16)));

// 4 x G pixels: G groups of four lanes.
template <std::size_t G>
[[gnu::always_inline]] inline void splash_block(const ColorSplashSettings& s, const Rgb* src, Rgb* dst) noexcept {
    for (std::size_t k = 0; k < G; ++k) splash_lanes<F4, I4, 4>(s, src + 4 * k, dst + 4 * k);
}

}  // namespace

Rgb ColorSplashFilter::splash_pixel(Rgb p) const noexcept {
    const float r = p.r, g = p.g, b = p.b;
    const float mx = std::max(std::max(r, g), b);
    const float mn = std::min(std::min(r, g), b);
    const float d = mx - mn;
    float hue = 0.0f, chroma = 0.0f;
    if (d > 0.0f) {
        float h;
        if (mx == r) {
            // fmod by 6 of a value in [-1, 1] is the value itself.
            h = (g - b) / d;
            if (h < 0.0f) h += 6.0f;
        } else if (mx == g) {
            h = (b - r) / d + 2.0f;
        } else {
            h = (r - g) / d + 4.0f;
        }
        hue = 60.0f * h;
        chroma = d / 255.0f;
    }
    // The remainder by 360 of a value in (-180, 540), exactly as fmod
    // gives it: x - 360 is exact for x in [360, 540).
    float x = (hue - s_.hue) + 180.0f;
    if (x >= 360.0f) x -= 360.0f;
    if (x < 0.0f) x += 360.0f;
    const float dist = std::fabs(x - 180.0f);
    const float reject = smooth_edge(s_.tolerance, s_.tolerance + s_.feather, dist);
    const float accept = smooth_edge(s_.min_chroma, s_.min_chroma + 0.06f, chroma);
    float m = (1.0f - reject) * accept;
    if (s_.invert) m = 1.0f - m;
    if (s_.show_mask) {
        const uint8_t v = unit_to_code(m);
        return Rgb{v, v, v};
    }
    const float y = (r * 0.2126f + g * 0.7152f) + b * 0.0722f;
    const float k = (1.0f - m) * s_.amount;
    return Rgb{scale255_to_code((y - r) * k + r), scale255_to_code((y - g) * k + g),
               scale255_to_code((y - b) * k + b)};
}

void ColorSplashFilter::row_op(PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    // Each block is read whole before it is written, so src and dst may be
    // the same row.
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) splash_block<4>(s_, src.data() + i, dst.data() + i);
    for (; i + 8 <= n; i += 8) splash_block<2>(s_, src.data() + i, dst.data() + i);
    for (; i < n; ++i) dst[i] = splash_pixel(src[i]);
}

Result<StageBox, CoreError> ColorSplashFilter::prepare(const RgbImage&, const RenderView&) const {
    return point_stage(*this);
}

const FilterSchema& ColorSplashFactory::schema() const {
    static const FilterSchema s = build_color_splash_schema();
    return s;
}

Result<FilterBox, CoreError> ColorSplashFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    ColorSplashSettings c;
    c.hue = float(param_number(s, params, "hue"));
    c.tolerance = float(param_number(s, params, "tolerance"));
    c.feather = float(param_number(s, params, "feather"));
    c.min_chroma = float(param_number(s, params, "min_chroma") / 100.0);
    c.amount = float(param_number(s, params, "amount") / 100.0);
    c.invert = param_bool(s, params, "invert");
    c.show_mask = param_select(s, params, "view") == "mask";
    return make_filter<ColorSplashFilter>(c);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(color_splash, ColorSplashFactory)
