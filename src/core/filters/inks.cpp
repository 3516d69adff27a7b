/*
 * Carries out the ink model's numeric steps: a damped Gauss-Newton fit of coverages in log
 * transmittance, the encoding of linear float rows to 8-bit sRGB (eight lanes at a time where AVX2
 * runs, one pixel at a time otherwise), and the PlateBand working buffer. The PlateBand
 * constructor works out which source rows the band's plates read. load_strip then samples the
 * separation table once per needed source pixel into per-value planes. coverage gives each plate a
 * pointer shifted by its offset, and callers fill_colour, multiply the inks in and encode, strip
 * by strip, after load_strip.
 */
#include "core/filters/inks.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/colour.h"


namespace karvelo {

namespace {

void rows_to_srgb8_scalar(const float* r, const float* g, const float* b, Rgb* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = Rgb{linear_to_srgb8(r[i]), linear_to_srgb8(g[i]), linear_to_srgb8(b[i])};
}

#if KARVELO_PRINT_LANES
// linear_to_srgb8 on eight lanes, test for test: v <= 0 or NaN gives 0, v >= 1
// gives 255, otherwise the interpolated table value plus 0.5, clamped and
// truncated. Lanes that take a fixed code read table entry 0.
KARVELO_AVX2_INLINE __m256i encode_v(__m256 v, const float* t) {
    // NGT_UQ is also true for NaN, so NaN lanes count as low like v <= 0; zeroing low and high
    // lanes at the next step makes them read table entry 0.
    const __m256 low = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_NGT_UQ);
    const __m256 high = _mm256_cmp_ps(v, _mm256_set1_ps(1.0f), _CMP_GE_OQ);
    const __m256 s = _mm256_mul_ps(_mm256_andnot_ps(_mm256_or_ps(low, high), v), _mm256_set1_ps(8192.0f));
    // The min keeps i at most 8191, so the second gather reads at most entry 8192.
    const __m256i i = _mm256_min_epi32(_mm256_cvttps_epi32(s), _mm256_set1_epi32(8191));
    const __m256 f = _mm256_sub_ps(s, _mm256_cvtepi32_ps(i));
    const __m256 t0 = _mm256_i32gather_ps(t, i, 4);
    const __m256 t1 = _mm256_i32gather_ps(t + 1, i, 4);
    const __m256 y = _mm256_add_ps(_mm256_add_ps(t0, _mm256_mul_ps(_mm256_sub_ps(t1, t0), f)), _mm256_set1_ps(0.5f));
    const __m256 y_low = _mm256_cmp_ps(y, _mm256_setzero_ps(), _CMP_NGT_UQ);
    const __m256 y_high = _mm256_cmp_ps(y, _mm256_set1_ps(255.0f), _CMP_GE_OQ);
    __m256i code = _mm256_cvttps_epi32(_mm256_andnot_ps(_mm256_or_ps(y_low, y_high), y));
    const __m256i c255 = _mm256_set1_epi32(255);
    // High wins over low: any lane with v >= 1 or y >= 255 gets 255 here.
    code = _mm256_blendv_epi8(code, c255, _mm256_castps_si256(_mm256_or_ps(y_high, high)));
    // Clears lanes that are low (v <= 0, NaN, or y <= 0) unless v >= 1, matching the scalar test
    // order.
    code = _mm256_andnot_si256(_mm256_castps_si256(_mm256_andnot_ps(high, _mm256_or_ps(y_low, low))), code);
    return code;
}

KARVELO_TARGET_AVX2 void rows_to_srgb8_avx2(const float* r, const float* g, const float* b, Rgb* out,
                                            std::size_t n) noexcept {
    const float* t = linear_to_srgb_table().data();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        alignas(32) int32_t cr[8], cg[8], cb[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(cr), encode_v(_mm256_loadu_ps(r + i), t));
        _mm256_store_si256(reinterpret_cast<__m256i*>(cg), encode_v(_mm256_loadu_ps(g + i), t));
        _mm256_store_si256(reinterpret_cast<__m256i*>(cb), encode_v(_mm256_loadu_ps(b + i), t));
        // Codes are already in [0, 255], so the narrowing keeps them.
        for (int k = 0; k < 8; ++k) out[i + k] = Rgb{uint8_t(cr[k]), uint8_t(cg[k]), uint8_t(cb[k])};
    }
    // The tail of fewer than eight pixels goes through the scalar loop; for n = 20 that is two
    // groups, then 4 pixels.
    rows_to_srgb8_scalar(r + i, g + i, b + i, out + i, n - i);
}
#endif

}  // namespace

#if KARVELO_PRINT_LANES
namespace {
KARVELO_TARGET_AVX2 bool value_noise_x8_avx2(const float* x, const float* y, uint32_t seed, float* out) noexcept {
    const __m256 xs = _mm256_loadu_ps(x), ys = _mm256_loadu_ps(y);
    // Returns false before writing out, so out is untouched on failure.
    if (!print_lanes::noise_range(xs) || !print_lanes::noise_range(ys)) return false;
    _mm256_storeu_ps(out, print_lanes::value_noise(xs, ys, _mm256_set1_epi32(int32_t(hash_u32(seed)))));
    return true;
}
}  // namespace

bool print_lanes::value_noise_x8(const float* x, const float* y, uint32_t seed, float* out) noexcept {
    // Short-circuits, so the AVX2 body never runs when the lanes are unavailable.
    return available() && value_noise_x8_avx2(x, y, seed, out);
}
#endif

void linear_rows_to_srgb8(const float* r, const float* g, const float* b, Rgb* out, std::size_t n) noexcept {
#if KARVELO_PRINT_LANES
    if (print_lanes::available()) return rows_to_srgb8_avx2(r, g, b, out, n);
#endif
    rows_to_srgb8_scalar(r, g, b, out, n);
}

const std::array<SeparationAxis, 256>& separation_axes() noexcept {
    static const std::array<SeparationAxis, 256> axes = [] {
        std::array<SeparationAxis, 256> t{};
        for (uint32_t v = 0; v < 256; ++v) {
            // The factor is about 32 / 255; v = 128 gives f ≈ 16.06, i = 16, w ≈ 0.06. v = 255
            // gives f ≈ 32, clamped to i = 31 with w ≈ 1, so index 32 is only reached as i + 1.
            const float f = float(v) * 0.1254902f;
            const uint32_t i = std::min(uint32_t(f), 31u);
            t[v] = SeparationAxis{i, f - float(i)};
        }
        return t;
    }();
    return axes;
}

InkTransmittance ink_absorbance(uint32_t ink, uint32_t paper) noexcept {
    InkTransmittance t{};
    for (int ch = 0; ch < 3; ++ch) {
        const float li = srgb_decode_unit(float((ink >> (8 * ch)) & 0xffu) / 255.0f);
        const float lp = srgb_decode_unit(float((paper >> (8 * ch)) & 0xffu) / 255.0f);
        // The 0.02 floor keeps ln(1 - c + c t) finite at c = 1; an ink lighter than the paper is
        // capped at 1.
        t[std::size_t(ch)] = std::clamp(li / lp, 0.02f, 1.0f);
    }
    return t;
}

std::vector<float> separate_inks(std::span<const InkTransmittance> inks, const std::array<float, 3>& target) {
    const std::size_t n = inks.size();
    // Each coverage starts at 0.3; with no inks the empty vector returns at once.
    std::vector<float> c(n, 0.3f);
    if (n == 0) return c;
    std::array<float, 3> lt{};
    // Target channels are floored at 0.001 so the log stays finite on black.
    for (int ch = 0; ch < 3; ++ch) lt[std::size_t(ch)] = std::log(std::max(target[std::size_t(ch)], 0.001f));

    std::vector<std::array<float, 3>> jac(n);
    std::vector<double> m(n * (n + 1));  // n rows of [A | b]
    auto at = [&](std::size_t row, std::size_t col) -> double& { return m[row * (n + 1) + col]; };

    // At most 25 steps of Gauss-Newton on the residual of summed log transmittance.
    for (int step = 0; step < 25; ++step) {
        std::array<float, 3> r{};
        for (int ch = 0; ch < 3; ++ch) {
            float sum = 0.0f;
            for (std::size_t i = 0; i < n; ++i) {
                const float t = inks[i][std::size_t(ch)];
                const float tt = 1.0f - c[i] + c[i] * t;
                sum += std::log(tt);
                jac[i][std::size_t(ch)] = ink_log_density(t, c[i]);
            }
            r[std::size_t(ch)] = sum - lt[std::size_t(ch)];
        }
        // Builds the normal equations (JᵀJ + 1e-4 I) Δ = -Jᵀ r in double; the diagonal term keeps
        // the system solvable when two inks have proportional Jacobians.
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                const float pr = jac[i][0] * jac[j][0];
                const float pg = jac[i][1] * jac[j][1];
                const float pb = jac[i][2] * jac[j][2];
                at(i, j) = double(pr) + double(pg) + double(pb);
            }
            at(i, i) += 0.0001;
            const float qr = jac[i][0] * r[0];
            const float qg = jac[i][1] * r[1];
            const float qb = jac[i][2] * r[2];
            at(i, n) = -(double(qb) + (double(qg) + double(qr)));
        }
        // Gauss-Jordan with partial pivoting (the later row on equal magnitudes).
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t piv = k;
            for (std::size_t i = k + 1; i < n; ++i)
                if (std::fabs(at(i, k)) >= std::fabs(at(piv, k))) piv = i;
            if (piv != k)
                for (std::size_t col = 0; col <= n; ++col) std::swap(at(k, col), at(piv, col));
            const double p = at(k, k);
            // A near-zero pivot leaves its column unreduced, and that ink's step is whatever
            // remains in column n.
            if (std::fabs(p) < 1e-12) continue;
            for (std::size_t col = 0; col <= n; ++col) at(k, col) /= p;
            for (std::size_t i = 0; i < n; ++i) {
                if (i == k) continue;
                const double f = at(i, k);
                for (std::size_t col = 0; col <= n; ++col) at(i, col) -= f * at(k, col);
            }
        }
        float moved = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            // Each step is clamped into [0, 1]; the loop stops once no coverage moved by 1e-5 or
            // more.
            const float next = std::clamp(c[i] + float(at(i, n)), 0.0f, 1.0f);
            moved = std::max(moved, std::fabs(next - c[i]));
            c[i] = next;
        }
        if (moved < 1e-5f) break;
    }
    return c;
}

// ---- plate bands -------------------------------------------------------------------

PlateBand::PlateBand(const SeparationTable& table, std::span<const Plate> plates, const RgbImage& src,
                     uint32_t first_row, uint32_t rows)
    : table_(table), plates_(plates), src_(src), colour_(3 * std::size_t(STRIP + PAD), 0.0f) {
    // Output rows y0..y1 read source rows y - dy clamped to the image; lo_ and hi span those rows
    // over all plates. For example, dy values 0 and 2 with rows 10..25 give source rows 8..25,
    // which is 18 slots.
    const int64_t hmax = int64_t(src.height()) - 1;
    const int64_t y0 = first_row, y1 = y0 + int64_t(rows) - 1;
    int64_t dx_min = plates.front().dx, hi = INT64_MIN;
    dx_max_ = dx_min;
    lo_ = INT64_MAX;
    for (const Plate& p : plates) {
        dx_min = std::min(dx_min, p.dx);
        dx_max_ = std::max(dx_max_, p.dx);
        lo_ = std::min(lo_, std::clamp(y0 - p.dy, int64_t(0), hmax));
        hi = std::max(hi, std::clamp(y1 - p.dy, int64_t(0), hmax));
    }
    slots_ = std::size_t(hi - lo_ + 1);
    needed_.assign(slots_, 0);
    for (const Plate& p : plates)
        for (int64_t y = y0; y <= y1; ++y)
            needed_[std::size_t(std::clamp(y - p.dy, int64_t(0), hmax) - lo_)] |= uint8_t(1u << p.value);
    // reach_ is the spread of dx. For dx values -1 and 3, dx_max_ is 3 and reach_ is 4, and each
    // strip row holds STRIP + 4 + PAD entries.
    reach_ = std::size_t(dx_max_ - dx_min);
    width_ = STRIP + reach_ + PAD;
    planes_.assign(std::size_t(table.per_node) * slots_ * width_, 0.0f);
}

namespace {

// Plane entry q of a row holds the values of source column x_first + q.
template <uint32_t K>
void load_values(const SeparationTable& table, const Rgb* row, int64_t x_first, std::size_t count, int64_t wmax,
                 float* plane, std::size_t plane_stride) noexcept {
    const SeparationAxis* axes = separation_axes().data();
    for (std::size_t q = 0; q < count; ++q) {
        const Rgb p = row[std::clamp(x_first + int64_t(q), int64_t(0), wmax)];
        float v[K];
        sample_separation_all<K>(table, axes, p.r, p.g, p.b, v);
        for (uint32_t j = 0; j < K; ++j) plane[j * plane_stride + q] = v[j];
    }
}

}  // namespace

void PlateBand::load_strip(uint32_t x0, uint32_t n) {
    const int64_t wmax = int64_t(src_.width()) - 1;
    const std::size_t count = n + reach_, stride = slots_ * width_;
    // Entry q holds source column x0 - dx_max_ + q. Plate p's output column x0 + i reads x0 + i -
    // dx, found at q = i + dx_max_ - dx, which is the offset coverage() adds.
    const int64_t first = int64_t(x0) - dx_max_;
    const SeparationAxis* axes = separation_axes().data();
    for (std::size_t slot = 0; slot < slots_; ++slot) {
        const uint32_t values = needed_[slot];
        if (values == 0) continue;
        const Rgb* row = src_.row(uint32_t(lo_ + int64_t(slot))).data();
        float* plane = planes_.data() + slot * width_;
        // A single set bit means one value, so only that plane is sampled.
        if ((values & (values - 1)) == 0) {
            // One plate reads this row: only its value.
            const uint32_t j = uint32_t(std::countr_zero(values));
            float* out = plane + j * stride;
            for (std::size_t q = 0; q < count; ++q) {
                const Rgb p = row[std::clamp(first + int64_t(q), int64_t(0), wmax)];
                out[q] = sample_separation(table_, axes, p.r, p.g, p.b, j);
            }
            continue;
        }
        // The fixed K forms compute the cell once per pixel for all values; the default case looks
        // the cell up once per value.
        switch (table_.per_node) {
            case 2: load_values<2>(table_, row, first, count, wmax, plane, stride); break;
            case 3: load_values<3>(table_, row, first, count, wmax, plane, stride); break;
            case 4: load_values<4>(table_, row, first, count, wmax, plane, stride); break;
            default:
                for (std::size_t q = 0; q < count; ++q) {
                    const Rgb p = row[std::clamp(first + int64_t(q), int64_t(0), wmax)];
                    for (uint32_t j = 0; j < table_.per_node; ++j)
                        plane[j * stride + q] = sample_separation(table_, axes, p.r, p.g, p.b, j);
                }
        }
    }
}

const float* PlateBand::coverage(std::size_t p, uint32_t y) const noexcept {
    const Plate& plate = plates_[p];
    // The same clamp as in the constructor, so the row lies within lo_..hi and its slot was
    // filled.
    const int64_t row = std::clamp(int64_t(y) - plate.dy, int64_t(0), int64_t(src_.height()) - 1);
    return planes_.data() + (plate.value * slots_ + std::size_t(row - lo_)) * width_ + std::size_t(dx_max_ - plate.dx);
}

void PlateBand::fill_colour(const std::array<float, 3>& paper, uint32_t n) noexcept {
    for (int ch = 0; ch < 3; ++ch) std::fill_n(colour(ch), n, paper[std::size_t(ch)]);
}

void PlateBand::encode(Rgb* out, uint32_t n) noexcept { linear_rows_to_srgb8(colour(0), colour(1), colour(2), out, n); }

}  // namespace karvelo
