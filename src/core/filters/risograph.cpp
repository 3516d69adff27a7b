/*
 * Each pixel is split into ink coverages through a separation table built once per palette. Every
 * ink is then laid over the paper colour as a film that multiplies the colour. As grain rises, the
 * film is blended toward a stochastic screen: the ink is placed where the coverage exceeds a noise
 * threshold, and a rank table makes the dot share follow the coverage. The filter sets the plate
 * shifts and the margins they need. The stage renders bands of rows in column strips through
 * PlateBand, running each ink either with the scalar kernel or with the eight-lane kernel, and
 * both give the same output. The static tables are built lazily, and the stage constructor forces
 * the noise rank table to be built.
 */
#include "core/filters/risograph.h"

#include <algorithm>
#include <cmath>

#include "core/colour.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

// Packed as r | g << 8 | b << 16, the same layout pack produces.
constexpr uint32_t PAPER = 243u | 239u << 8 | 229u << 16;
// Divides the decoded target at build time, so that separation works relative to the paper.
constexpr std::array<float, 3> PAPER_LINEAR{0.8962694f, 0.8631573f, 0.7835379f};

constexpr uint32_t pack(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }

// Only the first count entries of inks are used; unused slots are 0.
struct RisoPalette {
    uint32_t count;
    uint32_t inks[3];
};

// Indexed by palette & 3, in the same order as the schema's options and the mapping in create.
constexpr RisoPalette PALETTES[4] = {
    {2, {pack(255, 72, 176), pack(0, 120, 191), 0}},
    {2, {pack(241, 80, 96), pack(94, 200, 229), 0}},
    {3, {pack(255, 232, 0), pack(255, 72, 176), pack(0, 120, 191)}},
    {2, {pack(0, 169, 92), pack(255, 108, 47), 0}},
};

// Screen direction (cos, sin) of ink k: 15, 75 and 45 degrees.
constexpr float SCREEN_DIR[3][2] = {{0.9659258f, 0.25881904f}, {0.25881904f, 0.9659258f}, {0.70710677f, 0.70710677f}};
// Plate shift direction of ink k.
constexpr float SHIFT_DIR[3][2] = {{0.0f, 0.0f}, {0.8f, -0.6f}, {-0.5f, 0.87f}};

FilterSchema build_risograph_schema() {
    using namespace schema;
    return filter("risograph", 1, "rsg")
        .add(group("print", "rsgGroup",
                   {
                       select("palette", "rsgPalette",
                              {{"pink_blue", "rsgPalPinkBlue"},
                               {"red_aqua", "rsgPalRedAqua"},
                               {"yellow_pink_blue", "rsgPalYellowPinkBlue"},
                               {"green_orange", "rsgPalGreenOrange"}},
                              "pink_blue")
                           .with_hint(),
                       slider("density", "rsgDensity", 50, 150, 1, 100, SliderUnit::Percent).with_hint(),
                       slider("grain", "rsgGrain", 0, 100, 1, 60, SliderUnit::Percent).with_hint(),
                       slider("dot", "rsgDot", 0.03, 0.5, 0.01, 0.08, SliderUnit::Percent).with_hint(),
                       slider("misreg", "rsgMisreg", 0, 100, 1, 40, SliderUnit::Percent).with_hint(),
                   }));
}

SeparationTable build_riso_separation_lut(uint8_t palette) {
    const std::vector<InkTransmittance> inks = riso_ink_absorbance(palette);
    // Samples the lambda on unit RGB and writes one coverage per ink into out, which has
    // inks.size() slots.
    return build_separation_table(uint32_t(inks.size()), [&](float r, float g, float b, std::span<float> out) {
        const std::array<float, 3> target{srgb_decode_unit(r) / PAPER_LINEAR[0], srgb_decode_unit(g) / PAPER_LINEAR[1],
                                          srgb_decode_unit(b) / PAPER_LINEAR[2]};
        const std::vector<float> c = separate_inks(inks, target);
        std::copy(c.begin(), c.end(), out.begin());
    });
}

// ---- the screen kernel -----------------------------------------------------------
//
// A band is rendered in strips of columns (PlateBand): the coverages the
// plates read are looked up once per source pixel, then each output row
// multiplies the inks' films into the paper colour, ink after ink, and
// encodes. Per pixel this is the arithmetic of the plain per-pixel loop,
// operation for operation.

constexpr uint32_t LANES = 8;

// Values shared by every ink of a row. rank points to the 4097-entry table from
// riso_noise_rank_table.
struct Screen {
    const float* rank;
    float density, grain, inv_dot, origin_x;
};

// One ink along one output row of a strip.
struct InkLine {
    const float* cov;  // the table value read by output column x0 + i is cov[i]
    InkTransmittance t;
    float cs, sn;       // the screen direction
    float yy_sn, yy_cs;  // the row's yy * sn and yy * cs
    uint32_t seed;      // of the fine noise; the coarse one has seed - 7
};

// Multiplies the ink's film into the colours of columns x0 .. x0 + n - 1.
void ink_row_scalar(const Screen& k, const InkLine& in, uint32_t x0, uint32_t n, float* cr, float* cg,
                    float* cb) noexcept {
    for (uint32_t i = 0; i < n; ++i) {
        // Coverage is scaled by density and clamped. For example, 0.8 at density 1.5 gives 1.2,
        // which clamps to 1.
        const float c = std::clamp(in.cov[i] * k.density, 0.0f, 1.0f);
        float f[3];
        // The smooth film: c = 0 leaves the paper untouched (factor 1) and c = 1 gives the full
        // ink transmittance t.
        for (int ch = 0; ch < 3; ++ch) f[ch] = 1.0f - c + c * in.t[std::size_t(ch)];
        // At zero grain only the film applies and no noise is evaluated.
        if (k.grain > 0.0f) {
            // The pixel centre in frame coordinates, in dot units, so the screen lines up across
            // regions.
            const float xx = (float(x0 + i) + k.origin_x + 0.5f) * k.inv_dot;
            // Rotates (xx, yy) into the ink's screen direction. yy·sn and yy·cs were computed once
            // per row.
            const float u = xx * in.cs - in.yy_sn;
            const float v = in.yy_cs + xx * in.sn;
            const float na = value_noise_2d(u, v, in.seed - 7u);
            const float nb = value_noise_2d(2.03f * u + 0.5f, 2.03f * v + 0.5f, in.seed);
            // Mixes the two octaves in the same way as the rank table, divides by 1.5, maps [−1,
            // 1] to [0, 1] and scales by 4096.
            const float q = std::clamp(((nb * 0.5f + na) / 1.5f + 1.0f) * 0.5f, 0.0f, 1.0f) * 4096.0f;
            // q lies in [0, 4096]: its floor is its truncation.
            const uint32_t j = std::min(uint32_t(q), 4095u);
            // The threshold is the interpolated share of noise samples below this value, which
            // makes the thresholds roughly uniform, so the inked share tracks c. For example, q =
            // 2048.5 lies halfway between rank[2048] and rank[2049]. j + 1 is at most 4096.
            const float th = k.rank[j] + (q - float(j)) * (k.rank[j + 1] - k.rank[j]);
            for (int ch = 0; ch < 3; ++ch) {
                const float b = c > th ? in.t[std::size_t(ch)] : 1.0f;
                // Blends the film toward the binary dot by grain, so grain 1 gives a pure screen.
                f[ch] = f[ch] + k.grain * (b - f[ch]);
            }
        }
        // The inks multiply in turn into the colour accumulated from the paper.
        cr[i] *= f[0];
        cg[i] *= f[1];
        cb[i] *= f[2];
    }
}

using InkRowFn = void (*)(const Screen&, const InkLine&, uint32_t, uint32_t, float*, float*, float*) noexcept;

#if KARVELO_PRINT_LANES
// The same on eight columns at a time, lane by lane the one-pixel code's
// IEEE operations in its order. A group of eight with a noise coordinate
// beyond the lane noise's range takes the one-pixel code.
KARVELO_TARGET_AVX2 void ink_row_avx2(const Screen& k, const InkLine& in, uint32_t x0, uint32_t n, float* cr,
                                      float* cg, float* cb) noexcept {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
    const __m256 density = _mm256_set1_ps(k.density), grain = _mm256_set1_ps(k.grain);
    const __m256 ox = _mm256_set1_ps(k.origin_x), inv_dot = _mm256_set1_ps(k.inv_dot);
    const __m256 cs = _mm256_set1_ps(in.cs), sn = _mm256_set1_ps(in.sn);
    const __m256 yy_sn = _mm256_set1_ps(in.yy_sn), yy_cs = _mm256_set1_ps(in.yy_cs);
    const __m256 octave = _mm256_set1_ps(2.03f), third = _mm256_set1_ps(1.5f), steps = _mm256_set1_ps(4096.0f);
    const __m256 t[3] = {_mm256_set1_ps(in.t[0]), _mm256_set1_ps(in.t[1]), _mm256_set1_ps(in.t[2])};
    // The seed hashes are the same for all lanes, so they are computed once per call.
    const __m256i hs_a = _mm256_set1_epi32(int32_t(hash_u32(in.seed - 7u)));
    const __m256i hs_b = _mm256_set1_epi32(int32_t(hash_u32(in.seed)));
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const bool grained = k.grain > 0.0f;
    float* colour[3] = {cr, cg, cb};
    for (uint32_t i = 0; i < n; i += LANES) {
        // The same clamp of coverage times density as the scalar code.
        const __m256 c = print_lanes::clamp(_mm256_mul_ps(_mm256_loadu_ps(in.cov + i), density), zero, one);
        __m256 f[3];
        for (int ch = 0; ch < 3; ++ch) f[ch] = _mm256_add_ps(_mm256_sub_ps(one, c), _mm256_mul_ps(c, t[ch]));
        if (grained) {
            // Lane j holds column x0 + i + j as a float, matching float(x0 + i) in the scalar
            // code.
            const __m256 col = _mm256_cvtepi32_ps(_mm256_add_epi32(iota, _mm256_set1_epi32(int32_t(x0 + i))));
            const __m256 xx = _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(col, ox), half), inv_dot);
            const __m256 u = _mm256_sub_ps(_mm256_mul_ps(xx, cs), yy_sn);
            const __m256 v = _mm256_add_ps(yy_cs, _mm256_mul_ps(xx, sn));
            const __m256 u2 = _mm256_add_ps(_mm256_mul_ps(octave, u), half);
            const __m256 v2 = _mm256_add_ps(_mm256_mul_ps(octave, v), half);
            if (!(print_lanes::noise_range(u) && print_lanes::noise_range(v) && print_lanes::noise_range(u2) &&
                  print_lanes::noise_range(v2))) {
                // Falls back to the scalar code for these columns only, passing the shifted cov
                // pointer and x0 + i so that it computes the same coordinates.
                ink_row_scalar(k, InkLine{in.cov + i, in.t, in.cs, in.sn, in.yy_sn, in.yy_cs, in.seed}, x0 + i,
                               std::min(LANES, n - i), cr + i, cg + i, cb + i);
                continue;
            }
            const __m256 na = print_lanes::value_noise(u, v, hs_a);
            const __m256 nb = print_lanes::value_noise(u2, v2, hs_b);
            const __m256 mixed = _mm256_add_ps(_mm256_mul_ps(nb, half), na);
            const __m256 q = _mm256_mul_ps(
                print_lanes::clamp(_mm256_mul_ps(_mm256_add_ps(_mm256_div_ps(mixed, third), one), half), zero, one),
                steps);
            const __m256 th = print_lanes::lookup(k.rank, q, 4095);
            // An ordered greater-than, the same test as c > th.
            const __m256 inked = _mm256_cmp_ps(c, th, _CMP_GT_OQ);
            for (int ch = 0; ch < 3; ++ch) {
                const __m256 b = _mm256_blendv_ps(one, t[ch], inked);
                f[ch] = _mm256_add_ps(f[ch], _mm256_mul_ps(grain, _mm256_sub_ps(b, f[ch])));
            }
        }
        for (int ch = 0; ch < 3; ++ch)
            _mm256_storeu_ps(colour[ch] + i, _mm256_mul_ps(_mm256_loadu_ps(colour[ch] + i), f[ch]));
    }
}

InkRowFn pick_ink_row(bool lanes) noexcept {
    // Takes the AVX2 kernel only when lanes are requested and the processor supports them.
    return lanes && print_lanes::available() ? &ink_row_avx2 : &ink_row_scalar;
}
#else
// Without lane support the scalar kernel is always used.
InkRowFn pick_ink_row(bool) noexcept { return &ink_row_scalar; }
#endif

}  // namespace

std::vector<InkTransmittance> riso_ink_absorbance(uint8_t palette) {
    // palette & 3 wraps any value into 0..3, so 5 selects palette 1.
    const RisoPalette& p = PALETTES[palette & 3];
    std::vector<InkTransmittance> out;
    for (uint32_t k = 0; k < p.count; ++k) out.push_back(ink_absorbance(p.inks[k], PAPER));
    return out;
}

const SeparationTable& riso_separation_table(uint8_t palette) {
    // One static table per palette, each built on first use.
    switch (palette & 3) {
        case 0: {
            static const SeparationTable t = build_riso_separation_lut(0);
            return t;
        }
        case 1: {
            static const SeparationTable t = build_riso_separation_lut(1);
            return t;
        }
        case 2: {
            static const SeparationTable t = build_riso_separation_lut(2);
            return t;
        }
        default: {
            static const SeparationTable t = build_riso_separation_lut(3);
            return t;
        }
    }
}

const std::array<float, 4097>& riso_noise_rank_table() {
    static const std::array<float, 4097> table = [] {
        // 65536 noise samples on a rotated lattice, mixed with the same octaves and the same 1.5
        // divisor as the kernel.
        std::vector<float> s(65536);
        for (uint32_t i = 0; i < 65536; ++i) {
            const float fx = float(i % 256) * 0.37f + 0.11f;
            const float fy = float(i / 256) * 0.43f + 0.29f;
            const float u = fx * 0.9659258f - fy * 0.25881904f;
            const float v = fy * 0.9659258f + fx * 0.25881904f;
            s[i] = (value_noise_2d(u, v, 101) + value_noise_2d(2.03f * u + 0.5f, 2.03f * v + 0.5f, 108) * 0.5f) / 1.5f;
        }
        sort_total(s);
        std::array<float, 4097> t{};
        for (int i = 0; i <= 4096; ++i) {
            const float c = float(i) * 2.0f / 4096.0f - 1.0f;
            // lower_bound counts the samples strictly below c. For example, i = 2048 gives c = 0
            // and the share of samples below zero.
            const auto below = std::lower_bound(s.begin(), s.end(), c) - s.begin();
            t[std::size_t(i)] = float(below) / 65536.0f;
        }
        return t;
    }();
    return table;
}

// ---- filter --------------------------------------------------------------------

RisographFilter::RisographFilter(uint8_t palette, float density, float grain, float dot, float misreg)
    : inks_(riso_ink_absorbance(palette)),
      palette_(palette),
      density_(density),
      grain_(grain),
      dot_(dot),
      misreg_(misreg) {
    const auto& lin = srgb_to_linear_table();
    // The paper in linear light, from the same components as PAPER.
    paper_ = {lin[243], lin[239], lin[229]};
}

void RisographFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

uint32_t RisographFilter::margin(float long_edge) const {
    // For example, misreg 0.4 and long edge 4000 give ceil(6.4) + 1 = 8 pixels.
    return sat_cast<uint32_t>(std::ceil(misreg_ * 0.004f * long_edge)) + 1u;
}

MarginXY RisographFilter::margin_xy(float long_edge) const {
    const uint32_t m = margin(long_edge);
    return MarginXY{m, m};
}

Bounds RisographFilter::source_rect(const Bounds& area, float long_edge, float, float) const {
    return grow_bounds(area, margin_xy(long_edge));
}

std::vector<std::array<int64_t, 2>> RisographFilter::plate_offsets(float long_edge) const {
    // Ink 0 has a zero shift direction and stays put. With d = 6.4, ink 1 moves by (round(5.12),
    // round(−3.84)) = (5, −4).
    const float d = misreg_ * 0.004f * long_edge;
    std::vector<std::array<int64_t, 2>> out;
    for (std::size_t k = 0; k < inks_.size(); ++k)
        out.push_back({sat_cast<int64_t>(round_half_away(SHIFT_DIR[k][0] * d)),
                       sat_cast<int64_t>(round_half_away(SHIFT_DIR[k][1] * d))});
    return out;
}

Result<StageBox, CoreError> RisographFilter::prepare(const RgbImage&, const RenderView& view) const {
    return make_stage<RisographStage>(*this, view);
}

RisographStage::RisographStage(const RisographFilter& filter, const RenderView& view, bool lanes)
    : offsets_(filter.plate_offsets(view.long_edge)),
      filter_(filter),
      table_(riso_separation_table(filter.palette())),
      origin_x_(view.origin_x),
      origin_y_(view.origin_y),
      inv_dot_(1.0f / std::max(view.long_edge * filter.dot(), 0.001f)),
      lanes_(lanes) {
    (void)riso_noise_rank_table();
}

// Only copies; the printing is done in stage_band.
void RisographStage::stage_row(uint32_t, PixelSlice src_row, PixelSliceMut dst_row) const { copy_row(src_row, dst_row); }

void RisographStage::stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const {
    const uint32_t w = src.width();
    const uint32_t rows = uint32_t(dst.size() / w);
    if (rows == 0) return;
    const auto& inks = filter_.inks();
    const Screen screen{riso_noise_rank_table().data(), filter_.density(), filter_.grain(), inv_dot_, origin_x_};
    const InkRowFn ink_row = pick_ink_row(lanes_);

    Plate plates[3];
    for (std::size_t m = 0; m < inks.size(); ++m) plates[m] = Plate{uint32_t(m), offsets_[m][0], offsets_[m][1]};
    // The coverages the plates read, each at its own offset, for the rows of this band.
    PlateBand band(table_, std::span<const Plate>(plates, inks.size()), src, first_row, rows);
    for (uint32_t x0 = 0; x0 < w; x0 += PlateBand::STRIP) {
        const uint32_t n = std::min(PlateBand::STRIP, w - x0);
        // Looks up the coverages of columns x0 .. x0 + n − 1 once, and all rows of the band reuse
        // them.
        band.load_strip(x0, n);
        for (uint32_t k = 0; k < rows; ++k) {
            const uint32_t y = first_row + k;
            const float yy = (float(y) + origin_y_ + 0.5f) * inv_dot_;
            // Each output row starts again from the paper colour before the inks multiply in.
            band.fill_colour(filter_.paper(), n);
            for (std::size_t m = 0; m < inks.size(); ++m) {
                const float cs = SCREEN_DIR[m][0], sn = SCREEN_DIR[m][1];
                // Each ink has its own fine-noise seed 108 + 17m, and the kernel uses seed − 7 for
                // the coarse octave.
                const InkLine line{band.coverage(m, y), inks[m], cs, sn, yy * sn, yy * cs, 108u + 17u * uint32_t(m)};
                ink_row(screen, line, x0, n, band.colour(0), band.colour(1), band.colour(2));
            }
            // Writes the strip into row k of the band's output, at column x0.
            band.encode(dst.data() + std::size_t(k) * w + x0, n);
        }
    }
}

// ---- factory -------------------------------------------------------------------

const FilterSchema& RisographFactory::schema() const {
    static const FilterSchema s = build_risograph_schema();
    return s;
}

Result<FilterBox, CoreError> RisographFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const std::string_view pal = param_select(s, params, "palette");
    // Any unknown palette name falls back to 0.
    const uint8_t palette = pal == "red_aqua" ? 1 : pal == "yellow_pink_blue" ? 2 : pal == "green_orange" ? 3 : 0;
    // Converts the percentages to fractions. The default dot of 0.08 becomes 0.0008 of the long
    // edge.
    auto pct = [&](std::string_view id) { return float(param_number(s, params, id) / 100.0); };
    return make_filter<RisographFilter>(palette, pct("density"), pct("grain"), pct("dot"), pct("misreg"));
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(risograph, RisographFactory)
