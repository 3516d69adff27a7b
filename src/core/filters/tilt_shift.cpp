/*
 * Builds the tilt-shift filter's data and renders its rows. prepare turns the blur setting into a
 * largest sigma in pixels and, when that reaches half a pixel, builds four reduced, blurred
 * linear-light copies whose sigmas are a quarter, half, three quarters and all of it. margin uses
 * the same sigmas to report how far outside the render those copies read. TiltShiftStage places
 * the focus line in render coordinates once, then for each pixel picks two neighbouring copies by
 * its distance from the line and blends them, with the sharp source counted as copy zero. The
 * factory turns percent and degree parameters into the fractions and radians the settings hold.
 */
#include "core/filters/tilt_shift.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/blur.h"
#include "core/colour.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

namespace {

// Slider defaults equal the Settings defaults once create divides percents by 100, e.g. position
// 55 becomes 0.55 and blur 1 becomes 0.01.
FilterSchema build_tilt_shift_schema() {
    using namespace schema;
    return filter("tilt_shift", 1, "ts")
        .add(group("focus", "tsGroup",
                   {
                       slider("position", "tsPosition", 0, 100, 1, 55, SliderUnit::Percent).with_hint(),
                       slider("angle", "tsAngle", -90, 90, 1, 0, SliderUnit::Degrees, Signed).with_hint(),
                       slider("band", "tsBand", 0, 60, 1, 10, SliderUnit::Percent).with_hint(),
                       slider("transition", "tsTransition", 1, 60, 1, 20, SliderUnit::Percent).with_hint(),
                       slider("blur", "tsBlur", 0, 3, 0.1, 1, SliderUnit::Percent).with_hint(),
                       slider("saturation", "tsSaturation", 0, 100, 1, 20, SliderUnit::Percent).with_hint(),
                   }));
}

// Reduction factor of a level: a quarter of its sigma, 1 to 32.
uint32_t level_factor(float sigma) noexcept { return std::clamp(sat_cast<uint32_t>(std::floor(sigma * 0.25f)), 1u, 32u); }

// Cells on the frame, so that a region blurs the cells of the whole.
Result<TiltShiftLevel, CoreError> tilt_shift_level(const RgbImage& src, float sigma, float origin_x, float origin_y) {
    // With sigma 10 the factor is floor(2.5) = 2, so cells are 2 px and the planes are blurred
    // with sigma 5 in cells; any sigma below 8 keeps factor 1.
    const uint32_t f = level_factor(sigma);
    TiltShiftLevel level{LowresGrid::new_aligned(src.width(), src.height(), f, origin_x, origin_y), {}, {}, {}};
    const auto& lin = srgb_to_linear_table();
    // Cells hold linear-light values looked up per sRGB byte, so the reduction and blur average
    // light rather than codes.
    auto planes = KARVELO_TRY(reduce_planes<3>(level.grid, src, [&](Rgb p) -> std::array<float, 3> {
        return {lin[p.r], lin[p.g], lin[p.b]};
    }));
    const uint32_t pw = uint32_t(level.grid.plane_width), ph = uint32_t(level.grid.plane_height);
    // The three planes are blurred at the same time; each blur is the same
    // whichever worker runs it.
    auto blurred =
        par::map(planes.size(), [&](std::size_t k) { return gaussian_blur_plane(planes[k], pw, ph, sigma / float(f)); });
    // Any blur error is returned before the planes are moved into the level; the first failing
    // channel, in red, green, blue order, is the one reported.
    for (auto& r : blurred) KARVELO_TRY(std::move(r));
    level.red = std::move(planes[0]);
    level.green = std::move(planes[1]);
    level.blue = std::move(planes[2]);
    return level;
}

}  // namespace

// The sigma of level i (0 to 3).
float level_sigma(float sigma_max, std::size_t i) noexcept { return (float(i + 1) * sigma_max) * 0.25f; }

Result<std::vector<TiltShiftLevel>, CoreError> tilt_shift_levels(const RgbImage& src, float sigma_max, float origin_x,
                                                                 float origin_y) {
    // The levels are independent: they are built at the same time (the
    // serial parts of one overlap the others' work), and a failure is
    // reported for the finest level that failed.
    auto built = par::map(4, [&](std::size_t i) {
        // Sigmas rise in quarters: sigma_max 40 gives levels of sigma 10, 20, 30 and 40.
        return tilt_shift_level(src, level_sigma(sigma_max, i), origin_x, origin_y);
    });
    std::vector<TiltShiftLevel> levels;
    levels.reserve(4);
    // Results are unwrapped in level order, so the vector is finest first, which stage_row relies
    // on when it maps blend position k to levels_[k - 1].
    for (auto& r : built) levels.push_back(KARVELO_TRY(std::move(r)));
    return levels;
}

uint32_t TiltShiftFilter::margin(float long_edge) const {
    const float s = s_.blur * long_edge;
    // The negated test also returns 0 for a NaN blur; prepare uses the same half-pixel threshold,
    // so levels are built exactly when a margin is requested.
    if (!(s >= 0.5f)) return 0;
    // Each level's blur reaches its tap radius in cells, and the read-back of
    // a pixel one cell further on each side plus the pixel's own cell.
    uint64_t m = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const float sigma = level_sigma(s, i);
        const uint32_t f = level_factor(sigma);
        // Example: s = 40 gives the coarsest level f = 10 and a tap radius for sigma 4 cells, so
        // it needs 10 times that radius plus 2; the largest of the four levels wins.
        m = std::max(m, uint64_t(f) * (uint64_t(gaussian_radius(sigma / float(f))) + 2));
    }
    return uint32_t(std::min<uint64_t>(m, UINT32_MAX));
}

Result<StageBox, CoreError> TiltShiftFilter::prepare(const RgbImage& src, const RenderView& view) const {
    const float sigma_max = s_.blur * view.long_edge;
    std::vector<TiltShiftLevel> levels;
    // Below half a pixel the level list stays empty and the stage applies only the saturation
    // boost.
    if (sigma_max >= 0.5f) levels = KARVELO_TRY(tilt_shift_levels(src, sigma_max, view.origin_x, view.origin_y));
    return make_stage<TiltShiftStage>(std::move(levels), *this, view);
}

TiltShiftStage::TiltShiftStage(std::vector<TiltShiftLevel> levels, const TiltShiftFilter& filter,
                               const RenderView& view)
    : levels_(std::move(levels)), filter_(filter) {
    const auto& s = filter.settings();
    // (normal_x_, normal_y_) is the unit normal of a line at this angle, so its dot product with a
    // pixel's offset from the line point is the pixel's signed distance from the line.
    normal_x_ = -std::sin(s.angle);
    normal_y_ = std::cos(s.angle);
    // The line passes through the frame's horizontal centre at height position, moved into render
    // coordinates by subtracting the render origin.
    line_x_ = 0.5f * view.full_width - view.origin_x;
    line_y_ = s.position * view.full_height - view.origin_y;
    half_band_ = s.band * view.long_edge * 0.5f;
    transition_px_ = view.long_edge * s.transition;
}

void TiltShiftStage::stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    const auto& lin = srgb_to_linear_table();
    const float sat = filter_.settings().saturation;
    std::array<RowTap, 4> taps{};
    // A level's vertical tap depends only on the row, so it is looked up once per level rather
    // than per pixel.
    for (std::size_t k = 0; k < levels_.size(); ++k) taps[k] = levels_[k].grid.row_tap(y);
    const float ry = (float(y) + 0.5f - line_y_) * normal_y_;
    for (std::size_t x = 0; x < n; ++x) {
        const Rgb p = src[x];
        const std::array<float, 3> sharp{lin[p.r], lin[p.g], lin[p.b]};
        std::array<float, 3> c = sharp;
        if (!levels_.empty()) {
            const float d = std::fabs((float(x) + 0.5f - line_x_) * normal_x_ + ry);
            const float u = std::clamp((d - half_band_) / transition_px_, 0.0f, 1.0f);
            // A smoothstep of u scaled to 0..4: u = 0.5 gives pos 2, exactly the second level; u =
            // 1 gives 4, the coarsest level.
            const float pos = (3.0f - 2.0f * u) * (u * u) * 4.0f;
            if (pos > 0.0f) {
                // Capping w at 3 keeps w + 1 at most 4, the last level; at pos 4, w = 3 and t = 1.
                const uint32_t w = std::min(sat_cast<uint32_t>(std::floor(pos)), 3u);
                auto level_value = [&](uint32_t k) -> std::array<float, 3> {
                    if (k == 0) return sharp;
                    const TiltShiftLevel& l = levels_[k - 1];
                    const RowTap& rt = taps[k - 1];
                    const uint32_t xi = uint32_t(x);
                    return {sample_lowres(l.grid, l.red.data(), xi, rt), sample_lowres(l.grid, l.green.data(), xi, rt),
                            sample_lowres(l.grid, l.blue.data(), xi, rt)};
                };
                const auto a = level_value(w);
                const auto b = level_value(w + 1);
                const float t = pos - float(w);
                for (int i = 0; i < 3; ++i) c[i] = a[i] + (b[i] - a[i]) * t;
            }
        }
        if (sat > 0.0f) {
            // Rec. 709 luma of the linear colour; each channel moves away from it by a factor of 1
            // + sat and negatives clip to 0, so with sat 0.2 a channel 0.1 above luma ends 0.12
            // above.
            const float Y = (c[0] * 0.2126f + c[1] * 0.7152f) + c[2] * 0.0722f;
            for (float& v : c) v = std::max((v - Y) * (sat + 1.0f) + Y, 0.0f);
        }
        // A pixel left unchanged keeps its source byte instead of making a round trip through
        // linear light.
        if (c == sharp)
            dst[x] = p;
        else
            dst[x] = Rgb{linear_to_srgb8(c[0]), linear_to_srgb8(c[1]), linear_to_srgb8(c[2])};
    }
}

const FilterSchema& TiltShiftFactory::schema() const {
    // Built on the first call and kept for the rest of the program.
    static const FilterSchema s = build_tilt_shift_schema();
    return s;
}

Result<FilterBox, CoreError> TiltShiftFactory::create(const ParamMap& params) const {
    const FilterSchema& sc = schema();
    TiltShiftFilter::Settings s;
    s.position = float(param_number(sc, params, "position") / 100.0);
    // Degrees to radians.
    s.angle = float(param_number(sc, params, "angle")) * 0.017453292f;
    s.band = float(param_number(sc, params, "band") / 100.0);
    // The 0.001 floor keeps transition_px_ above zero for any positive long edge, because
    // stage_row divides by it.
    s.transition = std::max(float(param_number(sc, params, "transition") / 100.0), 0.001f);
    s.blur = float(param_number(sc, params, "blur") / 100.0);
    s.saturation = float(param_number(sc, params, "saturation") / 100.0);
    return make_filter<TiltShiftFilter>(s);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(tilt_shift, TiltShiftFactory)
