/*
 * Imitates lateral chromatic aberration by sampling the red and blue channels at positions scaled
 * toward or away from the frame centre, while green passes through. prepare turns amount into a
 * corner shift in render pixels, at most 3% of the long edge, and each signed channel factor into
 * a scale. ChromaticStage then samples bilinearly in whole-frame coordinates, and margin reports
 * how far outside a region those samples can reach. When both shifts are under 0.01 px, margin
 * returns 0 and prepare returns an identity stage.
 */
#include "core/filters/chromatic.h"

#include <algorithm>
#include <cmath>

#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_chromatic_schema() {
    using namespace schema;
    return filter("chromatic", 3, "ca")
        .add(group("aberration", "caGroup",
                   {
                       slider("amount", "caAmount", 0, 100, 1, 50, SliderUnit::Percent).with_hint(),
                       slider("red", "caRed", -100, 100, 1, 100, SliderUnit::Percent, Signed).with_hint(),
                       slider("blue", "caBlue", -100, 100, 1, -100, SliderUnit::Percent, Signed).with_hint(),
                   }));
}

// The largest corner shift in render pixels.
float corner_shift(float amount, float long_edge) noexcept { return amount * 0.03f * long_edge; }

bool below_visible(float red, float blue, float s) noexcept {
    return std::fabs(red) * s < 0.01f && std::fabs(blue) * s < 0.01f;
}

// One axis of a bilinear read at s, already clamped to [0, n - 1] (or NaN):
// the lower index, its clamped neighbour and the weight. There truncation is
// the floor (sat_cast reads NaN as 0 either way).
struct Tap {
    uint32_t i0, i1;
    float f;
};

inline Tap tap(float s, uint32_t n) noexcept {
    const uint32_t i0 = sat_cast<uint32_t>(s);
    return {i0, std::min(i0 + 1, n - 1), s - float(i0)};
}

// One channel (byte offset k of Rgb) sampled bilinearly between rows r0, r1.
inline uint8_t sample_channel(const uint8_t* r0, const uint8_t* r1, const Tap& x, float fy, std::size_t k) noexcept {
    // A three-byte stride plus offset k addresses one channel of a packed Rgb row: 0 for red, 2
    // for blue.
    const float p00 = r0[x.i0 * 3 + k], p10 = r0[x.i1 * 3 + k];
    const float p01 = r1[x.i0 * 3 + k], p11 = r1[x.i1 * 3 + k];
    const float top = p00 + (p10 - p00) * x.f;
    const float bottom = p01 + (p11 - p01) * x.f;
    return scale255_to_code(top + (bottom - top) * fy);
}

}  // namespace

uint32_t ChromaticFilter::margin(float long_edge) const {
    const float s = corner_shift(amount_, long_edge);
    if (below_visible(red_, blue_, s)) return 0;
    // The margin is the largest channel shift, rounded up, plus 2 px to cover the bilinear
    // neighbour; e.g. s = 15 with red at 1 gives 17.
    return sat_cast<uint32_t>(std::ceil(s * std::max(std::fabs(red_), std::fabs(blue_)))) + 2u;
}

Result<StageBox, CoreError> ChromaticFilter::prepare(const RgbImage&, const RenderView& view) const {
    const float s = corner_shift(amount_, view.long_edge);
    if (below_visible(red_, blue_, s)) return make_stage<ChromaticIdentityStage>();
    const float cx = view.full_width * 0.5f;
    const float cy = view.full_height * 0.5f;
    const float fw = view.full_width, fh = view.full_height;
    // Clamping to 1 keeps a tiny frame from making the divisions below blow up.
    const float half_diagonal = std::max(0.5f * std::sqrt(fw * fw + fh * fh), 1.0f);
    // Sample positions are multiplied by this scale about the centre. For a 1000×750 frame at
    // amount 0.5, s = 15 and the half diagonal is 625, so red at +1 gives 1 / 1.024 ≈ 0.977. The
    // corner then samples about 15 px nearer the centre, spreading red outward.
    const float scale_red = 1.0f / (red_ * s / half_diagonal + 1.0f);
    const float scale_blue = 1.0f / (blue_ * s / half_diagonal + 1.0f);
    return make_stage<ChromaticStage>(cx, cy, view.origin_x, view.origin_y, scale_red, scale_blue);
}

// Positions are scaled in whole-frame coordinates and only then moved into
// the rendered area: with whole-pixel origins that last subtraction is exact,
// so a region gives bit for bit the samples of the whole render.
void ChromaticStage::stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const {
    const uint32_t w = src.width(), h = src.height();
    const float max_x = float(w - 1), max_y = float(h - 1);
    // dst holds whole rows of width w, starting at first_row.
    const std::size_t rows = dst.size() / w;
    for (std::size_t k = 0; k < rows; ++k) {
        const uint32_t y = first_row + uint32_t(k);
        const PixelSlice srow = src.row(y);
        Rgb* out = dst.data() + k * w;
        // The pixel centre (+0.5) in whole-frame coordinates, measured from the frame centre; the
        // same offset serves both channels.
        const float oy = (float(y) + origin_y_) + 0.5f - centre_y_;
        // Clamping to the first and last rows repeats edge pixels wherever a scaled position falls
        // outside the source.
        const Tap ty_r = tap(std::clamp((oy * scale_red_ + centre_y_ - 0.5f) - origin_y_, 0.0f, max_y), h);
        const Tap ty_b = tap(std::clamp((oy * scale_blue_ + centre_y_ - 0.5f) - origin_y_, 0.0f, max_y), h);
        const auto* red0 = reinterpret_cast<const uint8_t*>(src.row(ty_r.i0).data());
        const auto* red1 = reinterpret_cast<const uint8_t*>(src.row(ty_r.i1).data());
        const auto* blue0 = reinterpret_cast<const uint8_t*>(src.row(ty_b.i0).data());
        const auto* blue1 = reinterpret_cast<const uint8_t*>(src.row(ty_b.i1).data());
        for (uint32_t x = 0; x < w; ++x) {
            const float ox = (float(x) + origin_x_) + 0.5f - centre_x_;
            const Tap tx_r = tap(std::clamp((ox * scale_red_ + centre_x_ - 0.5f) - origin_x_, 0.0f, max_x), w);
            const Tap tx_b = tap(std::clamp((ox * scale_blue_ + centre_x_ - 0.5f) - origin_x_, 0.0f, max_x), w);
            // Green is copied from the source pixel unchanged, so only red and blue move.
            out[x] = Rgb{sample_channel(red0, red1, tx_r, ty_r.f, 0), srow[x].g,
                         sample_channel(blue0, blue1, tx_b, ty_b.f, 2)};
        }
    }
}

const FilterSchema& ChromaticFactory::schema() const {
    static const FilterSchema s = build_chromatic_schema();
    return s;
}

Result<FilterBox, CoreError> ChromaticFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const float amount = float(param_number(s, params, "amount") / 100.0);
    const float red = float(param_number(s, params, "red") / 100.0);
    const float blue = float(param_number(s, params, "blue") / 100.0);
    return make_filter<ChromaticFilter>(amount, red, blue);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(chromatic, ChromaticFactory)
