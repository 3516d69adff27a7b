/*
 * Prepare turns the source into three linear-light glow planes on a coarse grid aligned to the
 * frame origin. In the "black" style each pixel's contribution is weighted by shadow_weight, and
 * highlights are boosted by the headroom. Each plane is blurred twice in one batch, once with a
 * narrow sigma and once with a wide sigma, and the two results are blended 0.4 to 0.6. The stage
 * then samples the glow for every row and adds it to the pixel, after removing the share of the
 * pixel's own light that went into the mist. When mix is not positive, both margin and prepare
 * return the identity.
 */
#include "core/filters/pro_mist.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/alloc.h"
#include "core/blur.h"
#include "core/colour.h"
#include "core/filters/inks.h"
#include "core/filters/lights.h"
#include "core/lowres.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

namespace {

// Smoothstep on [0, 1]. Callers clamp u first: 0 gives 0, 0.5 gives 0.5 and 1 gives 1.
inline float smoothstep01(float u) noexcept { return u * u * (3.0f - 2.0f * u); }

// How much of a pixel's own light feeds the mist in the "black" kind.
inline float shadow_weight(float Y) noexcept {
    // Y at or below 0.15 gives 0. Y = 0.15 + 0.55 / 2 ≈ 0.425 gives u = 0.5 and a weight of 0.5. Y
    // from about 0.7 upward gives 1, so deep shadows keep their own light.
    return smoothstep01(std::clamp((Y - 0.15f) / 0.54999995f, 0.0f, 1.0f));
}

// Holds the blended glow planes from prepare and a reference to the filter, so the filter must
// outlive the stage.
class ProMistStage final : public Stage {
public:
    ProMistStage(LowresGrid grid, std::array<Plane, 3> glow, const ProMistFilter& filter)
        : grid_(std::move(grid)), taps_(grid_), glow_(std::move(glow)), filter_(filter) {}

    void stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const override {
        // The vertical tap into the grid depends only on y, so it is computed once per row.
        const RowTap rt = grid_.row_tap(y);
        const auto& lin = srgb_to_linear_table();
        const float mix = filter_.mix;
        const bool black = filter_.black;
        const std::size_t n = std::min(src.size(), dst.size());
        // Pieces of the row in linear light, encoded eight pixels at a time.
        constexpr std::size_t PIECE = 256;
        // Stack buffers of 6 × 256 floats, reused for each piece of up to 256 columns.
        float glow[3][PIECE], out[3][PIECE];
        for (std::size_t x0 = 0; x0 < n; x0 += PIECE) {
            const std::size_t m = std::min(PIECE, n - x0);
            // Fills glow[k][0 .. m) with plane k sampled at columns x0 .. x0 + m - 1.
            for (std::size_t k = 0; k < 3; ++k) sample_lowres_run(grid_, taps_, glow_[k].data(), rt, x0, m, glow[k]);
            for (std::size_t i = 0; i < m; ++i) {
                const Rgb p = src[x0 + i];
                const float l[3] = {lin[p.r], lin[p.g], lin[p.b]};
                // q is the share of the pixel's own light that left for the mist. "white" removes
                // all of it, and "black" removes it the way prepare added it.
                const float q = black ? shadow_weight((0.2126f * l[0] + 0.7152f * l[1]) + 0.0722f * l[2]) : 1.0f;
                // out = l + mix·(glow − q·l). For example, mix 0.3, l 0.5, glow 0.2 and q 1 give
                // 0.5 − 0.09 = 0.41.
                for (std::size_t k = 0; k < 3; ++k) out[k][i] = (glow[k][i] - q * l[k]) * mix + l[k];
            }
            linear_rows_to_srgb8(out[0], out[1], out[2], dst.data() + x0, m);
        }
    }

private:
    LowresGrid grid_;
    LowresColumnTaps taps_;
    std::array<Plane, 3> glow_;
    const ProMistFilter& filter_;
};

using ProMistIdentityStage = IdentityStage<ProMistFilter>;

}  // namespace

FilterSchema build_pro_mist_schema() {
    using namespace schema;
    return filter("pro_mist", 1, "pms")
        .add(group("mist", "pmsGroup",
                   {
                       select("style", "pmsStyle", {{"black", "pmsBlack"}, {"white", "pmsWhite"}}, "black").with_hint(),
                       slider("density", "pmsDensity", 0, 100, 0.5, 50, SliderUnit::Percent).with_hint(),
                       slider("radius", "pmsRadius", 0.5, 6, 0.1, 2, SliderUnit::Percent).with_hint(),
                       slider("headroom", "pmsHeadroom", 0, 4, 0.1, 2, SliderUnit::Stops).with_hint(),
                   }))
        .add(preset_numbers("grade8", "pmsGrade8", {{"density", 12.5}}))
        .add(preset_numbers("grade4", "pmsGrade4", {{"density", 25.0}}))
        .add(preset_numbers("grade2", "pmsGrade2", {{"density", 50.0}}))
        .add(preset_numbers("grade1", "pmsGrade1", {{"density", 100.0}}));
}

uint32_t ProMistFilter::factor(float long_edge) const noexcept {
    // For example, long edge 4000 and radius 0.02 give sigma 80, and 0.3·80/4 = 6 gives cells of 6
    // pixels. The clamp keeps the size between 1 and 32.
    return std::clamp<uint32_t>(sat_cast<uint32_t>(std::floor((0.3f * wide_sigma(long_edge)) * 0.25f)), 1, 32);
}

uint32_t ProMistFilter::margin(float long_edge) const {
    // The negated test also returns 0 for a NaN mix.
    if (!(mix > 0.0f)) return 0;
    // The wide blur reaches its tap radius in cells, and the read-back of a
    // pixel one cell further on each side plus the pixel's own cell.
    const uint32_t f = factor(long_edge);
    // With f = 6 the wide sigma is about 13.3 cells, and the margin is 6 × (that radius + 2)
    // pixels.
    const uint64_t m = uint64_t(f) * (uint64_t(gaussian_radius(wide_sigma(long_edge) / float(f))) + 2);
    return uint32_t(std::min<uint64_t>(m, UINT32_MAX));
}

Result<StageBox, CoreError> ProMistFilter::prepare(const RgbImage& src, const RenderView& view) const {
    if (!(mix > 0.0f)) return make_stage<ProMistIdentityStage>();
    const float R = wide_sigma(view.long_edge);
    const uint32_t f = factor(view.long_edge);
    // Cells are aligned to the view origin, so a region's cells coincide with those of the whole
    // frame.
    LowresGrid grid = LowresGrid::new_aligned(src.width(), src.height(), f, view.origin_x, view.origin_y);
    const std::size_t n = grid.cells();
    const uint32_t pw = uint32_t(grid.plane_width), ph = uint32_t(grid.plane_height);
    {
        std::vector<float> probe;
        // Reserves room for six planes (three glow, three wide) as a probe, so a shortage fails
        // here with an error. The memory is released at the end of the scope.
        KARVELO_TRY(try_reserve(probe, 6 * n));
    }
    const auto& lin = srgb_to_linear_table();
    const float excess = headroom_excess;
    const bool blk = black;
    std::array<Plane, 3> glow = KARVELO_TRY(reduce_planes<3>(grid, src, [&](Rgb p) -> std::array<float, 3> {
        const float r = lin[p.r], g = lin[p.g], b = lin[p.b];
        const float Y = (0.2126f * r + 0.7152f * g) + 0.0722f * b;
        // s rises from 0 at Y = 0.75 to 1 at Y = 1. With 2 stops of headroom the excess is 3, so h
        // reaches 1 + 3 = 4 at full white.
        const float s = smoothstep01(std::clamp((Y - 0.75f) * 4.0f, 0.0f, 1.0f));
        const float h = excess * s * s + 1.0f;
        const float q = blk ? shadow_weight(Y) : 1.0f;
        return {r * h * q, g * h * q, b * h * q};
    }));
    const float fs = float(f);
    // Both blurs of the three planes go to the workers as one batch.
    std::array<Plane, 3> wide;
    std::vector<PlaneGaussian> blurs;
    for (std::size_t k = 0; k < 3; ++k) {
        wide[k] = KARVELO_TRY(try_make_plane(n));
        // Wide starts as an unblurred copy of glow, because glow itself is blurred in the same
        // batch.
        std::copy(glow[k].begin(), glow[k].end(), wide[k].begin());
        // Sigmas are given in cells: the narrow one is 0.3·R/f and the wide one is R/f.
        blurs.push_back({glow[k], pw, ph, 0.3f * R / fs});
        blurs.push_back({wide[k], pw, ph, R / fs});
    }
    lights_gaussian_planes(blurs);
    for (std::size_t k = 0; k < 3; ++k) {
        Plane& P = glow[k];
        const Plane& W = wide[k];
        par::for_range(n, 1 << 14, [&](std::size_t b, std::size_t e) {
            // The weights sum to 1, so blending the two halos does not change the total light.
            for (std::size_t i = b; i < e; ++i) P[i] = 0.4f * P[i] + 0.6f * W[i];
        });
    }
    return make_stage<ProMistStage>(std::move(grid), std::move(glow), *this);
}

const FilterSchema& ProMistFactory::schema() const {
    static const FilterSchema s = build_pro_mist_schema();
    return s;
}

Result<FilterBox, CoreError> ProMistFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    auto f = std::make_unique<ProMistFilter>();
    // Any style other than "white" selects the black kind.
    f->black = param_select(s, params, "style") != "white";
    const double density = std::clamp(param_number(s, params, "density") / 100.0, 0.0, 1.0);
    // Density from 0 to 100 % maps to mix from 0 to 0.6, so the default 50 % gives 0.3.
    f->mix = static_cast<float>(density) * 0.6f;
    f->radius = static_cast<float>(param_number(s, params, "radius") / 100.0);
    const float headroom = std::clamp(static_cast<float>(param_number(s, params, "headroom")), 0.0f, 8.0f);
    // Headroom in stops is clamped to [0, 8]. The excess is 2^h − 1, so 2 stops gives 3.
    f->headroom_excess = std::exp2(headroom) - 1.0f;
    return FilterBox(std::move(f));
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(pro_mist, karvelo::ProMistFactory)
