#include "core/blur.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/alloc.h"
#include "core/cpu.h"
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

#pragma GCC diagnostic ignored "-Wpsabi"

// out[x] += src[x] * w for x < n, eight elements at a time in vector lanes
// (the same multiply and add per element; src and out never overlap).
[[gnu::always_inline]] inline void add_scaled(float* out, const float* src, float w, std::size_t n) noexcept {
    using f8 = float __attribute__((vector_size(32)));
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8) {
        f8 a, b;
        std::memcpy(&a, out + x, sizeof a);
        std::memcpy(&b, src + x, sizeof b);
        a += b * w;
        std::memcpy(out + x, &a, sizeof a);
    }
    for (; x < n; ++x) out[x] += src[x] * w;
}

// out[x] = sum over j of in[clamp(x + j - r)] * k[j], summed from 0 in
// increasing j. The loop runs j outside and x inside so the interior runs in
// vector lanes while every output keeps its own summation order.
[[gnu::always_inline]] inline void blur_row(const float* in, float* out, int64_t width, const float* k, int64_t taps,
                                            int64_t r) noexcept {
    std::fill(out, out + width, 0.0f);
    for (int64_t j = 0; j < taps; ++j) {
        const float w = k[j];
        const int64_t off = j - r;
        const int64_t lo = std::clamp<int64_t>(-off, 0, width);           // first x with x + off >= 0
        const int64_t hi = std::clamp<int64_t>(width - off, lo, width);   // first x with x + off >= width
        for (int64_t x = 0; x < lo; ++x) out[x] += in[0] * w;
        add_scaled(out + lo, in + off + lo, w, std::size_t(hi - lo));
        for (int64_t x = hi; x < width; ++x) out[x] += in[width - 1] * w;
    }
}

// The rows [b, e) of each pass of gaussian_blur_plane: rows of `plane` blurred
// into `scratch`, then columns of `scratch` blurred back into `plane`, each
// output summed from 0 in increasing tap order. The x loops run in vector
// lanes; built for AVX2 as well where the processor has it, with the same operations per
// element (wider lanes, no contraction), so the bits do not depend on it.
struct GaussianPass {
    float* plane;
    float* scratch;
    std::size_t w;
    int64_t h;
    const float* k;
    int64_t taps;
    int64_t r;
};

[[gnu::always_inline]] inline void gaussian_rows_body(const GaussianPass& p, std::size_t b, std::size_t e) noexcept {
    for (std::size_t y = b; y < e; ++y) blur_row(p.plane + y * p.w, p.scratch + y * p.w, int64_t(p.w), p.k, p.taps, p.r);
}

[[gnu::always_inline]] inline void gaussian_columns_body(const GaussianPass& p, std::size_t b, std::size_t e) noexcept {
    const std::size_t w = p.w;
    for (std::size_t y = b; y < e; ++y) {
        float* out = p.plane + y * w;
        std::fill(out, out + w, 0.0f);
        for (int64_t j = 0; j < p.taps; ++j) {
            const int64_t sy = std::clamp<int64_t>(int64_t(y) + j - p.r, 0, p.h - 1);
            const float* src = p.scratch + std::size_t(sy) * w;
            const float kw = p.k[j];
            add_scaled(out, src, kw, w);
        }
    }
}

using GaussianPassFn = void (*)(const GaussianPass&, std::size_t, std::size_t) noexcept;

void gaussian_rows_generic(const GaussianPass& p, std::size_t b, std::size_t e) noexcept { gaussian_rows_body(p, b, e); }
void gaussian_columns_generic(const GaussianPass& p, std::size_t b, std::size_t e) noexcept {
    gaussian_columns_body(p, b, e);
}

#if KARVELO_AVX2_BUILDS
KARVELO_TARGET_AVX2 void gaussian_rows_avx2(const GaussianPass& p, std::size_t b, std::size_t e) noexcept {
    gaussian_rows_body(p, b, e);
}
KARVELO_TARGET_AVX2 void gaussian_columns_avx2(const GaussianPass& p, std::size_t b, std::size_t e) noexcept {
    gaussian_columns_body(p, b, e);
}
#endif

GaussianPassFn gaussian_rows_fn() noexcept {
#if KARVELO_AVX2_BUILDS
    if (cpu::avx2(cpu::Kernel::Blur)) return &gaussian_rows_avx2;
#endif
    return &gaussian_rows_generic;
}

GaussianPassFn gaussian_columns_fn() noexcept {
#if KARVELO_AVX2_BUILDS
    if (cpu::avx2(cpu::Kernel::Blur)) return &gaussian_columns_avx2;
#endif
    return &gaussian_columns_generic;
}

}  // namespace

Result<void, CoreError> gaussian_blur_plane(std::span<float> plane, uint32_t width, uint32_t height, float sigma) {
    const int64_t r = gaussian_radius(sigma);
    std::vector<float> k = gaussian_kernel(sigma, int32_t(r));
    float sum = 0.0f;
    for (float w : k) sum += w;
    for (float& w : k) w = w / sum;

    const std::size_t w = width;
    // The row pass writes every scratch value before the column pass reads
    // it, so the buffer needs no clearing; a large one is a mapping of its
    // own whose pages the row workers touch first.
    LargeBuffer scratch = KARVELO_TRY(LargeBuffer::allocate(w * height * sizeof(float), Fill::Unspecified));

    const GaussianPassFn rows = gaussian_rows_fn();
    const GaussianPassFn columns = gaussian_columns_fn();
    const GaussianPass pass{plane.data(), reinterpret_cast<float*>(scratch.data()), w, int64_t(height), k.data(),
                            int64_t(k.size()), r};
    par::for_range(height, 1, [&](std::size_t b, std::size_t e) { rows(pass, b, e); });
    par::for_range(height, 1, [&](std::size_t b, std::size_t e) { columns(pass, b, e); });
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

namespace {

// box_line over k <= K lines side by side: element i of line l is at
// base[l * line_step + i * elem_step]. Each line gets the prefix sums and
// means of box_line, in the same order (its own lane of the prefix rows), so
// the values are the same; the lanes only let independent lines overlap.
template <std::size_t K>
void box_lines(float* base, std::size_t line_step, std::size_t elem_step, std::size_t n, std::size_t k,
               uint32_t radius, std::vector<double>& prefix) {
    prefix.resize((n + 1) * K);
    double* p = prefix.data();
    for (std::size_t l = 0; l < K; ++l) p[l] = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double* a = p + i * K;
        double* b = p + (i + 1) * K;
        const float* v = base + i * elem_step;
        if (k == K) {
            for (std::size_t l = 0; l < K; ++l) b[l] = a[l] + double(v[l * line_step]);
        } else {
            for (std::size_t l = 0; l < k; ++l) b[l] = a[l] + double(v[l * line_step]);
        }
    }
    const std::size_t m = radius;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t lo = j - std::min(m, j);
        const std::size_t hi = std::min(j + m + 1, n);
        const double count = double(hi - lo);
        const double* ph = p + hi * K;
        const double* pl = p + lo * K;
        float* v = base + j * elem_step;
        if (k == K) {
            for (std::size_t l = 0; l < K; ++l) v[l * line_step] = float((ph[l] - pl[l]) / count);
        } else {
            for (std::size_t l = 0; l < k; ++l) v[l * line_step] = float((ph[l] - pl[l]) / count);
        }
    }
}

}  // namespace

void box_blur_into(const float* in, std::size_t in_stride, std::span<float> out_plane, uint32_t width, uint32_t height,
                   uint32_t radius_x, uint32_t radius_y) {
    const std::size_t w = width, h = height;
    float* out = out_plane.data();
    // Rows are copied in and filtered by the same work item, eight rows side
    // by side.
    constexpr std::size_t ROWS = 8;
    par::for_range(h, 1, [&](std::size_t b, std::size_t e) {
        std::vector<double> prefix;
        for (std::size_t y = b; y < e; ++y) {
            float* row = out + y * w;
            const float* src = in + y * w * in_stride;
            for (std::size_t x = 0; x < w; ++x) row[x] = src[x * in_stride];
        }
        if (radius_x > 0 && w > 1) {
            for (std::size_t y = b; y < e; y += ROWS)
                box_lines<ROWS>(out + y * w, w, 1, w, std::min(ROWS, e - y), radius_x, prefix);
        }
    });
    if (radius_y > 0 && h > 1) {
        // Columns in place, sixteen side by side.
        constexpr std::size_t COLS = 16;
        par::for_range(w, COLS, [&](std::size_t b, std::size_t e) {
            std::vector<double> prefix;
            for (std::size_t x = b; x < e; x += COLS)
                box_lines<COLS>(out + x, 1, w, h, std::min(COLS, e - x), radius_y, prefix);
        });
    }
}

Result<Plane, CoreError> box_blur_plane(std::span<const float> plane, uint32_t width, uint32_t height,
                                        uint32_t radius_x, uint32_t radius_y) {
    Plane out = KARVELO_TRY(try_make_plane(std::size_t(width) * height));
    box_blur_into(plane.data(), 1, out, width, height, radius_x, radius_y);
    return out;
}

}  // namespace karvelo
