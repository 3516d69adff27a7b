#include "core/filters/halftone.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/colour.h"
#include "core/numeric.h"


namespace karvelo {

namespace {

constexpr uint32_t PAPER = 234u | 230u << 8 | 216u << 16;
constexpr std::array<float, 3> PAPER_LINEAR{0.82278585f, 0.79129803f, 0.68668544f};

FilterSchema build_halftone_schema() {
    using namespace schema;
    return filter("halftone", 1, "hft")
        .add(group("print", "hftGroup",
                   {
                       select("inks", "hftInks", {{"cmyk", "hftCmyk"}, {"black", "hftBlack"}}, "cmyk").with_hint(),
                       slider("screen", "hftScreen", 0.3, 3, 0.05, 0.8, SliderUnit::Percent).with_hint(),
                       slider("misregister", "hftMisregister", 0, 100, 1, 20, SliderUnit::Percent).with_hint(),
                   }));
}

float frac1(float z) noexcept {
    float f = std::fmod(z, 1.0f);
    if (f < 0.0f) f += 1.0f;
    return f;
}

// Interpolated cos(2 pi z) for z in [0, 1].
float profile_at(const std::array<float, 1025>& p, float z) noexcept {
    const float a = z * 1024.0f;
    const uint32_t i = std::min<uint32_t>(sat_cast<uint32_t>(std::floor(a)), 1023u);
    return p[i] + (a - float(i)) * (p[i + 1] - p[i]);
}

// The kernel's cheaper forms of frac1 and profile_at, with the same results.
//
// fmod is exact, so for z >= 0 frac1 is z - floor(z) exactly, and for a
// negative z that is not whole it rounds the exact z - floor(z) once, as the
// subtraction below does. A negative whole z gives -0 there and +0 here; the
// lookup maps both to entry 0 with a zero fraction. floor comes from the
// truncation toward zero, stepped down when that lies above z: exact below
// 2^31 in magnitude (floats from 2^23 up are whole, and truncate to
// themselves); larger or non-finite z take std::floor.
inline float frac_fast(float z) noexcept {
    if (!(std::fabs(z) < 2147483648.0f)) return z - std::floor(z);
    float t = float(int32_t(z));
    if (t > z) t -= 1.0f;
    return z - t;
}

// profile_at for z in [0, 1] (what frac_fast gives for finite input): a is
// then in [0, 1024], so its floor is its truncation.
inline float profile_fast(const float* p, float z) noexcept {
    const float a = z * 1024.0f;
    const uint32_t i = a < 1023.0f ? uint32_t(a) : 1023u;
    return p[i] + (a - float(i)) * (p[i + 1] - p[i]);
}

int32_t round_i32(float v) noexcept { return sat_cast<int32_t>(round_half_away(v)); }

// ---- the dot kernel -------------------------------------------------------------
//
// A band is rendered in strips of columns (PlateBand): the coverages the
// plates read are looked up once per source pixel, then each output row
// multiplies the inks' films into the paper colour, ink after ink, and
// encodes. Per pixel this is the arithmetic of the plain per-pixel loop,
// operation for operation.

constexpr uint32_t LANES = 8;

struct Screen {
    const float* profile;
    const float* order;
    float cell, g, smooth, origin_x;
};

// One printed ink along one output row of a strip.
struct InkLine {
    const float* cov;  // the coverage read by output column x0 + i is cov[i]
    float dx;          // the plate's horizontal shift
    float cs, sn;      // the screen direction
    float py_sn, py_cs;
    InkTransmittance t;
};

// The ink amount of a pixel with coverage cov, whose centre lies at column xx.
inline float ink_amount(const Screen& k, const InkLine& in, float cov, float xx) noexcept {
    if (cov <= 0.002f) return 0.0f;
    if (cov >= 0.998f) return 1.0f;
    const float px = xx - in.dx;
    const float u = (px * in.cs + in.py_sn) / k.cell;
    const float v = (in.py_cs - px * in.sn) / k.cell;
    const float s = (profile_fast(k.profile, frac_fast(v)) + profile_fast(k.profile, frac_fast(u))) * 0.25f + 0.5f;
    const float a = cov * 1024.0f;
    // cov lies in (0.002, 0.998) here: the floor of a is its truncation.
    const uint32_t j = uint32_t(a);
    const float th = k.order[j] + (a - float(j)) * (k.order[j + 1] - k.order[j]);
    const float gu = profile_fast(k.profile, frac_fast(u - 0.25f));
    const float gv = profile_fast(k.profile, frac_fast(v - 0.25f));
    const float grad = std::sqrt(gv * gv + gu * gu);
    const float e = std::clamp((s - th) / (std::max(grad, 0.25f) * k.g) + 0.5f, 0.0f, 1.0f);
    return cov + k.smooth * (e - cov);
}

// Multiplies the ink's film into the colours of columns x0 .. x0 + n - 1.
void ink_row_scalar(const Screen& k, const InkLine& in, uint32_t x0, uint32_t n, float* cr, float* cg,
                    float* cb) noexcept {
    for (uint32_t i = 0; i < n; ++i) {
        const float w = ink_amount(k, in, in.cov[i], float(x0 + i) + k.origin_x + 0.5f);
        cr[i] *= in.t[0] * w + (1.0f - w);
        cg[i] *= in.t[1] * w + (1.0f - w);
        cb[i] *= in.t[2] * w + (1.0f - w);
    }
}

using InkRowFn = void (*)(const Screen&, const InkLine&, uint32_t, uint32_t, float*, float*, float*) noexcept;

#if KARVELO_PRINT_LANES
// The same on eight columns at a time. Every lane does the scalar code's
// IEEE operations in its order: floor is exact here for every float, max and
// clamp keep the scalar operand order (so NaN and signed zeros behave alike),
// and lanes outside the partial-coverage range compute a value that is then
// replaced, with their table indices kept inside the tables. Reads and writes
// run to the next multiple of eight; the caller pads its buffers.
KARVELO_AVX2_INLINE __m256 frac_v(__m256 z) { return _mm256_sub_ps(z, _mm256_floor_ps(z)); }

KARVELO_AVX2_INLINE __m256 profile_v(const float* p, __m256 z) {
    return print_lanes::lookup(p, _mm256_mul_ps(z, _mm256_set1_ps(1024.0f)), 1023);
}

KARVELO_TARGET_AVX2 void ink_row_avx2(const Screen& k, const InkLine& in, uint32_t x0, uint32_t n, float* cr,
                                      float* cg, float* cb) noexcept {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
    const __m256 quarter = _mm256_set1_ps(0.25f);
    const __m256 cell = _mm256_set1_ps(k.cell), g = _mm256_set1_ps(k.g), smooth = _mm256_set1_ps(k.smooth);
    const __m256 ox = _mm256_set1_ps(k.origin_x), dx = _mm256_set1_ps(in.dx);
    const __m256 cs = _mm256_set1_ps(in.cs), sn = _mm256_set1_ps(in.sn);
    const __m256 py_sn = _mm256_set1_ps(in.py_sn), py_cs = _mm256_set1_ps(in.py_cs);
    const __m256 lo_cov = _mm256_set1_ps(0.002f), hi_cov = _mm256_set1_ps(0.998f);
    const __m256 t0 = _mm256_set1_ps(in.t[0]), t1 = _mm256_set1_ps(in.t[1]), t2 = _mm256_set1_ps(in.t[2]);
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (uint32_t i = 0; i < n; i += LANES) {
        const __m256 cov = _mm256_loadu_ps(in.cov + i);
        const __m256 col = _mm256_cvtepi32_ps(_mm256_add_epi32(iota, _mm256_set1_epi32(int32_t(x0 + i))));
        const __m256 px = _mm256_sub_ps(_mm256_add_ps(_mm256_add_ps(col, ox), half), dx);
        const __m256 u = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(px, cs), py_sn), cell);
        const __m256 v = _mm256_div_ps(_mm256_sub_ps(py_cs, _mm256_mul_ps(px, sn)), cell);
        const __m256 s = _mm256_add_ps(
            _mm256_mul_ps(_mm256_add_ps(profile_v(k.profile, frac_v(v)), profile_v(k.profile, frac_v(u))), quarter),
            half);
        const __m256 th = print_lanes::lookup(k.order, _mm256_mul_ps(cov, _mm256_set1_ps(1024.0f)), 1023);
        const __m256 gu = profile_v(k.profile, frac_v(_mm256_sub_ps(u, quarter)));
        const __m256 gv = profile_v(k.profile, frac_v(_mm256_sub_ps(v, quarter)));
        const __m256 grad = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(gv, gv), _mm256_mul_ps(gu, gu)));
        // std::max(grad, 0.25f) is (grad < 0.25) ? 0.25 : grad, which is max_ps(0.25, grad).
        const __m256 den = _mm256_mul_ps(_mm256_max_ps(quarter, grad), g);
        const __m256 e = print_lanes::clamp(_mm256_add_ps(_mm256_div_ps(_mm256_sub_ps(s, th), den), half), zero, one);
        __m256 w = _mm256_add_ps(cov, _mm256_mul_ps(smooth, _mm256_sub_ps(e, cov)));
        w = _mm256_blendv_ps(w, one, _mm256_cmp_ps(cov, hi_cov, _CMP_GE_OQ));
        w = _mm256_blendv_ps(w, zero, _mm256_cmp_ps(cov, lo_cov, _CMP_LE_OQ));
        const __m256 rest = _mm256_sub_ps(one, w);
        _mm256_storeu_ps(cr + i, _mm256_mul_ps(_mm256_loadu_ps(cr + i), _mm256_add_ps(_mm256_mul_ps(t0, w), rest)));
        _mm256_storeu_ps(cg + i, _mm256_mul_ps(_mm256_loadu_ps(cg + i), _mm256_add_ps(_mm256_mul_ps(t1, w), rest)));
        _mm256_storeu_ps(cb + i, _mm256_mul_ps(_mm256_loadu_ps(cb + i), _mm256_add_ps(_mm256_mul_ps(t2, w), rest)));
    }
}

InkRowFn pick_ink_row(bool lanes) noexcept {
    return lanes && print_lanes::available() ? &ink_row_avx2 : &ink_row_scalar;
}
#else
InkRowFn pick_ink_row(bool) noexcept { return &ink_row_scalar; }
#endif

}  // namespace

const std::array<InkTransmittance, 4>& halftone_ink_set() {
    static const std::array<InkTransmittance, 4> set{
        ink_absorbance(0u | 158u << 8 | 224u << 16, PAPER),
        ink_absorbance(226u | 0u << 8 | 122u << 16, PAPER),
        ink_absorbance(255u | 230u << 8 | 0u << 16, PAPER),
        ink_absorbance(30u | 28u << 8 | 28u << 16, PAPER),
    };
    return set;
}

const std::array<float, 1025>& halftone_dot_profile() {
    static const std::array<float, 1025> t = [] {
        std::array<float, 1025> p{};
        for (int i = 0; i <= 1024; ++i) p[std::size_t(i)] = std::cos(float(i) * 6.2831855f * 0.0009765625f);
        return p;
    }();
    return t;
}

float halftone_spot(float u, float v) noexcept {
    const auto& p = halftone_dot_profile();
    return (profile_at(p, frac1(v)) + profile_at(p, frac1(u))) * 0.25f + 0.5f;
}

const std::array<float, 1025>& halftone_threshold_order() {
    static const std::array<float, 1025> t = [] {
        std::vector<float> s(65536);
        for (uint32_t a = 0; a < 65536; ++a) {
            const float u = (float(a % 256) + 0.5f) / 256.0f;
            const float v = (float(a / 256) + 0.5f) / 256.0f;
            s[a] = halftone_spot(u, v);
        }
        sort_total(s);
        std::array<float, 1025> o{};
        for (int i = 0; i <= 1024; ++i) {
            const float pos = (1.0f - float(i) * 0.0009765625f) * 65535.0f;
            o[std::size_t(i)] = s[std::min<uint32_t>(sat_cast<uint32_t>(round_half_away(pos)), 65535u)];
        }
        return o;
    }();
    return t;
}

const SeparationTable& halftone_cmyk_table() {
    static const SeparationTable t = [] {
        const auto& set = halftone_ink_set();
        const InkTransmittance cmy[3] = {set[0], set[1], set[2]};
        const InkTransmittance& kt = set[3];
        return build_separation_table(4, [&](float r, float g, float b, std::span<float> out) {
            const std::array<float, 3> enc{r, g, b};
            const float k = 0.8f * (1.0f - std::max(std::max(r, g), b));
            std::array<float, 3> target{};
            for (std::size_t ch = 0; ch < 3; ++ch) {
                const float rel = std::min(srgb_decode_unit(enc[ch]) / PAPER_LINEAR[ch], 1.0f);
                target[ch] = std::min(rel / (1.0f - k + k * kt[ch]), 1.0f);
            }
            const std::vector<float> c = separate_inks(cmy, target);
            out[0] = c[0];
            out[1] = c[1];
            out[2] = c[2];
            out[3] = k;
        });
    }();
    return t;
}

const SeparationTable& halftone_black_table() {
    static const SeparationTable t = [] {
        const InkTransmittance k[1] = {halftone_ink_set()[3]};
        return build_separation_table(4, [&](float r, float g, float b, std::span<float> out) {
            const float lr = srgb_decode_unit(r), lg = srgb_decode_unit(g), lb = srgb_decode_unit(b);
            const float y = 0.7152f * lg + 0.2126f * lr + 0.0722f * lb;
            const std::array<float, 3> target{std::min(y / 0.82278585f, 1.0f), std::min(y / 0.79129803f, 1.0f),
                                              std::min(y / 0.68668544f, 1.0f)};
            const std::vector<float> c = separate_inks(k, target);
            out[0] = 0.0f;
            out[1] = 0.0f;
            out[2] = 0.0f;
            out[3] = c[0];
        });
    }();
    return t;
}

// ---- filter --------------------------------------------------------------------

void HalftoneFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

std::array<PlateOffset, 4> HalftoneFilter::plate_offsets(float long_edge) const noexcept {
    const float d = misregister_ * long_edge;
    return {PlateOffset{round_i32(d), round_i32(0.0f * d)}, PlateOffset{round_i32(-0.5f * d), round_i32(0.87f * d)},
            PlateOffset{round_i32(-0.5f * d), round_i32(-0.87f * d)},
            PlateOffset{round_i32(0.0f * d), round_i32(0.0f * d)}};
}

uint32_t HalftoneFilter::margin(float long_edge) const {
    int64_t m = 0;
    for (const PlateOffset& o : plate_offsets(long_edge)) m = std::max({m, std::abs(int64_t(o.dx)), std::abs(int64_t(o.dy))});
    return uint32_t(std::min<int64_t>(m + 1, UINT32_MAX));
}

MarginXY HalftoneFilter::margin_xy(float long_edge) const {
    const uint32_t m = margin(long_edge);
    return MarginXY{m, m};
}

Bounds HalftoneFilter::source_rect(const Bounds& area, float long_edge, float, float) const {
    return grow_bounds(area, margin_xy(long_edge));
}

Result<StageBox, CoreError> HalftoneFilter::prepare(const RgbImage&, const RenderView& view) const {
    return make_stage<HalftoneStage>(*this, view);
}

HalftoneStage::HalftoneStage(const HalftoneFilter& filter, const RenderView& view, bool lanes)
    : table_(filter.black_only() ? halftone_black_table() : halftone_cmyk_table()),
      cell_(std::max(filter.screen() * view.long_edge, 0.5f)),
      origin_x_(view.origin_x),
      origin_y_(view.origin_y),
      lanes_(lanes) {
    if (filter.black_only()) {
        inks_ = {3, 0, 0, 0};
        ink_count_ = 1;
    } else {
        inks_ = {0, 1, 2, 3};
        ink_count_ = 4;
    }
    angles_ = {{{0.9659258f, 0.25881904f}, {0.25881907f, 0.9659258f}, {1.0f, 0.0f}, {0.70710677f, 0.70710677f}}};
    offsets_ = filter.plate_offsets(view.long_edge);
    const auto& lin = srgb_to_linear_table();
    paper_ = {lin[234], lin[230], lin[216]};
    // Build the shared tables here rather than inside the first band.
    (void)halftone_threshold_order();
    (void)halftone_ink_set();
}

void HalftoneStage::stage_row(uint32_t, PixelSlice src_row, PixelSliceMut dst_row) const { copy_row(src_row, dst_row); }

void HalftoneStage::stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const {
    const uint32_t w = src.width();
    const uint32_t rows = uint32_t(dst.size() / w);
    if (rows == 0) return;
    const auto& inkset = halftone_ink_set();
    const float ts = std::clamp((cell_ - 2.0f) * 0.5f, 0.0f, 1.0f);
    const Screen screen{halftone_dot_profile().data(), halftone_threshold_order().data(), cell_, 1.5707964f / cell_,
                        ts * ts * (3.0f - 2.0f * ts), origin_x_};
    const InkRowFn ink_row = pick_ink_row(lanes_);

    Plate plates[4];
    for (uint32_t m = 0; m < ink_count_; ++m) {
        const PlateOffset o = offsets_[inks_[m]];
        plates[m] = Plate{inks_[m], o.dx, o.dy};
    }
    PlateBand band(table_, std::span<const Plate>(plates, ink_count_), src, first_row, rows);
    for (uint32_t x0 = 0; x0 < w; x0 += PlateBand::STRIP) {
        const uint32_t n = std::min(PlateBand::STRIP, w - x0);
        band.load_strip(x0, n);
        for (uint32_t k = 0; k < rows; ++k) {
            const uint32_t y = first_row + k;
            const float yy = float(y) + origin_y_ + 0.5f;
            band.fill_colour(paper_, n);
            for (uint32_t m = 0; m < ink_count_; ++m) {
                const uint32_t h = inks_[m];
                const float py = yy - float(offsets_[h].dy);
                const float cs = angles_[h][0], sn = angles_[h][1];
                const InkLine line{band.coverage(m, y), float(offsets_[h].dx), cs, sn, py * sn, py * cs, inkset[h]};
                ink_row(screen, line, x0, n, band.colour(0), band.colour(1), band.colour(2));
            }
            band.encode(dst.data() + std::size_t(k) * w + x0, n);
        }
    }
}

// ---- factory -------------------------------------------------------------------

const FilterSchema& HalftoneFactory::schema() const {
    static const FilterSchema s = build_halftone_schema();
    return s;
}

Result<FilterBox, CoreError> HalftoneFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const bool black_only = param_select(s, params, "inks") == "black";
    const float screen = float(std::clamp(param_number(s, params, "screen") / 100.0, 0.001, 0.1));
    const float misregister = float(std::clamp(param_number(s, params, "misregister") / 100.0, 0.0, 1.0)) * 0.003f;
    return make_filter<HalftoneFilter>(screen, misregister, black_only);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(halftone, HalftoneFactory)
