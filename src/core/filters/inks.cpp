#include "core/filters/inks.h"

#include <algorithm>
#include <cmath>

#include "core/colour.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace karvelo {

namespace {

void rows_to_srgb8_scalar(const float* r, const float* g, const float* b, Rgb* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = Rgb{linear_to_srgb8(r[i]), linear_to_srgb8(g[i]), linear_to_srgb8(b[i])};
}

#if defined(__x86_64__) || defined(__i386__)
// linear_to_srgb8 on eight lanes, test for test: v <= 0 or NaN gives 0, v >= 1
// gives 255, otherwise the interpolated table value plus 0.5, clamped and
// truncated. Lanes that take a fixed code read table entry 0.
__attribute__((target("avx2"), always_inline)) inline __m256i encode_v(__m256 v, const float* t) {
    const __m256 low = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_NGT_UQ);
    const __m256 high = _mm256_cmp_ps(v, _mm256_set1_ps(1.0f), _CMP_GE_OQ);
    const __m256 s = _mm256_mul_ps(_mm256_andnot_ps(_mm256_or_ps(low, high), v), _mm256_set1_ps(8192.0f));
    const __m256i i = _mm256_min_epi32(_mm256_cvttps_epi32(s), _mm256_set1_epi32(8191));
    const __m256 f = _mm256_sub_ps(s, _mm256_cvtepi32_ps(i));
    const __m256 t0 = _mm256_i32gather_ps(t, i, 4);
    const __m256 t1 = _mm256_i32gather_ps(t + 1, i, 4);
    const __m256 y = _mm256_add_ps(_mm256_add_ps(t0, _mm256_mul_ps(_mm256_sub_ps(t1, t0), f)), _mm256_set1_ps(0.5f));
    const __m256 y_low = _mm256_cmp_ps(y, _mm256_setzero_ps(), _CMP_NGT_UQ);
    const __m256 y_high = _mm256_cmp_ps(y, _mm256_set1_ps(255.0f), _CMP_GE_OQ);
    __m256i code = _mm256_cvttps_epi32(_mm256_andnot_ps(_mm256_or_ps(y_low, y_high), y));
    const __m256i c255 = _mm256_set1_epi32(255);
    code = _mm256_blendv_epi8(code, c255, _mm256_castps_si256(_mm256_or_ps(y_high, high)));
    code = _mm256_andnot_si256(_mm256_castps_si256(_mm256_andnot_ps(high, _mm256_or_ps(y_low, low))), code);
    return code;
}

__attribute__((target("avx2"))) void rows_to_srgb8_avx2(const float* r, const float* g, const float* b, Rgb* out,
                                                        std::size_t n) noexcept {
    const float* t = linear_to_srgb_table().data();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        alignas(32) int32_t cr[8], cg[8], cb[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(cr), encode_v(_mm256_loadu_ps(r + i), t));
        _mm256_store_si256(reinterpret_cast<__m256i*>(cg), encode_v(_mm256_loadu_ps(g + i), t));
        _mm256_store_si256(reinterpret_cast<__m256i*>(cb), encode_v(_mm256_loadu_ps(b + i), t));
        for (int k = 0; k < 8; ++k) out[i + k] = Rgb{uint8_t(cr[k]), uint8_t(cg[k]), uint8_t(cb[k])};
    }
    rows_to_srgb8_scalar(r + i, g + i, b + i, out + i, n - i);
}
#endif

}  // namespace

void linear_rows_to_srgb8(const float* r, const float* g, const float* b, Rgb* out, std::size_t n) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return rows_to_srgb8_avx2(r, g, b, out, n);
#endif
    rows_to_srgb8_scalar(r, g, b, out, n);
}

const std::array<SeparationAxis, 256>& separation_axes() noexcept {
    static const std::array<SeparationAxis, 256> axes = [] {
        std::array<SeparationAxis, 256> t{};
        for (uint32_t v = 0; v < 256; ++v) {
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
        t[std::size_t(ch)] = std::clamp(li / lp, 0.02f, 1.0f);
    }
    return t;
}

std::vector<float> separate_inks(std::span<const InkTransmittance> inks, const std::array<float, 3>& target) {
    const std::size_t n = inks.size();
    std::vector<float> c(n, 0.3f);
    if (n == 0) return c;
    std::array<float, 3> lt{};
    for (int ch = 0; ch < 3; ++ch) lt[std::size_t(ch)] = std::log(std::max(target[std::size_t(ch)], 0.001f));

    std::vector<std::array<float, 3>> jac(n);
    std::vector<double> m(n * (n + 1));  // n rows of [A | b]
    auto at = [&](std::size_t row, std::size_t col) -> double& { return m[row * (n + 1) + col]; };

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
            const float next = std::clamp(c[i] + float(at(i, n)), 0.0f, 1.0f);
            moved = std::max(moved, std::fabs(next - c[i]));
            c[i] = next;
        }
        if (moved < 1e-5f) break;
    }
    return c;
}

}  // namespace karvelo
