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

#include "core/colour.h"
#include "core/cpu.h"
#include "core/image.h"
#include "core/plane_pool.h"

#if KARVELO_AVX2_BUILDS
#include <immintrin.h>
#define KARVELO_PRINT_LANES 1
#else
#define KARVELO_PRINT_LANES 0
#endif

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
inline float sample_separation(const SeparationTable& table, const SeparationAxis* axes, uint8_t r, uint8_t g,
                               uint8_t b, uint32_t j) noexcept {
    const SeparationCell c = separation_cell(axes, r, g, b);
    const std::size_t k = table.per_node;
    const float* v = table.values.data() + j;
    float s = 0.0f;
#pragma GCC unroll 8
    for (int n = 0; n < 8; ++n) s += v[(c.node + SEPARATION_CORNER[n]) * k] * c.weight[n];
    return s;
}

inline float sample_separation(const SeparationTable& table, uint8_t r, uint8_t g, uint8_t b, uint32_t j) noexcept {
    return sample_separation(table, separation_axes().data(), r, g, b, j);
}

// All K values (K at most 4) of a table with K values per node at the
// colour (r, g, b), each the same float as sample_separation gives for it:
// the sum of value j adds the same products in the same order.
template <uint32_t K>
inline void sample_separation_all(const SeparationTable& table, const SeparationAxis* axes, uint8_t r, uint8_t g,
                                  uint8_t b, float* out) noexcept {
    static_assert(K >= 1 && K <= 4);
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
        for (int n = 0; n < 8; ++n) {
            const float* node = v + SEPARATION_CORNER[n] * K;
            const float w = c.weight[n];
#pragma GCC unroll 4
            for (uint32_t j = 0; j < K; ++j) s[j] += node[j] * w;
        }
        for (uint32_t j = 0; j < K; ++j) out[j] = s[j];
    }
}

// The print kernels' final step: out[i] = linear_to_srgb8 of (r[i], g[i],
// b[i]) for i < n, eight pixels at a time where the processor allows.
void linear_rows_to_srgb8(const float* r, const float* g, const float* b, Rgb* out, std::size_t n) noexcept;

// One printing plate: output pixel (x, y) prints table value `value` of the
// source pixel (clamp(x - dx), clamp(y - dy)).
struct Plate {
    uint32_t value;
    int64_t dx, dy;
};

// The working rows of a print kernel for one band of output rows, in strips
// of at most STRIP columns: the coverages each plate reads, and one colour
// row per channel. Every source pixel that some plate reads is looked up
// once, for all the values of its node, and shared by the plates.
class PlateBand {
public:
    static constexpr uint32_t STRIP = 256;
    // Slack after every row: eight-lane kernels read and write whole groups
    // of eight past the end of a strip.
    static constexpr uint32_t PAD = 8;

    PlateBand(const SeparationTable& table, std::span<const Plate> plates, const RgbImage& src, uint32_t first_row,
              uint32_t rows);

    // Looks up what the columns x0 .. x0 + n - 1 of the band read (n <= STRIP).
    void load_strip(uint32_t x0, uint32_t n);
    // Entry i: the coverage output column x0 + i of row y reads through plate p.
    const float* coverage(std::size_t p, uint32_t y) const noexcept;

    // The strip's colour row of channel ch (0 R, 1 G, 2 B).
    float* colour(int ch) noexcept { return colour_.data() + std::size_t(ch) * (STRIP + PAD); }
    // Sets the first n colours of each channel to the paper's.
    void fill_colour(const std::array<float, 3>& paper, uint32_t n) noexcept;
    // Encodes the first n colours into out.
    void encode(Rgb* out, uint32_t n) noexcept;

private:
    const SeparationTable& table_;
    std::span<const Plate> plates_;
    const RgbImage& src_;
    int64_t dx_max_ = 0, lo_ = 0;
    std::size_t reach_ = 0, slots_ = 0, width_ = 0;
    std::vector<uint8_t> needed_;  // per source row, a bit for each value some plate reads there
    Plane planes_;  // value j, slot s: row (j * slots + s) of width_ floats
    std::vector<float> colour_;
};

#if KARVELO_PRINT_LANES
// Pieces of the print kernels' eight-lane (AVX2) forms. Each lane does the
// IEEE operations of the one-pixel code in its order.
#define KARVELO_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace print_lanes {

// Whether the eight-lane kernels run (the PrintLanes entry of the CPU table).
inline bool available() noexcept { return cpu::avx2(cpu::Kernel::PrintLanes); }

// std::clamp(v, lo, hi), that is (v < lo) ? lo : (hi < v) ? hi : v.
KARVELO_AVX2_INLINE __m256 clamp(__m256 v, __m256 lo, __m256 hi) {
    const __m256 r = _mm256_blendv_ps(v, hi, _mm256_cmp_ps(hi, v, _CMP_LT_OQ));
    return _mm256_blendv_ps(r, lo, _mm256_cmp_ps(v, lo, _CMP_LT_OQ));
}

// t[i] + (a - i) * (t[i + 1] - t[i]) with i = floor(a), for a in [0, top + 1]
// (i at most top). Other lanes get some value, read within t[0 .. top + 1].
KARVELO_AVX2_INLINE __m256 lookup(const float* t, __m256 a, int32_t top) {
    __m256i i = _mm256_cvttps_epi32(a);
    i = _mm256_min_epi32(_mm256_max_epi32(i, _mm256_setzero_si256()), _mm256_set1_epi32(top));
    const __m256 lo = _mm256_i32gather_ps(t, i, 4);
    const __m256 hi = _mm256_i32gather_ps(t + 1, i, 4);
    return _mm256_add_ps(lo, _mm256_mul_ps(_mm256_sub_ps(a, _mm256_cvtepi32_ps(i)), _mm256_sub_ps(hi, lo)));
}

// hash_u32 of each lane.
KARVELO_AVX2_INLINE __m256i hash(__m256i h) {
    h = _mm256_xor_si256(h, _mm256_srli_epi32(h, 16));
    h = _mm256_mullo_epi32(h, _mm256_set1_epi32(int32_t(0x7feb352du)));
    h = _mm256_xor_si256(h, _mm256_srli_epi32(h, 15));
    h = _mm256_mullo_epi32(h, _mm256_set1_epi32(int32_t(0x846ca68bu)));
    return _mm256_xor_si256(h, _mm256_srli_epi32(h, 16));
}

// noise_corner_value of each lane.
KARVELO_AVX2_INLINE __m256 corner(__m256i h) {
    const __m256 d = _mm256_set1_ps(65535.0f);
    const __m256 hi = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(h, 16)), d);
    const __m256 lo = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_and_si256(h, _mm256_set1_epi32(0xffff))), d);
    return _mm256_sub_ps(_mm256_add_ps(hi, lo), _mm256_set1_ps(1.0f));
}

// value_noise_2d(x, y, seed) of each lane, given hs = hash_u32(seed), for
// coordinates inside noise_range: floor is exact for every float, and below
// 2^31 in magnitude it converts to a 32-bit integer as it is.
KARVELO_AVX2_INLINE __m256 value_noise(__m256 x, __m256 y, __m256i hs) {
    const __m256 fx = _mm256_floor_ps(x), fy = _mm256_floor_ps(y);
    const __m256i ix = _mm256_cvttps_epi32(fx), iy = _mm256_cvttps_epi32(fy);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256 tx = _mm256_sub_ps(x, fx), ty = _mm256_sub_ps(y, fy);
    const __m256 three = _mm256_set1_ps(3.0f), two = _mm256_set1_ps(2.0f);
    const __m256 sx = _mm256_mul_ps(_mm256_mul_ps(tx, tx), _mm256_sub_ps(three, _mm256_mul_ps(two, tx)));
    const __m256 sy = _mm256_mul_ps(_mm256_mul_ps(ty, ty), _mm256_sub_ps(three, _mm256_mul_ps(two, ty)));
    const __m256i r0 = hash(_mm256_xor_si256(hs, iy));
    const __m256i r1 = hash(_mm256_xor_si256(hs, _mm256_add_epi32(iy, one)));
    const __m256i ix1 = _mm256_add_epi32(ix, one);
    const __m256 c00 = corner(hash(_mm256_xor_si256(r0, ix)));
    const __m256 c10 = corner(hash(_mm256_xor_si256(r0, ix1)));
    const __m256 c01 = corner(hash(_mm256_xor_si256(r1, ix)));
    const __m256 c11 = corner(hash(_mm256_xor_si256(r1, ix1)));
    const __m256 a0 = _mm256_add_ps(c00, _mm256_mul_ps(_mm256_sub_ps(c10, c00), sx));
    const __m256 a1 = _mm256_add_ps(c01, _mm256_mul_ps(_mm256_sub_ps(c11, c01), sx));
    return _mm256_add_ps(a0, _mm256_mul_ps(_mm256_sub_ps(a1, a0), sy));
}

// Whether every lane of z lies below 2^31 in magnitude (NaN does not).
KARVELO_AVX2_INLINE bool noise_range(__m256 z) {
    const __m256 mag = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), z);
    return _mm256_movemask_ps(_mm256_cmp_ps(mag, _mm256_set1_ps(2147483648.0f), _CMP_LT_OQ)) == 0xff;
}

// value_noise_2d(x[i], y[i], seed) for i < 8 through the lanes above, or
// false when a coordinate lies outside noise_range or the lanes do not run
// (see available()).
bool value_noise_x8(const float* x, const float* y, uint32_t seed, float* out) noexcept;

}  // namespace print_lanes
#endif

}  // namespace karvelo
