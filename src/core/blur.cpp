#include "core/blur.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/alloc.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

std::vector<float> gaussian_kernel(float sigma, int32_t radius) {
    const float denom = (sigma + sigma) * sigma;
    std::vector<float> k;
    k.reserve(std::size_t(2) * std::size_t(radius) + 1);
    for (int32_t i = -radius; i <= radius; ++i) {
        const int32_t sq = i * i;
        k.push_back(std::exp(float(-sq) / denom));
    }
    return k;
}

int32_t gaussian_radius(float sigma) noexcept {
    const int32_t r = sat_cast<int32_t>(std::ceil(3.0f * sigma));
    return std::max(r, int32_t{1});
}

namespace {

// out[x] = sum over j of in[clamp(x + j - r)] * k[j], summed from 0 in
// increasing j. The loop runs j outside and x inside so the interior
// vectorises while every output keeps its own summation order.
void blur_row(const float* in, float* out, int64_t width, const std::vector<float>& k, int64_t r) {
    std::fill(out, out + width, 0.0f);
    const int64_t taps = int64_t(k.size());
    for (int64_t j = 0; j < taps; ++j) {
        const float w = k[std::size_t(j)];
        const int64_t off = j - r;
        const int64_t lo = std::clamp<int64_t>(-off, 0, width);           // first x with x + off >= 0
        const int64_t hi = std::clamp<int64_t>(width - off, lo, width);   // first x with x + off >= width
        for (int64_t x = 0; x < lo; ++x) out[x] += in[0] * w;
        const float* src = in + off;
        for (int64_t x = lo; x < hi; ++x) out[x] += src[x] * w;
        for (int64_t x = hi; x < width; ++x) out[x] += in[width - 1] * w;
    }
}

}  // namespace

Result<void, CoreError> gaussian_blur_plane(std::span<float> plane, uint32_t width, uint32_t height, float sigma) {
    const int64_t r = gaussian_radius(sigma);
    std::vector<float> k = gaussian_kernel(sigma, int32_t(r));
    float sum = 0.0f;
    for (float w : k) sum += w;
    for (float& w : k) w = w / sum;

    const std::size_t w = width;
    std::vector<float> scratch = KARVELO_TRY(try_make_vector<float>(w * height));

    par::for_range(height, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t y = b; y < e; ++y) blur_row(plane.data() + y * w, scratch.data() + y * w, int64_t(w), k, r);
    });

    const int64_t h = height;
    par::for_range(height, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t y = b; y < e; ++y) {
            float* out = plane.data() + y * w;
            std::fill(out, out + w, 0.0f);
            for (int64_t j = 0; j < int64_t(k.size()); ++j) {
                const int64_t sy = std::clamp<int64_t>(int64_t(y) + j - r, 0, h - 1);
                const float* src = scratch.data() + std::size_t(sy) * w;
                const float kw = k[std::size_t(j)];
                for (std::size_t x = 0; x < w; ++x) out[x] += src[x] * kw;
            }
        }
    });
    return {};
}

namespace {

// box_filter_line with a caller-supplied prefix buffer (reused across lines).
void box_line(float* v, std::size_t n, uint32_t radius, std::vector<double>& prefix) {
    prefix.resize(n + 1);
    prefix[0] = 0.0;
    for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + double(v[i]);
    const std::size_t m = radius;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t lo = j - std::min(m, j);
        const std::size_t hi = std::min(j + m + 1, n);
        v[j] = float((prefix[hi] - prefix[lo]) / double(hi - lo));
    }
}

}  // namespace

void box_filter_line(std::span<float> line, uint32_t radius) {
    std::vector<double> prefix;
    box_line(line.data(), line.size(), radius, prefix);
}

Result<std::vector<float>, CoreError> box_blur_plane(std::span<const float> plane, uint32_t width, uint32_t height,
                                                     uint32_t radius_x, uint32_t radius_y) {
    const std::size_t w = width, h = height;
    std::vector<float> out = KARVELO_TRY(try_make_vector<float>(w * h));
    std::copy(plane.begin(), plane.begin() + std::ptrdiff_t(w * h), out.begin());
    if (radius_x > 0 && w > 1) {
        par::for_range(h, 1, [&](std::size_t b, std::size_t e) {
            std::vector<double> prefix;
            for (std::size_t y = b; y < e; ++y) box_line(out.data() + y * w, w, radius_x, prefix);
        });
    }
    if (radius_y > 0 && h > 1) {
        // Columns are copied out into one transposed buffer (column x at
        // x * h), filtered there, and written back.
        std::vector<float> cols = KARVELO_TRY(try_make_vector<float>(w * h));
        par::for_range(w, 16, [&](std::size_t b, std::size_t e) {
            for (std::size_t y = 0; y < h; ++y) {
                const float* row = out.data() + y * w;
                for (std::size_t x = b; x < e; ++x) cols[x * h + y] = row[x];
            }
            std::vector<double> prefix;
            for (std::size_t x = b; x < e; ++x) box_line(cols.data() + x * h, h, radius_y, prefix);
        });
        par::for_range(h, 16, [&](std::size_t b, std::size_t e) {
            for (std::size_t y = b; y < e; ++y) {
                float* row = out.data() + y * w;
                for (std::size_t x = 0; x < w; ++x) row[x] = cols[x * h + y];
            }
        });
    }
    return out;
}

}  // namespace karvelo
