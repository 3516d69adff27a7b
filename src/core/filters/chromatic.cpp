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

// One channel (byte offset k of Rgb) sampled bilinearly at the scaled position.
inline uint8_t sample_channel(const RgbImage& src, float sx, float sy, std::size_t k) noexcept {
    const uint32_t w = src.width(), h = src.height();
    const uint32_t x0 = sat_cast<uint32_t>(std::floor(sx));
    const uint32_t y0 = sat_cast<uint32_t>(std::floor(sy));
    const uint32_t x1 = std::min(x0 + 1, w - 1);
    const uint32_t y1 = std::min(y0 + 1, h - 1);
    const float fx = sx - float(x0);
    const float fy = sy - float(y0);
    const uint8_t* r0 = reinterpret_cast<const uint8_t*>(src.row(y0).data());
    const uint8_t* r1 = reinterpret_cast<const uint8_t*>(src.row(y1).data());
    const float p00 = r0[x0 * 3 + k], p10 = r0[x1 * 3 + k];
    const float p01 = r1[x0 * 3 + k], p11 = r1[x1 * 3 + k];
    const float top = p00 + (p10 - p00) * fx;
    const float bottom = p01 + (p11 - p01) * fx;
    return scale255_to_code(top + (bottom - top) * fy);
}

}  // namespace

uint32_t ChromaticFilter::margin(float long_edge) const {
    const float s = corner_shift(amount_, long_edge);
    if (below_visible(red_, blue_, s)) return 0;
    return sat_cast<uint32_t>(std::ceil(s * std::max(std::fabs(red_), std::fabs(blue_)))) + 2u;
}

Result<StageBox, CoreError> ChromaticFilter::prepare(const RgbImage&, const RenderView& view) const {
    const float s = corner_shift(amount_, view.long_edge);
    if (below_visible(red_, blue_, s)) return make_stage<ChromaticIdentityStage>();
    const float cx = view.full_width * 0.5f;
    const float cy = view.full_height * 0.5f;
    const float fw = view.full_width, fh = view.full_height;
    const float half_diagonal = std::max(0.5f * std::sqrt(fw * fw + fh * fh), 1.0f);
    const float scale_red = 1.0f / (red_ * s / half_diagonal + 1.0f);
    const float scale_blue = 1.0f / (blue_ * s / half_diagonal + 1.0f);
    return make_stage<ChromaticStage>(cx, cy, view.origin_x, view.origin_y, scale_red, scale_blue);
}

// Positions are scaled in whole-frame coordinates and only then moved into
// the rendered area: with whole-pixel origins that last subtraction is exact,
// so a region gives bit for bit the samples of the whole render.
void ChromaticStage::stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const {
    const uint32_t w = src.width();
    const float max_x = float(w - 1), max_y = float(src.height() - 1);
    const std::size_t rows = dst.size() / w;
    for (std::size_t k = 0; k < rows; ++k) {
        const uint32_t y = first_row + uint32_t(k);
        const PixelSlice srow = src.row(y);
        Rgb* out = dst.data() + k * w;
        const float oy = (float(y) + origin_y_) + 0.5f - centre_y_;
        const float sy_r = std::clamp((oy * scale_red_ + centre_y_ - 0.5f) - origin_y_, 0.0f, max_y);
        const float sy_b = std::clamp((oy * scale_blue_ + centre_y_ - 0.5f) - origin_y_, 0.0f, max_y);
        for (uint32_t x = 0; x < w; ++x) {
            const float ox = (float(x) + origin_x_) + 0.5f - centre_x_;
            const float sx_r = std::clamp((ox * scale_red_ + centre_x_ - 0.5f) - origin_x_, 0.0f, max_x);
            const float sx_b = std::clamp((ox * scale_blue_ + centre_x_ - 0.5f) - origin_x_, 0.0f, max_x);
            out[x] = Rgb{sample_channel(src, sx_r, sy_r, 0), srow[x].g, sample_channel(src, sx_b, sy_b, 2)};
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
