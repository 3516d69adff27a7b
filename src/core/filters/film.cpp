#include "core/filters/film.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/alloc.h"
#include "core/colour.h"
#include "core/cpu.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

struct Octave {
    float scale;
    float weight;
};
constexpr std::array<Octave, 2> GRAIN_OCTAVES{{{1.0f, 0.8f}, {0.5f, 0.6f}}};
// Monochrome field, then red, green, blue; the octave index is added.
constexpr std::array<uint32_t, 4> GRAIN_SEEDS{77, 161, 259, 357};
constexpr float SHOULDER = 2.473931f;  // log2(1 / 0.18)

FilterSchema build_film_schema() {
    using namespace schema;
    return filter("film", 1, "flm")
        .add(group("curve", "crvGroup",
                   {
                       slider("exposure", "crvExposure", -3, 3, 0.1, 0, SliderUnit::Stops, Signed).with_hint(),
                       slider("contrast", "crvContrast", 50, 200, 1, 100, SliderUnit::Percent).with_hint(),
                       slider("toe", "crvToe", 0, 100, 1, 30, SliderUnit::Percent).with_hint(),
                       slider("shoulder", "crvShoulder", 0, 100, 1, 15, SliderUnit::Percent).with_hint(),
                       slider("fade", "crvFade", 0, 20, 0.5, 0, SliderUnit::Percent).with_hint(),
                   }))
        .add(group("grain", "grnGroup",
                   {
                       slider("size", "grnSize", 0.02, 0.3, 0.01, 0.05, SliderUnit::Percent).with_hint(),
                       slider("amount", "grnAmount", 0, 100, 1, 35, SliderUnit::Percent).with_hint(),
                       slider("chroma", "grnChroma", 0, 100, 1, 30, SliderUnit::Percent).with_hint(),
                   }))
        .add(preset_numbers("negative", "crvNegative",
                            {{"exposure", 0.5}, {"contrast", 85}, {"toe", 60}, {"shoulder", 70}, {"fade", 0}}))
        .add(preset_numbers("slide", "crvSlide",
                            {{"exposure", -0.3}, {"contrast", 135}, {"toe", 25}, {"shoulder", 5}, {"fade", 0}}))
        .add(preset_numbers("cine", "crvCine",
                            {{"exposure", 0.3}, {"contrast", 95}, {"toe", 70}, {"shoulder", 80}, {"fade", 2}}))
        .add(preset_numbers("push", "crvPush",
                            {{"exposure", 0}, {"contrast", 120}, {"toe", 40}, {"shoulder", 30}, {"fade", 0}}))
        .add(preset_numbers("iso100", "grnIso100", {{"size", 0.03}, {"amount", 20}, {"chroma", 20}}))
        .add(preset_numbers("iso400", "grnIso400", {{"size", 0.05}, {"amount", 35}, {"chroma", 30}}))
        .add(preset_numbers("iso1600", "grnIso1600", {{"size", 0.08}, {"amount", 55}, {"chroma", 40}}))
        .add(preset_numbers("iso3200", "grnIso3200", {{"size", 0.12}, {"amount", 75}, {"chroma", 50}}));
}

inline float smooth_weight(float r) { return (3.0f - 2.0f * r) * (r * r); }

}  // namespace

float grain_noise_sigma() {
    static const float sigma = [] {
        double sum = 0.0, sum2 = 0.0;
        for (int i = 0; i < 256; ++i) {
            const float y = float(i) * 0.41f + 0.29f;
            for (int j = 0; j < 256; ++j) {
                const float x = float(j) * 0.37f + 0.13f;
                const float c = 0.8f * value_noise_2d(x, y, 1000) + 0.6f * value_noise_2d(2.0f * x, 2.0f * y, 1001);
                sum += double(c);
                sum2 += double(c * c);
            }
        }
        const double n = 256.0 * 256.0;
        const double mean = sum / n;
        return float(std::sqrt(sum2 / n - mean * mean));
    }();
    return sigma;
}

FilmFilter::FilmFilter(const FilmSettings& s)
    : grain_size_(s.grain_size), grain_amount_(s.grain_amount), chroma_(s.chroma) {
    const float ev = s.exposure;
    const float k = s.contrast;
    const float toe_t = std::max(s.toe, 0.0f);
    const float sh_t = std::max(s.shoulder, 0.0f);
    const float g = sh_t > 1.0f ? 0.82f : 0.02f + 0.8f * sh_t;
    const float h = toe_t > 1.0f ? 4.0f : 11.0f - 7.0f * toe_t;
    const float f = s.fade;
    for (int i = 0; i < 256; ++i) {
        const float x = float(i) / 255.0f;
        const float l = x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
        float e = std::log2(std::max(l, 1e-7f) / 0.18f);
        e = (e + ev) * k;
        const float q = std::min(e, SHOULDER) - g * std::log1p(std::exp(-std::fabs(e - SHOULDER) / g));
        const float t = std::max(q, -h) + 0.8f * std::log1p(std::exp(-std::fabs(q + h) / 0.8f));
        const float L = std::min(0.18f * std::exp2(t), 1.0f);
        const float enc = L <= 0.0031308f ? 12.92f * L : 1.055f * std::pow(L, 0.41666666f) - 0.055f;
        tone_lut_[std::size_t(i)] = unit_to_code(enc * (1.0f - f) + f);
    }
    for (int i = 0; i < 256; ++i) {
        const float v = float(i) / 255.0f;
        const float w = std::max(4.0f * v * (1.0f - v), 0.0f);
        grain_weight_[std::size_t(i)] = 0.1f + 0.9f * std::pow(w, 0.7f);
    }
}

void FilmFilter::row_op(PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    const uint8_t* t = tone_lut_.data();
    for (std::size_t i = 0; i < n; ++i) dst[i] = Rgb{t[src[i].r], t[src[i].g], t[src[i].b]};
}

void FilmCurveStage::stage_row(uint32_t, PixelSlice src, PixelSliceMut dst) const { filter_.row_op(src, dst); }

Result<StageBox, CoreError> FilmFilter::prepare(const RgbImage& src, const RenderView& view) const {
    if (grain_amount_ <= 0.0f || src.width() == 0) return make_stage<FilmCurveStage>(*this);
    const float cell = std::max(grain_size_ * view.long_edge, 1e-6f);
    const std::array<float, 2> inv{1.0f / cell, 1.0f / (0.5f * cell)};
    std::array<std::vector<FilmGrainStage::LatticeColumn>, 2> columns;
    for (int o = 0; o < 2; ++o) {
        auto col = KARVELO_TRY(try_make_vector<FilmGrainStage::LatticeColumn>(src.width()));
        for (uint32_t x = 0; x < src.width(); ++x) {
            const float p = (float(x) + view.origin_x + 0.5f) * inv[std::size_t(o)];
            const float fl = std::floor(p);
            col[x] = {sat_cast<int32_t>(fl), smooth_weight(p - fl)};
        }
        columns[std::size_t(o)] = std::move(col);
    }
    const float sigma = grain_noise_sigma();
    const float amplitude = grain_amount_ * std::min(cell, 1.0f) / sigma;
    const float n = std::sqrt(chroma_ * chroma_ + (1.0f - chroma_) * (1.0f - chroma_));
    const std::array<float, 2> mix{(1.0f - chroma_) / n, chroma_ / n};
    return make_stage<FilmGrainStage>(*this, std::move(columns), inv, mix, view.origin_y, amplitude);
}

namespace {

// ---- lattice rows in vector lanes ----------------------------------------------
//
// The grain's lattice values are hashed eight at a time: two lattice columns
// of the four fields per vector, in the order [column][field] that the pixel
// loop reads. Integer hashing wraps as in hash_u32, the halves of a hash are
// below 2^16 and convert exactly, and the corner value divides and adds in
// noise_corner_value's order, so every lane gives that function's bits.

#pragma GCC diagnostic ignored "-Wpsabi"

using u8v = uint32_t __attribute__((vector_size(32)));
using i8v = int32_t __attribute__((vector_size(32)));
using f8v = float __attribute__((vector_size(32)));
using f4v = float __attribute__((vector_size(16)));

// out[4 j + k] = noise_corner_value(hash_u32(rows[k] ^ (first + j))), j < count.
[[gnu::always_inline]] inline void corner_row_body(const std::array<uint32_t, 4>& rows, uint32_t first,
                                                   std::size_t count, float* out) noexcept {
    const u8v r{rows[0], rows[1], rows[2], rows[3], rows[0], rows[1], rows[2], rows[3]};
    u8v a = u8v{0, 0, 0, 0, 1, 1, 1, 1} + first;
    std::size_t j = 0;
    for (; j + 2 <= count; j += 2) {
        u8v h = r ^ a;
        h ^= h >> 16;
        h *= 0x7feb352du;
        h ^= h >> 15;
        h *= 0x846ca68bu;
        h ^= h >> 16;
        const f8v hi = __builtin_convertvector(reinterpret_cast<i8v>(h >> 16), f8v);
        const f8v lo = __builtin_convertvector(reinterpret_cast<i8v>(h & 0xffffu), f8v);
        const f8v v = hi / 65535.0f + lo / 65535.0f - 1.0f;
        std::memcpy(out + 4 * j, &v, sizeof v);
        a += 2u;
    }
    for (; j < count; ++j)
        for (std::size_t k = 0; k < 4; ++k)
            out[4 * j + k] = noise_corner_value(hash_u32(rows[k] ^ (first + uint32_t(j))));
}

// out[i] = v0[i] + (v1[i] - v0[i]) * w, i < n.
[[gnu::always_inline]] inline void blend_body(const float* v0, const float* v1, float w, float* out,
                                              std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        f8v a, b;
        std::memcpy(&a, v0 + i, sizeof a);
        std::memcpy(&b, v1 + i, sizeof b);
        const f8v c = a + (b - a) * w;
        std::memcpy(out + i, &c, sizeof c);
    }
    for (; i < n; ++i) out[i] = v0[i] + (v1[i] - v0[i]) * w;
}

using CornerRowFn = void (*)(const std::array<uint32_t, 4>&, uint32_t, std::size_t, float*) noexcept;
using BlendFn = void (*)(const float*, const float*, float, float*, std::size_t) noexcept;

void corner_row_generic(const std::array<uint32_t, 4>& rows, uint32_t first, std::size_t count,
                        float* out) noexcept {
    corner_row_body(rows, first, count, out);
}
void blend_generic(const float* v0, const float* v1, float w, float* out, std::size_t n) noexcept {
    blend_body(v0, v1, w, out, n);
}

#if KARVELO_AVX2_BUILDS
KARVELO_TARGET_AVX2 void corner_row_avx2(const std::array<uint32_t, 4>& rows, uint32_t first, std::size_t count,
                                         float* out) noexcept {
    corner_row_body(rows, first, count, out);
}
KARVELO_TARGET_AVX2 void blend_avx2(const float* v0, const float* v1, float w, float* out, std::size_t n) noexcept {
    blend_body(v0, v1, w, out, n);
}
#endif

void corner_row(const std::array<uint32_t, 4>& rows, uint32_t first, std::size_t count, float* out) noexcept {
#if KARVELO_AVX2_BUILDS
    const CornerRowFn f = cpu::avx2(cpu::Kernel::Film) ? &corner_row_avx2 : &corner_row_generic;
#else
    const CornerRowFn f = &corner_row_generic;
#endif
    f(rows, first, count, out);
}

void blend(const float* v0, const float* v1, float w, float* out, std::size_t n) noexcept {
#if KARVELO_AVX2_BUILDS
    const BlendFn f = cpu::avx2(cpu::Kernel::Film) ? &blend_avx2 : &blend_generic;
#else
    const BlendFn f = &blend_generic;
#endif
    f(v0, v1, w, out, n);
}

}  // namespace

// The working buffers of one band: per octave the corner values of the two
// lattice rows used last (a lattice row's values depend on nothing but its
// index, so neighbouring image rows in the same cells share them) and their
// vertical blend for the current row; and the four fields per pixel.
//
// Each worker thread keeps one set and reuses it from band to band (a band
// starts with no lattice row held): allocating a few hundred kilobytes per
// band and freeing them again makes the allocator hand the pages back to the
// system and fault them in anew, which cost more than the grain itself. A
// lattice row holds at most 4 x 10003 floats (the cell is at least 0.0002 of
// the long side), so a set is at most about 1 MB plus 16 bytes per pixel of
// a row.
struct FilmGrainStage::Scratch {
    struct Octave {
        std::array<std::vector<float>, 2> corners;
        std::array<uint32_t, 2> key{};
        std::array<bool, 2> valid{};
        std::vector<float> blended;
    };
    std::array<Octave, 2> octaves;
    std::vector<float> fields;

    static Scratch& for_this_thread() noexcept {
        thread_local Scratch scratch;
        for (Octave& o : scratch.octaves) o.valid = {false, false};
        return scratch;
    }
};

FilmGrainStage::FilmGrainStage(const FilmFilter& f, std::array<std::vector<LatticeColumn>, 2> columns,
                               std::array<float, 2> inv_cell, std::array<float, 2> grain_mix, float origin_y,
                               float amplitude)
    : column_lattice_(std::move(columns)),
      filter_(f),
      inv_cell_(inv_cell),
      grain_mix_(grain_mix),
      origin_y_(origin_y),
      amplitude_(amplitude) {
    for (std::size_t o = 0; o < 2; ++o) {
        const auto& cols = column_lattice_[o];
        if (cols.empty()) continue;
        first_cell_[o] = cols.front().cell;
        cell_count_[o] = std::size_t(int64_t(cols.back().cell) - int64_t(first_cell_[o]) + 2);
        for (std::size_t k = 0; k < 4; ++k) seed_hash_[o][k] = hash_u32(GRAIN_SEEDS[k] + uint32_t(o));
    }
}

uint32_t FilmGrainStage::band_rows() const { return BAND_ROWS_16; }

void FilmGrainStage::stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    grain_row(y, src, dst, Scratch::for_this_thread());
}

void FilmGrainStage::stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const {
    const std::size_t width = src.width();
    Scratch& scratch = Scratch::for_this_thread();
    std::size_t done = 0;
    for (uint32_t k = 0; done < dst.size(); ++k) {
        const std::size_t n = std::min(width, dst.size() - done);
        grain_row(first_row + k, src.row(first_row + k), dst.subspan(done, n), scratch);
        done += n;
    }
}

void FilmGrainStage::grain_row(uint32_t y, PixelSlice src, PixelSliceMut dst, Scratch& scratch) const {
    const std::size_t n = std::min({src.size(), dst.size(), column_lattice_[0].size()});
    if (n == 0) return;
    // Four fields per pixel: monochrome, red, green, blue. Each starts at 0
    // and gets the octaves added in order; octave 0 writes 0 + its term.
    std::vector<float>& fields = scratch.fields;
    fields.resize(4 * n);
    for (std::size_t o = 0; o < 2; ++o) {
        const float wo = GRAIN_OCTAVES[o].weight;
        const float py = (float(y) + origin_y_ + 0.5f) * inv_cell_[o];
        const float fy = std::floor(py);
        const int32_t y0 = sat_cast<int32_t>(fy);
        const float wy = smooth_weight(py - fy);
        const auto& cols = column_lattice_[o];
        const int32_t first = first_cell_[o];
        const std::size_t count = cell_count_[o];
        Scratch::Octave& cache = scratch.octaves[o];
        // The corner values of lattice rows y0 and y0 + 1, each computed
        // unless one of the two held slots has it.
        const uint32_t want[2] = {uint32_t(y0), uint32_t(y0) + 1u};
        int slot[2];
        for (int i = 0; i < 2; ++i) {
            slot[i] = -1;
            for (int s = 0; s < 2; ++s)
                if (cache.valid[s] && cache.key[s] == want[i]) slot[i] = s;
        }
        for (int i = 0; i < 2; ++i) {
            if (slot[i] >= 0) continue;
            const int other = slot[1 - i];
            const int s = other >= 0 ? 1 - other : i;
            std::array<uint32_t, 4> rows;
            for (std::size_t k = 0; k < 4; ++k) rows[k] = hash_u32(seed_hash_[o][k] ^ want[i]);
            cache.corners[s].resize(4 * count);
            corner_row(rows, uint32_t(first), count, cache.corners[s].data());
            cache.key[s] = want[i];
            cache.valid[s] = true;
            slot[i] = s;
        }
        cache.blended.resize(4 * count);
        blend(cache.corners[slot[0]].data(), cache.corners[slot[1]].data(), wy, cache.blended.data(), 4 * count);
        // Each pixel blends its two lattice columns, all four fields at once.
        const float* lattice = cache.blended.data();
        const f4v wov = f4v{} + wo;
        for (std::size_t x = 0; x < n; ++x) {
            const std::size_t c = std::size_t(int64_t(cols[x].cell) - int64_t(first));
            f4v a, b, acc = f4v{};
            std::memcpy(&a, lattice + 4 * c, sizeof a);
            std::memcpy(&b, lattice + 4 * c + 4, sizeof b);
            if (o > 0) std::memcpy(&acc, fields.data() + 4 * x, sizeof acc);
            acc += (a + (b - a) * cols[x].weight) * wov;
            std::memcpy(fields.data() + 4 * x, &acc, sizeof acc);
        }
    }
    const auto& lut = filter_.tone_lut();
    const auto& weight = filter_.grain_weight();
    const float mono = grain_mix_[0], colour = grain_mix_[1];
    for (std::size_t x = 0; x < n; ++x) {
        const uint8_t cr = lut[src[x].r], cg = lut[src[x].g], cb = lut[src[x].b];
        const float lf = 0.2126f * float(cr) + 0.7152f * float(cg) + 0.0722f * float(cb);
        // sat_round<uint32_t>(lf) without the library call: lf lies in
        // [0, 256), where the truncation t and lf - t are exact, and rounding
        // half away from zero adds one exactly when lf - t >= 0.5.
        const auto t = static_cast<uint32_t>(lf);
        const uint32_t lc = std::min<uint32_t>(t + (lf - float(t) >= 0.5f ? 1u : 0u), 255u);
        const float d = weight[lc] * amplitude_ * 255.0f;
        const float* nf = fields.data() + 4 * x;
        dst[x] = Rgb{scale255_to_code(float(cr) + d * (mono * nf[0] + colour * nf[1])),
                     scale255_to_code(float(cg) + d * (mono * nf[0] + colour * nf[2])),
                     scale255_to_code(float(cb) + d * (mono * nf[0] + colour * nf[3]))};
    }
}

const FilterSchema& FilmFactory::schema() const {
    static const FilterSchema s = build_film_schema();
    return s;
}

Result<FilterBox, CoreError> FilmFactory::create(const ParamMap& params) const {
    const FilterSchema& sc = schema();
    FilmSettings s;
    s.exposure = float(param_number(sc, params, "exposure"));
    s.contrast = float(param_number(sc, params, "contrast") / 100.0);
    s.toe = float(param_number(sc, params, "toe") / 100.0);
    s.shoulder = float(param_number(sc, params, "shoulder") / 100.0);
    s.fade = float(param_number(sc, params, "fade") / 100.0);
    s.grain_size = float(param_number(sc, params, "size") / 100.0);
    s.grain_amount = float(param_number(sc, params, "amount") / 100.0 * 0.08);
    s.chroma = float(param_number(sc, params, "chroma") / 100.0);
    return make_filter<FilmFilter>(s);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(film, FilmFactory)
