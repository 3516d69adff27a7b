/*
 * Adds halation in two passes that share one reduced grid. prepare aligns that grid to the full
 * frame and reduces the source onto it, giving one plane per channel. Each pixel's linear light is
 * boosted above a knee before the reduction. Each lit plane then gets a core blur and a
 * three-times-wider blur; the two are mixed by tail and scaled by the layer's gain times strength.
 * The stage reads the planes back per output row, adds them to the pixel's linear value, divides
 * by norm and re-encodes. margin tells the caller how far the wide blur reaches.
 */
#include "core/filters/halation_film.h"

#include <algorithm>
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

// Read-only after construction: every row samples the same three planes and divides by the same
// per-channel norm.
class HalationFilmStage final : public Stage {
public:
    HalationFilmStage(LowresGrid grid, std::array<Plane, 3> scatter, std::array<float, 3> norm)
        : grid_(std::move(grid)), taps_(grid_), scatter_(std::move(scatter)), norm_(norm) {}

    void stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const override {
        const RowTap rt = grid_.row_tap(y);
        const auto& lin = srgb_to_linear_table();
        // norm is all ones when normalize is off, or when every layer's gain times strength is
        // zero.
        const bool copy = norm_[0] == 1.0f && norm_[1] == 1.0f && norm_[2] == 1.0f;
        const std::size_t n = std::min(src.size(), dst.size());
        // Pieces of the row in linear light, encoded eight pixels at a time;
        // a pixel that gains nothing and is not rescaled keeps its codes.
        constexpr std::size_t PIECE = 256;
        // Fixed stack buffers; the loop below takes the row in pieces of at most PIECE pixels, so
        // any row width fits.
        float vr[PIECE], vg[PIECE], vb[PIECE], lr[PIECE], lg[PIECE], lb[PIECE];
        bool keep[PIECE];
        for (std::size_t x0 = 0; x0 < n; x0 += PIECE) {
            const std::size_t m = std::min(PIECE, n - x0);
            sample_lowres_run(grid_, taps_, scatter_[0].data(), rt, x0, m, vr);
            sample_lowres_run(grid_, taps_, scatter_[1].data(), rt, x0, m, vg);
            sample_lowres_run(grid_, taps_, scatter_[2].data(), rt, x0, m, vb);
            for (std::size_t i = 0; i < m; ++i) {
                const Rgb p = src[x0 + i];
                // Only when nothing is added and nothing is divided; the source codes are then
                // copied back after the encode.
                keep[i] = copy && vr[i] == 0.0f && vg[i] == 0.0f && vb[i] == 0.0f;
                lr[i] = (lin[p.r] + vr[i]) / norm_[0];
                lg[i] = (lin[p.g] + vg[i]) / norm_[1];
                lb[i] = (lin[p.b] + vb[i]) / norm_[2];
            }
            // The encode writes every pixel of the piece, so the kept pixels are restored
            // afterwards, not skipped.
            linear_rows_to_srgb8(lr, lg, lb, dst.data() + x0, m);
            for (std::size_t i = 0; i < m; ++i)
                if (keep[i]) dst[x0 + i] = src[x0 + i];
        }
    }

private:
    LowresGrid grid_;
    LowresColumnTaps taps_;
    std::array<Plane, 3> scatter_;
    std::array<float, 3> norm_;
};

}  // namespace

FilterSchema build_halation_film_schema() {
    using namespace schema;
    return filter("halation_film", 3, "film")
        .add(group("light", "filmGroupLight",
                   {slider("headroom", "filmHeadroom", 0, 6, 0.1, 3, SliderUnit::Stops).with_hint()}))
        .add(group("halo", "filmGroupHalo",
                   {
                       slider("radius", "filmRadius", 0.1, 2, 0.1, 0.5, SliderUnit::Percent).with_hint(),
                       slider("tail", "filmTail", 0, 100, 1, 50, SliderUnit::Percent).with_hint(),
                       slider("strength", "filmStrength", 0, 100, 1, 50, SliderUnit::Percent).with_hint(),
                   }))
        .add(group("layers", "filmGroupLayers",
                   {
                       slider("gain_r", "filmGainR", 0, 100, 1, 100, SliderUnit::Percent).with_hint("filmLayersHint"),
                       slider("gain_g", "filmGainG", 0, 100, 1, 10, SliderUnit::Percent).with_hint("filmLayersHint"),
                       slider("gain_b", "filmGainB", 0, 100, 1, 10, SliderUnit::Percent).with_hint("filmLayersHint"),
                   }))
        .add(group("output", "filmGroupOutput", {checkbox("normalize", "filmNormalize", true).with_hint()}));
}

uint32_t HalationFilmFilter::factor(float long_edge) const noexcept {
    // A quarter of sigma, floored and held to 1..32. Example: long edge 4000 and radius 0.005 give
    // sigma 20, so f = 5.
    return std::clamp<uint32_t>(sat_cast<uint32_t>(std::floor(0.25f * sigma(long_edge))), 1, 32);
}

uint32_t HalationFilmFilter::margin(float long_edge) const {
    if (!active(long_edge)) return 0;
    // The wide blur reaches its tap radius in cells, and the read-back of a
    // pixel one cell further on each side plus the pixel's own cell.
    const uint32_t f = factor(long_edge);
    // Computed in 64 bits and saturated, so a huge radius cannot wrap the product.
    const uint64_t m = uint64_t(f) * (uint64_t(gaussian_radius(3.0f * sigma(long_edge) / float(f))) + 2);
    return uint32_t(std::min<uint64_t>(m, UINT32_MAX));
}

Result<StageBox, CoreError> HalationFilmFilter::prepare(const RgbImage& src, const RenderView& view) const {
    const float L = view.long_edge;
    const float s = sigma(L);
    const uint32_t f = factor(L);
    // Cells on the frame, so that a region blurs the cells of the whole.
    LowresGrid grid = LowresGrid::new_aligned(src.width(), src.height(), f, view.origin_x, view.origin_y);
    const std::size_t n = grid.cells();
    const uint32_t pw = uint32_t(grid.plane_width), ph = uint32_t(grid.plane_height);
    {
        std::vector<float> probe;
        // Reserves three planes' worth of floats and frees it at the end of the block, so an
        // allocation failure returns an error before any work is done.
        KARVELO_TRY(try_reserve(probe, n * 3));
    }
    const bool on = active(L);
    std::array<Plane, 3> scatter;
    std::array<float, 3> norm{1.0f, 1.0f, 1.0f};
    const std::array<float, 3> gains{gain_r, gain_g, gain_b};
    if (on) {
        const auto& lin = srgb_to_linear_table();
        const float hg = headroom_gain;
        // The knee weight of each brightest-channel code.
        std::array<float, 256> weight;
        for (uint32_t m = 0; m < 256; ++m) {
            // t runs from 0 at code 191.25 (0.75 x 255) to 1 at code 255, then goes through a
            // smoothstep. With hg = 8, code 255 gets weight 8 and code 223 gets about 4.48; codes
            // up to 191 keep weight 1.
            const float t = std::clamp((float(m) / 255.0f - 0.75f) * 4.0f, 0.0f, 1.0f);
            weight[m] = 1.0f + (hg - 1.0f) * (t * t) * (3.0f - 2.0f * t);
        }
        scatter = KARVELO_TRY(reduce_planes<3>(grid, src, [&](Rgb p) -> std::array<float, 3> {
            // The weight is indexed by the brightest channel, so all three channels of a pixel get
            // the same factor.
            const float w = weight[std::max({p.r, p.g, p.b})];
            return {lin[p.r] * w, lin[p.g] * w, lin[p.b] * w};
        }));
        const float fs = float(f);
        // Both blurs of every lit layer go to the workers as one batch.
        std::array<Plane, 3> wide;
        std::vector<PlaneGaussian> blurs;
        for (std::size_t k = 0; k < 3; ++k) {
            Plane& P = scatter[k];
            if (gains[k] * strength == 0.0f) {
                // Finite light times 0: the layer adds +0 everywhere, blurred or not.
                std::fill(P.begin(), P.end(), 0.0f);
                continue;
            }
            // The copy keeps the unblurred light, so P takes the core blur and wide[k] takes the
            // wider blur of the same input. Both sigmas are divided by f because the planes count
            // in cells.
            wide[k] = KARVELO_TRY(try_make_plane(n));
            std::copy(P.begin(), P.end(), wide[k].begin());
            blurs.push_back({P, pw, ph, s / fs});
            blurs.push_back({wide[k], pw, ph, 3.0f * s / fs});
        }
        lights_gaussian_planes(blurs);
        for (std::size_t k = 0; k < 3; ++k) {
            const float g = gains[k] * strength;
            if (g == 0.0f) continue;
            Plane& P = scatter[k];
            const Plane& W = wide[k];
            par::for_range(n, 1 << 14, [&](std::size_t b, std::size_t e) {
                // With tail 0.5, the core and tail contribute equally; g then scales the sum, e.g.
                // 0.5 x 1.0 for red at the defaults.
                for (std::size_t i = b; i < e; ++i) P[i] = (P[i] * (1.0f - tail) + W[i] * tail) * g;
            });
        }
        if (normalize)
            for (std::size_t k = 0; k < 3; ++k) norm[k] = strength * gains[k] + 1.0f;
    } else {
        // The planes are still allocated at n cells for the stage; norm stays all ones.
        for (Plane& P : scatter) P = KARVELO_TRY(try_make_plane(n));
    }
    return make_stage<HalationFilmStage>(std::move(grid), std::move(scatter), norm);
}

const FilterSchema& HalationFilmFactory::schema() const {
    static const FilterSchema s = build_halation_film_schema();
    return s;
}

Result<FilterBox, CoreError> HalationFilmFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    auto f = std::make_unique<HalationFilmFilter>();
    // headroom is in stops: 3 gives a gain of 8.
    f->headroom_gain = std::exp2(static_cast<float>(param_number(s, params, "headroom")));
    // The percentage sliders become fractions: a radius of 0.5 % becomes 0.005 of the long edge.
    f->radius = static_cast<float>(param_number(s, params, "radius") / 100.0);
    f->tail = static_cast<float>(param_number(s, params, "tail") / 100.0);
    f->strength = static_cast<float>(param_number(s, params, "strength") / 100.0);
    f->gain_r = static_cast<float>(param_number(s, params, "gain_r") / 100.0);
    f->gain_g = static_cast<float>(param_number(s, params, "gain_g") / 100.0);
    f->gain_b = static_cast<float>(param_number(s, params, "gain_b") / 100.0);
    f->normalize = param_bool(s, params, "normalize");
    return FilterBox(std::move(f));
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(halation_film, karvelo::HalationFilmFactory)
