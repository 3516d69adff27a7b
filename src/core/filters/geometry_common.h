#pragma once
// Resampling shared by the geometric filters: a bilinear read of the 8-bit
// values and the 2 x 2 supersampled sum around one output pixel centre.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/image.h"
#include "core/numeric.h"

namespace karvelo::geometry {

// Bilinear read of the 8-bit values at (px, py), already clamped into the image.
inline std::array<float, 3> bilinear(const RgbImage& src, float px, float py) noexcept {
    const uint32_t w = src.width(), h = src.height();
    const uint32_t x0 = std::min(sat_cast<uint32_t>(std::floor(px)), w - 1);
    const uint32_t y0 = std::min(sat_cast<uint32_t>(std::floor(py)), h - 1);
    const uint32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const float fx = px - float(x0), fy = py - float(y0);
    const PixelSlice r0 = src.row(y0), r1 = src.row(y1);
    const Rgb a = r0[x0], b = r0[x1], c = r1[x0], d = r1[x1];
    auto lerp2 = [&](float pa, float pb, float pc, float pd) {
        const float top = pa + (pb - pa) * fx;
        const float bottom = pc + (pd - pc) * fx;
        return top + (bottom - top) * fy;
    };
    return {lerp2(a.r, b.r, c.r, d.r), lerp2(a.g, b.g, c.g, d.g), lerp2(a.b, b.b, c.b, d.b)};
}

// Sum of the four bilinear reads at the sub-pixel offsets (+-0.25, +-0.25) of
// the output centre (xx, yy), rows outer. `to_source(x, y)` maps a point to
// source-buffer coordinates; they are clamped to [0, wmax] x [0, hmax] here.
template <class ToSource>
std::array<float, 3> supersample_sum(const RgbImage& src, float xx, float yy, float wmax, float hmax,
                                     ToSource&& to_source) noexcept {
    static constexpr float SUB[2] = {-0.25f, 0.25f};
    std::array<float, 3> sum{0.0f, 0.0f, 0.0f};
    for (float sy : SUB) {
        for (float sx : SUB) {
            const std::array<float, 2> p = to_source(xx + sx, yy + sy);
            const auto v = bilinear(src, std::clamp(p[0], 0.0f, wmax), std::clamp(p[1], 0.0f, hmax));
            sum[0] += v[0];
            sum[1] += v[1];
            sum[2] += v[2];
        }
    }
    return sum;
}

// The output pixel of a four-read sum, scaled by `gain` (1 for a full pixel).
inline Rgb average_of_four(const std::array<float, 3>& sum, float gain = 1.0f) noexcept {
    auto chan = [&](float s) { return uint8_t(std::clamp(s * 0.25f * gain + 0.5f, 0.0f, 255.0f)); };
    return Rgb{chan(sum[0]), chan(sum[1]), chan(sum[2])};
}

// Fills the output band that starts at row `first_row` (rows of src.width()
// pixels): each pixel is `pixel_at(xx, yy)`, given its centre in full-frame
// coordinates (the view origin added).
template <class PixelAt>
void fill_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst, float origin_x, float origin_y,
               PixelAt&& pixel_at) {
    const uint32_t w = src.width();
    const std::size_t rows = dst.size() / w;
    for (std::size_t k = 0; k < rows; ++k) {
        const float yy = float(first_row + k) + origin_y + 0.5f;
        Rgb* out = dst.data() + k * w;
        for (uint32_t x = 0; x < w; ++x) out[x] = pixel_at(float(x) + origin_x + 0.5f, yy);
    }
}

}  // namespace karvelo::geometry
