#include "formats/resample.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "core/alloc.h"
#include "core/cpu.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo::formats {

namespace {

// Filter taps for one axis: output i reads len[i] consecutive source samples
// from start[i] with weights w[i * stride ...].
struct Taps {
    std::vector<uint32_t> start, len;
    std::vector<float> w;
    std::size_t stride = 0;
};

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Taps of `count` consecutive outputs of the grid that gives each output
// `scale` source samples, from output number first (plus a fraction
// `phase` of one) on. The kernel reads the source samples [0, src_len) its
// support covers, so a window of a grid has the taps of the same outputs of
// the whole grid.
Taps make_taps(uint32_t src_len, double scale, uint32_t first, double phase, uint32_t count, bool smooth) {
    const double fscale = std::max(scale, 1.0);
    const double support = smooth ? 3.0 * fscale : 0.5 * scale;
    Taps t;
    t.stride = std::size_t(std::ceil(support * 2.0)) + 2;
    t.start.resize(count);
    t.len.resize(count);
    t.w.assign(t.stride * count, 0.0f);
    std::vector<double> tmp(t.stride);
    for (uint32_t i = 0; i < count; ++i) {
        const double center = (double(uint64_t(first) + i) + 0.5 + phase) * scale;
        int64_t j0 = int64_t(std::floor(center - support));
        int64_t j1 = int64_t(std::ceil(center + support));
        j0 = std::max<int64_t>(j0, 0);
        j1 = std::min<int64_t>(j1, src_len);
        double sum = 0.0;
        std::size_t n = 0;
        for (int64_t j = j0; j < j1 && n < t.stride; ++j) {
            double wt;
            if (smooth) {
                wt = lanczos3((double(j) + 0.5 - center) / fscale);
            } else {  // the part of source pixel j inside [center - support, center + support)
                const double a = std::max(double(j), center - support);
                const double b = std::min(double(j) + 1.0, center + support);
                wt = std::max(0.0, b - a);
            }
            tmp[n++] = wt;
            sum += wt;
        }
        // Drop zero weights at both ends.
        std::size_t lo = 0, hi = n;
        while (lo < hi && tmp[lo] == 0.0) ++lo;
        while (hi > lo && tmp[hi - 1] == 0.0) --hi;
        if (lo == hi || sum == 0.0) {  // cannot happen for valid sizes; keep nearest
            lo = 0; hi = 1; tmp[0] = 1.0; sum = 1.0;
            j0 = std::min<int64_t>(int64_t(center), src_len - 1);
        }
        t.start[i] = uint32_t(j0 + int64_t(lo));
        t.len[i] = uint32_t(hi - lo);
        for (std::size_t k = lo; k < hi; ++k) t.w[i * t.stride + (k - lo)] = float(tmp[k] / sum);
    }
    return t;
}

// Vertical weights in fixed point: Q14, each output's weights summing to
// exactly 1 << 14, so sums stay exact in 32-bit integers (and every code path
// gives the same result) while the rounding of a weight moves the result by
// less than a fifth of a code.
constexpr int VERTICAL_SHIFT = 14;

struct FixedTaps {
    std::vector<uint32_t> start, len;
    std::vector<int16_t> w;
    std::vector<int32_t> pairs;  // (w[k], w[k+1]) packed as two 16-bit halves, pair_stride per output
    std::size_t stride = 0, pair_stride = 0;
};

FixedTaps fixed_taps(const Taps& t) {
    FixedTaps f;
    f.start = t.start;
    f.len = t.len;
    f.stride = t.stride;
    f.w.assign(t.w.size(), 0);
    for (std::size_t i = 0; i < t.start.size(); ++i) {
        int32_t sum = 0;
        std::size_t big = 0;
        for (uint32_t k = 0; k < t.len[i]; ++k) {
            const float w = t.w[i * t.stride + k];
            const int16_t q = sat_round<int16_t>(w * float(1 << VERTICAL_SHIFT));
            f.w[i * f.stride + k] = q;
            sum += q;
            if (std::abs(w) > std::abs(t.w[i * t.stride + big])) big = k;
        }
        f.w[i * f.stride + big] = int16_t(f.w[i * f.stride + big] + ((1 << VERTICAL_SHIFT) - sum));
    }
    f.pair_stride = (f.stride + 1) / 2;
    f.pairs.assign(f.pair_stride * t.start.size(), 0);
    for (std::size_t i = 0; i < t.start.size(); ++i) {
        for (uint32_t k = 0; k < t.len[i]; k += 2) {
            const uint16_t lo = uint16_t(f.w[i * f.stride + k]);
            const uint16_t hi = k + 1 < t.len[i] ? uint16_t(f.w[i * f.stride + k + 1]) : uint16_t(0);
            f.pairs[i * f.pair_stride + k / 2] = int32_t(uint32_t(lo) | (uint32_t(hi) << 16));
        }
    }
    return f;
}

#if KARVELO_AVX2_BUILDS
#define KARVELO_RESAMPLE_AVX2 1

bool have_avx2() { return cpu::avx2(cpu::Kernel::Resample); }

// 16 bytes widened to 16-bit lanes.
KARVELO_TARGET_AVX2 inline __m256i widen(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Two taps at a time: bytes of rows k and k+1 widened and interleaved, then
// multiplied by the weight pair and added in 32 bits (vpmaddwd), 32 elements
// per step. Answers how many elements it did (a multiple of 32).
KARVELO_TARGET_AVX2 std::size_t vertical_pass_avx2(const uint8_t* const* rows, const int32_t* pairs, uint32_t taps,
                                                   std::size_t n, int32_t* out) {
    std::size_t i = 0;
    const __m256i zero = _mm256_setzero_si256();
    for (; i + 32 <= n; i += 32) {
        __m256i lo0 = zero, hi0 = zero, lo1 = zero, hi1 = zero;
        for (uint32_t k = 0; k < taps; k += 2) {
            const __m256i wp = _mm256_set1_epi32(pairs[k / 2]);
            const uint8_t* ra = rows[k] + i;
            // An odd last tap pairs with itself under a zero weight.
            const uint8_t* rb = (k + 1 < taps ? rows[k + 1] : rows[k]) + i;
            const __m256i a0 = widen(ra), b0 = widen(rb), a1 = widen(ra + 16), b1 = widen(rb + 16);
            lo0 = _mm256_add_epi32(lo0, _mm256_madd_epi16(_mm256_unpacklo_epi16(a0, b0), wp));
            hi0 = _mm256_add_epi32(hi0, _mm256_madd_epi16(_mm256_unpackhi_epi16(a0, b0), wp));
            lo1 = _mm256_add_epi32(lo1, _mm256_madd_epi16(_mm256_unpacklo_epi16(a1, b1), wp));
            hi1 = _mm256_add_epi32(hi1, _mm256_madd_epi16(_mm256_unpackhi_epi16(a1, b1), wp));
        }
        // The unpacks work per 128-bit lane: lo holds elements 0-3 and 8-11,
        // hi holds 4-7 and 12-15.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute2x128_si256(lo0, hi0, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8), _mm256_permute2x128_si256(lo0, hi0, 0x31));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16), _mm256_permute2x128_si256(lo1, hi1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 24), _mm256_permute2x128_si256(lo1, hi1, 0x31));
    }
    return i;
}
#endif

// Vertical pass: out[i] = sum over k of w[k] * rows[k][i], in Q14.
void vertical_pass(const uint8_t* const* rows, const int16_t* w, const int32_t* pairs, uint32_t taps, std::size_t n,
                   int32_t* out) {
    std::size_t i = 0;
#if defined(KARVELO_RESAMPLE_AVX2)
    if (have_avx2()) i = vertical_pass_avx2(rows, pairs, taps, n, out);
#else
    (void)pairs;
#endif
    for (; i < n; ++i) {
        int32_t a = 0;
        for (uint32_t k = 0; k < taps; ++k) a += int32_t(w[k]) * rows[k][i];
        out[i] = a;
    }
}

// Horizontal taps laid out for the pixel-pair loop: for output x, tap pairs
// (k, k+1) as eight floats {w_k x4, w_k+1 x4}, already scaled from the
// vertical pass's fixed point back to codes (a power of two, so exact); an
// odd tap count is padded with a zero weight.
struct PairTaps {
    std::vector<float> w;
    std::vector<uint32_t> start, pairs;
    std::size_t stride = 0;  // floats per output pixel
};

PairTaps pair_taps(const Taps& t, uint32_t width) {
    constexpr float unit = 1.0f / float(1 << VERTICAL_SHIFT);
    PairTaps p;
    const std::size_t max_pairs = (t.stride + 1) / 2;
    p.stride = max_pairs * 8;
    p.w.assign(p.stride * width, 0.0f);
    p.start = t.start;
    p.pairs.resize(width);
    for (uint32_t x = 0; x < width; ++x) {
        p.pairs[x] = (t.len[x] + 1) / 2;
        for (uint32_t k = 0; k < t.len[x]; ++k)
            for (int c = 0; c < 4; ++c) p.w[x * p.stride + 4 * k + c] = t.w[x * t.stride + k] * unit;
    }
    return p;
}

// The vertical pass's row (RGB, 32-bit fixed point) is read with this many
// spare zero elements after it: the vector loads read one pixel and a bit
// beyond the last tap.
constexpr std::size_t ROW_PAD = 8;

#if defined(KARVELO_RESAMPLE_AVX2)
KARVELO_TARGET_AVX2 void horizontal_pass_avx2(const int32_t* row, const PairTaps& t, uint32_t width, uint8_t* out) {
    // Pixels k and k+1 of a pair, as {R G B x | R G B x} from eight ints.
    const __m256i spread = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    for (uint32_t x = 0; x < width; ++x) {
        const float* w = t.w.data() + std::size_t(x) * t.stride;
        const int32_t* p = row + std::size_t(t.start[x]) * 3;
        __m256 a0 = _mm256_setzero_ps(), a1 = a0;
        const uint32_t pairs = t.pairs[x];
        uint32_t k = 0;
        for (; k + 1 < pairs; k += 2) {
            const __m256i v0 = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 6 * k)), spread);
            const __m256i v1 = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 6 * k + 6)), spread);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(w + 8 * k), _mm256_cvtepi32_ps(v0)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(w + 8 * k + 8), _mm256_cvtepi32_ps(v1)));
        }
        if (k < pairs) {
            const __m256i v0 = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 6 * k)), spread);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(w + 8 * k), _mm256_cvtepi32_ps(v0)));
        }
        const __m256 a = _mm256_add_ps(a0, a1);
        __m128 v = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        v = _mm_min_ps(_mm_max_ps(_mm_add_ps(v, _mm_set1_ps(0.5f)), _mm_setzero_ps()), _mm_set1_ps(255.0f));
        alignas(16) int32_t c[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(c), _mm_cvttps_epi32(v));
        out[3 * x] = uint8_t(c[0]);
        out[3 * x + 1] = uint8_t(c[1]);
        out[3 * x + 2] = uint8_t(c[2]);
    }
}
#endif

// Horizontal pass into RGB codes. Each channel sums its taps in four running
// sums by tap number modulo 4, joined as (S0 + S2) + (S1 + S3); then v + 0.5
// is clamped to [0, 255] and truncated (the scale255_to_code rule). Every
// path computes exactly this.
void horizontal_pass(const int32_t* row, const PairTaps& t, uint32_t width, uint8_t* out) {
#if defined(KARVELO_RESAMPLE_AVX2)
    if (have_avx2()) return horizontal_pass_avx2(row, t, width, out);
#endif
    for (uint32_t x = 0; x < width; ++x) {
        const float* w = t.w.data() + std::size_t(x) * t.stride;
        const int32_t* p = row + std::size_t(t.start[x]) * 3;
        const uint32_t taps = 2 * t.pairs[x];
#if defined(__SSE2__)
        __m128 s[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        for (uint32_t k = 0; k < taps; ++k) {
            const __m128 v = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * k)));
            s[k % 4] = _mm_add_ps(s[k % 4], _mm_mul_ps(_mm_loadu_ps(w + 4 * k), v));
        }
        __m128 v = _mm_add_ps(_mm_add_ps(s[0], s[2]), _mm_add_ps(s[1], s[3]));
        v = _mm_min_ps(_mm_max_ps(_mm_add_ps(v, _mm_set1_ps(0.5f)), _mm_setzero_ps()), _mm_set1_ps(255.0f));
        alignas(16) int32_t c[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(c), _mm_cvttps_epi32(v));
        out[3 * x] = uint8_t(c[0]);
        out[3 * x + 1] = uint8_t(c[1]);
        out[3 * x + 2] = uint8_t(c[2]);
#else
        for (int c = 0; c < 3; ++c) {
            float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (uint32_t k = 0; k < taps; ++k) s[k % 4] = s[k % 4] + w[4 * k + c] * float(p[3 * k + c]);
            out[3 * x + c] = scale255_to_code((s[0] + s[2]) + (s[1] + s[3]));
        }
#endif
    }
}

// dst from the source columns [x0, x0 + cols) and the rows from y0 on, with
// taps counted from x0 and y0.
void resample(const RgbImage& src, const Taps& taps_x, const Taps& taps_y, uint32_t x0, uint32_t cols, uint32_t y0,
              RgbImage& dst) {
    const PairTaps tx = pair_taps(taps_x, dst.width());
    const FixedTaps ty = fixed_taps(taps_y);
    const std::size_t n = std::size_t(cols) * 3;
    const std::size_t x_off = std::size_t(x0) * 3;
    // Rows per parallel piece: enough work per piece to pay for scheduling.
    const std::size_t grain = std::max<std::size_t>(1, 65536 / std::max<std::size_t>(n, 1));
    par::for_range(dst.height(), grain, [&](std::size_t b, std::size_t e) {
        std::vector<int32_t> column(n + ROW_PAD, 0);
        std::vector<const uint8_t*> rows(ty.stride);
        for (std::size_t y = b; y < e; ++y) {
            for (uint32_t k = 0; k < ty.len[y]; ++k) {
                rows[k] = src.data() + (std::size_t(y0) + ty.start[y] + k) * src.stride() + x_off;
            }
            vertical_pass(rows.data(), ty.w.data() + y * ty.stride, ty.pairs.data() + y * ty.pair_stride, ty.len[y], n,
                          column.data());
            horizontal_pass(column.data(), tx, dst.width(), dst.data() + y * dst.stride());
        }
    });
}

}  // namespace

Result<RgbImage, FormatError> resize_rgb8_area(const RgbImage& src, const Rect& area, uint32_t width, uint32_t height,
                                               bool smooth) {
    if (width == 0 || height == 0) return err(CoreError(ZeroSize{}));
    if (area.w == 0 || area.h == 0 || uint64_t(area.x) + area.w > src.width() ||
        uint64_t(area.y) + area.h > src.height()) {
        return err(CoreError(RectOutside{area.x, area.y, area.w, area.h, src.width(), src.height()}));
    }
    if (width == area.w && height == area.h) {
        if (area.x == 0 && area.y == 0 && area.w == src.width() && area.h == src.height()) {
            auto copy = src.try_clone();
            if (!copy) return err(std::move(copy).error());
            return std::move(copy).value();
        }
        auto part = src.crop(area);
        if (!part) return err(std::move(part).error());
        return std::move(part).value();
    }
    auto dst = RgbImage::create(width, height);
    if (!dst) return err(std::move(dst).error());
    try {
        const Taps tx = make_taps(area.w, double(area.w) / double(width), 0, 0.0, width, smooth);
        const Taps ty = make_taps(area.h, double(area.h) / double(height), 0, 0.0, height, smooth);
        resample(src, tx, ty, area.x, area.w, area.y, dst.value());
    } catch (const std::bad_alloc&) {
        return err(CoreError(OutOfMemory{uint64_t(area.w) * 3 * sizeof(float)}));
    }
    return std::move(dst).value();
}

Result<RgbImage, FormatError> resize_rgb8_window(const RgbImage& src, const GridAxis& x, const GridAxis& y,
                                                 bool smooth) {
    if (x.count == 0 || y.count == 0) return err(CoreError(ZeroSize{}));
    // Every pixel of the window lies inside the source: first + phase + count
    // is at most the grid's length over the whole source, src_len * out / span.
    const auto fits = [](const GridAxis& a, uint32_t src_len) {
        if (a.span == 0 || a.out == 0 || !(a.phase >= 0.0 && a.phase < 1.0)) return false;
        const double end = double(uint64_t(a.first) + a.count) * a.span + a.phase * a.span;
        return end <= double(src_len) * a.out + 1e-6 * a.span;
    };
    if (!fits(x, src.width()) || !fits(y, src.height())) {
        const auto grid_len = [](const GridAxis& a, uint32_t src_len) {
            return a.span == 0 ? 0u : uint32_t(std::min<uint64_t>(uint64_t(src_len) * a.out / a.span, 0xFFFFFFFFu));
        };
        return err(CoreError(
            RectOutside{x.first, y.first, x.count, y.count, grid_len(x, src.width()), grid_len(y, src.height())}));
    }
    // One source pixel per output pixel on both axes: the window is a crop.
    if (x.span == x.out && y.span == y.out && x.phase == 0.0 && y.phase == 0.0) {
        auto part = src.crop(Rect{x.first, y.first, x.count, y.count});
        if (!part) return err(std::move(part).error());
        return std::move(part).value();
    }
    auto dst = RgbImage::create(x.count, y.count);
    if (!dst) return err(std::move(dst).error());
    try {
        Taps tx = make_taps(src.width(), double(x.span) / double(x.out), x.first, x.phase, x.count, smooth);
        const Taps ty = make_taps(src.height(), double(y.span) / double(y.out), y.first, y.phase, y.count, smooth);
        // Only the columns the horizontal taps read go through the vertical pass.
        uint32_t c0 = src.width(), c1 = 0;
        for (uint32_t i = 0; i < x.count; ++i) {
            c0 = std::min(c0, tx.start[i]);
            c1 = std::max(c1, tx.start[i] + tx.len[i]);
        }
        for (uint32_t& s : tx.start) s -= c0;
        resample(src, tx, ty, c0, c1 - c0, 0, dst.value());
    } catch (const std::bad_alloc&) {
        return err(CoreError(OutOfMemory{uint64_t(src.width()) * 3 * sizeof(float)}));
    }
    return std::move(dst).value();
}

Result<RgbImage, FormatError> resize_rgb8(const RgbImage& src, uint32_t width, uint32_t height, bool smooth) {
    return resize_rgb8_area(src, Rect{0, 0, src.width(), src.height()}, width, height, smooth);
}

}  // namespace karvelo::formats
