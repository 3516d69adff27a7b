/*
 * Renders a bleach-bypass look from two 4097-entry tables filled in the constructor. luma_curve_
 * turns linear luma into a silver factor, a power curve around mid grey times the exposure gain;
 * tone_curve_ turns linear light into an unrounded sRGB 0..255 value through a soft shoulder in
 * stops. row_op takes each pixel's Rec. 709 luma, pulls each channel toward it by color_,
 * multiplies by the silver factor and reads the tone table, both tables indexed by square root.
 */
#include "core/filters/bleach_bypass.h"

#include <algorithm>
#include <cmath>

#include "core/colour.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

constexpr float MID_GREY = 0.18f;
constexpr float SHOULDER = 2.473931f;  // log2(1 / 0.18): linear 1.0 in stops over mid-grey

FilterSchema build_bleach_bypass_schema() {
    using namespace schema;
    return filter("bleach_bypass", 2, "bb")
        .add(group("bleach", "bbGroup",
                   {
                       slider("silver", "bbSilver", 0, 100, 1, 70, SliderUnit::Percent).with_hint(),
                       slider("color", "bbColor", 0, 100, 1, 45, SliderUnit::Percent).with_hint(),
                       slider("exposure", "bbExposure", -2, 2, 0.1, 0, SliderUnit::Stops, Signed).with_hint(),
                   }));
}

// The interpolated sRGB value (0..255, not rounded) of a linear value.
float linear_to_srgb_scale(float v) {
    if (!(v > 0.0f)) return 0.0f;
    if (v >= 1.0f) return 255.0f;
    const auto& t = linear_to_srgb_table();
    const float s = v * 8192.0f;
    const uint32_t j = std::min<uint32_t>(uint32_t(s), 8191u);
    return t[j] + (t[j + 1] - t[j]) * (s - float(j));
}

// Reads a table indexed by the square root of x / range.
inline float read_sqrt_curve(const std::array<float, 4097>& c, float x, float range) {
    // The index u = sqrt(x / range) * 4096 undoes the m² spacing the tables were filled with, so
    // entries crowd toward black; e.g. x = range / 4 reads entry 2048, and values past range clamp
    // to the last entry.
    const float u = std::min(std::sqrt(std::max(x, 0.0f) / range), 1.0f) * 4096.0f;
    const uint32_t i = std::min<uint32_t>(uint32_t(u), 4095u);
    return c[i] + (c[i + 1] - c[i]) * (u - float(i));
}

}  // namespace

BleachBypassFilter::BleachBypassFilter(float s, float exposure, float color)
    : luma_curve_(std::make_unique<Curve>()), tone_curve_(std::make_unique<Curve>()), color_(color) {
    // k is the silver exponent. At silver 0 it is 0, so every positive luma gets the bare gain g
    // and only exposure acts; at silver 0.7, k = 0.56.
    const float k = 0.8f * s;
    const float g = std::exp2(exposure);
    const float h = s * 0.32999998f + 0.02f;
    for (int i = 0; i <= 4096; ++i) {
        const float m = float(i) * (1.0f / 4096.0f);
        const float x = m * m * luma_range_;
        (*luma_curve_)[std::size_t(i)] = x > 0.0f ? std::pow(x / MID_GREY, k) * g : 0.0f;
    }
    // norm_ is the silver factor at luma 1, (1 / 0.18)^k * g, with 1% headroom. A channel up to 1
    // times that factor therefore falls inside the tone table's range.
    norm_ = std::pow(5.5555553f, k) * g * 1.01f;
    for (int i = 0; i <= 4096; ++i) {
        const float m = float(i) * (1.0f / 4096.0f);
        const float x = (m * m) * norm_;
        float entry = 0.0f;
        if (x > 0.0f) {
            const float f = std::log2(x / MID_GREY);
            // This is a smooth minimum of f and SHOULDER with softness h. Well below the shoulder
            // q ≈ f; well above, q approaches SHOULDER (linear 1.0, output 255); at f = SHOULDER
            // it sits h·ln2 under it. Silver 0.7 gives h ≈ 0.25.
            const float q = std::min(f, SHOULDER) - h * std::log1p(std::exp(-std::fabs(f - SHOULDER) / h));
            entry = linear_to_srgb_scale(std::exp2(q) * MID_GREY);
        }
        (*tone_curve_)[std::size_t(i)] = entry;
    }
}

void BleachBypassFilter::row_op(PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    const Curve& lc = *luma_curve_;
    const Curve& tc = *tone_curve_;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = srgb8_to_linear(src[i]);
        const float y = 0.0722f * c[2] + (0.2126f * c[0] + 0.7152f * c[1]);
        const float silver = read_sqrt_curve(lc, y, luma_range_);
        uint8_t out[3];
        for (int k = 0; k < 3; ++k) {
            float a = (c[k] - y) * color_ + y;
            a = std::max(a, 0.0f) * silver;
            out[k] = scale255_to_code(read_sqrt_curve(tc, a, norm_));
        }
        dst[i] = Rgb{out[0], out[1], out[2]};
    }
}

Result<StageBox, CoreError> BleachBypassFilter::prepare(const RgbImage&, const RenderView&) const {
    return point_stage(*this);
}

const FilterSchema& BleachBypassFactory::schema() const {
    static const FilterSchema s = build_bleach_bypass_schema();
    return s;
}

Result<FilterBox, CoreError> BleachBypassFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const float silver = float(param_number(s, params, "silver") / 100.0);
    const float exposure = float(param_number(s, params, "exposure"));
    const float color = float(param_number(s, params, "color") / 100.0);
    return make_filter<BleachBypassFilter>(silver, exposure, color);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(bleach_bypass, BleachBypassFactory)
