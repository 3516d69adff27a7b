#include "core/filters/lights.h"

#include <algorithm>
#include <cmath>

#include "core/alloc.h"
#include "core/blur.h"
#include "core/colour.h"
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

constexpr std::size_t CHUNK = 16;

inline void add_scaled_chunk(float* __restrict out, const float* __restrict in, float k) {
    for (std::size_t i = 0; i < CHUNK; ++i) out[i] += k * in[i];
}

// out[i] += k * in[i] for i < n: whole chunks through a fixed-length loop
// the compiler vectorises, the rest one by one; the same operation either way.
inline void add_scaled(float* __restrict out, const float* __restrict in, float k, std::size_t n) {
    std::size_t i = 0;
    for (; i + CHUNK <= n; i += CHUNK) add_scaled_chunk(out + i, in + i, k);
    for (; i < n; ++i) out[i] += k * in[i];
}

std::vector<float> normalised_kernel(float sigma, int32_t& r) {
    r = gaussian_radius(sigma);
    std::vector<float> k = gaussian_kernel(sigma, r);
    float sum = 0.0f;
    for (const float w : k) sum += w;
    for (float& w : k) w = w / sum;
    return k;
}

// Each row through the kernel k of radius r, in place.
void gaussian_rows(std::span<float> plane, std::size_t width, const std::vector<float>& k, int32_t r) {
    const std::size_t rows = plane.size() / width;
    const int64_t w = int64_t(width);
    // Taps outside, cells inside: each cell still sums its taps from 0 in
    // increasing order, and the inner loop runs over whole rows.
    par::for_range(rows, 1, [&](std::size_t b, std::size_t e) {
        std::vector<float> copy(width);
        for (std::size_t y = b; y < e; ++y) {
            float* row = plane.data() + y * width;
            std::copy_n(row, width, copy.begin());
            std::fill_n(row, width, 0.0f);
            for (int64_t j = 0; j <= 2 * int64_t(r); ++j) {
                const float kw = k[std::size_t(j)];
                const int64_t off = j - r;
                const int64_t lo = std::clamp<int64_t>(-off, 0, w);        // first x with x + off >= 0
                const int64_t hi = std::clamp<int64_t>(w - off, lo, w);    // first x with x + off >= w
                for (int64_t x = 0; x < lo; ++x) row[x] += kw * copy[0];
                if (hi > lo) add_scaled(row + lo, copy.data() + (lo + off), kw, std::size_t(hi - lo));
                for (int64_t x = hi; x < w; ++x) row[x] += kw * copy[std::size_t(w - 1)];
            }
        }
    });
}

// Each column through the kernel k of radius r, in place.
void gaussian_cols(std::span<float> plane, std::size_t width, std::size_t height, const std::vector<float>& k,
                   int32_t r) {
    const int64_t h = int64_t(height);
    // Strips of columns, each copied out whole and written back in place,
    // so no copy of the whole plane is needed; every cell sums its taps
    // from 0 in increasing order as before.
    constexpr std::size_t STRIP = 32;
    const std::size_t strips = (width + STRIP - 1) / STRIP;
    par::for_range(strips, scratch_grain(strips), [&](std::size_t b, std::size_t e) {
        std::vector<float> copy(height * STRIP);
        for (std::size_t q = b; q < e; ++q) {
            const std::size_t x0 = q * STRIP, sw = std::min(STRIP, width - x0);
            for (std::size_t y = 0; y < height; ++y) std::copy_n(plane.data() + y * width + x0, sw, copy.data() + y * sw);
            for (std::size_t y = 0; y < height; ++y) {
                float* out = plane.data() + y * width + x0;
                std::fill_n(out, sw, 0.0f);
                for (int64_t j = 0; j <= 2 * int64_t(r); ++j) {
                    const int64_t sy = std::clamp<int64_t>(int64_t(y) - r + j, 0, h - 1);
                    add_scaled(out, copy.data() + std::size_t(sy) * sw, k[std::size_t(j)], sw);
                }
            }
        }
    });
}

}  // namespace

void lights_blur_rows(std::span<float> plane, std::size_t width, float sigma) {
    if (width < 2 || !(sigma >= 0.3f)) return;
    int32_t r = 0;
    const std::vector<float> k = normalised_kernel(sigma, r);
    gaussian_rows(plane, width, k, r);
}

Result<void, CoreError> lights_blur_cols(std::span<float> plane, std::size_t width, std::size_t height, float sigma) {
    if (height < 2 || !(sigma >= 0.3f)) return {};
    int32_t r = 0;
    const std::vector<float> k = normalised_kernel(sigma, r);
    gaussian_cols(plane, width, height, k, r);
    return {};
}

void lights_gaussian_plane(std::span<float> plane, std::size_t width, std::size_t height, float sigma) {
    if (width == 0 || height == 0) return;
    int32_t r = 0;
    const std::vector<float> k = normalised_kernel(sigma, r);
    gaussian_rows(plane.first(width * height), width, k, r);
    gaussian_cols(plane, width, height, k, r);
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
