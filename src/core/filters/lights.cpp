#include "core/filters/lights.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/alloc.h"
#include "core/blur.h"
#include "core/colour.h"
#include "core/cpu.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

std::vector<ParamSchema> lights_param_group() {
    using namespace schema;
    return {
        slider("threshold", "lgtThreshold", 0, 100, 1, 80, SliderUnit::Percent).with_hint(),
        slider("headroom", "lgtHeadroom", 0, 10, 0.1, 6, SliderUnit::Stops).with_hint(),
        checkbox("auto_headroom", "lgtAuto", true).with_hint(),
        slider("size", "lgtSize", 0.2, 10, 0.1, 2, SliderUnit::Percent).with_hint(),
    };
}

ParamGroup lights_sources_group() { return schema::group("sources", "lgtGroup", lights_param_group()); }

LightsSettings read_lights_settings(const FilterSchema& schema, const ParamMap& params) {
    LightsSettings s;
    s.threshold = static_cast<float>(param_number(schema, params, "threshold") / 100.0);
    s.headroom = static_cast<float>(param_number(schema, params, "headroom"));
    s.auto_headroom = param_bool(schema, params, "auto_headroom");
    s.size = static_cast<float>(param_number(schema, params, "size") / 100.0);
    return s;
}

namespace {

// The three weighted linear values of every code, the products the
// luminance sums.
struct LumaTerms {
    std::array<float, 256> r, g, b;
};

const LumaTerms& luma_terms() {
    static const LumaTerms t = [] {
        const auto& lin = srgb_to_linear_table();
        LumaTerms w{};
        for (std::size_t i = 0; i < 256; ++i) {
            w.r[i] = 0.2126f * lin[i];
            w.g[i] = 0.7152f * lin[i];
            w.b[i] = 0.0722f * lin[i];
        }
        return w;
    }();
    return t;
}

// Counts the linear luminance of every pixel of row y into h. Y is never
// negative, so Y * 4096 truncated is its floor.
void count_row_luma(const RgbImage& image, uint32_t y, LumaHistogram& h) {
    const LumaTerms& w = luma_terms();
    for (const Rgb p : image.row(y)) {
        const float Y = w.r[p.r] + w.g[p.g] + w.b[p.b];
        const uint32_t bin = std::min<uint32_t>(static_cast<uint32_t>(Y * 4096.0f), 4095u);
        ++h[bin];
    }
}

}  // namespace

LumaHistogram row_luma_histogram(const RgbImage& image, uint32_t y) {
    LumaHistogram h{};
    count_row_luma(image, y, h);
    return h;
}

// Counting straight into the running counters gives the same integers as
// adding each row's own histogram.
void sum_row_histograms(const RgbImage& image, std::span<const uint32_t> rows, LumaHistogram& running) {
    for (const uint32_t y : rows) count_row_luma(image, y, running);
}

float auto_headroom_estimate(const RgbImage& image) {
    const uint32_t sampled = (image.height() + 1) / 2;
    constexpr uint32_t ROWS_PER_PART = 16;
    const std::size_t parts = (sampled + ROWS_PER_PART - 1) / ROWS_PER_PART;
    // Integer counts: the partial histograms add up to the same total
    // however the rows were split.
    const std::vector<LumaHistogram> partial = par::map(parts, [&](std::size_t part) {
        std::vector<uint32_t> rows;
        const uint32_t first = uint32_t(part) * ROWS_PER_PART;
        const uint32_t end = std::min(sampled, first + ROWS_PER_PART);
        for (uint32_t k = first; k < end; ++k) rows.push_back(2 * k);
        LumaHistogram h{};
        sum_row_histograms(image, rows, h);
        return h;
    });
    std::array<uint64_t, LUMA_HISTOGRAM_BINS> total_bins{};
    for (const LumaHistogram& h : partial)
        for (std::size_t i = 0; i < LUMA_HISTOGRAM_BINS; ++i) total_bins[i] += h[i];
    uint64_t total = 0;
    for (const uint64_t c : total_bins) total += c;
    const uint64_t target = (total + 1) / 2;
    uint64_t run = 0;
    std::size_t b = 0;
    for (; b < LUMA_HISTOGRAM_BINS; ++b) {
        run += total_bins[b];
        if (run >= target) break;
    }
    b = std::min(b, LUMA_HISTOGRAM_BINS - 1);
    return (static_cast<float>(b) + 0.5f) / 4096.0f;
}

float effective_headroom(const LightsSettings& s, const RgbImage& image) {
    if (!s.auto_headroom) return s.headroom;
    const float m = s.cached_median ? *s.cached_median : auto_headroom_estimate(image);
    const float cap = std::max(0.0f, -1.5f * std::log2(std::max(m, 0.000001f) / 0.18f));
    return std::min(s.headroom, cap);
}

Result<Plane, CoreError> extract_lights(const LightsSettings& s, const RgbImage& image, const LowresGrid& grid,
                                        float long_edge) {
    const float gain = std::exp2(effective_headroom(s, image));
    const float lo = s.threshold - 0.1f;
    const float hi = s.threshold + 0.1f;
    const auto& lin = srgb_to_linear_table();
    auto planes = KARVELO_TRY(reduce_planes<1>(grid, image, [&](Rgb p) -> std::array<float, 1> {
        const float ye = (0.2126f * float(p.r) + 0.7152f * float(p.g) + 0.0722f * float(p.b)) / 255.0f;
        // hi - lo is positive, so the weight is above 0 exactly when ye is
        // above lo (the smallest difference, and its square, stay normal).
        if (!(ye > lo)) return {0.0f};
        const float sv = std::clamp((ye - lo) / (hi - lo), 0.0f, 1.0f);
        const float w = sv * sv * (3.0f - 2.0f * sv);
        if (!(w > 0.0f)) return {0.0f};
        const float k = std::clamp((ye - 0.9f) / 0.100000024f, 0.0f, 1.0f);
        const float boost = 1.0f + (gain - 1.0f) * (k * k) * (3.0f - 2.0f * k);
        const float ylin = 0.2126f * lin[p.r] + 0.7152f * lin[p.g] + 0.0722f * lin[p.b];
        return {w * ylin * boost};
    }));
    Plane plane = std::move(planes[0]);
    const float reach = long_edge * s.size;
    const uint32_t rx = std::max<uint32_t>(sat_round<uint32_t>(reach / float(grid.factor_x)), 1);
    const uint32_t ry = std::max<uint32_t>(sat_round<uint32_t>(reach / float(grid.factor_y)), 1);
    const Plane mean = KARVELO_TRY(box_blur_plane(plane, uint32_t(grid.plane_width), uint32_t(grid.plane_height), rx, ry));
    par::for_range(plane.size(), 1 << 14, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) plane[i] = std::max(plane[i] - 2.0f * mean[i], 0.0f);
    });
    return plane;
}

namespace {

std::vector<float> normalised_kernel(float sigma, int32_t& r) {
    r = gaussian_radius(sigma);
    std::vector<float> k = gaussian_kernel(sigma, r);
    float sum = 0.0f;
    for (const float w : k) sum += w;
    for (float& w : k) w = w / sum;
    return k;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

using f8 = float __attribute__((vector_size(32)));

[[gnu::always_inline]] inline f8 load8(const float* p) noexcept {
    f8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store8(float* p, f8 v) noexcept { std::memcpy(p, &v, sizeof v); }

// out[x] = the sum over j < taps of k[j] * src[x + j * step] for x < n,
// summed from 0 in increasing j. 32 and then 8 outputs at a time stay in
// vector lanes across all taps, the rest go one by one; every output gets the
// same multiplies and adds in the same order either way. out never overlaps
// src.
[[gnu::always_inline]] inline void tap_sums_body(const float* src, std::size_t step, const float* k, std::size_t taps,
                                                 float* out, std::size_t n) noexcept {
    std::size_t x = 0;
    for (; x + 32 <= n; x += 32) {
        f8 a0{}, a1{}, a2{}, a3{};
        for (std::size_t j = 0; j < taps; ++j) {
            const float* s = src + x + j * step;
            const float kw = k[j];
            a0 += kw * load8(s);
            a1 += kw * load8(s + 8);
            a2 += kw * load8(s + 16);
            a3 += kw * load8(s + 24);
        }
        store8(out + x, a0);
        store8(out + x + 8, a1);
        store8(out + x + 16, a2);
        store8(out + x + 24, a3);
    }
    for (; x + 8 <= n; x += 8) {
        f8 a{};
        for (std::size_t j = 0; j < taps; ++j) a += k[j] * load8(src + x + j * step);
        store8(out + x, a);
    }
    for (; x < n; ++x) {
        float a = 0.0f;
        for (std::size_t j = 0; j < taps; ++j) a += k[j] * src[x + j * step];
        out[x] = a;
    }
}

using TapSumsFn = void (*)(const float*, std::size_t, const float*, std::size_t, float*, std::size_t) noexcept;

void tap_sums_generic(const float* src, std::size_t step, const float* k, std::size_t taps, float* out,
                      std::size_t n) noexcept {
    tap_sums_body(src, step, k, taps, out, n);
}

// Built for AVX2 as well where the processor has it: wider lanes, the same
// operations per element (no contraction), so the bits do not depend on it.
#if KARVELO_AVX2_BUILDS
KARVELO_TARGET_AVX2 void tap_sums_avx2(const float* src, std::size_t step, const float* k, std::size_t taps,
                                       float* out, std::size_t n) noexcept {
    tap_sums_body(src, step, k, taps, out, n);
}
#endif

TapSumsFn tap_sums_fn() noexcept {
#if KARVELO_AVX2_BUILDS
    if (cpu::avx2(cpu::Kernel::Lights)) return &tap_sums_avx2;
#endif
    return &tap_sums_generic;
}

void tap_sums(const float* src, std::size_t step, const float* k, std::size_t taps, float* out, std::size_t n) {
    tap_sums_fn()(src, step, k, taps, out, n);
}

// One plane of a batch with its normalised kernel; its rows and column
// strips are numbered from row0 and strip0 across the batch.
struct GaussJob {
    float* plane = nullptr;
    std::size_t width = 0, height = 0;
    std::vector<float> k;
    int32_t r = 0;
    std::size_t row0 = 0, strip0 = 0;
};

// Columns per strip of the column pass.
constexpr std::size_t STRIP = 32;

// The batch of planes on one list of rows and one of column strips.
struct GaussBatch {
    std::vector<GaussJob> jobs;
    std::size_t rows = 0, strips = 0;
    std::size_t row_ext = 0, col_ext = 0;  // scratch floats for one row, one strip

    void add(float* plane, std::size_t width, std::size_t height, float sigma) {
        if (width == 0 || height == 0) return;
        GaussJob j;
        j.plane = plane;
        j.width = width;
        j.height = height;
        j.k = normalised_kernel(sigma, j.r);
        j.row0 = rows;
        j.strip0 = strips;
        rows += height;
        strips += (width + STRIP - 1) / STRIP;
        row_ext = std::max(row_ext, width + 2 * std::size_t(j.r));
        col_ext = std::max(col_ext, (height + 2 * std::size_t(j.r)) * STRIP);
        jobs.push_back(std::move(j));
    }

    const GaussJob& job_of_row(std::size_t i) const {
        std::size_t q = 0;
        while (q + 1 < jobs.size() && jobs[q + 1].row0 <= i) ++q;
        return jobs[q];
    }
    const GaussJob& job_of_strip(std::size_t i) const {
        std::size_t q = 0;
        while (q + 1 < jobs.size() && jobs[q + 1].strip0 <= i) ++q;
        return jobs[q];
    }

    // Each row through its plane's kernel, in place: the row is laid out
    // with its end values repeated r times on each side (the clamped reads),
    // and each cell sums its taps from 0 in increasing order.
    void run_rows() const {
        if (rows == 0) return;
        par::for_range(rows, 1, [&](std::size_t b, std::size_t e) {
            std::vector<float> ext(row_ext);
            for (std::size_t i = b; i < e; ++i) {
                const GaussJob& J = job_of_row(i);
                float* row = J.plane + (i - J.row0) * J.width;
                const std::size_t r = std::size_t(J.r), w = J.width;
                std::fill_n(ext.begin(), r, row[0]);
                std::copy_n(row, w, ext.begin() + std::ptrdiff_t(r));
                std::fill_n(ext.begin() + std::ptrdiff_t(r + w), r, row[w - 1]);
                tap_sums(ext.data(), 1, J.k.data(), J.k.size(), row, w);
            }
        });
    }

    // Each column through its plane's kernel, in place, in strips: a strip
    // is copied out with its end rows repeated r times above and below (the
    // clamped reads) and lanes past a ragged strip's end at 0, so no copy of
    // the whole plane is needed; each cell sums its taps from 0 in
    // increasing order.
    void run_cols() const {
        if (strips == 0) return;
        par::for_range(strips, scratch_grain(strips), [&](std::size_t b, std::size_t e) {
            std::vector<float> ext(col_ext);
            float out[STRIP];
            for (std::size_t q = b; q < e; ++q) {
                const GaussJob& J = job_of_strip(q);
                const std::size_t w = J.width, h = J.height, r = std::size_t(J.r);
                const std::size_t x0 = (q - J.strip0) * STRIP, sw = std::min(STRIP, w - x0);
                for (std::size_t i = 0; i < h + 2 * r; ++i) {
                    const std::size_t sy = std::min(i - std::min(i, r), h - 1);
                    float* line = ext.data() + i * STRIP;
                    std::copy_n(J.plane + sy * w + x0, sw, line);
                    std::fill(line + sw, line + STRIP, 0.0f);
                }
                for (std::size_t y = 0; y < h; ++y) {
                    tap_sums(ext.data() + y * STRIP, STRIP, J.k.data(), J.k.size(), out, STRIP);
                    std::copy_n(out, sw, J.plane + y * w + x0);
                }
            }
        });
    }
};

}  // namespace

void lights_blur_rows(std::span<float> plane, std::size_t width, float sigma) {
    if (width < 2 || !(sigma >= 0.3f)) return;
    GaussBatch batch;
    batch.add(plane.data(), width, plane.size() / width, sigma);
    batch.run_rows();
}

Result<void, CoreError> lights_blur_cols(std::span<float> plane, std::size_t width, std::size_t height, float sigma) {
    if (height < 2 || !(sigma >= 0.3f)) return {};
    GaussBatch batch;
    batch.add(plane.data(), width, height, sigma);
    batch.run_cols();
    return {};
}

void lights_gaussian_planes(std::span<const PlaneGaussian> planes) {
    GaussBatch batch;
    for (const PlaneGaussian& p : planes) batch.add(p.plane.data(), p.width, p.height, p.sigma);
    batch.run_rows();
    batch.run_cols();
}

void lights_gaussian_plane(std::span<float> plane, std::size_t width, std::size_t height, float sigma) {
    const PlaneGaussian one{plane, width, height, sigma};
    lights_gaussian_planes({&one, 1});
}

LowresColumnTaps::LowresColumnTaps(const LowresGrid& g) {
    // A plane too wide for 32-bit cell indices keeps no taps and is read
    // one column at a time.
    if (g.plane_width > uint64_t(INT32_MAX)) return;
    i0.reserve(g.x_taps.size());
    i1.reserve(g.x_taps.size());
    frac.reserve(g.x_taps.size());
    for (const GridTap& t : g.x_taps) {
        i0.push_back(int32_t(t.i0));
        i1.push_back(int32_t(t.i1));
        frac.push_back(t.frac);
    }
}

namespace {

void sample_run_scalar(const int32_t* i0, const int32_t* i1, const float* frac, const float* r0, const float* r1,
                       float fy, std::size_t m, float* out) noexcept {
    for (std::size_t i = 0; i < m; ++i) out[i] = lowres_blend(r0, r1, std::size_t(i0[i]), std::size_t(i1[i]), frac[i], fy);
}

}  // namespace

void sample_lowres_run(const LowresGrid& g, const LowresColumnTaps& taps, const float* plane, const RowTap& rt,
                       std::size_t x0, std::size_t m, float* out) {
    if (taps.i0.empty()) {
        for (std::size_t i = 0; i < m; ++i) out[i] = sample_lowres(g, plane, uint32_t(x0 + i), rt);
        return;
    }
    sample_run_scalar(taps.i0.data() + x0, taps.i1.data() + x0, taps.frac.data() + x0, plane + rt.y0 * g.plane_width,
       plane + rt.y1 * g.plane_width, rt.fy, m, out);
}

namespace {

// The lane loops take restrict pointers and a fixed trip count, so they
// vectorise at every optimisation level that vectorises at all.
constexpr std::size_t LN = SMOOTH_LANES;

// q = p * x + v, lane by lane.
inline void smooth_step(float* __restrict q, const float* __restrict p, const float* __restrict v, float x) {
    for (std::size_t i = 0; i < LN; ++i) q[i] = p[i] * x + v[i];
}

// b = b * x + v, lane by lane.
inline void smooth_step_in_place(float* __restrict b, const float* __restrict v, float x) {
    for (std::size_t i = 0; i < LN; ++i) b[i] = b[i] * x + v[i];
}

// f = (f + b - v) * k / d, lane by lane.
inline void smooth_finish(float* __restrict f, const float* __restrict b, const float* __restrict v, float k,
                          float d) {
    for (std::size_t i = 0; i < LN; ++i) f[i] = (f[i] + b[i] - v[i]) * k / d;
}

}  // namespace

std::size_t scratch_grain(std::size_t n) {
    const std::size_t pieces = 4 * par::worker_count();
    return std::max<std::size_t>(1, (n + pieces - 1) / pieces);
}

void exp_smooth_pair_tile(const float* tile, std::size_t n, float xa, float xb, float* fa, float* fb) {
    if (n == 0) return;
    std::copy_n(tile, LN, fa);
    std::copy_n(tile, LN, fb);
    for (std::size_t j = 1; j < n; ++j) {
        smooth_step(fa + j * LN, fa + (j - 1) * LN, tile + j * LN, xa);
        smooth_step(fb + j * LN, fb + (j - 1) * LN, tile + j * LN, xb);
    }
    float ba[LN], bb[LN];
    std::copy_n(tile + (n - 1) * LN, LN, ba);
    std::copy_n(tile + (n - 1) * LN, LN, bb);
    const float ka = 1.0f - xa, da = 1.0f + xa, kb = 1.0f - xb, db = 1.0f + xb;
    for (std::size_t j = n; j-- > 0;) {
        const float* v = tile + j * LN;
        if (j + 1 < n) {
            smooth_step_in_place(ba, v, xa);
            smooth_step_in_place(bb, v, xb);
        }
        smooth_finish(fa + j * LN, ba, v, ka, da);
        smooth_finish(fb + j * LN, bb, v, kb, db);
    }
}

void exp_smooth_line(std::span<float> v, float x) {
    const std::size_t n = v.size();
    if (n == 0) return;
    std::vector<float> f(n), bk(n);
    f[0] = v[0];
    for (std::size_t i = 1; i < n; ++i) f[i] = f[i - 1] * x + v[i];
    bk[n - 1] = v[n - 1];
    for (std::size_t i = n - 1; i-- > 0;) bk[i] = bk[i + 1] * x + v[i];
    for (std::size_t i = 0; i < n; ++i) v[i] = (f[i] + bk[i] - v[i]) * (1.0f - x) / (1.0f + x);
}

}  // namespace karvelo
