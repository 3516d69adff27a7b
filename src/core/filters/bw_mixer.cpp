/*
 * Makes a monochrome pixel from a weighted sum of the raw 8-bit channel codes plus an offset,
 * rounded and clamped to one code. That code is either repeated in all three channels or looked up
 * in an optional 256-entry toning table. The factory turns the percent sliders into weights,
 * optionally divides them by their sum, and builds the table only when toning is on; the filter
 * owns it, and a null table means plain grey. The table keeps each grey code's OKLab lightness and
 * adds a small chroma along the tint hue.
 */
#include "core/filters/bw_mixer.h"

#include <algorithm>
#include <cmath>

#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_bw_mixer_schema() {
    using namespace schema;
    using J = nlohmann::json;
    auto weights = [](int r, int g, int b) {
        return std::vector<std::pair<std::string, J>>{{"wr", J(r)}, {"wg", J(g)}, {"wb", J(b)}};
    };
    return filter("bw_mixer", 1, "bw")
        .add(group("weights", "bwGroupWeights",
                   {
                       slider("wr", "bwRed", -200, 200, 1, 21, SliderUnit::Percent, Signed),
                       slider("wg", "bwGreen", -200, 200, 1, 72, SliderUnit::Percent, Signed),
                       slider("wb", "bwBlue", -200, 200, 1, 7, SliderUnit::Percent, Signed),
                       checkbox("normalize", "bwNormalize", true).with_hint(),
                       slider("k", "bwConstant", -100, 100, 1, 0, SliderUnit::Percent, Signed).with_hint(),
                   }))
        .add(group("tint", "bwGroupTint",
                   {
                       checkbox("tint_on", "bwTintOn", false).with_hint(),
                       hue("tint_hue", "bwTintHue", 40,
                           {{"chipSepia", 40}, {"chipGold", 70}, {"chipCyanotype", 215}, {"chipSelenium", 320}})
                           .shown_if("tint_on", true),
                       slider("tint_sat", "bwTintSat", 0, 100, 1, 20, SliderUnit::Percent)
                           .with_hint()
                           .shown_if("tint_on", true),
                   }))
        .add(preset("luma709", "presetLuma709", weights(21, 72, 7)))
        .add(preset("luma601", "presetLuma601", weights(30, 59, 11)))
        .add(preset("average", "presetAverage", weights(33, 33, 34)))
        .add(preset("red", "presetRed", weights(100, 0, 0)))
        .add(preset("green", "presetGreen", weights(0, 100, 0)))
        .add(preset("blue", "presetBlue", weights(0, 0, 100)))
        .add(preset("orange", "presetOrange", weights(60, 40, 0)))
        .add(preset("yellow", "presetYellow", weights(40, 60, 0)));
}

float srgb_encode(float x) { return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 0.41666666f) - 0.055f; }

}  // namespace

std::unique_ptr<BwMixerFilter::TintLut> BwMixerFilter::build_tint_lut(float hue_deg, float strength) {
    auto lut = std::make_unique<TintLut>();
    // s = strength * 0.4. Since C = s·L·(1 - L) peaks at L = 0.5, the largest chroma is s / 4 =
    // 0.1 * strength, e.g. 0.02 at the default 20%.
    const float s = strength * 0.1f * 4.0f;
    const float h = hue_deg * 0.017453292f;
    const float ch = std::cos(h), sh = std::sin(h);
    for (int i = 0; i < 256; ++i) {
        const float v = float(i) / 255.0f;
        const float lin = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
        // For a grey, OKLab lightness is the cube root of its linear value, so each code keeps its
        // own brightness.
        const float L = std::cbrt(lin);
        // Chroma is zero at L = 0 and at L = 1, so codes 0 and 255 stay black and white; code 128
        // (L ≈ 0.60) gets C ≈ 0.24·s.
        const float C = (1.0f - L) * (s * L);
        const float a = ch * C;
        const float b = C * sh;
        // OKLab to linear sRGB, plainly clamped: the chroma here is small
        // and vanishes at both ends, so no gamut search is wanted.
        const float l_ = L + 0.39633778f * a + 0.21580376f * b;
        const float m_ = L - 0.105561346f * a - 0.06385417f * b;
        const float s_ = L - 0.08948418f * a - 1.2914855f * b;
        const float l = l_ * l_ * l_, m = m_ * m_ * m_, q = s_ * s_ * s_;
        const float rgb[3] = {
            4.0767417f * l - 3.3077116f * m + 0.23096994f * q,
            -1.268438f * l + 2.6097574f * m - 0.34131938f * q,
            -0.0041960864f * l - 0.7034186f * m + 1.7076147f * q,
        };
        uint8_t out[3];
        for (int c = 0; c < 3; ++c) out[c] = unit_to_code(srgb_encode(clamp01(rgb[c])));
        (*lut)[std::size_t(i)] = Rgb{out[0], out[1], out[2]};
    }
    return lut;
}

BwMixerFilter::BwMixerFilter(float wr, float wg, float wb, float offset, std::unique_ptr<TintLut> tint)
    : tint_lut_(std::move(tint)), wr_(wr), wg_(wg), wb_(wb), offset_(offset) {}

void BwMixerFilter::row_op(PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    const float wr = wr_, wg = wg_, wb = wb_, off = offset_;
    const TintLut* lut = tint_lut_.get();
    for (std::size_t i = 0; i < n; ++i) {
        const Rgb p = src[i];
        // The weights act on the codes themselves, not on linear light, so the sum is already in
        // code units; the +0.5 makes the truncation below round to nearest. With the 21/72/7
        // default, pure red gives 53.55 + 0.5, which becomes code 54.
        const float g = ((float(p.r) * wr + float(p.g) * wg) + float(p.b) * wb) + off + 0.5f;
        const uint8_t y = g <= 0.0f ? 0 : (g >= 255.0f ? 255 : uint8_t(g));  // NaN cannot arise here
        // A null table means no toning, so the grey code fills all three channels.
        dst[i] = lut ? (*lut)[y] : Rgb{y, y, y};
    }
}

Result<StageBox, CoreError> BwMixerFilter::prepare(const RgbImage&, const RenderView&) const {
    return point_stage(*this);
}

const FilterSchema& BwMixerFactory::schema() const {
    static const FilterSchema s = build_bw_mixer_schema();
    return s;
}

Result<FilterBox, CoreError> BwMixerFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const double wr = param_number(s, params, "wr") / 100.0;
    const double wg = param_number(s, params, "wg") / 100.0;
    const double wb = param_number(s, params, "wb") / 100.0;
    const bool normalize = param_bool(s, params, "normalize");
    const double k = param_number(s, params, "k");
    const bool tint_on = param_bool(s, params, "tint_on");
    const double sum = (wr + wg) + wb;
    // Sums within 0.05 of zero are left undivided so the weights cannot blow up; e.g. red and
    // green both at 100 with normalize on become 0.5 each.
    const double div = (normalize && std::fabs(sum) > 0.05) ? sum : 1.0;
    std::unique_ptr<BwMixerFilter::TintLut> lut;
    if (tint_on) {
        const float hue = float(param_number(s, params, "tint_hue"));
        const float sat = float(param_number(s, params, "tint_sat") / 100.0);
        lut = BwMixerFilter::build_tint_lut(hue, sat);
    }
    // The constant k, given in percent of full scale, becomes an offset in codes; k = 10 adds
    // 25.5.
    return make_filter<BwMixerFilter>(
        float(wr / div), float(wg / div), float(wb / div), float(k / 100.0 * 255.0), std::move(lut));
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(bw_mixer, BwMixerFactory)
