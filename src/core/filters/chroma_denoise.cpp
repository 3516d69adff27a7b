// chroma_denoise: a guided filter with OKLab lightness as the guide and the
// chroma a, b as the signals. Within each neighbourhood chroma is modelled as
// a linear function of lightness; the smoothed coefficients are read back per
// pixel with the pixel's own lightness, so colour follows brightness edges.
#include "core/filters/chroma_denoise.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/alloc.h"
#include "core/blur.h"
#include "core/colour.h"
#include "core/numeric.h"
#include "core/oklab_batch.h"
#include "core/parallel.h"

namespace karvelo {

namespace {

class ChromaDenoiseStage final : public Stage {
public:
    ChromaDenoiseStage(LowresGrid grid, std::array<FloatBuffer, 4> coeffs, float strength)
        : grid_(std::move(grid)), coeffs_(std::move(coeffs)), strength_(strength) {}

    void stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const override {
        const RowTap rt = grid_.row_tap(y);
        const float* lin = srgb_to_linear_table().data();
        const std::size_t n = std::min(src.size(), dst.size());
        const float t = strength_;
        // In pieces, each converted to OKLab by the batch conversion (the bits
        // of linear_srgb_to_oklab) before any of it is written, so src and
        // dst may be the same row.
        constexpr std::size_t PIECE = 256;
        float L[PIECE], A[PIECE], B[PIECE];
        for (std::size_t x0 = 0; x0 < n; x0 += PIECE) {
            const std::size_t m = std::min(PIECE, n - x0);
            srgb8_to_oklab_n(src.data() + x0, lin, L, A, B, m);
            for (std::size_t k = 0; k < m; ++k) {
                const auto xi = uint32_t(x0 + k);
                const float aa = sample_lowres(grid_, coeffs_[0].data(), xi, rt);
                const float ba = sample_lowres(grid_, coeffs_[1].data(), xi, rt);
                const float ab = sample_lowres(grid_, coeffs_[2].data(), xi, rt);
                const float bb = sample_lowres(grid_, coeffs_[3].data(), xi, rt);
                A[k] = ((ba + aa * L[k]) - A[k]) * t + A[k];
                B[k] = ((bb + ab * L[k]) - B[k]) * t + B[k];
            }
            // linear_to_srgb8(oklab_to_linear_srgb_raw(L, a, b)) per pixel.
            oklab_raw_to_srgb8_n(L, A, B, dst.data() + x0, m);
        }
    }

private:
    LowresGrid grid_;
    std::array<FloatBuffer, 4> coeffs_;  // A_a, B_a, A_b, B_b, box-blurred
    float strength_;
};

using ChromaDenoiseIdentityStage = IdentityStage<ChromaDenoiseFilter>;

template <class F>
void for_cells(std::size_t n, F&& f) {
    par::for_range(n, 1 << 14, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) f(i);
    });
}

}  // namespace

FilterSchema build_chroma_denoise_schema() {
    using namespace schema;
    return filter("chroma_denoise", 1, "cdn")
        .add(group("chroma", "cdnGroup",
                   {
                       slider("strength", "cdnStrength", 0, 100, 1, 80, SliderUnit::Percent).with_hint(),
                       slider("radius", "cdnRadius", 0.2, 3, 0.05, 0.8, SliderUnit::Percent).with_hint(),
                       slider("edges", "cdnEdges", 0, 100, 1, 50, SliderUnit::Percent).with_hint(),
                   }));
}

ChromaDenoiseFilter::ChromaDenoiseFilter(double strength_, double radius_, double edges_)
    : strength(static_cast<float>(strength_ / 100.0)), radius(static_cast<float>(radius_ / 100.0)) {
    const float e = std::min(std::max(static_cast<float>(edges_ / 100.0), 0.0f), 1.0f);
    epsilon = std::pow(0.01f, e) * 0.02f;
}

ChromaDenoiseScale ChromaDenoiseFilter::scale(float long_edge) const noexcept {
    ChromaDenoiseScale sc;
    sc.s = long_edge * radius;
    const uint32_t f = sat_cast<uint32_t>(std::floor(sc.s * 0.25f));
    sc.factor = f == 0 ? 1 : std::min<uint32_t>(f, 32);
    sc.box_radius = std::max<uint32_t>(sat_round<uint32_t>(sc.s / float(sc.factor)), 1);
    return sc;
}

void ChromaDenoiseFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

uint32_t ChromaDenoiseFilter::margin(float long_edge) const {
    if (!(strength > 0.0f)) return 0;
    const ChromaDenoiseScale sc = scale(long_edge);
    // The base at a cell comes from two box blurs of r cells each, and a pixel
    // reads the cells on both sides of it: (2r + 2) cells cover that reach
    // where ceil(2s) + 2 cells fall short (when r rounds up).
    const uint64_t m = std::max(uint64_t(sat_cast<uint32_t>(std::ceil(sc.s + sc.s))) + 2ull * sc.factor,
                                (2ull * sc.box_radius + 2) * sc.factor);
    return uint32_t(std::min<uint64_t>(m, UINT32_MAX));
}

Result<StageBox, CoreError> ChromaDenoiseFilter::prepare(const RgbImage& src, const RenderView& view) const {
    if (!(strength > 0.0f)) return make_stage<ChromaDenoiseIdentityStage>();
    const ChromaDenoiseScale sc = scale(view.long_edge);
    const uint64_t estimate = uint64_t(src.width()) * src.height() / (uint64_t(sc.factor) * sc.factor) * 64 + 64;
    return guard_alloc(estimate, [&]() -> Result<StageBox, CoreError> {
        LowresGrid grid = LowresGrid::new_aligned(src.width(), src.height(), sc.factor, view.origin_x, view.origin_y);
        const std::size_t cells = grid.cells();
        {
            // Probe for the working planes, released at once; every plane
            // below is a fallible allocation as well.
            std::vector<float> probe;
            KARVELO_TRY(try_reserve(probe, cells * 16));
        }
        const uint32_t pw = uint32_t(grid.plane_width), ph = uint32_t(grid.plane_height);
        const uint32_t r = sc.box_radius;

        // L, a, b, L*L, L*a, L*b cell means (interleaved), then their box
        // means, each read straight from the interleaved cells.
        FloatBuffer stats = KARVELO_TRY(FloatBuffer::allocate(cells * 6, Fill::Zero));
        reduce_denoise_cells(grid, src, stats.data());
        // The planes are reserved in order, then blurred at the same time;
        // each blur is the same whichever worker runs it.
        std::array<FloatBuffer, 6> m;
        for (std::size_t k = 0; k < 6; ++k) m[k] = KARVELO_TRY(FloatBuffer::allocate(cells, Fill::Unspecified));
        par::for_each_index(6, [&](std::size_t k) { box_blur_into(stats.data() + k, 6, m[k].span(), pw, ph, r, r); });
        stats.release();  // the cell means are not needed past here

        // The coefficients replace the blurred statistics in place:
        // A_a -> m[4], B_a -> m[1], A_b -> m[5], B_b -> m[2].
        const float eps = epsilon;
        for_cells(cells, [&](std::size_t i) {
            const float mL = m[0][i], ma = m[1][i], mb = m[2][i];
            const float K = std::max(m[3][i] - mL * mL, 0.0f) + eps;
            const float Aa = (m[4][i] - ma * mL) / K;
            const float Ba = ma - Aa * mL;
            const float Ab = (m[5][i] - mb * mL) / K;
            const float Bb = mb - Ab * mL;
            m[4][i] = Aa;
            m[1][i] = Ba;
            m[5][i] = Ab;
            m[2][i] = Bb;
        });
        m[0].release();
        m[3].release();
        std::array<FloatBuffer, 4> coeffs;
        const std::size_t order[4] = {4, 1, 5, 2};
        for (std::size_t k = 0; k < 4; ++k) coeffs[k] = KARVELO_TRY(FloatBuffer::allocate(cells, Fill::Unspecified));
        par::for_each_index(4, [&](std::size_t k) {
            box_blur_into(m[order[k]].data(), 1, coeffs[k].span(), pw, ph, r, r);
            m[order[k]].release();
        });
        return make_stage<ChromaDenoiseStage>(std::move(grid), std::move(coeffs), strength);
    });
}

const FilterSchema& ChromaDenoiseFactory::schema() const {
    static const FilterSchema s = build_chroma_denoise_schema();
    return s;
}

Result<FilterBox, CoreError> ChromaDenoiseFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const double edges = param_number(s, params, "edges");
    const double strength = param_number(s, params, "strength");
    const double radius = param_number(s, params, "radius");
    return make_filter<ChromaDenoiseFilter>(strength, radius, edges);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(chroma_denoise, karvelo::ChromaDenoiseFactory)
