#include "core/lowres.h"

#include <algorithm>
#include <cmath>

#include "core/colour.h"
#include "core/numeric.h"
#include "core/oklab_batch.h"

namespace karvelo {

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

LowresGrid build(uint32_t width, uint32_t height, uint32_t fx, uint32_t fy, uint32_t px, uint32_t py) {
    LowresGrid g;
    g.width = width;
    g.height = height;
    g.factor_x = std::max<uint32_t>(fx, 1);
    g.factor_y = std::max<uint32_t>(fy, 1);
    g.phase_x = px % g.factor_x;
    g.phase_y = py % g.factor_y;
    g.plane_width = std::max<uint64_t>(ceil_div(uint64_t(width) + g.phase_x, g.factor_x), 1);
    g.plane_height = std::max<uint64_t>(ceil_div(uint64_t(height) + g.phase_y, g.factor_y), 1);
    g.x_taps.resize(width);
    const float f = float(g.factor_x);
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t pos = g.phase_x + x;
        float s = (float(pos) + 0.5f) / f - 0.5f;
        s = std::max(s, 0.0f);
        uint64_t i0 = sat_cast<uint64_t>(std::floor(s));
        i0 = std::min(i0, g.plane_width - 1);
        GridTap& t = g.x_taps[x];
        t.i0 = i0;
        t.i1 = std::min(i0 + 1, g.plane_width - 1);
        t.frac = s - float(i0);
    }
    return g;
}

// Start of a cell along one axis: max(i * factor - phase, 0).
uint32_t cell_start(uint64_t i, uint32_t factor, uint32_t phase) {
    const uint64_t a = i * factor;
    return a > phase ? uint32_t(a - phase) : 0;
}
// End (exclusive): min(max((i + 1) * factor - phase, 0), limit).
uint32_t cell_end(uint64_t i, uint32_t factor, uint32_t phase, uint32_t limit) {
    const uint64_t a = (i + 1) * factor;
    const uint64_t e = a > phase ? a - phase : 0;
    return uint32_t(std::min<uint64_t>(e, limit));
}

}  // namespace

LowresGrid LowresGrid::create(uint32_t width, uint32_t height, uint32_t factor) {
    return build(width, height, factor, factor, 0, 0);
}

LowresGrid LowresGrid::new_xy(uint32_t width, uint32_t height, uint32_t factor_x, uint32_t factor_y) {
    return build(width, height, factor_x, factor_y, 0, 0);
}

LowresGrid LowresGrid::new_aligned(uint32_t width, uint32_t height, uint32_t factor, float origin_x, float origin_y) {
    const uint32_t f = std::max<uint32_t>(factor, 1);
    return build(width, height, f, f, aligned_phase(origin_x, f), aligned_phase(origin_y, f));
}

uint32_t aligned_start(float origin) noexcept {
    return sat_cast<uint32_t>(std::max(round_half_away(origin), 0.0f));  // NaN stays NaN and converts to 0
}

uint32_t aligned_phase(float origin, uint32_t factor) noexcept {
    if (factor == 0) return 0;
    return aligned_start(origin) % factor;
}

RowTap LowresGrid::row_tap(uint32_t y) const noexcept {
    const uint32_t pos = y + phase_y;
    const float v = std::max((float(pos) + 0.5f) / float(factor_y) - 0.5f, 0.0f);
    RowTap t;
    t.y0 = std::min(sat_cast<uint64_t>(std::floor(v)), plane_height - 1);
    t.y1 = std::min(t.y0 + 1, plane_height - 1);
    t.fy = v - float(t.y0);
    return t;
}

uint32_t LowresGrid::cell_x_start(uint64_t i) const noexcept { return cell_start(i, factor_x, phase_x); }
uint32_t LowresGrid::cell_x_end(uint64_t i) const noexcept { return cell_end(i, factor_x, phase_x, width); }
uint32_t LowresGrid::cell_y_start(uint64_t j) const noexcept { return cell_start(j, factor_y, phase_y); }
uint32_t LowresGrid::cell_y_end(uint64_t j) const noexcept { return cell_end(j, factor_y, phase_y, height); }

namespace {

// Adds (0.0722 B + (0.7152 G + 0.2126 R)) / 255 of each pixel to its cell.
void add_luma_row(PixelSlice row, const uint32_t* xb, std::size_t pw, float* cells) {
    for (std::size_t i = 0; i < pw; ++i) {
        float* cell = cells + i;
        const uint32_t x_end = xb[i + 1];
        for (uint32_t x = xb[i]; x < x_end; ++x) {
            const Rgb p = row[x];
            const float y = 0.0722f * float(p.b) + (0.7152f * float(p.g) + 0.2126f * float(p.r));
            *cell += y / 255.0f;
        }
    }
}

}  // namespace

Result<Plane, CoreError> reduce_luma_plane(const LowresGrid& g, const RgbImage& img) {
    auto planes = KARVELO_TRY(reduce_planes_by_row<1>(g, img, add_luma_row));
    return std::move(planes[0]);
}

void reduce_luma_cells(const LowresGrid& g, const RgbImage& img, float* out) {
    reduce_cells_by_row<1>(g, img, out, add_luma_row);
}

Result<Plane, CoreError> reduce_log_luma_plane(const LowresGrid& g, const RgbImage& img) {
    const float* lin = srgb_to_linear_table().data();
    auto planes = KARVELO_TRY(reduce_planes<1>(g, img, [lin](Rgb p) {
        const float y = 0.0722f * lin[p.b] + (0.7152f * lin[p.g] + 0.2126f * lin[p.r]);
        return std::array<float, 1>{std::log2(y + 0.00024414063f)};
    }));
    return std::move(planes[0]);
}

namespace {

// Each row is converted in pieces by the batch conversion (the bits of
// linear_srgb_to_oklab), then its pixels are added to their cells in order.
auto denoise_adder() {
    const float* lin = srgb_to_linear_table().data();
    return [lin](PixelSlice row, const uint32_t* xb, std::size_t pw, float* cells) {
        constexpr uint32_t PIECE = 256;
        float L[PIECE], A[PIECE], B[PIECE];
        std::size_t i = 0;
        const uint32_t width = xb[pw];
        for (uint32_t x0 = 0; x0 < width; x0 += PIECE) {
            const uint32_t m = std::min(PIECE, width - x0);
            srgb8_to_oklab_n(row.data() + x0, lin, L, A, B, m);
            for (uint32_t k = 0; k < m; ++k) {
                while (x0 + k >= xb[i + 1]) ++i;
                float* cell = cells + i * 6;
                const float l = L[k], a = A[k], b = B[k];
                cell[0] += l;
                cell[1] += a;
                cell[2] += b;
                cell[3] += l * l;
                cell[4] += l * a;
                cell[5] += l * b;
            }
        }
    };
}

}  // namespace

Result<std::array<Plane, 6>, CoreError> reduce_denoise_planes(const LowresGrid& g, const RgbImage& img) {
    return reduce_planes_by_row<6>(g, img, denoise_adder());
}

void reduce_denoise_cells(const LowresGrid& g, const RgbImage& img, float* out) {
    reduce_cells_by_row<6>(g, img, out, denoise_adder());
}

}  // namespace karvelo
