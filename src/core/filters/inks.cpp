#include "core/filters/inks.h"

#include <algorithm>
#include <cmath>

#include "core/colour.h"

namespace karvelo {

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
