#include "core/oklab_batch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/colour.h"
#include "core/cpu.h"

namespace karvelo {

namespace {

// ---- cube root ---------------------------------------------------------------
//
// The forward conversion spends most of its time in three cube roots. The
// C library's cbrtf is a cubic first guess refined by one rational (Halley)
// step in double precision; cbrt_fast below is that same sequence written
// with bit operations instead of frexpf/ldexpf calls, so it inlines. It is
// only used after a start-up check that it gives the bits of std::cbrt on a
// spread of inputs (see fast_cbrt_matches); otherwise std::cbrt is used.

constexpr double CBRT_FACTOR[5] = {1.0 / 1.5874010519681994748, 1.0 / 1.2599210498948731648, 1.0,
                                   1.2599210498948731648, 1.5874010519681994748};

[[gnu::always_inline]] inline float cbrt_fast(float x) noexcept {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const uint32_t e = (bits >> 23) & 0xffu;
    // Zero, subnormals, negatives, infinities and NaN take the library path.
    if (e == 0 || e == 0xffu || (bits >> 31) != 0) return std::cbrt(x);
    const int xe = static_cast<int>(e) - 126;  // x = xm * 2^xe, xm in [0.5, 1)
    const float xm = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f000000u);
    const double xd = xm;
    const float u = static_cast<float>(0.492659620528969547 + (0.697570460207922770 - 0.191502161678719066 * xd) * xd);
    const float t2 = u * u * u;
    const double ud = u;
    const double t2d = t2;
    const float ym = static_cast<float>(ud * (t2d + 2.0 * xd) / (2.0 * t2d + xd) * CBRT_FACTOR[2 + xe % 3]);
    // ym is normal and so is the result: scaling by 2^(xe/3) is exact.
    return ym * std::bit_cast<float>(static_cast<uint32_t>(xe / 3 + 127) << 23);
}

bool fast_cbrt_matches() noexcept {
    // Every exponent the conversions can meet, each with a spread of
    // mantissas, plus the ends of the unit range.
    for (uint32_t e = 1; e < 128; ++e) {
        for (uint32_t k = 0; k < 512; ++k) {
            const uint32_t mant = hash_u32(e * 4099u + k) & 0x007fffffu;
            const float x = std::bit_cast<float>((e << 23) | mant);
            if (std::bit_cast<uint32_t>(cbrt_fast(x)) != std::bit_cast<uint32_t>(std::cbrt(x))) return false;
        }
    }
    for (float x : {0.0f, 1.0f, 0.5f, 0.125f, 1.0000001f, 0.99999994f, 1e-30f})
        if (std::bit_cast<uint32_t>(cbrt_fast(x)) != std::bit_cast<uint32_t>(std::cbrt(x))) return false;
    return true;
}

bool use_fast_cbrt() noexcept {
    static const bool ok = fast_cbrt_matches();
    return ok;
}

// ---- blocks of eight pixels ----------------------------------------------------
//
// The OKLab round trip, the gamut search and the sRGB encode below repeat the
// arithmetic of linear_srgb_to_oklab, oklab_to_linear_srgb and
// linear_to_srgb8 operation for operation, in the same order, on eight
// lanes. Only +, -, *, /, comparisons and exact conversions are used and
// contraction is off, so each lane gives the bits of the scalar code. The
// gamut search always takes 12 steps, so the lanes of a block never diverge.

// The lane helpers are always inlined into the entry points below, so the
// vector calling convention of a build without AVX never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

constexpr std::size_t LANES = 8;
using fv = float __attribute__((vector_size(4 * LANES)));
using iv = int32_t __attribute__((vector_size(4 * LANES)));
constexpr std::size_t HALF = LANES / 2;
using fh = float __attribute__((vector_size(4 * HALF)));
using ih = int32_t __attribute__((vector_size(4 * HALF)));
using dh = double __attribute__((vector_size(8 * HALF)));
using lh = int64_t __attribute__((vector_size(8 * HALF)));

[[gnu::always_inline]] inline fv splat(float v) noexcept { return fv{} + v; }

// The first count (<= LANES) floats at p, zeros after them.
[[gnu::always_inline]] inline fv load(const float* p, std::size_t count) noexcept {
    fv v;
    if (count == LANES) {
        std::memcpy(&v, p, sizeof v);
    } else {
        float tmp[LANES] = {};
        std::memcpy(tmp, p, count * sizeof(float));
        std::memcpy(&v, tmp, sizeof v);
    }
    return v;
}

[[gnu::always_inline]] inline void store(float* p, const fv& v, std::size_t count) noexcept {
    if (count == LANES) {
        std::memcpy(p, &v, sizeof v);
    } else {
        float tmp[LANES];
        std::memcpy(tmp, &v, sizeof v);
        std::memcpy(p, tmp, count * sizeof(float));
    }
}

[[gnu::always_inline]] inline fv select(const iv& mask, const fv& yes, const fv& no) noexcept {
    return reinterpret_cast<fv>((mask & reinterpret_cast<iv>(yes)) | (~mask & reinterpret_cast<iv>(no)));
}

[[gnu::always_inline]] inline bool all_set(const iv& m) noexcept {
    int32_t acc = -1;
    for (std::size_t i = 0; i < LANES; ++i) acc &= m[i];
    return acc != 0;
}

[[gnu::always_inline]] inline bool any_set(const iv& m) noexcept {
    int32_t acc = 0;
    for (std::size_t i = 0; i < LANES; ++i) acc |= m[i];
    return acc != 0;
}

struct LinV {
    fv r, g, b;
};

[[gnu::always_inline]] inline LinV oklab_to_linear_v(const fv& L, const fv& a, const fv& b) noexcept {
    const fv lp = L + splat(0.39633778f) * a + splat(0.21580376f) * b;
    const fv mp = L - splat(0.105561346f) * a - splat(0.06385417f) * b;
    const fv sp = L - splat(0.08948418f) * a - splat(1.2914855f) * b;
    const fv l = lp * lp * lp;
    const fv m = mp * mp * mp;
    const fv s = sp * sp * sp;
    return LinV{splat(4.0767417f) * l - splat(3.3077116f) * m + splat(0.23096994f) * s,
                splat(-1.268438f) * l + splat(2.6097574f) * m - splat(0.34131938f) * s,
                splat(-0.0041960864f) * l - splat(0.7034186f) * m + splat(1.7076147f) * s};
}

[[gnu::always_inline]] inline iv in_gamut_v(const LinV& c) noexcept {
    const fv lo = splat(-0.0001f);
    const fv hi = splat(1.0001f);
    return (c.r >= lo) & (c.r <= hi) & (c.g >= lo) & (c.g <= hi) & (c.b >= lo) & (c.b <= hi);
}

[[gnu::always_inline]] inline fv clamp01_v(const fv& v) noexcept {
    const fv upper = select(v > splat(1.0f), splat(1.0f), v);
    return select(v < splat(0.0f), splat(0.0f), upper);
}

// cbrt_fast on half a vector of positive normal floats.
[[gnu::always_inline]] inline fh cbrt_half(const fh& x) noexcept {
    const ih bits = reinterpret_cast<ih>(x);
    const ih xe = ((bits >> 23) & 0xff) - 126;
    const fh xm = reinterpret_cast<fh>((bits & 0x007fffff) | 0x3f000000);
    const dh xd = __builtin_convertvector(xm, dh);
    const fh u = __builtin_convertvector(
        dh{} + 0.492659620528969547 + (dh{} + 0.697570460207922770 - 0.191502161678719066 * xd) * xd, fh);
    const fh t2 = u * u * u;
    const dh ud = __builtin_convertvector(u, dh);
    const dh t2d = __builtin_convertvector(t2, dh);
    const lh r = __builtin_convertvector(xe % 3, lh);
    dh factor = dh{} + CBRT_FACTOR[2];
    factor = reinterpret_cast<dh>((reinterpret_cast<lh>(dh{} + CBRT_FACTOR[0]) & (r == -2)) |
                                  (reinterpret_cast<lh>(factor) & ~(r == -2)));
    factor = reinterpret_cast<dh>((reinterpret_cast<lh>(dh{} + CBRT_FACTOR[1]) & (r == -1)) |
                                  (reinterpret_cast<lh>(factor) & ~(r == -1)));
    factor = reinterpret_cast<dh>((reinterpret_cast<lh>(dh{} + CBRT_FACTOR[3]) & (r == 1)) |
                                  (reinterpret_cast<lh>(factor) & ~(r == 1)));
    factor = reinterpret_cast<dh>((reinterpret_cast<lh>(dh{} + CBRT_FACTOR[4]) & (r == 2)) |
                                  (reinterpret_cast<lh>(factor) & ~(r == 2)));
    const fh ym = __builtin_convertvector(ud * (t2d + 2.0 * xd) / (2.0 * t2d + xd) * factor, fh);
    return ym * reinterpret_cast<fh>((xe / 3 + 127) << 23);
}

// The cube root of every lane, each exactly cbrt_fast of that lane.
template <bool FastCbrt>
[[gnu::always_inline]] inline fv cbrt_v(const fv& x) noexcept {
    fv out;
    if constexpr (FastCbrt) {
        const iv bits = reinterpret_cast<iv>(x);
        const iv e = (bits >> 23) & 0xff;
        const iv zero = x == splat(0.0f);
        // Subnormals, negatives, infinities and NaN: lane by lane.
        if (any_set(~zero & ((e == 0) | (e == 0xff) | (bits < 0)))) {
            for (std::size_t i = 0; i < LANES; ++i) out[i] = cbrt_fast(x[i]);
            return out;
        }
        fh lo, hi;
        std::memcpy(&lo, &x, sizeof lo);
        std::memcpy(&hi, reinterpret_cast<const char*>(&x) + sizeof lo, sizeof hi);
        const fh rl = cbrt_half(lo), rh = cbrt_half(hi);
        std::memcpy(&out, &rl, sizeof rl);
        std::memcpy(reinterpret_cast<char*>(&out) + sizeof rl, &rh, sizeof rh);
        return select(zero, x, out);  // cbrt of +-0 is itself
    } else {
        for (std::size_t i = 0; i < LANES; ++i) out[i] = std::cbrt(x[i]);
        return out;
    }
}

// linear_to_srgb8 of every lane of v (already clamped to [0, 1] or NaN).
[[gnu::always_inline]] inline iv encode_v(const fv& v, const float* table) noexcept {
    const iv low = ~(v > splat(0.0f));
    const iv high = v >= splat(1.0f);
    const fv s = select(low | high, splat(0.0f), v) * splat(8192.0f);
    iv i = __builtin_convertvector(s, iv);
    i = reinterpret_cast<iv>(select(i > 8191, reinterpret_cast<fv>(iv{} + 8191), reinterpret_cast<fv>(i)));
    const fv f = s - __builtin_convertvector(i, fv);
    int32_t idx[LANES];
    std::memcpy(idx, &i, sizeof idx);
    float a0[LANES], a1[LANES];
    for (std::size_t k = 0; k < LANES; ++k) {
        a0[k] = table[idx[k]];
        a1[k] = table[idx[k] + 1];
    }
    fv t0, t1;
    std::memcpy(&t0, a0, sizeof t0);
    std::memcpy(&t1, a1, sizeof t1);
    const fv y = t0 + (t1 - t0) * f + splat(0.5f);
    const iv y_low = ~(y > splat(0.0f));
    const fv yc = select(y_low | (y >= splat(255.0f)), splat(0.0f), y);
    iv code = __builtin_convertvector(yc, iv);
    code = (code & ~(y >= splat(255.0f))) | ((iv{} + 255) & (y >= splat(255.0f)));
    code &= ~y_low;
    code = (code & ~high) | ((iv{} + 255) & high);
    return code & ~low;
}

template <bool FastCbrt>
[[gnu::always_inline]] inline void forward_n(const float* r, const float* g, const float* bl, float* L, float* a,
                                             float* b, std::size_t n) noexcept {
    for (std::size_t base = 0; base < n; base += LANES) {
        const std::size_t count = std::min(LANES, n - base);
        const fv rv = load(r + base, count), gv = load(g + base, count), bv = load(bl + base, count);
        // linear_srgb_to_oklab
        const fv lq = cbrt_v<FastCbrt>(splat(0.41222146f) * rv + splat(0.53633255f) * gv + splat(0.051445995f) * bv);
        const fv mq = cbrt_v<FastCbrt>(splat(0.2119035f) * rv + splat(0.6806995f) * gv + splat(0.10739696f) * bv);
        const fv sq = cbrt_v<FastCbrt>(splat(0.08830246f) * rv + splat(0.28171885f) * gv + splat(0.6299787f) * bv);
        const fv Lv = splat(0.21045426f) * lq + splat(0.7936178f) * mq - splat(0.004072047f) * sq;
        const fv Av = splat(1.9779985f) * lq - splat(2.4285922f) * mq + splat(0.4505937f) * sq;
        const fv Bv = splat(0.025904037f) * lq + splat(0.78277177f) * mq - splat(0.80867577f) * sq;
        store(L + base, Lv, count);
        store(a + base, Av, count);
        store(b + base, Bv, count);
    }
}

// GROUP blocks go through the gamut search side by side so that their long
// dependency chains overlap.
constexpr std::size_t GROUP = 2;

// Pixels per pass of backward_n: their linear colours wait in local buffers
// while the ones outside the gamut are searched.
constexpr std::size_t SPAN = 256;
static_assert(SPAN % LANES == 0);

// Every pixel is converted once; only the pixels outside the gamut, packed
// side by side into full blocks, go through the 12 steps of the search (a
// lane's result depends on nothing but its own inputs, so the packing does
// not change it); then all are clamped and encoded.
[[gnu::always_inline]] inline void backward_n(const float* L, const float* a, const float* b, Rgb* out,
                                              std::size_t n) noexcept {
    const float* enc = linear_to_srgb_table().data();
    constexpr std::size_t PACK = GROUP * LANES;
    for (std::size_t base = 0; base < n; base += SPAN) {
        const std::size_t m = std::min(SPAN, n - base);
        float cr[SPAN], cg[SPAN], cb[SPAN];
        uint16_t outside[SPAN];
        std::size_t n_out = 0;
        for (std::size_t i = 0; i < m; i += LANES) {
            const std::size_t count = std::min(LANES, m - i);
            const LinV c = oklab_to_linear_v(load(L + base + i, count), load(a + base + i, count),
                                             load(b + base + i, count));
            store(cr + i, c.r, LANES);
            store(cg + i, c.g, LANES);
            store(cb + i, c.b, LANES);
            const iv inside = in_gamut_v(c);
            if (!all_set(inside))
                for (std::size_t k = 0; k < count; ++k)
                    if (inside[k] == 0) outside[n_out++] = uint16_t(i + k);
        }
        for (std::size_t first = 0; first < n_out; first += PACK) {
            const std::size_t count = std::min(PACK, n_out - first);
            float pl[PACK] = {}, pa[PACK] = {}, pb[PACK] = {};
            for (std::size_t j = 0; j < count; ++j) {
                const std::size_t at = base + outside[first + j];
                pl[j] = L[at];
                pa[j] = a[at];
                pb[j] = b[at];
            }
            fv lc[GROUP], av[GROUP], bv[GROUP], lo[GROUP], hi[GROUP];
            for (std::size_t k = 0; k < GROUP; ++k) {
                lc[k] = clamp01_v(load(pl + k * LANES, LANES));
                av[k] = load(pa + k * LANES, LANES);
                bv[k] = load(pb + k * LANES, LANES);
                lo[k] = splat(0.0f);
                hi[k] = splat(1.0f);
            }
            for (int step = 0; step < 12; ++step) {
                for (std::size_t k = 0; k < GROUP; ++k) {
                    const fv mid = (lo[k] + hi[k]) / splat(2.0f);
                    const iv ok = in_gamut_v(oklab_to_linear_v(lc[k], av[k] * mid, bv[k] * mid));
                    lo[k] = select(ok, mid, lo[k]);
                    hi[k] = select(ok, hi[k], mid);
                }
            }
            float sr[PACK], sg[PACK], sb[PACK];
            for (std::size_t k = 0; k < GROUP; ++k) {
                const LinV shrunk = oklab_to_linear_v(lc[k], av[k] * lo[k], bv[k] * lo[k]);
                store(sr + k * LANES, shrunk.r, LANES);
                store(sg + k * LANES, shrunk.g, LANES);
                store(sb + k * LANES, shrunk.b, LANES);
            }
            for (std::size_t j = 0; j < count; ++j) {
                const std::size_t at = outside[first + j];
                cr[at] = sr[j];
                cg[at] = sg[j];
                cb[at] = sb[j];
            }
        }
        for (std::size_t i = 0; i < m; i += LANES) {
            const std::size_t count = std::min(LANES, m - i);
            const iv r8 = encode_v(clamp01_v(load(cr + i, LANES)), enc);
            const iv g8 = encode_v(clamp01_v(load(cg + i, LANES)), enc);
            const iv b8 = encode_v(clamp01_v(load(cb + i, LANES)), enc);
            for (std::size_t k = 0; k < count; ++k)
                out[base + i + k] = Rgb{uint8_t(r8[k]), uint8_t(g8[k]), uint8_t(b8[k])};
        }
    }
}

using ForwardFn = void (*)(const float*, const float*, const float*, float*, float*, float*, std::size_t) noexcept;
using BackwardFn = void (*)(const float*, const float*, const float*, Rgb*, std::size_t) noexcept;

template <bool FastCbrt>
void forward_generic(const float* r, const float* g, const float* bl, float* L, float* a, float* b,
                     std::size_t n) noexcept {
    forward_n<FastCbrt>(r, g, bl, L, a, b, n);
}
void backward_generic(const float* L, const float* a, const float* b, Rgb* out, std::size_t n) noexcept {
    backward_n(L, a, b, out, n);
}

#if KARVELO_AVX2_BUILDS
template <bool FastCbrt>
KARVELO_TARGET_AVX2 void forward_avx2(const float* r, const float* g, const float* bl, float* L, float* a, float* b,
                                      std::size_t n) noexcept {
    forward_n<FastCbrt>(r, g, bl, L, a, b, n);
}
KARVELO_TARGET_AVX2 void backward_avx2(const float* L, const float* a, const float* b, Rgb* out,
                                       std::size_t n) noexcept {
    backward_n(L, a, b, out, n);
}
#endif

bool have_avx2() noexcept { return cpu::avx2(cpu::Kernel::OklabBatch); }

ForwardFn pick_forward() noexcept {
    const bool fast = use_fast_cbrt();
#if KARVELO_AVX2_BUILDS
    if (have_avx2()) return fast ? &forward_avx2<true> : &forward_avx2<false>;
#endif
    return fast ? &forward_generic<true> : &forward_generic<false>;
}

BackwardFn pick_backward() noexcept {
#if KARVELO_AVX2_BUILDS
    if (have_avx2()) return &backward_avx2;
#endif
    return &backward_generic;
}

}  // namespace

void linear_srgb_to_oklab_n(const float* r, const float* g, const float* bl, float* L, float* a, float* b,
                            std::size_t n) noexcept {
    pick_forward()(r, g, bl, L, a, b, n);
}

void oklab_to_srgb8_n(const float* L, const float* a, const float* b, Rgb* out, std::size_t n) noexcept {
    pick_backward()(L, a, b, out, n);
}

void srgb8_to_oklab_n(const Rgb* px, const float* decode, float* L, float* a, float* b, std::size_t n) noexcept {
    constexpr std::size_t CHUNK = 256;
    float r[CHUNK], g[CHUNK], bl[CHUNK];
    for (std::size_t base = 0; base < n; base += CHUNK) {
        const std::size_t m = std::min(CHUNK, n - base);
        for (std::size_t i = 0; i < m; ++i) {
            const Rgb p = px[base + i];
            r[i] = decode[p.r];
            g[i] = decode[p.g];
            bl[i] = decode[p.b];
        }
        linear_srgb_to_oklab_n(r, g, bl, L + base, a + base, b + base, m);
    }
}

// ---- without gamut handling ------------------------------------------------------
//
// oklab_to_linear_v is oklab_to_linear_srgb_raw on every lane, and encode_v
// is linear_to_srgb8 for any lane value (0 up to 0 and for NaN, 255 from 1
// up), so no clamp is needed in between.

namespace {

[[gnu::always_inline]] inline void backward_raw_n(const float* L, const float* a, const float* b, Rgb* out,
                                                  std::size_t n) noexcept {
    const float* enc = linear_to_srgb_table().data();
    for (std::size_t base = 0; base < n; base += LANES) {
        const std::size_t count = std::min(LANES, n - base);
        const LinV c = oklab_to_linear_v(load(L + base, count), load(a + base, count), load(b + base, count));
        const iv r8 = encode_v(c.r, enc), g8 = encode_v(c.g, enc), b8 = encode_v(c.b, enc);
        for (std::size_t k = 0; k < count; ++k) out[base + k] = Rgb{uint8_t(r8[k]), uint8_t(g8[k]), uint8_t(b8[k])};
    }
}

void backward_raw_generic(const float* L, const float* a, const float* b, Rgb* out, std::size_t n) noexcept {
    backward_raw_n(L, a, b, out, n);
}

#if KARVELO_AVX2_BUILDS
KARVELO_TARGET_AVX2 void backward_raw_avx2(const float* L, const float* a, const float* b, Rgb* out,
                                           std::size_t n) noexcept {
    backward_raw_n(L, a, b, out, n);
}
#endif

BackwardFn pick_backward_raw() noexcept {
#if KARVELO_AVX2_BUILDS
    if (have_avx2()) return &backward_raw_avx2;
#endif
    return &backward_raw_generic;
}

}  // namespace

void oklab_raw_to_srgb8_n(const float* L, const float* a, const float* b, Rgb* out, std::size_t n) noexcept {
    pick_backward_raw()(L, a, b, out, n);
}

}  // namespace karvelo
