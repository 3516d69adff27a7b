// aerochrome: false-colour infrared film, in linear light. An 8-bit photo has
// no infrared, so the estimate is a green/red mix, raised where green exceeds
// red and blue (foliage) and lowered where blue dominates (clear sky).
#include "core/filters/aerochrome.h"

#include <algorithm>

#include "core/colour.h"
#include "core/numeric.h"

namespace karvelo {

FilterSchema build_aerochrome_schema() {
    using namespace schema;
    return filter("aerochrome", 1, "aer")
        .add(group("infrared", "aerGroup",
                   {
                       slider("wood", "aerWood", 0, 200, 1, 100, SliderUnit::Percent).with_hint(),
                       slider("ir_red", "aerIrRed", 0, 100, 1, 30, SliderUnit::Percent).with_hint(),
                       slider("sky", "aerSky", 0, 100, 1, 80, SliderUnit::Percent).with_hint(),
                       slider("strength", "aerStrength", 0, 100, 1, 100, SliderUnit::Percent).with_hint(),
                       checkbox("mono", "aerMono", false).with_hint(),
                   }));
}

// Each slider percentage is divided by 100, so ir_red 30 becomes 0.3 and wood 200 becomes 2.
AerochromeFilter::AerochromeFilter(double wood_, double ir_red_, double sky_, double strength_, bool mono_)
    : wood(static_cast<float>(wood_ / 100.0)),
      ir_red(static_cast<float>(ir_red_ / 100.0)),
      sky(static_cast<float>(sky_ / 100.0)),
      strength(static_cast<float>(strength_ / 100.0)),
      mono(mono_) {}

void AerochromeFilter::row_op(PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    const auto& lin = srgb_to_linear_table();
    // The wood gain is tripled once per row rather than once per pixel.
    const float wood3 = 3.0f * wood;
    for (std::size_t i = 0; i < n; ++i) {
        const float r = lin[src[i].r], g = lin[src[i].g], b = lin[src[i].b];
        // s is how far blue exceeds the larger of red and green, as a fraction of blue, clamped to
        // 0..1. It is 0 for black blue, so the division never sees 0.
        const float s = b > 0.0f ? clamp01((b - std::max(r, g)) / b) : 0.0f;
        // x is the green excess over both red and blue, and is 0 wherever green is not the largest
        // channel.
        const float x = std::max(g - std::max(r, b), 0.0f);
        const float k = 1.0f - s * sky;
        // The estimate mixes green and red by ir_red, adds the tripled-wood boost, then is scaled
        // by k twice. Tracing linear r 0.2, g 0.5, b 0.1 with defaults: s clamps to 0, x is 0.3, k
        // is 1, and ir = 0.7·0.5 + 0.3·0.2 + 0.3·3 = 1.31. Pure sky blue with sky 0.8 gives s 1
        // and k 0.2, so the estimate is scaled by 0.04.
        const float ir = ((((1.0f - ir_red) * g + ir_red * r) + x * wood3) * k) * k;
        const float tr = ir;
        // Unless mono is set, the channels move along by one: infrared into red, red into green,
        // green into blue. With mono all three take the estimate.
        const float tg = mono ? ir : r;
        const float tb = mono ? ir : g;
        // The blend with the original runs in linear light per channel, and strength 0 returns the
        // decoded source unchanged apart from re-encoding.
        dst[i] = Rgb{linear_to_srgb8(r + (tr - r) * strength), linear_to_srgb8(g + (tg - g) * strength),
                     linear_to_srgb8(b + (tb - b) * strength)};
    }
}

Result<StageBox, CoreError> AerochromeFilter::prepare(const RgbImage&, const RenderView&) const {
    // The result depends on nothing but the pixel, so src and the view are ignored and the plain
    // per-row point stage is used.
    return point_stage(*this);
}

const FilterSchema& AerochromeFactory::schema() const {
    static const FilterSchema s = build_aerochrome_schema();
    return s;
}

// Every parameter is read through the schema. The factory builds the schema once, on first use, as
// a function-local static.
Result<FilterBox, CoreError> AerochromeFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const double wood = param_number(s, params, "wood");
    const double ir_red = param_number(s, params, "ir_red");
    const double sky = param_number(s, params, "sky");
    const double strength = param_number(s, params, "strength");
    const bool mono = param_bool(s, params, "mono");
    return make_filter<AerochromeFilter>(wood, ir_red, sky, strength, mono);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(aerochrome, karvelo::AerochromeFactory)
