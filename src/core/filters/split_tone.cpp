/*
 * Tints shadows and highlights with separate OKLab a/b offsets while keeping lightness. The
 * constructor turns hues and strengths into offset vectors and a pivot lightness from the balance.
 * row_op converts chunks of pixels to OKLab and blends the two offsets by lightness around the
 * pivot. It fades the tint near black and white, and converts back only the pixels that actually
 * change. The factory divides percent parameters by 100, and prepare wraps the filter as a point
 * stage.
 */
#include "core/filters/split_tone.h"

#include <algorithm>
#include <cmath>

#include "core/colour.h"
#include "core/oklab_batch.h"

namespace karvelo {

namespace {

FilterSchema build_split_tone_schema() {
    using namespace schema;
    using J = nlohmann::json;
    // Builds a preset's parameter list: shadow hue and strength, light hue and strength, then
    // balance.
    auto tones = [](int sh, int ss, int lh, int ls, int bal) {
        return std::vector<std::pair<std::string, J>>{{"shadow_hue", J(sh)}, {"shadow_sat", J(ss)},
                                                      {"light_hue", J(lh)},  {"light_sat", J(ls)},
                                                      {"balance", J(bal)}};
    };
    return filter("split_tone", 1, "spl")
        .add(group("shadows", "splShadows",
                   {
                       hue("shadow_hue", "splHue", 200,
                           {{"chipTeal", 200}, {"chipBlue", 240}, {"chipGreen", 150}, {"chipPurple", 300}}),
                       slider("shadow_sat", "splSat", 0, 100, 1, 30, SliderUnit::Percent).with_hint(),
                   }))
        .add(group("lights", "splLights",
                   {
                       hue("light_hue", "splHue", 55,
                           {{"chipOrange", 55}, {"chipGold", 80}, {"chipPeach", 35}, {"chipRose", 0}}),
                       slider("light_sat", "splSat", 0, 100, 1, 30, SliderUnit::Percent).with_hint(),
                   }))
        .add(group("balance", "splBalanceGroup",
                   {
                       slider("balance", "splBalance", -100, 100, 1, 0, SliderUnit::Percent, Signed).with_hint(),
                   }))
        .add(preset("teal_orange", "splPresetTealOrange", tones(200, 45, 55, 40, 0)))
        .add(preset("vintage", "splPresetVintage", tones(150, 20, 80, 30, 10)))
        .add(preset("cold_warm", "splPresetColdWarm", tones(240, 35, 45, 35, 0)))
        .add(preset("dusk", "splPresetDusk", tones(300, 30, 40, 40, -10)));
}

// e1 must be greater than e0, since equal edges would divide by zero; every call here passes
// increasing edges.
inline float smoothstep(float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

}  // namespace

SplitToneFilter::SplitToneFilter(float shadow_hue, float shadow_sat, float light_hue, float light_sat,
                                 float balance) {
    // Degrees are converted to radians, and a full-strength tint is an OKLab chroma of 0.1. Hue
    // 200 at strength 0.3 gives chroma 0.03, a ≈ -0.0282 and b ≈ -0.0103.
    const float hs = shadow_hue * 0.017453292f;
    const float cs = shadow_sat * 0.1f;
    shadow_a_ = cs * std::cos(hs);
    shadow_b_ = cs * std::sin(hs);
    const float hl = light_hue * 0.017453292f;
    const float cl = light_sat * 0.1f;
    light_a_ = cl * std::cos(hl);
    light_b_ = cl * std::sin(hl);
    // Balance 0 puts the pivot at 0.5, +1 at 0.25 and -1 at 0.75. A positive balance lowers the
    // pivot, so more tones take the light tint.
    pivot_ = balance * -0.25f + 0.5f;
}

void SplitToneFilter::row_op(PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    // The shadow-to-light blend runs over ±0.25 around the pivot; a pivot of 0.5 blends over L
    // 0.25..0.75.
    const float lo = pivot_ - 0.25f, hi = pivot_ + 0.25f;
    const auto& lin = srgb_to_linear_table();
    // In chunks, converted in batches: the pixels that get a tint are gathered
    // and converted back together; the others are copied. Each chunk is read
    // whole before any of it is written, so src and dst may be the same row.
    constexpr std::size_t CHUNK = 256;
    float r[CHUNK], g[CHUNK], b[CHUNK], L[CHUNK], A[CHUNK], B[CHUNK];
    Rgb tinted[CHUNK];
    // Positions in the chunk, always below CHUNK = 256, so 16 bits suffice.
    uint16_t at[CHUNK];
    for (std::size_t base = 0; base < n; base += CHUNK) {
        const std::size_t m = std::min(CHUNK, n - base);
        for (std::size_t i = 0; i < m; ++i) {
            const Rgb p = src[base + i];
            r[i] = lin[p.r];
            g[i] = lin[p.g];
            b[i] = lin[p.b];
        }
        linear_srgb_to_oklab_n(r, g, b, L, A, B, m);
        std::size_t k = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const float l = L[i];
            const float w = smoothstep(lo, hi, l);
            // The envelope rises over L 0..0.12 and falls over 0.9..1, so pure black and white
            // stay untinted.
            const float env = smoothstep(0.0f, 0.12f, l) * (1.0f - smoothstep(0.9f, 1.0f, l));
            const float da = env * ((1.0f - w) * shadow_a_ + w * light_a_);
            const float db = env * ((1.0f - w) * shadow_b_ + w * light_b_);
            // Pixels with a negligible offset keep their original bytes instead of taking a lossy
            // round trip.
            if (std::fabs(da) + std::fabs(db) < 0.00001f) {
                tinted[i] = src[base + i];
                continue;
            }
            // The linear r, g, b arrays were already consumed into L, A, B, so they are reused as
            // packed OKLab input. k never exceeds i.
            r[k] = l;
            g[k] = A[i] + da;
            b[k] = B[i] + db;
            at[k] = uint16_t(i);
            ++k;
        }
        Rgb converted[CHUNK];
        oklab_to_srgb8_n(r, g, b, converted, k);
        for (std::size_t j = 0; j < k; ++j) tinted[at[j]] = converted[j];
        std::copy(tinted, tinted + m, dst.data() + base);
    }
}

Result<StageBox, CoreError> SplitToneFilter::prepare(const RgbImage&, const RenderView&) const {
    return point_stage(*this);
}

const FilterSchema& SplitToneFactory::schema() const {
    static const FilterSchema s = build_split_tone_schema();
    return s;
}

Result<FilterBox, CoreError> SplitToneFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    // Hues stay in degrees; strengths and balance go from percent to fractions.
    const float sh = float(param_number(s, params, "shadow_hue"));
    const float ss = float(param_number(s, params, "shadow_sat") / 100.0);
    const float lh = float(param_number(s, params, "light_hue"));
    const float ls = float(param_number(s, params, "light_sat") / 100.0);
    const float bal = float(param_number(s, params, "balance") / 100.0);
    return make_filter<SplitToneFilter>(sh, ss, lh, ls, bal);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(split_tone, SplitToneFactory)
