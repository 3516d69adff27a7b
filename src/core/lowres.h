// Reduced-resolution planes: a lattice of cells laid over an image, the box
// average that turns pixels into per-cell float planes, and the bilinear
// read-back of a plane value at a full-resolution pixel.
//
// A grid built with new_aligned from a render origin puts its cell borders at
// whole-image positions that are multiples of the factor, so a region render
// sees, over its extent, exactly the cells of a whole-image render at the same
// scale.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/alloc.h"
#include "core/error.h"
#include "core/image.h"
#include "core/parallel.h"
#include "core/result.h"

namespace karvelo {

// Plane (core/plane_pool.h): a working float plane.

// The bilinear tap of one full-resolution column: cells i0 and i1 (i1 is
// min(i0 + 1, plane_width - 1)) and the weight of i1.
struct GridTap {
    uint64_t i0 = 0;
    uint64_t i1 = 0;
    float frac = 0.0f;
    friend bool operator==(const GridTap&, const GridTap&) = default;
};

// The same for one row; computed by each consumer per row, never stored.
struct RowTap {
    uint64_t y0 = 0;
    uint64_t y1 = 0;
    float fy = 0.0f;
    friend bool operator==(const RowTap&, const RowTap&) = default;
};

struct LowresGrid {
    std::vector<GridTap> x_taps;  // one per column of the area
    uint64_t plane_width = 1;
    uint64_t plane_height = 1;
    uint32_t factor_x = 1;
    uint32_t factor_y = 1;
    uint32_t phase_x = 0;
    uint32_t phase_y = 0;
    uint32_t width = 1;   // the area the grid covers, in full-resolution pixels
    uint32_t height = 1;
    // Frame position of the area's top-left pixel (0 for the unaligned
    // grids); phase = start mod factor. Column and row taps measure each
    // pixel from the frame's first pixel, so a region's taps equal the whole
    // frame's to the bit.
    uint32_t start_x = 0;
    uint32_t start_y = 0;

    // Square cells, phase 0 (cells start at the area's top-left pixel).
    static LowresGrid create(uint32_t width, uint32_t height, uint32_t factor);
    // Independent cell width and height, phase 0.
    static LowresGrid new_xy(uint32_t width, uint32_t height, uint32_t factor_x, uint32_t factor_y);
    // Square cells whose borders fall at whole-image multiples of the factor;
    // origin is the area's top-left in the whole image at render scale.
    static LowresGrid new_aligned(uint32_t width, uint32_t height, uint32_t factor, float origin_x, float origin_y);
    // The same with independent cell width and height.
    static LowresGrid new_xy_aligned(uint32_t width, uint32_t height, uint32_t factor_x, uint32_t factor_y,
                                     float origin_x, float origin_y);

    uint64_t cells() const noexcept { return plane_width * plane_height; }
    RowTap row_tap(uint32_t y) const noexcept;

    // Pixel span [start, end) of cell column i (rows: cell row j).
    uint32_t cell_x_start(uint64_t i) const noexcept;
    uint32_t cell_x_end(uint64_t i) const noexcept;
    uint32_t cell_y_start(uint64_t j) const noexcept;
    uint32_t cell_y_end(uint64_t j) const noexcept;
};

// round(origin) (halves away from zero; negative or NaN as 0), saturated to
// 32 bits: the frame position new_aligned lays its cells from.
uint32_t aligned_start(float origin) noexcept;
// aligned_start(origin) modulo factor.
uint32_t aligned_phase(float origin, uint32_t factor) noexcept;

// The bilinear blend of cells i0 and i1 of plane rows r0 and r1: across by
// frac within each row, then down by fy.
inline float lowres_blend(const float* r0, const float* r1, std::size_t i0, std::size_t i1, float frac,
                          float fy) noexcept {
    const float top = r0[i0] + frac * (r0[i1] - r0[i0]);
    const float bottom = r1[i0] + frac * (r1[i1] - r1[i0]);
    return top + fy * (bottom - top);
}

// Bilinear value of one plane at column x of the grid and the given row tap.
inline float sample_lowres(const LowresGrid& g, const float* plane, uint32_t x, const RowTap& rt) noexcept {
    const GridTap& t = g.x_taps[x];
    const std::size_t pw = g.plane_width;
    return lowres_blend(plane + rt.y0 * pw, plane + rt.y1 * pw, t.i0, t.i1, t.frac, rt.fy);
}

// Plane k of a plane set, read as above.
inline float sample_lowres_planes(const LowresGrid& g, std::span<const Plane> planes, uint32_t x, const RowTap& rt,
                                  std::size_t k) noexcept {
    return sample_lowres(g, planes[k].data(), x, rt);
}

// Component k of interleaved N-float cells, as a plane of its own.
template <std::size_t N>
Result<Plane, CoreError> split_plane(std::span<const float> cells, std::size_t k) {
    const std::size_t n = cells.size() / N;
    Plane out = KARVELO_TRY(try_make_plane(n));
    for (std::size_t c = 0; c < n; ++c) out[c] = cells[c * N + k];
    return out;
}
inline Result<Plane, CoreError> split_plane1(std::span<const float> cells, std::size_t k) { return split_plane<1>(cells, k); }
inline Result<Plane, CoreError> split_plane3(std::span<const float> cells, std::size_t k) { return split_plane<3>(cells, k); }
inline Result<Plane, CoreError> split_plane6(std::span<const float> cells, std::size_t k) { return split_plane<6>(cells, k); }

// A float plane in a LargeBuffer: a large one is a mapping of its own whose
// pages the first worker to write them faults in (a few huge pages, no serial
// clearing), so a pass that fills it in parallel costs no single-threaded
// work. Fill::Zero gives zeros.
class FloatBuffer {
public:
    FloatBuffer() noexcept = default;
    static Result<FloatBuffer, CoreError> allocate(std::size_t count, Fill fill) {
        if (count > SIZE_MAX / sizeof(float)) return err(OutOfMemory{UINT64_MAX});
        FloatBuffer b;
        b.bytes_ = KARVELO_TRY(LargeBuffer::allocate(count * sizeof(float), fill));
        return b;
    }
    float* data() noexcept { return reinterpret_cast<float*>(bytes_.data()); }
    const float* data() const noexcept { return reinterpret_cast<const float*>(bytes_.data()); }
    std::size_t size() const noexcept { return bytes_.size() / sizeof(float); }
    std::span<float> span() noexcept { return {data(), size()}; }
    std::span<const float> span() const noexcept { return {data(), size()}; }
    float& operator[](std::size_t i) noexcept { return data()[i]; }
    const float& operator[](std::size_t i) const noexcept { return data()[i]; }
    void release() noexcept { bytes_.release(); }

private:
    LargeBuffer bytes_;
};

// The cell means of N values per pixel over every cell of the grid, written
// interleaved (component k of cell c at buf[c * N + k]) into buf, which holds
// cells() * N zeros. add_row(row, xb, pw, cells) adds the values of each
// pixel of an image row to its cell, cells + i * N for the pixels of cell i
// ([xb[i], xb[i + 1]), xb[pw] the row's end), one pixel after the other from
// the left. One work item per cell row; each cell is summed in 32-bit float
// in row-then-column order and multiplied by the reciprocal of its pixel
// count, so results never depend on the number of workers.
template <std::size_t N, class AddRow>
void reduce_cells_by_row(const LowresGrid& g, const RgbImage& img, float* buf, AddRow&& add_row) {
    static_assert(N >= 1);
    const std::size_t pw = g.plane_width;
    // Column bounds of the cells: cell i covers [xb[i], xb[i + 1]).
    std::vector<uint32_t> xb(pw + 1);
    for (std::size_t i = 0; i < pw; ++i) xb[i] = g.cell_x_start(i);
    xb[pw] = g.cell_x_end(pw - 1);
    par::for_range(g.plane_height, 1, [&](std::size_t jb, std::size_t je) {
        for (std::size_t j = jb; j < je; ++j) {
            float* cells = buf + j * pw * N;
            const uint32_t y_start = g.cell_y_start(j);
            const uint32_t y_end = g.cell_y_end(j);
            for (uint32_t y = y_start; y < y_end; ++y) add_row(img.row(y), xb.data(), pw, cells);
            const uint64_t rows = y_end - y_start;
            for (std::size_t i = 0; i < pw; ++i) {
                float* cell = cells + i * N;
                uint64_t count = uint64_t(xb[i + 1] - xb[i]) * rows;
                if (count == 0) count = 1;
                const float inv = 1.0f / float(count);
                for (std::size_t k = 0; k < N; ++k) cell[k] *= inv;
            }
        }
    });
}

// The same as N planes (component 0 first). Every buffer is a fallible
// allocation.
template <std::size_t N, class AddRow>
Result<std::array<Plane, N>, CoreError> reduce_planes_by_row(const LowresGrid& g, const RgbImage& img,
                                                             AddRow&& add_row) {
    Plane buf = KARVELO_TRY(try_make_plane(std::size_t(g.cells()) * N));
    reduce_cells_by_row<N>(g, img, buf.data(), add_row);
    std::array<Plane, N> out;
    if constexpr (N == 1) {
        out[0] = std::move(buf);
    } else {
        for (std::size_t k = 0; k < N; ++k) out[k] = KARVELO_TRY(split_plane<N>(buf, k));
    }
    return out;
}

// The same with value(pixel) -> std::array<float, N>.
template <std::size_t N, class V>
Result<std::array<Plane, N>, CoreError> reduce_planes(const LowresGrid& g, const RgbImage& img, V&& value) {
    return reduce_planes_by_row<N>(g, img, [&](PixelSlice row, const uint32_t* xb, std::size_t pw, float* cells) {
        for (std::size_t i = 0; i < pw; ++i) {
            float* cell = cells + i * N;
            const uint32_t x_end = xb[i + 1];
            for (uint32_t x = xb[i]; x < x_end; ++x) {
                const std::array<float, N> v = value(row[x]);
                for (std::size_t k = 0; k < N; ++k) cell[k] += v[k];
            }
        }
    });
}

// The instances used by the tone filters.
// (0.0722 B + (0.7152 G + 0.2126 R)) / 255 on the 8-bit codes.
Result<Plane, CoreError> reduce_luma_plane(const LowresGrid& g, const RgbImage& img);
// The same into cells() zeros at out.
void reduce_luma_cells(const LowresGrid& g, const RgbImage& img, float* out);
// log2(linear Rec. 709 luma + 2^-12).
Result<Plane, CoreError> reduce_log_luma_plane(const LowresGrid& g, const RgbImage& img);
// OKLab L, a, b of the linear pixel, then L*L, L*a, L*b.
Result<std::array<Plane, 6>, CoreError> reduce_denoise_planes(const LowresGrid& g, const RgbImage& img);
// The same interleaved (L, a, b, L*L, L*a, L*b per cell) into cells() * 6
// zeros at out.
void reduce_denoise_cells(const LowresGrid& g, const RgbImage& img, float* out);

}  // namespace karvelo
