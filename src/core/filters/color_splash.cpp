#include "core/filters/color_splash.h"

#include <algorithm>
#include <cmath>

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

}  // namespace

void ColorSplashFilter::row_op(PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    const float tol_hi = s_.tolerance + s_.feather;
    const float chroma_hi = s_.min_chroma + 0.06f;
    for (std::size_t i = 0; i < n; ++i) {
        const Rgb p = src[i];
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
        const float reject = smooth_edge(s_.tolerance, tol_hi, dist);
        const float accept = smooth_edge(s_.min_chroma, chroma_hi, chroma);
        float m = (1.0f - reject) * accept;
        if (s_.invert) m = 1.0f - m;
        if (s_.show_mask) {
            const uint8_t v = unit_to_code(m);
            dst[i] = Rgb{v, v, v};
        } else {
            const float y = (r * 0.2126f + g * 0.7152f) + b * 0.0722f;
            const float k = (1.0f - m) * s_.amount;
            dst[i] = Rgb{scale255_to_code((y - r) * k + r), scale255_to_code((y - g) * k + g),
                         scale255_to_code((y - b) * k + b)};
        }
    }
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
