// The ink model of the print filters: how much light a film of one ink lets
// through on a given paper, and which coverages of a set of inks printed over
// each other reproduce a wanted colour. Colours relative to the bare paper are
// the product over the inks of (1 - c + c t), in linear light.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/image.h"

namespace karvelo {

// Per-channel (R, G, B) transmittance of an ink film against its paper.
using InkTransmittance = std::array<float, 3>;

// Nodes per axis of a separation table, and nodes in all.
inline constexpr uint32_t SEPARATION_NODES = 33;
inline constexpr uint32_t SEPARATION_NODE_COUNT = SEPARATION_NODES * SEPARATION_NODES * SEPARATION_NODES;

// Ink coverages at the nodes of a 33^3 grid over sRGB-encoded colour. Node
// (ri, gi, bi) lies at (ri * 33 + gi) * 33 + bi and holds `per_node` values.
struct SeparationTable {
    uint32_t per_node = 0;
    std::vector<float> values;
};

// The ink's transmittance against the paper, both packed as R | G << 8 | B << 16:
// linear(ink) / linear(paper) per channel, clamped to [0.02, 1].
InkTransmittance ink_absorbance(uint32_t ink, uint32_t paper) noexcept;

// d/dc of ln(1 - c + c t).
inline float ink_log_density(float t, float c) noexcept { return (t - 1.0f) / (1.0f - c + c * t); }

// The coverages (in ink order, each in [0, 1]) whose overprint best matches
// `target` (linear RGB relative to the paper) in log transmittance.
std::vector<float> separate_inks(std::span<const InkTransmittance> inks, const std::array<float, 3>& target);

// Fills a table node by node in node order: node_values(r', g', b', out) gets
// the encoded node colour (index / 32) and writes per_node values.
template <class F>
SeparationTable build_separation_table(uint32_t per_node, F&& node_values) {
    SeparationTable t;
    t.per_node = per_node;
    t.values.resize(std::size_t(SEPARATION_NODE_COUNT) * per_node);
    std::size_t n = 0;
    for (uint32_t ri = 0; ri < SEPARATION_NODES; ++ri)
        for (uint32_t gi = 0; gi < SEPARATION_NODES; ++gi)
            for (uint32_t bi = 0; bi < SEPARATION_NODES; ++bi, ++n)
                node_values(float(ri) * 0.03125f, float(gi) * 0.03125f, float(bi) * 0.03125f,
                            std::span<float>(t.values.data() + n * per_node, per_node));
    return t;
}

// Where an 8-bit channel value v falls on a table axis: f = v * 32 / 255,
// node i = min(floor(f), 31) below it, weight w = f - i toward the next one.
struct SeparationAxis {
    uint32_t i;
    float w;
};
// Entry v for v = 0..255, built once.
const std::array<SeparationAxis, 256>& separation_axes() noexcept;

// Where a colour falls in the table: the base node and the eight corner
// weights, in the corner order m, m + 1 (blue), m + 33 (green), m + 34,
// m + 1089 (red), m + 1090, m + 1122, m + 1123.
struct SeparationCell {
    std::size_t node;
    float weight[8];
};

inline SeparationCell separation_cell(const SeparationAxis* axes, uint8_t r, uint8_t g, uint8_t b) noexcept {
    const SeparationAxis ar = axes[r], ag = axes[g], ab = axes[b];
    const float r0 = 1.0f - ar.w, r1 = ar.w, g0 = 1.0f - ag.w, g1 = ag.w, b0 = 1.0f - ab.w, b1 = ab.w;
    return SeparationCell{(std::size_t(ar.i) * 33 + ag.i) * 33 + ab.i,
                          {(r0 * g0) * b0, (r0 * g0) * b1, (r0 * g1) * b0, (r0 * g1) * b1, (r1 * g0) * b0,
                           (r1 * g0) * b1, (r1 * g1) * b0, (r1 * g1) * b1}};
}

inline constexpr std::size_t SEPARATION_CORNER[8] = {0, 1, 33, 34, 1089, 1090, 1122, 1123};

// Trilinear lookup of value j at the colour (r, g, b).
inline float sample_separation(const SeparationTable& table, uint8_t r, uint8_t g, uint8_t b, uint32_t j) noexcept {
    const SeparationCell c = separation_cell(separation_axes().data(), r, g, b);
    const std::size_t k = table.per_node;
    const float* v = table.values.data() + j;
    float s = 0.0f;
#pragma GCC unroll 8
    for (int n = 0; n < 8; ++n) s += v[(c.node + SEPARATION_CORNER[n]) * k] * c.weight[n];
    return s;
}

// All K values of a table with K values per node at the colour (r, g, b),
// each the same float as sample_separation gives for it (the lanes of the
// four-value form add the same products in the same order).
template <uint32_t K>
inline void sample_separation_all(const SeparationTable& table, const SeparationAxis* axes, uint8_t r, uint8_t g,
                                  uint8_t b, float* out) noexcept {
    const SeparationCell c = separation_cell(axes, r, g, b);
    const float* v = table.values.data() + c.node * K;
    if constexpr (K == 4) {
        using f4 = float __attribute__((vector_size(16)));
        f4 s = {0.0f, 0.0f, 0.0f, 0.0f};
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) {
            f4 node;
            std::memcpy(&node, v + SEPARATION_CORNER[n] * 4, sizeof node);
            const float w = c.weight[n];
            s += node * f4{w, w, w, w};
        }
        std::memcpy(out, &s, sizeof s);
    } else {
        float s[K] = {};
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n)
            for (uint32_t j = 0; j < K; ++j) s[j] += v[SEPARATION_CORNER[n] * K + j] * c.weight[n];
        for (uint32_t j = 0; j < K; ++j) out[j] = s[j];
    }
}

// The print kernels' final step: out[i] = linear_to_srgb8 of (r[i], g[i],
// b[i]) for i < n, eight pixels at a time where the processor allows.
void linear_rows_to_srgb8(const float* r, const float* g, const float* b, Rgb* out, std::size_t n) noexcept;

}  // namespace karvelo
