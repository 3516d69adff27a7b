// basic: exposure in stops, a contrast S-curve, a hue rotation and a
// saturation scale. Exposure and contrast are baked into a tone table per
// code value; hue and saturation act on OKLab chroma, so grey stays grey and
// lightness is kept. Changes nothing at its defaults.
#include "core/filters/basic.h"

#include <algorithm>
#include <cmath>

#include "core/colour.h"
#include "core/numeric.h"
#include "core/oklab_batch.h"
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

// Builds the per-pixel data once: a 256-entry tone table, held as output codes in tone_lut and as
// unrounded linear values in tone_lin. Only when hue or saturation is non-zero does it also set
// the rotation and scale for OKLab chroma.
BasicFilter::BasicFilter(double exposure, double contrast, double hue, double saturation) {
    const auto ev = static_cast<float>(exposure);
    const float gain = std::exp2(ev);
    const auto c = static_cast<float>(contrast / 100.0);
    // p is the contrast exponent. It is 1 at zero contrast, above 1 for positive contrast (a
    // steeper curve) and below 1 for negative; e.g. contrast 50 gives c = 0.5 and p = 2^0.65 ≈
    // 1.57.
    const float p = std::exp2(1.3f * c);
    const auto& lin = srgb_to_linear_table();

    if (ev != 0.0f || c != 0.0f) {
        for (int i = 0; i < 256; ++i) {
            // Exposure multiplies linear light and clips at 1, so highlights saturate instead of
            // overflowing; e.g. +1 stop takes code 128 (linear ≈ 0.216) to 0.432, which re-encodes
            // to about 0.69.
            const float x = std::min(lin[i] * gain, 1.0f);
            const float e = srgb_encode_unit(x);
            float m;
            if (e <= 0.0f || e >= 1.0f) {
                m = clamp01(e);
            } else {
                const float ep = std::pow(e, p);
                // This symmetric S-curve keeps 0.5 fixed; with p ≈ 1.57, e = 0.75 becomes about
                // 0.85 and e = 0.25 about 0.15.
                m = ep / (ep + std::pow(1.0f - e, p));
            }
            tone_lut[i] = unit_to_code(m);
            // tone_lin decodes m before rounding, so the hue/saturation path starts from the exact
            // toned value rather than from tone_lut's 8-bit code.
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
        // Converts degrees to radians; keeping cosine and sine leaves only multiplies per pixel.
        // Saturation -100 gives sat_scale 0, which drops all chroma and leaves a grey of the same
        // lightness.
        hue_cos = std::cos(h * 0.017453292f);
        hue_sin = std::sin(h * 0.017453292f);
        sat_scale = 1.0f + s;
    }
}

void BasicFilter::row_op(PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    if (!hue_sat_on) {
        for (std::size_t i = 0; i < n; ++i)
            dst[i] = Rgb{tone_lut[src[i].r], tone_lut[src[i].g], tone_lut[src[i].b]};
        return;
    }
    // In chunks: each is read whole before any of it is written, so src and
    // dst may be the same row.
    constexpr std::size_t CHUNK = 256;
    float r[CHUNK], g[CHUNK], b[CHUNK], L[CHUNK], A[CHUNK], B[CHUNK];
    for (std::size_t base = 0; base < n; base += CHUNK) {
        const std::size_t m = std::min(CHUNK, n - base);
        for (std::size_t i = 0; i < m; ++i) {
            const Rgb p = src[base + i];
            r[i] = tone_lin[p.r];
            g[i] = tone_lin[p.g];
            b[i] = tone_lin[p.b];
        }
        linear_srgb_to_oklab_n(r, g, b, L, A, B, m);
        for (std::size_t i = 0; i < m; ++i) {
            // Rotates (a, b) by the hue angle and scales its length, reusing the r and g arrays
            // for the new a and b; L passes through unchanged. At hue 90, a becomes -b and b
            // becomes a.
            r[i] = (A[i] * hue_cos - B[i] * hue_sin) * sat_scale;
            g[i] = (A[i] * hue_sin + B[i] * hue_cos) * sat_scale;
        }
        oklab_to_srgb8_n(L, r, g, dst.data() + base, m);
    }
}

// The image and view are not used: each output pixel depends only on its own input, and the stage
// comes from point_stage over this filter.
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
