// local_contrast: detail in log2 luminance against a guided-filter base.
// Only luminance changes (the linear channels share one factor), and the
// effect fades out toward pure black and pure white.
#include "core/filters/local_contrast.h"

#include <algorithm>
#include <cmath>

#include "core/alloc.h"
#include "core/blur.h"
#include "core/colour.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

namespace {

constexpr float LOG_OFFSET = 0.00024414063f;  // 2^-12 keeps log2 finite for black

// Holds the base plane on a low-resolution grid. Each pixel's log2 luminance D is compared with
// the base sampled at that pixel, and the difference, scaled by amount and two tone fades, is
// added in stops.
class LocalContrastStage final : public Stage {
public:
    LocalContrastStage(LowresGrid grid, Plane base, float amount)
        : grid_(std::move(grid)), base_(std::move(base)), amount_(amount) {}

    void stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const override {
        const RowTap rt = grid_.row_tap(y);
        const auto& lin = srgb_to_linear_table();
        const std::size_t n = std::min(src.size(), dst.size());
        for (std::size_t x = 0; x < n; ++x) {
            const Rgb p = src[x];
            const float r = lin[p.r], g = lin[p.g], b = lin[p.b];
            // Rec. 709 luminance weights applied to the linear channels.
            const float Y = 0.0722f * b + (0.7152f * g + 0.2126f * r);
            // Black and NaN luminance pass through unchanged, since k below would divide by Y.
            if (!(Y > 0.0f)) {
                dst[x] = p;
                continue;
            }
            const float D = std::log2(Y + LOG_OFFSET);
            // The fades use the same weights on the encoded 0..255 values, scaled to 0..1.
            const float y8 = (0.0722f * float(p.b) + (0.7152f * float(p.g) + 0.2126f * float(p.r))) / 255.0f;
            // h rises from 0 to 1 over encoded luma 0.85..1, and gg over 0..0.08. Both are then
            // smoothstepped. The weight (1 - sh) * sg is 0 at black and white; y8 = 0.04 gives sg
            // = 0.5.
            const float h = clamp01((y8 - 0.85f) / 0.14999998f);
            const float gg = std::min(y8 / 0.08f, 1.0f);
            const float sh = (3.0f - 2.0f * h) * (h * h);
            const float sg = (3.0f - 2.0f * gg) * (gg * gg);
            const float base = sample_lowres(grid_, base_.data(), uint32_t(x), rt);
            const float delta = (D - base) * (((1.0f - sh) * sg) * amount_);
            // Changes below 0.0001 stops, and a NaN delta, leave the pixel untouched.
            if (!(std::fabs(delta) >= 0.0001f)) {
                dst[x] = p;
                continue;
            }
            // This undoes the log2 offset, clamped so the new luminance is never negative.
            const float y_new = std::max(std::exp2(D + delta) - LOG_OFFSET, 0.0f);
            // One factor for all three linear channels keeps their ratios, so only luminance
            // changes.
            const float k = y_new / Y;
            dst[x] = Rgb{linear_to_srgb8(r * k), linear_to_srgb8(g * k), linear_to_srgb8(b * k)};
        }
    }

private:
    LowresGrid grid_;
    Plane base_;
    float amount_;
};

using LocalContrastIdentityStage = IdentityStage<LocalContrastFilter>;

// In-place elementwise work over a plane, in parallel.
template <class F>
void for_cells(std::size_t n, F&& f) {
    // 16384 cells per parallel piece.
    par::for_range(n, 1 << 14, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) f(i);
    });
}

}  // namespace

FilterSchema build_local_contrast_schema() {
    using namespace schema;
    return filter("local_contrast", 1, "lcn")
        .add(group("contrast", "lcnGroup",
                   {
                       slider("amount", "lcnAmount", -100, 100, 1, 40, SliderUnit::Percent, Signed).with_hint(),
                       slider("radius", "lcnRadius", 0.5, 10, 0.1, 3, SliderUnit::Percent).with_hint(),
                       slider("edges", "lcnEdges", 0, 100, 1, 50, SliderUnit::Percent).with_hint(),
                   }));
}

LocalContrastFilter::LocalContrastFilter(double amount_, double radius_, double edges_)
    : amount(static_cast<float>(amount_ / 100.0)), radius(static_cast<float>(radius_ / 100.0)) {
    const float e = std::min(std::max(static_cast<float>(edges_ / 100.0), 0.0f), 1.0f);
    // edges 0 gives epsilon 4, 0.5 gives 0.2 and 1 gives 0.01. In the guided filter below, a
    // smaller epsilon lets the base follow weaker edges.
    epsilon = std::pow(0.0025f, e) * 4.0f;
}

LocalContrastScale LocalContrastFilter::scale(float long_edge) const noexcept {
    LocalContrastScale sc;
    // s is the radius in full-image pixels. The grid factor floor(s/8), clamped to 1..32, keeps
    // the box radius near 8 cells. For example, long edge 4000 at 3% gives s 120, factor 15 and
    // box radius 8.
    sc.s = long_edge * radius;
    const uint32_t f = sat_cast<uint32_t>(std::floor(sc.s * 0.125f));
    sc.factor = f == 0 ? 1 : std::min<uint32_t>(f, 32);
    sc.box_radius = std::max<uint32_t>(sat_round<uint32_t>(sc.s / float(sc.factor)), 1);
    return sc;
}

void LocalContrastFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

uint32_t LocalContrastFilter::margin(float long_edge) const {
    if (amount == 0.0f) return 0;
    const LocalContrastScale sc = scale(long_edge);
    // The base at a cell comes from two box blurs of r cells each, and a pixel
    // reads the cells on both sides of it: (2r + 2) cells cover that reach
    // where ceil(2s) + 2 cells fall short (when r rounds up).
    const uint64_t m = std::max(uint64_t(sat_cast<uint32_t>(std::ceil(sc.s + sc.s))) + 2ull * sc.factor,
                                (2ull * sc.box_radius + 2) * sc.factor);
    return uint32_t(std::min<uint64_t>(m, UINT32_MAX));
}

Result<StageBox, CoreError> LocalContrastFilter::prepare(const RgbImage& src, const RenderView& view) const {
    // A zero amount builds no planes and passes pixels through.
    if (amount == 0.0f) return make_stage<LocalContrastIdentityStage>();
    const LocalContrastScale sc = scale(view.long_edge);
    // A failed allocation not made through the fallible helpers is reported
    // with the working-set estimate below.
    const uint64_t estimate = uint64_t(src.width()) * src.height() / (uint64_t(sc.factor) * sc.factor) * 32 + 32;
    return guard_alloc(estimate, [&]() -> Result<StageBox, CoreError> {
        LowresGrid grid = LowresGrid::new_aligned(src.width(), src.height(), sc.factor, view.origin_x, view.origin_y);
        const std::size_t cells = grid.cells();
        {
            // Probe for the working planes, released at once; the planes
            // themselves are fallible allocations too.
            std::vector<float> probe;
            KARVELO_TRY(try_reserve(probe, cells * 8));
        }
        const uint32_t pw = uint32_t(grid.plane_width), ph = uint32_t(grid.plane_height);
        const uint32_t r = sc.box_radius;

        // I, the log luminance per cell, is both the guide and the input of the guided filter.
        Plane I = KARVELO_TRY(reduce_log_luma_plane(grid, src));
        Plane mean_I = KARVELO_TRY(box_blur_plane(I, pw, ph, r, r));
        Plane mean_II;
        {
            Plane II = KARVELO_TRY(try_make_plane(cells));
            for_cells(cells, [&](std::size_t i) { II[i] = I[i] * I[i]; });
            // II is released at the end of this scope, once its mean exists.
            mean_II = KARVELO_TRY(box_blur_plane(II, pw, ph, r, r));
        }
        // A replaces mean_II and B replaces mean_I, cell by cell.
        const float eps = epsilon;
        for_cells(cells, [&](std::size_t i) {
            const float m = mean_I[i];
            const float var = std::max(mean_II[i] - m * m, 0.0f);
            // With the guide equal to the input, a = var / (eps + var) and b = mean - a * mean. A
            // flat cell has a near 0, so its base is the local mean, while var 0.2 with eps 0.2
            // gives a = 0.5.
            const float a = var / (eps + var);
            mean_II[i] = a;
            mean_I[i] = m - a * m;
        });
        Plane& A = mean_II;
        Plane& B = mean_I;
        // base first holds mean_A. Each coefficient plane is freed right after its blur to keep
        // the peak memory down.
        Plane base = KARVELO_TRY(box_blur_plane(A, pw, ph, r, r));  // mean_A
        Plane().swap(A);
        {
            const Plane mean_B = KARVELO_TRY(box_blur_plane(B, pw, ph, r, r));
            Plane().swap(B);
            // base = mean_A * I + mean_B, the guided-filter output per cell.
            for_cells(cells, [&](std::size_t i) { base[i] = base[i] * I[i] + mean_B[i]; });
        }
        return make_stage<LocalContrastStage>(std::move(grid), std::move(base), amount);
    });
}

const FilterSchema& LocalContrastFactory::schema() const {
    static const FilterSchema s = build_local_contrast_schema();
    return s;
}

Result<FilterBox, CoreError> LocalContrastFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const double edges = param_number(s, params, "edges");
    const double amount = param_number(s, params, "amount");
    const double radius = param_number(s, params, "radius");
    return make_filter<LocalContrastFilter>(amount, radius, edges);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(local_contrast, karvelo::LocalContrastFactory)
