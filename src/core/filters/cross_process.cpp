/*
 * Builds three 256-entry lookup tables, one per channel, once in the constructor from the chosen
 * process and two fractions. row_op then maps each pixel's bytes through them. The factory turns
 * the percentage sliders into fractions first, and prepare passes the filter on as a per-pixel
 * stage.
 */
#include "core/filters/cross_process.h"

#include <algorithm>

#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_cross_process_schema() {
    using namespace schema;
    return filter("cross_process", 1, "xpr")
        .add(group("process", "xprGroup",
                   {
                       select("process", "xprProcess",
                              {{"slide_c41", "xprSlideC41"}, {"negative_e6", "xprNegativeE6"}}, "slide_c41")
                           .with_hint(),
                       slider("strength", "xprStrength", 0, 100, 1, 70, SliderUnit::Percent).with_hint(),
                       slider("contrast", "xprContrast", 0, 100, 1, 50, SliderUnit::Percent).with_hint(),
                   }));
}

}  // namespace

// Here h is the factory's strength and a its contrast. a scales each channel's S-curve gain,
// steepest in red and flattest in blue.
CrossProcessFilter::CrossProcessFilter(bool slide, float h, float a) {
    const float gr = slide ? 0.7f * a : 0.75f * a;
    const float gg = slide ? 0.55f * a : 0.6f * a;
    const float gb = slide ? 0.35f * a : 0.45f * a;
    for (int i = 0; i < 256; ++i) {
        const float x = float(i) / 255.0f;
        const float u = std::min(x, 1.0f);
        // This is zero at 0, 0.5 and 1, negative below the middle and positive above, so adding it
        // darkens shadows and lifts highlights.
        const float s = (3.0f - 2.0f * u) * (u * u) - x;  // x(1-x)(2x-1)
        const float m = (1.0f - x) * 4.0f * x;            // midtone bump
        float raw[3];
        if (slide) {
            raw[0] = x + gr * s;
            raw[1] = x + gg * s + 0.06f * m;
            // At x = 0.5 (s = 0, m = 1), slide gives red 0.5, green 0.56 and blue 0.47.
            raw[2] = (x + gb * s) * 0.7f + 0.12f;
        } else {
            raw[0] = (x + gr * s) * 0.9f;
            raw[1] = x + gg * s;
            raw[2] = (x + gb * s) * 0.94f + 0.06f + 0.05f * m;
        }
        for (int c = 0; c < 3; ++c) {
            const float v = std::clamp(raw[c], 0.0f, 1.0f);
            // Blends the clamped curve with the identity by h, so h = 0 gives every entry x's
            // code. With slide, x = 0.5 and h = 0.7, green becomes 0.542.
            curves_[std::size_t(c) * 256 + std::size_t(i)] = unit_to_code((v - x) * h + x);
        }
    }
}

void CrossProcessFilter::row_op(PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    const uint8_t* t = curves_.data();
    for (std::size_t i = 0; i < n; ++i) {
        const Rgb p = src[i];
        dst[i] = Rgb{t[p.r], t[256 + p.g], t[512 + p.b]};
    }
}

Result<StageBox, CoreError> CrossProcessFilter::prepare(const RgbImage&, const RenderView&) const {
    return point_stage(*this);
}

const FilterSchema& CrossProcessFactory::schema() const {
    static const FilterSchema s = build_cross_process_schema();
    return s;
}

Result<FilterBox, CoreError> CrossProcessFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    // Any process other than slide_c41 takes the negative branch.
    const bool slide = param_select(s, params, "process") == "slide_c41";
    const float strength = float(param_number(s, params, "strength") / 100.0);
    const float contrast = float(param_number(s, params, "contrast") / 100.0);
    return make_filter<CrossProcessFilter>(slide, strength, contrast);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(cross_process, CrossProcessFactory)
