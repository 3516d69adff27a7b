/*
 * Darkens or brightens an image towards its corners in linear light. The factory turns parameters
 * into a VignetteFilter, whose constructor tabulates gain against squared normalised radius.
 * prepare gives an identity stage for a zero amount, else a VignetteStage that places each pixel
 * in whole-frame coordinates, interpolates the table and rescales the linearised channels. The
 * stage holds a reference to the filter, which must outlive it.
 */
#include "core/filters/vignette.h"

#include <algorithm>
#include <cmath>

#include "core/colour.h"

namespace karvelo {

namespace {

FilterSchema build_vignette_schema() {
    using namespace schema;
    return filter("vignette", 1, "vig")
        .add(group("vignette", "vigGroup",
                   {
                       slider("amount", "vigAmount", -2, 4, 0.1, 1, SliderUnit::Stops, Signed).with_hint(),
                       slider("shape", "vigShape", 0, 100, 1, 0, SliderUnit::Percent).with_hint(),
                       checkbox("oval", "vigOval", false).with_hint(),
                   }));
}

}  // namespace

VignetteFilter::VignetteFilter(float amount, float shape, bool oval)
    : gain_curve_(std::make_unique<Curve>()), amount_(amount), oval_(oval) {
    Curve& c = *gain_curve_;
    if (amount == 0.0f) {
        c.fill(1.0f);
        return;
    }
    // Shape 0 to 1 gives exponent 1 to 4, pushing the fall-off outward. Lift makes the corner gain
    // exactly 2^-amount: amount 1 gives lift 0.414, q 1.414, g 2 and gain 0.5 at i = 4096.
    const float exponent = 3.0f * shape + 1.0f;
    const float lift = std::exp2(std::fabs(amount) * 0.5f) - 1.0f;
    for (int i = 0; i <= 4096; ++i) {
        // Entry i is squared radius i / 4096, so t is the radius; at i = 0, p is 0 and the gain is
        // 1.
        const float t = std::sqrt(float(i) * (1.0f / 4096.0f));
        const float p = std::pow(std::min(t, 1.0f), exponent);
        const float q = p * p * lift + 1.0f;
        const float g = q * q;
        const float darken = 1.0f / g;
        // Negative amounts invert the gain, brightening by the same number of stops.
        c[std::size_t(i)] = amount > 0.0f ? darken : 1.0f / darken;
    }
}

void VignetteFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

Result<StageBox, CoreError> VignetteFilter::prepare(const RgbImage&, const RenderView& view) const {
    if (amount_ == 0.0f) return make_stage<VignetteIdentityStage>();
    return make_stage<VignetteStage>(*this, view);
}

VignetteStage::VignetteStage(const VignetteFilter& filter, const RenderView& view) : filter_(filter) {
    const float hx = view.full_width * 0.5f;
    const float hy = view.full_height * 0.5f;
    mid_x_ = hx - view.origin_x;
    mid_y_ = hy - view.origin_y;
    // Clamping to 1 keeps the scales finite for a frame with a zero side.
    const float ax = std::max(hx, 1.0f);
    const float ay = std::max(hy, 1.0f);
    if (filter.oval()) {
        // Oval scaling normalises each axis on its own, so r2 is 0.5 at the middle of every edge
        // and 1 at the corners; the round case uses one scale and reaches 1 only at the corners.
        scale_x_ = 1.0f / ((ax + ax) * ax);
        scale_y_ = 1.0f / ((ay + ay) * ay);
    } else {
        scale_x_ = scale_y_ = 1.0f / (ax * ax + ay * ay);
    }
}

void VignetteStage::stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    const auto& curve = filter_.gain_curve();
    const auto& lin = srgb_to_linear_table();
    const float dy = (float(y) + 0.5f) - mid_y_;
    const float ry = dy * dy * scale_y_;
    for (std::size_t x = 0; x < n; ++x) {
        const float dx = (float(x) + 0.5f) - mid_x_;
        const float r2 = std::clamp(dx * dx * scale_x_ + ry, 0.0f, 1.0f);
        const float u = r2 * 4096.0f;
        // Capping at 4095 keeps i + 1 inside the table: r2 = 1 gives u = 4096, i = 4095 and weight
        // 1, which is the last entry.
        const uint32_t i = std::min<uint32_t>(uint32_t(u), 4095u);
        const float gain = curve[i] + (curve[i + 1] - curve[i]) * (u - float(i));
        const Rgb p = src[x];
        dst[x] = Rgb{linear_to_srgb8(lin[p.r] * gain), linear_to_srgb8(lin[p.g] * gain),
                     linear_to_srgb8(lin[p.b] * gain)};
    }
}

const FilterSchema& VignetteFactory::schema() const {
    static const FilterSchema s = build_vignette_schema();
    return s;
}

Result<FilterBox, CoreError> VignetteFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const float amount = float(param_number(s, params, "amount"));
    const float shape = float(param_number(s, params, "shape") / 100.0);
    const bool oval = param_bool(s, params, "oval");
    return make_filter<VignetteFilter>(amount, shape, oval);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(vignette, VignetteFactory)
