#include "core/filters/risograph.h"

#include <algorithm>
#include <cmath>

#include "core/colour.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

constexpr uint32_t PAPER = 243u | 239u << 8 | 229u << 16;
constexpr std::array<float, 3> PAPER_LINEAR{0.8962694f, 0.8631573f, 0.7835379f};

constexpr uint32_t pack(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }

struct RisoPalette {
    uint32_t count;
    uint32_t inks[3];
};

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
    return build_separation_table(uint32_t(inks.size()), [&](float r, float g, float b, std::span<float> out) {
        const std::array<float, 3> target{srgb_decode_unit(r) / PAPER_LINEAR[0], srgb_decode_unit(g) / PAPER_LINEAR[1],
                                          srgb_decode_unit(b) / PAPER_LINEAR[2]};
        const std::vector<float> c = separate_inks(inks, target);
        std::copy(c.begin(), c.end(), out.begin());
    });
}

}  // namespace

std::vector<InkTransmittance> riso_ink_absorbance(uint8_t palette) {
    const RisoPalette& p = PALETTES[palette & 3];
    std::vector<InkTransmittance> out;
    for (uint32_t k = 0; k < p.count; ++k) out.push_back(ink_absorbance(p.inks[k], PAPER));
    return out;
}

const SeparationTable& riso_separation_table(uint8_t palette) {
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
    paper_ = {lin[243], lin[239], lin[229]};
}

void RisographFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

uint32_t RisographFilter::margin(float long_edge) const {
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

RisographStage::RisographStage(const RisographFilter& filter, const RenderView& view)
    : offsets_(filter.plate_offsets(view.long_edge)),
      filter_(filter),
      table_(riso_separation_table(filter.palette())),
      origin_x_(view.origin_x),
      origin_y_(view.origin_y),
      inv_dot_(1.0f / std::max(view.long_edge * filter.dot(), 0.001f)) {
    (void)riso_noise_rank_table();
}

void RisographStage::stage_row(uint32_t, PixelSlice src_row, PixelSliceMut dst_row) const { copy_row(src_row, dst_row); }

void RisographStage::stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const {
    const uint32_t w = src.width();
    const int64_t wmax = int64_t(w) - 1, hmax = int64_t(src.height()) - 1;
    const std::size_t rows = dst.size() / w;
    const auto& rank = riso_noise_rank_table();
    const auto& inks = filter_.inks();
    const float density = filter_.density(), grain = filter_.grain();
    const std::array<float, 3>& paper = filter_.paper();

    for (std::size_t k = 0; k < rows; ++k) {
        const int64_t y = int64_t(first_row) + int64_t(k);
        const float yy = (float(y) + origin_y_ + 0.5f) * inv_dot_;
        Rgb* out = dst.data() + k * w;
        for (uint32_t x = 0; x < w; ++x) {
            const float xx = (float(x) + origin_x_ + 0.5f) * inv_dot_;
            float col[3] = {paper[0], paper[1], paper[2]};
            for (std::size_t n = 0; n < inks.size(); ++n) {
                const InkTransmittance& t = inks[n];
                const int64_t sx = std::clamp(int64_t(x) - offsets_[n][0], int64_t(0), wmax);
                const int64_t sy = std::clamp(y - offsets_[n][1], int64_t(0), hmax);
                const Rgb p = src.row(uint32_t(sy))[std::size_t(sx)];
                const float c = std::clamp(sample_separation(table_, p.r, p.g, p.b, uint32_t(n)) * density, 0.0f, 1.0f);
                float f[3];
                for (int ch = 0; ch < 3; ++ch) f[ch] = 1.0f - c + c * t[std::size_t(ch)];
                if (grain > 0.0f) {
                    const float cs = SCREEN_DIR[n][0], sn = SCREEN_DIR[n][1];
                    const float u = xx * cs - yy * sn;
                    const float v = yy * cs + xx * sn;
                    const uint32_t seed = 108u + 17u * uint32_t(n);
                    const float na = value_noise_2d(u, v, seed - 7u);
                    const float nb = value_noise_2d(2.03f * u + 0.5f, 2.03f * v + 0.5f, seed);
                    const float q = std::clamp(((nb * 0.5f + na) / 1.5f + 1.0f) * 0.5f, 0.0f, 1.0f) * 4096.0f;
                    const uint32_t i = std::min<uint32_t>(sat_cast<uint32_t>(std::floor(q)), 4095u);
                    const float th = rank[i] + (q - float(i)) * (rank[i + 1] - rank[i]);
                    for (int ch = 0; ch < 3; ++ch) {
                        const float b = c > th ? t[std::size_t(ch)] : 1.0f;
                        f[ch] = f[ch] + grain * (b - f[ch]);
                    }
                }
                col[0] *= f[0];
                col[1] *= f[1];
                col[2] *= f[2];
            }
            out[x] = Rgb{linear_to_srgb8(col[0]), linear_to_srgb8(col[1]), linear_to_srgb8(col[2])};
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
    const uint8_t palette = pal == "red_aqua" ? 1 : pal == "yellow_pink_blue" ? 2 : pal == "green_orange" ? 3 : 0;
    auto pct = [&](std::string_view id) { return float(param_number(s, params, id) / 100.0); };
    return make_filter<RisographFilter>(palette, pct("density"), pct("grain"), pct("dot"), pct("misreg"));
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(risograph, RisographFactory)
