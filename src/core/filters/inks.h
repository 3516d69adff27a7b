// The ink model of the print filters: how much light a film of one ink lets
// through on a given paper, and which coverages of a set of inks printed over
// each other reproduce a wanted colour. Colours relative to the bare paper are
// the product over the inks of (1 - c + c t), in linear light.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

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

// Trilinear lookup of value j at the colour (r, g, b).
inline float sample_separation(const SeparationTable& table, uint8_t r, uint8_t g, uint8_t b, uint32_t j) noexcept {
    struct Axis {
        uint32_t i;
        float w;
    };
    auto axis = [](uint8_t v) {
        const float f = float(v) * 0.1254902f;
        uint32_t i = uint32_t(f);
        if (i > 31) i = 31;
        return Axis{i, f - float(i)};
    };
    const Axis ar = axis(r), ag = axis(g), ab = axis(b);
    const std::size_t m = (std::size_t(ar.i) * 33 + ag.i) * 33 + ab.i;
    const std::size_t k = table.per_node;
    const float* v = table.values.data() + j;
    const float r0 = 1.0f - ar.w, r1 = ar.w, g0 = 1.0f - ag.w, g1 = ag.w, b0 = 1.0f - ab.w, b1 = ab.w;
    float s = 0.0f;
    s += v[m * k] * ((r0 * g0) * b0);
    s += v[(m + 1) * k] * ((r0 * g0) * b1);
    s += v[(m + 33) * k] * ((r0 * g1) * b0);
    s += v[(m + 34) * k] * ((r0 * g1) * b1);
    s += v[(m + 1089) * k] * ((r1 * g0) * b0);
    s += v[(m + 1090) * k] * ((r1 * g0) * b1);
    s += v[(m + 1122) * k] * ((r1 * g1) * b0);
    s += v[(m + 1123) * k] * ((r1 * g1) * b1);
    return s;
}

}  // namespace karvelo
