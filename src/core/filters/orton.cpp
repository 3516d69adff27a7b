/*
 * Produces a glow. Each channel's 8-bit code goes through an exposure curve, and in prepare a
 * low-resolution copy of those curved values is reduced and Gaussian-blurred once. Each row then
 * multiplies the blurred value by the pixel's own curved value and mixes that product over the
 * original by strength. The factory builds the curve from the exposure in stops, and stores radius
 * and strength as fractions. When strength is zero or less, the filter asks for no margin and
 * prepare returns an identity stage.
 */
#include "core/filters/orton.h"

#include <algorithm>
#include <cmath>

#include "core/alloc.h"
#include "core/blur.h"
#include "core/filters/lights.h"
#include "core/lowres.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

// code / 255 for every 8-bit code, so rows look the value up instead of
// dividing; the same quotients.
const std::array<float, 256>& code_units() {
    static const std::array<float, 256> t = [] {
        std::array<float, 256> u{};
        for (int i = 0; i < 256; ++i) u[std::size_t(i)] = float(i) / 255.0f;
        return u;
    }();
    return t;
}

class OrtonStage final : public Stage {
public:
    // Holds a reference to the filter for its curve and strength, so the filter must outlive the
    // stage.
    OrtonStage(LowresGrid grid, std::array<Plane, 3> blurred, const OrtonFilter& filter)
        : grid_(std::move(grid)), blurred_(std::move(blurred)), filter_(filter) {}

    void stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const override {
        // The row taps are computed once per row and reused for every column.
        const RowTap rt = grid_.row_tap(y);
        const auto& curve = filter_.exposure_curve;
        const float strength = filter_.strength;
        const auto& unit = code_units();
        const std::size_t n = std::min(src.size(), dst.size());
        for (std::size_t x = 0; x < n; ++x) {
            const Rgb p = src[x];
            const uint8_t codes[3] = {p.r, p.g, p.b};
            uint8_t out[3];
            for (std::size_t k = 0; k < 3; ++k) {
                const float xk = unit[codes[k]];
                const float B = sample_lowres(grid_, blurred_[k].data(), uint32_t(x), rt);
                const float S = B * curve[codes[k]];
                // A linear mix: strength 0 gives back the code and 1 gives the product; e.g.
                // x=0.5, S=0.3 and strength 0.6 give 0.38.
                out[k] = unit_to_code((S - xk) * strength + xk);
            }
            dst[x] = Rgb{out[0], out[1], out[2]};
        }
    }

private:
    LowresGrid grid_;
    std::array<Plane, 3> blurred_;
    const OrtonFilter& filter_;
};

using OrtonIdentityStage = IdentityStage<OrtonFilter>;

}  // namespace

FilterSchema build_orton_schema() {
    using namespace schema;
    return filter("orton", 1, "ort")
        .add(group("sandwich", "ortGroup",
                   {
                       slider("exposure", "ortExposure", 0, 3, 0.1, 1, SliderUnit::Stops).with_hint(),
                       slider("radius", "ortRadius", 0.1, 5, 0.1, 1, SliderUnit::Percent).with_hint(),
                       slider("strength", "ortStrength", 0, 100, 1, 60, SliderUnit::Percent).with_hint(),
                   }));
}

uint32_t OrtonFilter::factor(float long_edge) const noexcept {
    // About one cell per four sigma pixels, clamped to 1..32: sigma 40 px gives 10, and sigma 2
    // gives 1.
    return std::clamp<uint32_t>(sat_cast<uint32_t>(std::floor(0.25f * sigma(long_edge))), 1, 32);
}

uint32_t OrtonFilter::margin(float long_edge) const {
    // The negated comparison also returns 0 when strength is NaN.
    if (!(strength > 0.0f)) return 0;
    // The blur reaches its tap radius in cells, and the read-back of a pixel
    // one cell further on each side plus the pixel's own cell.
    const uint32_t f = factor(long_edge);
    const uint64_t m = uint64_t(f) * (uint64_t(gaussian_radius(sigma(long_edge) / float(f))) + 2);
    // Computed in 64 bits, then clamped so that a large factor times radius cannot wrap.
    return uint32_t(std::min<uint64_t>(m, UINT32_MAX));
}

Result<StageBox, CoreError> OrtonFilter::prepare(const RgbImage& src, const RenderView& view) const {
    if (!(strength > 0.0f)) return make_stage<OrtonIdentityStage>();
    const float s = sigma(view.long_edge);
    const uint32_t f = factor(view.long_edge);
    // Cells on the frame, so that a region blurs the cells of the whole.
    LowresGrid grid = LowresGrid::new_aligned(src.width(), src.height(), f, view.origin_x, view.origin_y);
    const std::size_t n = grid.cells();
    {
        std::vector<float> probe;
        // Reserving 3n floats first returns any allocation error before work begins; the probe is
        // released when the block ends.
        KARVELO_TRY(try_reserve(probe, 3 * n));
    }
    const auto& curve = exposure_curve;
    // Maps each pixel through the curve and reduces the results into three grid planes, one per
    // channel.
    std::array<Plane, 3> planes = KARVELO_TRY(reduce_planes<3>(grid, src, [&](Rgb p) -> std::array<float, 3> {
        return {curve[p.r], curve[p.g], curve[p.b]};
    }));
    for (Plane& P : planes)
        lights_gaussian_plane(P, grid.plane_width, grid.plane_height, s / float(f));
    return make_stage<OrtonStage>(std::move(grid), std::move(planes), *this);
}

const FilterSchema& OrtonFactory::schema() const {
    static const FilterSchema s = build_orton_schema();
    return s;
}

Result<FilterBox, CoreError> OrtonFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    auto f = std::make_unique<OrtonFilter>();
    const float nexp = std::exp2(static_cast<float>(param_number(s, params, "exposure")));
    for (int i = 0; i < 256; ++i) {
        // c = 1 - i/255, so the curve rises from 0 at i=0 to 1 at i=255.
        const float c = float(i) / -255.0f + 1.0f;
        // With exposure 1 (nexp 2), i=128 gives about 0.75; exposure 0 leaves the curve at i/255.
        f->exposure_curve[std::size_t(i)] = 1.0f - std::pow(c, nexp);
    }
    // Neither radius nor strength is clamped here; both are the schema's percent divided by 100.
    f->radius = static_cast<float>(param_number(s, params, "radius") / 100.0);
    f->strength = static_cast<float>(param_number(s, params, "strength") / 100.0);
    return FilterBox(std::move(f));
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(orton, karvelo::OrtonFactory)
