/*
 * Shrinks and dims stars with grey-scale morphology. The stage processes 32-row bands, cuts each
 * into 512-column strips processed in parallel, and reads 3r extra pixels around each strip. Per
 * channel, an opening (minimum, then maximum) gives the background and the positive residual gives
 * the stars. A further maximum spreads each star's peak into an envelope S. The luma of S passes a
 * smooth threshold that gates replacing the residual with a steeper, dimmed profile.
 * morph_filter_plane does the minimum and maximum filters separably with running-op passes over
 * padded rows and columns.
 */
#include "core/filters/star_reduction.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/colour.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

namespace {

constexpr std::size_t STRIP_WIDTH = 512;
constexpr uint32_t STAR_BAND_ROWS = 32;

class StarReductionStage final : public Stage {
public:
    StarReductionStage(uint64_t radius, float shrink, float dim_factor, float threshold)
        : radius_(radius), shrink_(shrink), dim_factor_(dim_factor), threshold_(threshold) {}

    // The per-row path only copies; the reduction is done in stage_band.
    void stage_row(uint32_t, PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    uint32_t band_rows() const override { return STAR_BAND_ROWS; }

    void stage_band(uint32_t y_first, const RgbImage& src, PixelSliceMut dst) const override {
        const std::size_t W = src.width(), H = src.height();
        const std::size_t n = dst.size() / W;
        // Each output depends on pixels up to 3r away: r each for the minimum, the maximum and the
        // envelope. The cap at H + W keeps 3 * radius from overflowing into a huge span.
        const std::size_t reach = std::size_t(std::min<uint64_t>(3 * radius_, H + W));
        const std::size_t y0 = y_first > reach ? y_first - reach : 0;
        const std::size_t y1 = std::min(H, std::size_t(y_first) + n + reach);
        const std::size_t strips = (W + STRIP_WIDTH - 1) / STRIP_WIDTH;
        const std::vector<std::vector<Rgb>> parts = par::map(
            strips, [&](std::size_t k) { return strip(src, y_first, n, y0, y1, k * STRIP_WIDTH, reach); });
        // Stitches the strips back into the band. The last strip may be narrower than 512.
        for (std::size_t k = 0; k < strips; ++k) {
            const std::size_t x0 = k * STRIP_WIDTH;
            const std::size_t sw = std::min(W, x0 + STRIP_WIDTH) - x0;
            for (std::size_t row = 0; row < n; ++row)
                std::copy_n(parts[k].data() + row * sw, sw, dst.data() + row * W + x0);
        }
    }

private:
    // One strip of one band (star_reduction_strip): n rows of its columns.
    std::vector<Rgb> strip(const RgbImage& src, std::size_t y_first, std::size_t n, std::size_t y0, std::size_t y1,
                           std::size_t x0, std::size_t reach) const {
        const std::size_t W = src.width();
        const std::size_t x1 = std::min(W, x0 + STRIP_WIDTH);
        // The tile covers the strip plus reach on each side, clipped to the image.
        const std::size_t u = x0 > reach ? x0 - reach : 0;
        const std::size_t v = std::min(W, x1 + reach);
        const std::size_t tw = v - u, th = y1 - y0, cells = tw * th;
        const std::size_t r = std::size_t(radius_);
        const auto& lin = srgb_to_linear_table();
        MorphScratch scratch;
        Plane K[3], Bg[3], S[3];
        Plane tmp(cells);
        for (std::size_t c = 0; c < 3; ++c) {
            K[c].resize(cells);
            Bg[c].resize(cells);
            S[c].resize(cells);
            for (std::size_t y = y0; y < y1; ++y) {
                const PixelSlice row = src.row(uint32_t(y));
                float* out = K[c].data() + (y - y0) * tw;
                for (std::size_t x = u; x < v; ++x) {
                    const Rgb p = row[x];
                    out[x - u] = lin[c == 0 ? p.r : (c == 1 ? p.g : p.b)];
                }
            }
            // The opening removes features narrower than the 2r + 1 window and leaves the
            // background Bg.
            morph_filter_plane(K[c], tw, th, r, MorphOp::Minimum, tmp, scratch);
            morph_filter_plane(tmp, tw, th, r, MorphOp::Maximum, Bg[c], scratch);
            for (std::size_t i = 0; i < cells; ++i) tmp[i] = std::max(K[c][i] - Bg[c][i], 0.0f);
            // Dilating the residual gives S, the brightest star value nearby, so the whole star
            // shares one gate and one normalising peak.
            morph_filter_plane(tmp, tw, th, r, MorphOp::Maximum, S[c], scratch);
        }
        // The gate ramps from threshold to twice the threshold. A threshold of 0 or less makes the
        // edges meet, and the hard step is used instead.
        const float t0 = threshold_, t1 = 2.0f * threshold_;
        const std::size_t sw = x1 - x0;
        std::vector<Rgb> out(n * sw);
        for (std::size_t row = 0; row < n; ++row) {
            const std::size_t y = y_first + row;
            const PixelSlice srow = src.row(uint32_t(y));
            for (std::size_t x = x0; x < x1; ++x) {
                const std::size_t P = (y - y0) * tw + (x - u);
                const float Yp = (0.2126f * S[0][P] + 0.7152f * S[1][P]) + 0.0722f * S[2][P];
                float g;
                if (t0 >= t1) {
                    g = Yp >= t0 ? 1.0f : 0.0f;
                } else {
                    const float t = std::clamp((Yp - t0) / (t1 - t0), 0.0f, 1.0f);
                    g = t * t * (3.0f - 2.0f * t);
                }
                Rgb& o = out[row * sw + (x - x0)];
                // A gate of zero or NaN keeps the source pixel.
                if (!(g > 0.0f)) {
                    o = srow[x];
                    continue;
                }
                uint8_t codes[3];
                for (std::size_t c = 0; c < 3; ++c) {
                    const float s = S[c][P];
                    const float U = std::max(K[c][P] - Bg[c][P], 0.0f);
                    // Each value's share of its star's peak is raised to shrink, which is at least
                    // 1, so the star's fainter parts shrink fastest. For s = 0.5, U = 0.25 and
                    // shrink ≈ 2.04, (0.5)^2.04 ≈ 0.243, giving l ≈ 0.12 at dim 1.
                    const float l = (s > 0.0f && U > 0.0f) ? std::pow(U / s, shrink_) * s * dim_factor_ : 0.0f;
                    // g = 1 gives Bg + l, and g = 0 gives back the source's linear value Bg + U.
                    codes[c] = linear_to_srgb8((l - U) * g + (Bg[c][P] + U));
                }
                o = Rgb{codes[0], codes[1], codes[2]};
            }
        }
        return out;
    }

    uint64_t radius_;
    float shrink_;
    float dim_factor_;
    float threshold_;
};

using StarReductionIdentityStage = IdentityStage<StarReductionFilter>;

template <MorphOp Op>
inline float op_of(float a, float b) noexcept {
    if constexpr (Op == MorphOp::Minimum) return a < b ? a : b;
    return a > b ? a : b;
}

// Rows of this many values go through the vector kernel; what is left of a
// row goes one value at a time through the same op.
constexpr std::size_t CHUNK = 16;

// A fixed count lets the loop vectorise; q, a and b must not overlap, and every call passes
// distinct rows.
template <MorphOp Op>
inline void op_chunk(float* __restrict q, const float* __restrict a, const float* __restrict b) noexcept {
    for (std::size_t k = 0; k < CHUNK; ++k) q[k] = op_of<Op>(a[k], b[k]);
}

// q = op(a, b), value by value.
template <MorphOp Op>
inline void op_row(float* __restrict q, const float* __restrict a, const float* __restrict b, std::size_t n) noexcept {
    std::size_t k = 0;
    for (; k + CHUNK <= n; k += CHUNK) op_chunk<Op>(q + k, a + k, b + k);
    for (; k < n; ++k) q[k] = op_of<Op>(a[k], b[k]);
}

// The runs of the running op over windows of L = 2r + 1 items of a padded
// sequence of count + 2r items, each a row of `width` floats (row(j) is
// padded item j): forward runs F restart at every multiple of L, backward
// runs B at every item before one. op(B[x], F[x + 2r]) is then the op over
// the items x .. x + 2r. F and B hold (count + 2r) * width floats.
template <MorphOp Op, class Row>
void van_herk_runs(std::size_t count, std::size_t r, std::size_t width, Row&& row, float* F, float* B) {
    // For r = 1 (L = 3) and a block x0..x2, F = {x0, x0∘x1, x0∘x1∘x2} and B = {x0∘x1∘x2, x1∘x2,
    // x2}. F[3] restarts at x3, so op(B[1], F[3]) covers x1..x3.
    const std::size_t L = 2 * r + 1;
    const std::size_t padded = count + 2 * r;
    for (std::size_t jb = 0; jb < padded; jb += L) {
        const std::size_t je = std::min(jb + L, padded);
        std::copy_n(row(jb), width, F + jb * width);
        for (std::size_t j = jb + 1; j < je; ++j) op_row<Op>(F + j * width, F + (j - 1) * width, row(j), width);
        std::copy_n(row(je - 1), width, B + (je - 1) * width);
        // Counts down from je - 2 to jb; the unsigned decrement in the test stops at jb without
        // wrapping.
        for (std::size_t j = je - 1; j-- > jb;) op_row<Op>(B + j * width, B + (j + 1) * width, row(j), width);
    }
}

template <MorphOp Op>
void morph_plane(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t r, std::span<float> out,
                 MorphScratch& s) {
    // The pad is the op's identity, so positions outside the plane never win.
    const float pad = Op == MorphOp::Minimum ? std::numeric_limits<float>::infinity()
                                             : -std::numeric_limits<float>::infinity();
    s.horizontal.resize(w * h);
    float* hz = s.horizontal.data();
    const std::size_t pw = w + 2 * r, ph = h + 2 * r;
    // Large enough for either pass: padded lanes for the rows, or padded rows of width w for the
    // columns.
    s.forward.resize(std::max(pw * CHUNK, ph * w));
    s.backward.resize(std::max(pw * CHUNK, ph * w));
    float* F = s.forward.data();
    float* B = s.backward.data();

    // Along the rows, CHUNK rows at a time turned to lie side by side:
    // padded item j holds value j - r of each row, the pad outside the row
    // and in the lanes past the last row.
    s.line.resize(pw * CHUNK);
    float* T = s.line.data();
    float res[CHUNK];
    for (std::size_t y0 = 0; y0 < h; y0 += CHUNK) {
        const std::size_t rows = std::min(CHUNK, h - y0);
        // Pads the left and right edges and, in a partial last group, the lanes with no row.
        std::fill(T, T + r * CHUNK, pad);
        std::fill(T + (r + w) * CHUNK, T + pw * CHUNK, pad);
        if (rows < CHUNK)
            for (std::size_t x = 0; x < w; ++x) std::fill(T + (x + r) * CHUNK + rows, T + (x + r + 1) * CHUNK, pad);
        for (std::size_t i = 0; i < rows; ++i) {
            const float* src = plane.data() + (y0 + i) * w;
            // Transposes so that lane i of item x + r holds row y0 + i, letting CHUNK rows share
            // one pass.
            for (std::size_t x = 0; x < w; ++x) T[(x + r) * CHUNK + i] = src[x];
        }
        van_herk_runs<Op>(w, r, CHUNK, [&](std::size_t j) { return T + j * CHUNK; }, F, B);
        for (std::size_t x = 0; x < w; ++x) {
            // Lane i is the window result at column x for row y0 + i; only real rows are stored.
            op_row<Op>(res, B + x * CHUNK, F + (x + 2 * r) * CHUNK, CHUNK);
            for (std::size_t i = 0; i < rows; ++i) hz[(y0 + i) * w + x] = res[i];
        }
    }

    // Along the columns, on whole rows of the horizontal result.
    s.pad_row.assign(w, pad);
    const float* pad_row = s.pad_row.data();
    van_herk_runs<Op>(
        h, r, w, [&](std::size_t j) { return j >= r && j - r < h ? hz + (j - r) * w : pad_row; }, F, B);
    for (std::size_t y = 0; y < h; ++y) op_row<Op>(out.data() + y * w, B + y * w, F + (y + 2 * r) * w, w);
}

}  // namespace

void morph_filter_plane(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t r, MorphOp op,
                        std::span<float> out, MorphScratch& scratch) {
    if (op == MorphOp::Minimum)
        morph_plane<MorphOp::Minimum>(plane, w, h, r, out, scratch);
    else
        morph_plane<MorphOp::Maximum>(plane, w, h, r, out, scratch);
}

FilterSchema build_star_reduction_schema() {
    using namespace schema;
    return filter("star_reduction", 1, "str")
        .add(group("stars", "strGroup",
                   {
                       slider("amount", "strAmount", 0, 80, 1, 30, SliderUnit::Percent).with_hint(),
                       slider("dim", "strDim", 0, 100, 1, 0, SliderUnit::Percent).with_hint(),
                       slider("size", "strSize", 0.05, 0.5, 0.01, 0.15, SliderUnit::Percent).with_hint(),
                       slider("threshold", "strThreshold", 0.2, 10, 0.1, 3, SliderUnit::Percent).with_hint(),
                   }));
}

// Half the size fraction of the long edge, at least 1. For L = 4000 and size 0.0015, the radius is
// 3.
uint64_t StarReductionFilter::radius(float L) const noexcept {
    const uint64_t r = sat_round<uint64_t>((L * size) * 0.5f);
    return r == 0 ? 1 : r;
}

uint32_t StarReductionFilter::margin(float L) const {
    if (!active()) return 0;
    const uint64_t r = radius(L);
    // Three radii, as in stage_band; the result saturates rather than overflowing 32 bits.
    return r > UINT32_MAX / 3 ? UINT32_MAX : uint32_t(3 * r);
}

Result<StageBox, CoreError> StarReductionFilter::prepare(const RgbImage&, const RenderView& view) const {
    // An inactive filter gets a copying stage.
    if (!active()) return make_stage<StarReductionIdentityStage>();
    return make_stage<StarReductionStage>(radius(view.long_edge), shrink, dim_factor, threshold);
}

const FilterSchema& StarReductionFactory::schema() const {
    static const FilterSchema s = build_star_reduction_schema();
    return s;
}

Result<FilterBox, CoreError> StarReductionFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    auto f = std::make_unique<StarReductionFilter>();
    // The amount is clamped to 0..0.8, and shrink = 1 / (1 - a)^2. A value of 0 gives 1 (no
    // change), 0.3 gives ≈ 2.04 and 0.8 gives 25.
    const float a = std::min(std::max(static_cast<float>(param_number(s, params, "amount") / 100.0), 0.0f), 0.8f);
    const float e = 1.0f - a;
    f->shrink = 1.0f / (e * e);
    // A dim of 0% keeps star brightness (factor 1), and 100% gives 0.
    f->dim_factor = 1.0f - static_cast<float>(param_number(s, params, "dim") / 100.0);
    // Size and threshold are percent, so 0.15 becomes 0.0015 of the long edge.
    f->size = static_cast<float>(param_number(s, params, "size") / 100.0);
    f->threshold = static_cast<float>(param_number(s, params, "threshold") / 100.0);
    return FilterBox(std::move(f));
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(star_reduction, karvelo::StarReductionFactory)
