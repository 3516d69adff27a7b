/*
 * Turns one photo into a red–cyan stereo anaglyph. Each row is sampled twice, shifted half a
 * disparity to the left and half to the right, with linear interpolation and edge repeat. The two
 * samples are then merged into colour by one of four channel modes. AnaglyphFilter keeps the
 * settings and declares a horizontal-only halo wide enough for the shift. prepare turns separation
 * into a pixel disparity for the render's long edge, and AnaglyphStage applies a per-row shift
 * that is either constant or, in ground mode, grows from 0 at the horizon to the full disparity at
 * the farther image edge.
 */
#include "core/filters/anaglyph.h"

#include <algorithm>
#include <cmath>

#include "core/colour.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_anaglyph_schema() {
    using namespace schema;
    return filter("anaglyph", 1, "agl")
        .add(group("stereo", "aglGroup",
                   {
                       slider("separation", "aglSeparation", 0, 3, 0.05, 0.6, SliderUnit::Percent).with_hint(),
                       select("depth", "aglDepth", {{"ground", "aglDepthGround"}, {"flat", "aglDepthFlat"}}, "ground")
                           .with_hint(),
                       slider("horizon", "aglHorizon", 0, 100, 1, 50, SliderUnit::Percent)
                           .with_hint()
                           .shown_if("depth", "ground"),
                       select("colors", "aglColors",
                              {{"color", "aglColor"}, {"half", "aglHalf"}, {"gray", "aglGray"}, {"dubois", "aglDubois"}},
                              "color")
                           .with_hint(),
                   }));
}

// Rounds to nearest by adding 0.5 before truncating, after clamping to the byte range.
uint8_t code(float v) noexcept { return uint8_t(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

// Rec. 601 weights, applied to the sRGB-coded values, not to linear light.
float grey(float r, float g, float b) noexcept { return 0.299f * r + 0.587f * g + 0.114f * b; }

}  // namespace

// The row operation copies unchanged, since this filter only works through its stage.
void AnaglyphFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

uint32_t AnaglyphFilter::margin(float long_edge) const {
    // The negated comparison also gives 0 for a NaN separation, not only for 0 or a negative
    // value.
    if (!(separation_ > 0.0f)) return 0;
    // The half-shift is at most half the disparity, rounded up. The extra 2 pixels cover the floor
    // and the second interpolation tap. Long edge 2000 at 0.6% (separation 0.006) gives ceil(6) +
    // 2 = 8.
    return sat_cast<uint32_t>(std::ceil(long_edge * separation_ * 0.5f)) + 2u;
}

// The shift is purely horizontal, so no rows above or below are read.
MarginXY AnaglyphFilter::margin_xy(float long_edge) const { return MarginXY{margin(long_edge), 0}; }

// Only x grows, by the same margin, and the full-image size is not needed.
Bounds AnaglyphFilter::source_rect(const Bounds& area, float long_edge, float, float) const {
    const double m = margin(long_edge);
    return Bounds{area.x0 - m, area.y0, area.x1 + m, area.y1};
}

Result<StageBox, CoreError> AnaglyphFilter::prepare(const RgbImage&, const RenderView& view) const {
    return make_stage<AnaglyphStage>(*this, view);
}

// Disparity is separation times the long edge, in pixels. full_height is floored at 1 so that
// row_shift never divides by 0.
AnaglyphStage::AnaglyphStage(const AnaglyphFilter& f, const RenderView& view) noexcept
    : ground_(f.ground()),
      horizon_(f.horizon()),
      disparity_(f.separation() * view.long_edge),
      origin_y_(view.origin_y),
      full_height_(std::max(view.full_height, 1.0f)),
      colors_(f.colors()) {}

float AnaglyphStage::row_shift(uint32_t y) const noexcept {
    // Flat depth shifts every row by the same amount.
    if (!ground_) return -disparity_;
    const float t = (float(y) + origin_y_ + 0.5f) / full_height_;
    // t is the row centre as a fraction of the whole image's height. Dividing by the longer side
    // of the horizon split makes the farther edge reach the full ±disparity. With horizon 0.5 and
    // height 1000, row 999 gives about +0.999·disparity and row 0 about −0.999·disparity. The
    // 0.001 floor guards the division.
    return (t - horizon_) * disparity_ / std::max({horizon_, 1.0f - horizon_, 0.001f});
}

void AnaglyphStage::stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    if (n == 0) return;
    const float d = row_shift(y);
    // The two eyes split the shift symmetrically, one left and one right of each pixel.
    const float sl = -0.5f * d, sr = 0.5f * d;
    const float fl_floor = std::floor(sl), fr_floor = std::floor(sr);
    // Each side splits into an integer tap offset and a fractional weight. A shift of −2.3 becomes
    // offset −3 and weight 0.7.
    const int64_t il = sat_cast<int64_t>(fl_floor), ir = sat_cast<int64_t>(fr_floor);
    const float fl = sl - fl_floor, fr = sr - fr_floor;
    const int64_t last = int64_t(n) - 1;
    // Taps outside the row are clamped to its first or last pixel, which repeats the edges.
    auto tap = [&](int64_t i) { return src[std::size_t(std::clamp<int64_t>(i, 0, last))]; };
    const auto& lin = srgb_to_linear_table();
    for (std::size_t x = 0; x < n; ++x) {
        const int64_t xi = int64_t(x);
        const Rgb la = tap(xi + il), lb = tap(xi + il + 1), ra = tap(xi + ir), rb = tap(xi + ir + 1);
        auto lerp_l = [&](uint8_t a, uint8_t b) { return float(a) + (float(b) - float(a)) * fl; };
        auto lerp_r = [&](uint8_t a, uint8_t b) { return float(a) + (float(b) - float(a)) * fr; };
        // The colour mode comes from the factory mapping: 1 half, 2 gray, 3 dubois, and 0 or any
        // other value plain colour.
        switch (colors_) {
            case 1:
                dst[x] = Rgb{code(grey(lerp_l(la.r, lb.r), lerp_l(la.g, lb.g), lerp_l(la.b, lb.b))),
                             code(lerp_r(ra.g, rb.g)), code(lerp_r(ra.b, rb.b))};
                break;
            case 2: {
                const uint8_t right = code(grey(lerp_r(ra.r, rb.r), lerp_r(ra.g, rb.g), lerp_r(ra.b, rb.b)));
                dst[x] = Rgb{code(grey(lerp_l(la.r, lb.r), lerp_l(la.g, lb.g), lerp_l(la.b, lb.b))), right, right};
                break;
            }
            case 3: {
                // The dubois mode interpolates in linear light and mixes both eyes through one
                // fixed matrix per output channel.
                auto ll = [&](uint8_t a, uint8_t b) { return lin[a] + (lin[b] - lin[a]) * fl; };
                auto lr = [&](uint8_t a, uint8_t b) { return lin[a] + (lin[b] - lin[a]) * fr; };
                const float LR = ll(la.r, lb.r), LG = ll(la.g, lb.g), LB = ll(la.b, lb.b);
                const float RR = lr(ra.r, rb.r), RG = lr(ra.g, rb.g), RB = lr(ra.b, rb.b);
                const float red = 0.456f * LR + 0.5f * LG + 0.176f * LB - 0.043f * RR - 0.088f * RG - 0.002f * RB;
                const float green = -0.04f * LR - 0.038f * LG - 0.016f * LB + 0.378f * RR + 0.734f * RG - 0.018f * RB;
                const float blue = -0.015f * LR - 0.021f * LG - 0.005f * LB - 0.072f * RR - 0.113f * RG + 1.226f * RB;
                dst[x] = Rgb{linear_to_srgb8(red), linear_to_srgb8(green), linear_to_srgb8(blue)};
                break;
            }
            default:
                // Plain colour: red from the left view, green and blue from the right.
                dst[x] = Rgb{code(lerp_l(la.r, lb.r)), code(lerp_r(ra.g, rb.g)), code(lerp_r(ra.b, rb.b))};
                break;
        }
    }
}

const FilterSchema& AnaglyphFactory::schema() const {
    static const FilterSchema s = build_anaglyph_schema();
    return s;
}

Result<FilterBox, CoreError> AnaglyphFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const std::string_view c = param_select(s, params, "colors");
    // An unknown colour name maps to 0, plain colour.
    const uint8_t colors = c == "dubois" ? 3 : c == "half" ? 1 : c == "gray" ? 2 : 0;
    const float separation = float(param_number(s, params, "separation") / 100.0);
    const bool ground = param_select(s, params, "depth") == "ground";
    // horizon is read only in ground mode, and flat mode gets 0, which row_shift ignores.
    const float horizon = ground ? float(param_number(s, params, "horizon") / 100.0) : 0.0f;
    return make_filter<AnaglyphFilter>(ground, horizon, separation, colors);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(anaglyph, AnaglyphFactory)
