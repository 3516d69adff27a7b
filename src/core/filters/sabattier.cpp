// sabattier: solarisation. The tone curve follows its input below the
// threshold and bends back above it along a soft knee; the lines come from a
// difference of Gaussians of the luminance plane, on a grid that starts at
// the top-left of the image handed to prepare.
#include "core/filters/sabattier.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/blur.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

namespace {

constexpr float KNEE = 0.03f;
constexpr float LINE_SCALE = 0.0015f;

uint32_t line_factor(float c) noexcept {
    const uint32_t f = sat_cast<uint32_t>(std::floor(c / 4.0f));
    return std::clamp<uint32_t>(f, 1, 32);
}

inline uint8_t code_of(float v) noexcept { return unit_to_code(v); }

class SabattierStage final : public Stage {
public:
    SabattierStage(const SabattierFilter& f, std::optional<LowresGrid> grid, FloatBuffer dog)
        : filter_(f), grid_(std::move(grid)), dog_(std::move(dog)) {}

    void stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const override {
        if (!grid_) {
            filter_.row_op(src, dst);
            return;
        }
        const RowTap rt = grid_->row_tap(y);
        const float gain = 0.5f * filter_.line_strength;
        const std::size_t n = std::min(src.size(), dst.size());
        for (std::size_t x = 0; x < n; ++x) {
            std::array<float, 3> v = filter_.tone(src[x]);
            const float d = sample_lowres(*grid_, dog_.data(), uint32_t(x), rt);
            const float line = gain * std::min(6.0f * std::fabs(d), 1.0f);
            dst[x] = Rgb{code_of(v[0] + line), code_of(v[1] + line), code_of(v[2] + line)};
        }
    }

private:
    const SabattierFilter& filter_;
    std::optional<LowresGrid> grid_;
    FloatBuffer dog_;
};

}  // namespace

FilterSchema build_sabattier_schema() {
    using namespace schema;
    return filter("sabattier", 1, "sab")
        .add(group("flash", "sabGroup",
                   {
                       slider("threshold", "sabThreshold", 0, 100, 1, 55, SliderUnit::Percent).with_hint(),
                       slider("reversal", "sabReversal", 0, 100, 1, 70, SliderUnit::Percent).with_hint(),
                       select("mode", "sabMode",
                              {SelectOption{"luma", "sabModeLuma"}, SelectOption{"channels", "sabModeChannels"}},
                              "luma")
                           .with_hint(),
                       slider("lines", "sabLines", 0, 100, 1, 40, SliderUnit::Percent).with_hint(),
                   }));
}

SabattierFilter::SabattierFilter(double threshold, double reversal, bool per_channel_, double lines)
    : line_strength(static_cast<float>(lines / 100.0)), per_channel(per_channel_) {
    const auto t = static_cast<float>(threshold / 100.0);
    const auto r = static_cast<float>(reversal / 100.0);
    const float k = 2.0f * r;
    for (int i = 0; i < 256; ++i) {
        const float x = float(i) / 255.0f;
        const float z = (x - t) / KNEE;
        const float p = z > 20.0f ? x - t : KNEE * std::log1p(std::exp(z));
        curve[std::size_t(i)] = clamp01(x - p * k);
    }
}

std::array<float, 3> SabattierFilter::tone(Rgb p) const noexcept {
    if (per_channel) return {curve[p.r], curve[p.g], curve[p.b]};
    const float Y = (0.2126f * float(p.r) + 0.7152f * float(p.g) + 0.0722f * float(p.b)) / 255.0f;
    float ratio = 1.0f;
    if (Y > 0.0f) {
        const float e = 255.0f * Y;
        const uint32_t j = std::min<uint32_t>(sat_cast<uint32_t>(e), 254);
        const float yp = curve[j] + (e - float(j)) * (curve[j + 1] - curve[j]);
        ratio = yp / Y;
    }
    return {std::min(float(p.r) / 255.0f * ratio, 1.0f), std::min(float(p.g) / 255.0f * ratio, 1.0f),
            std::min(float(p.b) / 255.0f * ratio, 1.0f)};
}

void SabattierFilter::row_op(PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    for (std::size_t x = 0; x < n; ++x) {
        const auto v = tone(src[x]);
        dst[x] = Rgb{code_of(v[0]), code_of(v[1]), code_of(v[2])};
    }
}

uint32_t SabattierFilter::margin(float long_edge) const {
    if (!(line_strength > 0.0f)) return 0;
    const float c = LINE_SCALE * long_edge;
    // The wide blur reaches its tap radius in cells, and the read-back of a
    // pixel one cell further on each side plus the pixel's own cell (the
    // radius rounds up in cells, so 9c + f pixels can fall short of it).
    const uint32_t f = line_factor(c);
    const uint64_t m = uint64_t(f) * (uint64_t(gaussian_radius(3.0f * c / float(f))) + 2);
    return uint32_t(std::min<uint64_t>(m, UINT32_MAX));
}

Result<StageBox, CoreError> SabattierFilter::prepare(const RgbImage& src, const RenderView& view) const {
    const float c = LINE_SCALE * view.long_edge;
    if (!(line_strength > 0.0f) || !(c >= 0.5f)) return make_stage<SabattierStage>(*this, std::nullopt, FloatBuffer{});
    const uint32_t f = line_factor(c);
    const uint64_t estimate = uint64_t(src.width()) * src.height() / (uint64_t(f) * f) * 12 + 12;
    return guard_alloc(estimate, [&]() -> Result<StageBox, CoreError> {
        // Cells on the frame, so that a region draws the lines of the whole.
        LowresGrid grid = LowresGrid::new_aligned(src.width(), src.height(), f, view.origin_x, view.origin_y);
        const uint32_t pw = uint32_t(grid.plane_width), ph = uint32_t(grid.plane_height);
        // Every pass over the planes runs by plane rows on the workers.
        const std::size_t cells = grid.cells();
        FloatBuffer wide = KARVELO_TRY(FloatBuffer::allocate(cells, Fill::Zero));
        reduce_luma_cells(grid, src, wide.data());
        FloatBuffer narrow = KARVELO_TRY(FloatBuffer::allocate(cells, Fill::Unspecified));
        par::for_range(ph, 1, [&](std::size_t b, std::size_t e) {
            std::copy(wide.data() + b * pw, wide.data() + e * pw, narrow.data() + b * pw);
        });
        // The two blurs run at the same time; each is the same whichever
        // worker runs it.
        const float sigmas[2] = {c / float(f), 3.0f * c / float(f)};
        const std::span<float> planes[2] = {narrow.span(), wide.span()};
        auto blurred = par::map(2, [&](std::size_t k) { return gaussian_blur_plane(planes[k], pw, ph, sigmas[k]); });
        for (auto& r : blurred) KARVELO_TRY(std::move(r));
        par::for_range(ph, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b * pw; i < e * pw; ++i) narrow[i] -= wide[i];
        });
        return make_stage<SabattierStage>(*this, std::move(grid), std::move(narrow));
    });
}

const FilterSchema& SabattierFactory::schema() const {
    static const FilterSchema s = build_sabattier_schema();
    return s;
}

Result<FilterBox, CoreError> SabattierFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const double threshold = param_number(s, params, "threshold");
    const double reversal = param_number(s, params, "reversal");
    const bool per_channel = param_select(s, params, "mode") == "channels";
    const double lines = param_number(s, params, "lines");
    return make_filter<SabattierFilter>(threshold, reversal, per_channel, lines);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(sabattier, karvelo::SabattierFactory)
