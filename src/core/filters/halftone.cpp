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

int32_t round_i32(float v) noexcept { return sat_cast<int32_t>(round_half_away(v)); }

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

HalftoneStage::HalftoneStage(const HalftoneFilter& filter, const RenderView& view)
    : table_(filter.black_only() ? halftone_black_table() : halftone_cmyk_table()),
      cell_(std::max(filter.screen() * view.long_edge, 0.5f)),
      origin_x_(view.origin_x),
      origin_y_(view.origin_y) {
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
    const int64_t wmax = int64_t(w) - 1, hmax = int64_t(src.height()) - 1;
    const std::size_t rows = dst.size() / w;
    const auto& order = halftone_threshold_order();
    const auto& profile = halftone_dot_profile();
    const auto& inkset = halftone_ink_set();
    const float g = 1.5707964f / cell_;
    const float ts = std::clamp((cell_ - 2.0f) * 0.5f, 0.0f, 1.0f);
    const float smooth = ts * ts * (3.0f - 2.0f * ts);

    for (std::size_t k = 0; k < rows; ++k) {
        const int64_t y = int64_t(first_row) + int64_t(k);
        const float yy = float(y) + origin_y_ + 0.5f;
        Rgb* out = dst.data() + k * w;
        for (uint32_t x = 0; x < w; ++x) {
            const float xx = float(x) + origin_x_ + 0.5f;
            float cr = paper_[0], cg = paper_[1], cb = paper_[2];
            for (uint32_t n = 0; n < ink_count_; ++n) {
                const uint32_t h = inks_[n];
                const PlateOffset o = offsets_[h];
                const int64_t sx = std::clamp(int64_t(x) - o.dx, int64_t(0), wmax);
                const int64_t sy = std::clamp(y - o.dy, int64_t(0), hmax);
                const Rgb p = src.row(uint32_t(sy))[std::size_t(sx)];
                const float cov = sample_separation(table_, p.r, p.g, p.b, h);
                float wgt;
                if (cov <= 0.002f) {
                    wgt = 0.0f;
                } else if (cov >= 0.998f) {
                    wgt = 1.0f;
                } else {
                    const float px = xx - float(o.dx), py = yy - float(o.dy);
                    const float cs = angles_[h][0], sn = angles_[h][1];
                    const float u = (px * cs + py * sn) / cell_;
                    const float v = (py * cs - px * sn) / cell_;
                    const float s = (profile_at(profile, frac1(v)) + profile_at(profile, frac1(u))) * 0.25f + 0.5f;
                    const float a = cov * 1024.0f;
                    const uint32_t j = std::min<uint32_t>(sat_cast<uint32_t>(std::floor(a)), 1023u);
                    const float th = order[j] + (a - float(j)) * (order[j + 1] - order[j]);
                    const float gu = profile_at(profile, frac1(u - 0.25f));
                    const float gv = profile_at(profile, frac1(v - 0.25f));
                    const float grad = std::sqrt(gv * gv + gu * gu);
                    const float e = std::clamp((s - th) / (std::max(grad, 0.25f) * g) + 0.5f, 0.0f, 1.0f);
                    wgt = cov + smooth * (e - cov);
                }
                const InkTransmittance& t = inkset[h];
                cr *= t[0] * wgt + (1.0f - wgt);
                cg *= t[1] * wgt + (1.0f - wgt);
                cb *= t[2] * wgt + (1.0f - wgt);
            }
            out[x] = Rgb{linear_to_srgb8(cr), linear_to_srgb8(cg), linear_to_srgb8(cb)};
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
