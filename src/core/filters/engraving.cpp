/*
 * Redraws the photo as ink lines on paper. The filter grows each requested area by a margin and
 * reduces the source to a low-resolution luma plane, which is blurred once the sigma is large
 * enough. The stage turns that smoothed tone into line coverage and mixes the ink and paper
 * colours in linear light. Pitch, angle, bend and ink colour come from the factory, and the
 * factory zeroes the bend for crosshatch. The stage holds a reference to its filter, so the filter
 * must outlive the stage.
 */
#include "core/filters/engraving.h"

#include <algorithm>
#include <cmath>

#include "core/blur.h"
#include "core/colour.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_engraving_schema() {
    using namespace schema;
    return filter("engraving", 1, "eng")
        .add(group("lines", "engGroup",
                   {
                       select("style", "engStyle", {{"engraving", "engEngraving"}, {"crosshatch", "engCrosshatch"}},
                              "engraving")
                           .with_hint(),
                       slider("pitch", "engPitch", 0.2, 2, 0.05, 0.5, SliderUnit::Percent).with_hint(),
                       slider("angle", "engAngle", 0, 180, 1, 45, SliderUnit::Degrees).with_hint(),
                       slider("bend", "engBend", 0, 100, 1, 50, SliderUnit::Percent)
                           .with_hint()
                           .shown_if("style", "engraving"),
                       select("ink", "engInk", {{"black", "engInkBlack"}, {"sepia", "engInkSepia"}, {"blue", "engInkBlue"}},
                              "black")
                           .with_hint(),
                   }));
}

}  // namespace

EngravingFilter::EngravingFilter(float pitch, float angle, float bend, std::array<float, 3> ink, bool crosshatch)
    : pitch_(pitch), angle_(angle), bend_(bend), ink_(ink), crosshatch_(crosshatch) {
    const auto& lin = srgb_to_linear_table();
    // The paper colour is the sRGB code (245, 241, 230) taken to linear light through the table,
    // so it blends with the linear ink.
    paper_ = {lin[245], lin[241], lin[230]};
}

void EngravingFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

uint32_t EngravingFilter::grid_factor(float long_edge) const noexcept {
    // For example, with pitch 0.02 and a long edge of 4000, the sigma is 0.35·0.02·4000 = 28 and
    // the factor is floor(28/4) = 7. The factor is kept between 1 and 32.
    return std::clamp<uint32_t>(sat_cast<uint32_t>(std::floor(tone_sigma(long_edge) / 4.0f)), 1u, 32u);
}

uint32_t EngravingFilter::margin(float long_edge) const {
    // The tone blur reaches its tap radius in cells, and the read-back of a
    // pixel one cell further on each side plus the pixel's own cell.
    const uint32_t f = grid_factor(long_edge);
    // The product is computed in 64 bits and capped at UINT32_MAX, so a huge factor or radius
    // cannot wrap.
    const uint64_t m = uint64_t(f) * (uint64_t(gaussian_radius(tone_sigma(long_edge) / float(f))) + 2);
    return uint32_t(std::min<uint64_t>(m, UINT32_MAX));
}

MarginXY EngravingFilter::margin_xy(float long_edge) const {
    const uint32_t m = margin(long_edge);
    return MarginXY{m, m};
}

Bounds EngravingFilter::source_rect(const Bounds& area, float long_edge, float, float) const {
    return grow_bounds(area, margin_xy(long_edge));
}

Result<StageBox, CoreError> EngravingFilter::prepare(const RgbImage& src, const RenderView& view) const {
    const float c = tone_sigma(view.long_edge);
    const uint32_t f = grid_factor(view.long_edge);
    LowresGrid grid = LowresGrid::new_aligned(src.width(), src.height(), f, view.origin_x, view.origin_y);
    auto planes = KARVELO_TRY(reduce_planes<1>(grid, src, [](Rgb p) -> std::array<float, 1> {
        // Rec. 601 luma, scaled to 0..1.
        return {(0.299f * float(p.r) + 0.587f * float(p.g) + 0.114f * float(p.b)) / 255.0f};
    }));
    Plane tone = std::move(planes[0]);
    // The blur is skipped when the sigma measured in grid cells is 0.3 or less.
    if (c / float(f) > 0.3f)
        KARVELO_TRY(gaussian_blur_plane(tone, uint32_t(grid.plane_width), uint32_t(grid.plane_height), c / float(f)));
    return make_stage<EngravingStage>(std::move(grid), std::move(tone), *this, view);
}

EngravingStage::EngravingStage(LowresGrid grid, Plane tone, const EngravingFilter& filter, const RenderView& view)
    : grid_(std::move(grid)),
      tone_(std::move(tone)),
      filter_(filter),
      dir1_x_(std::sin(filter.angle())),
      dir1_y_(-std::cos(filter.angle())),
      dir2_x_(std::sin(filter.angle() + 1.5707964f)),
      dir2_y_(-std::cos(filter.angle() + 1.5707964f)),
      period_(std::max(view.long_edge * filter.pitch(), 0.5f)),
      origin_x_(view.origin_x),
      origin_y_(view.origin_y) {
    // The fade is a smoothstep of the period, from 0 at 2 px or less to 1 at 4 px or more. For
    // example, a period of 3 gives k = 0.5 and a fade of 0.5. Below about 2 px, lines would alias,
    // so the mark falls back to flat tone w.
    const float k = std::clamp((period_ - 2.0f) * 0.5f, 0.0f, 1.0f);
    fade_ = (3.0f - 2.0f * k) * (k * k);
}

float EngravingStage::mark(float w, float phase) const noexcept {
    // Near-white and near-black tones skip the line shape and return flat coverage.
    if (w <= 0.002f) return 0.0f;
    if (w >= 0.998f) return 1.0f;
    const float d = std::fabs(phase - round_half_away(phase)) * period_;
    // Here d is the pixel distance to the nearest line centre, and the line is w·period wide with
    // a one-pixel ramp. For example, with period 8 and w 0.5: at d = 0 coverage is 1, at d = 2 it
    // is 0.5, and at d = 3 it is 0.
    const float cov = std::clamp(w * 0.5f * period_ - d + 0.5f, 0.0f, 1.0f);
    return (cov - w) * fade_ + w;
}

void EngravingStage::stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    const RowTap rt = grid_.row_tap(y);
    // Half-pixel centres in whole-frame coordinates keep the lines continuous across regions and
    // tiles.
    const float yy = (float(y) + origin_y_) + 0.5f;
    const std::array<float, 3>& ink = filter_.ink();
    const std::array<float, 3>& paper = filter_.paper();
    const float bend = filter_.bend();
    const bool cross = filter_.crosshatch();
    for (std::size_t x = 0; x < n; ++x) {
        const float lum = std::clamp(sample_lowres(grid_, tone_.data(), uint32_t(x), rt), 0.0f, 1.0f);
        const float m = 1.0f - lum;
        const float xx = (float(x) + origin_x_) + 0.5f;
        float o;
        if (!cross) {
            // Bend shifts each line's phase by tone, so lines curve around light and dark areas.
            const float phase = (xx * dir1_x_ + yy * dir1_y_) / period_ + (lum - 0.5f) * bend;
            o = mark(m, phase);
        } else {
            // The first set carries darkness up to 0.5. The second, perpendicular set carries only
            // the rest, remapped to 0..1, and is offset by half a period. The two sets are
            // combined as a union of coverages.
            const float u = mark(std::min(m, 0.5f), (xx * dir1_x_ + yy * dir1_y_) / period_);
            const float t = mark(m > 0.5f ? 2.0f * m - 1.0f : 0.0f, (xx * dir2_x_ + yy * dir2_y_) / period_ + 0.5f);
            o = 1.0f - (1.0f - u) * (1.0f - t);
        }
        dst[x] = Rgb{linear_to_srgb8((ink[0] - paper[0]) * o + paper[0]),
                     linear_to_srgb8((ink[1] - paper[1]) * o + paper[1]),
                     linear_to_srgb8((ink[2] - paper[2]) * o + paper[2])};
    }
}

const FilterSchema& EngravingFactory::schema() const {
    static const FilterSchema s = build_engraving_schema();
    return s;
}

Result<FilterBox, CoreError> EngravingFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const std::string_view ink_id = param_select(s, params, "ink");
    const Rgb ink = ink_id == "sepia" ? Rgb{86, 52, 30} : ink_id == "blue" ? Rgb{24, 46, 96} : Rgb{24, 24, 30};
    const bool cross = param_select(s, params, "style") == "crosshatch";
    // The slider is in percent, so the schema's 0.2 to 2 becomes 0.002 to 0.02 of the long edge.
    const float pitch = float(std::clamp(param_number(s, params, "pitch") / 100.0, 0.001, 0.05));
    const float angle = float(param_number(s, params, "angle")) * 0.017453292f;
    const float bend = cross ? 0.0f : float(std::clamp(param_number(s, params, "bend") / 100.0, 0.0, 1.0));
    return make_filter<EngravingFilter>(pitch, angle, bend, srgb8_to_linear(ink), cross);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(engraving, EngravingFactory)
