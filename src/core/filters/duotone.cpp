/*
 * Builds a 256-entry colour ramp once per filter, interpolated in OKLab from the ink to the paper.
 * Each pixel's Rec. 709 luma then picks a ramp colour, which is mixed with the original by the
 * weight. The factory turns the percentage sliders into the ink and paper ends and the mix into a
 * weight of 0..256; prepare wraps row_op as a per-pixel stage.
 */
#include "core/filters/duotone.h"

#include <algorithm>
#include <cmath>

#include "core/colour.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_duotone_schema() {
    using namespace schema;
    using J = nlohmann::json;
    // ends maps six numbers to preset values in the order ink hue, ink saturation, ink depth,
    // paper hue, paper saturation, paper lightness.
    auto ends = [](int ih, int is, int id, int ph, int ps, int pl) {
        return std::vector<std::pair<std::string, J>>{{"ink_hue", J(ih)},   {"ink_sat", J(is)},
                                                      {"ink_depth", J(id)}, {"paper_hue", J(ph)},
                                                      {"paper_sat", J(ps)}, {"paper_light", J(pl)}};
    };
    return filter("duotone", 1, "duo")
        .add(group("ink", "duoInk",
                   {
                       hue("ink_hue", "duoHue", 265,
                           {{"chipBlue", 265}, {"chipPurple", 310}, {"chipRed", 25}, {"chipSepia", 50}}),
                       slider("ink_sat", "duoSat", 0, 100, 1, 60, SliderUnit::Percent).with_hint(),
                       slider("ink_depth", "duoDepth", 0, 60, 1, 22, SliderUnit::Percent).with_hint(),
                   }))
        .add(group("paper", "duoPaper",
                   {
                       hue("paper_hue", "duoHue", 95,
                           {{"chipYellow", 95}, {"chipPeach", 60}, {"chipMint", 165}, {"chipRose", 0}}),
                       slider("paper_sat", "duoSat", 0, 100, 1, 50, SliderUnit::Percent).with_hint(),
                       slider("paper_light", "duoLight", 60, 100, 1, 94, SliderUnit::Percent).with_hint(),
                   }))
        .add(group("mix", "duoMixGroup",
                   {
                       slider("mix", "duoMix", 0, 100, 1, 100, SliderUnit::Percent).with_hint(),
                   }))
        .add(preset("blue_yellow", "duoPresetBlueYellow", ends(265, 60, 22, 95, 50, 94)))
        .add(preset("purple_mint", "duoPresetPurpleMint", ends(310, 55, 22, 165, 35, 92)))
        .add(preset("sea", "duoPresetSea", ends(250, 55, 18, 195, 30, 92)))
        .add(preset("sepia", "duoPresetSepia", ends(50, 30, 12, 75, 18, 95)));
}

}  // namespace

DuotoneFilter::DuotoneFilter(const DuotoneEnds& e, uint32_t weight)
    : gradient_(std::make_unique<Gradient>()), weight_(std::min<uint32_t>(weight, 256)) {
    // Each end becomes an OKLab point: the lightness as given, chroma of saturation × 0.2 (full
    // saturation is chroma 0.2), and a, b from the hue converted to radians.
    const float l0 = e.ink_depth;
    const float c0 = e.ink_sat * 0.2f;
    const float h0 = e.ink_hue * 0.017453292f;
    const float a0 = std::cos(h0) * c0, b0 = c0 * std::sin(h0);
    const float l1 = e.paper_light;
    const float c1 = e.paper_sat * 0.2f;
    const float h1 = e.paper_hue * 0.017453292f;
    const float a1 = std::cos(h1) * c1, b1 = c1 * std::sin(h1);
    const float dl = l1 - l0, da = a1 - a0, db = b1 - b0;
    // Step i = 0 is exactly the ink and i = 255 exactly the paper; L, a and b move linearly
    // between them.
    for (int i = 0; i < 256; ++i) {
        const float t = float(i) / 255.0f;
        const float L = t * dl + l0;
        const float a = t * da + a0;
        const float b = db * t + b0;
        (*gradient_)[std::size_t(i)] = linear_to_srgb8(oklab_to_linear_srgb(L, a, b));
    }
}

void DuotoneFilter::row_op(PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    // keep + w is always 256, so this is a rounded fixed-point mix. w = 256 returns the ramp
    // colour exactly. w = 128 with p = 200 and g = 100 gives (25600 + 12800 + 128) >> 8 = 150.
    const uint32_t w = weight_, keep = 256 - weight_;
    const Gradient& grad = *gradient_;
    for (std::size_t i = 0; i < n; ++i) {
        const Rgb p = src[i];
        const Rgb g = grad[luma709_u8(p)];
        dst[i] = Rgb{uint8_t((p.r * keep + g.r * w + 128u) >> 8), uint8_t((p.g * keep + g.g * w + 128u) >> 8),
                     uint8_t((p.b * keep + g.b * w + 128u) >> 8)};
    }
}

Result<StageBox, CoreError> DuotoneFilter::prepare(const RgbImage&, const RenderView&) const {
    return point_stage(*this);
}

const FilterSchema& DuotoneFactory::schema() const {
    static const FilterSchema s = build_duotone_schema();
    return s;
}

Result<FilterBox, CoreError> DuotoneFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    DuotoneEnds e;
    // Depth, saturation and lightness percentages become fractions of 0..1; hues stay in degrees.
    e.ink_depth = float(param_number(s, params, "ink_depth") / 100.0);
    e.ink_hue = float(param_number(s, params, "ink_hue"));
    e.ink_sat = float(param_number(s, params, "ink_sat") / 100.0);
    e.paper_light = float(param_number(s, params, "paper_light") / 100.0);
    e.paper_hue = float(param_number(s, params, "paper_hue"));
    e.paper_sat = float(param_number(s, params, "paper_sat") / 100.0);
    const double mix = param_number(s, params, "mix");
    // The mix percentage becomes the weight in 1/256 steps, so 50 gives 128 and 100 gives 256.
    const double w = std::clamp(round_half_away(mix / 100.0 * 256.0), 0.0, 256.0);
    return make_filter<DuotoneFilter>(e, sat_cast<uint32_t>(w));
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(duotone, DuotoneFactory)
