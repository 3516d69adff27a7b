#include "core/lowres.h"

#include <algorithm>
#include <cmath>

#include "core/colour.h"
#include "core/numeric.h"
#include "core/oklab_batch.h"

namespace karvelo {

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The bilinear tap of pixel `pos` of one axis whose first pixel lies at frame
// position `start` (phase = start mod factor): the centre of the pixel is
// measured in cell units from the frame's first pixel, so a region weighs its
// cells to the last bit as a render of the whole frame does (measured from
// the region's corner, the low bits of the weights differ). With start 0 it
// is the plain rule s = (pos + 0.5) / factor - 0.5.
RowTap frame_tap(uint32_t pos, uint32_t start, uint32_t phase, uint32_t factor, uint64_t cells) noexcept {
    const uint64_t first = (uint64_t(start) - phase) / factor;  // frame cell of the grid's cell 0
    const float s = std::max((float(uint64_t(start) + pos) + 0.5f) / float(factor) - 0.5f, 0.0f);
    const uint64_t cell = sat_cast<uint64_t>(std::floor(s));
    RowTap t;
    if (cell < first) {  // before the first cell's centre: its value alone
        t.y1 = std::min<uint64_t>(1, cells - 1);
        return t;
    }
    const uint64_t at = std::min(cell, first + cells - 1);
    t.y0 = at - first;
    t.y1 = std::min(t.y0 + 1, cells - 1);
    t.fy = s - float(at);
    return t;
}

LowresGrid build(uint32_t width, uint32_t height, uint32_t fx, uint32_t fy, uint32_t sx, uint32_t sy) {
    LowresGrid g;
    g.width = width;
    g.height = height;
    g.factor_x = std::max<uint32_t>(fx, 1);
    g.factor_y = std::max<uint32_t>(fy, 1);
    g.start_x = sx;
    g.start_y = sy;
    g.phase_x = sx % g.factor_x;
    g.phase_y = sy % g.factor_y;
    g.plane_width = std::max<uint64_t>(ceil_div(uint64_t(width) + g.phase_x, g.factor_x), 1);
    g.plane_height = std::max<uint64_t>(ceil_div(uint64_t(height) + g.phase_y, g.factor_y), 1);
    g.x_taps.resize(width);
    for (uint32_t x = 0; x < width; ++x) {
        const RowTap t = frame_tap(x, g.start_x, g.phase_x, g.factor_x, g.plane_width);
        g.x_taps[x] = GridTap{t.y0, t.y1, t.fy};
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
    return build(width, height, factor, factor, aligned_start(origin_x), aligned_start(origin_y));
}

LowresGrid LowresGrid::new_xy_aligned(uint32_t width, uint32_t height, uint32_t factor_x, uint32_t factor_y,
                                      float origin_x, float origin_y) {
    return build(width, height, factor_x, factor_y, aligned_start(origin_x), aligned_start(origin_y));
}

uint32_t aligned_start(float origin) noexcept {
    return sat_cast<uint32_t>(std::max(round_half_away(origin), 0.0f));  // NaN stays NaN and converts to 0
}

uint32_t aligned_phase(float origin, uint32_t factor) noexcept {
    if (factor == 0) return 0;
    return aligned_start(origin) % factor;
}

RowTap LowresGrid::row_tap(uint32_t y) const noexcept {
    return frame_tap(y, start_y, phase_y, factor_y, plane_height);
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
