#include "core/filters/diffraction.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/alloc.h"
#include "core/colour.h"
#include "core/lowres.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

namespace {

class DiffractionStage final : public Stage {
public:
    DiffractionStage(LowresGrid grid, std::array<Plane, 3> rays) : grid_(std::move(grid)), rays_(std::move(rays)) {}

    void stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const override {
        const RowTap rt = grid_.row_tap(y);
        const auto& lin = srgb_to_linear_table();
        const std::size_t n = std::min(src.size(), dst.size());
        for (std::size_t x = 0; x < n; ++x) {
            const Rgb p = src[x];
            const float vr = sample_lowres(grid_, rays_[0].data(), uint32_t(x), rt);
            const float vg = sample_lowres(grid_, rays_[1].data(), uint32_t(x), rt);
            const float vb = sample_lowres(grid_, rays_[2].data(), uint32_t(x), rt);
            if (!(vr > 0.0f) && !(vg > 0.0f) && !(vb > 0.0f)) {
                dst[x] = p;
                continue;
            }
            dst[x] = Rgb{linear_to_srgb8(std::max(vr, 0.0f) + lin[p.r]), linear_to_srgb8(std::max(vg, 0.0f) + lin[p.g]),
                         linear_to_srgb8(std::max(vb, 0.0f) + lin[p.b])};
        }
    }

private:
    LowresGrid grid_;
    std::array<Plane, 3> rays_;
};

using DiffractionIdentityStage = IdentityStage<DiffractionFilter>;

uint32_t ceil_u32(float v) noexcept { return sat_cast<uint32_t>(std::ceil(v)); }

// Row i of the frame rotated to direction (c, s), Wr cells wide.
void resample_to_ray(std::span<const float> P, std::size_t W, std::size_t H, float c, float s, std::size_t Wr,
                     std::size_t Hr, std::size_t i, float* out) {
    const float hw = float(W) / 2.0f, hh = float(H) / 2.0f;
    const float v = float(i) + 0.5f - float(Hr) / 2.0f;
    for (std::size_t j = 0; j < Wr; ++j) {
        const float u = float(j) + 0.5f - float(Wr) / 2.0f;
        out[j] = sample_plane_bilinear(P, W, H, c * u - s * v + hw - 0.5f, c * v + s * u + hh - 0.5f);
    }
}

// The ray profile of one row: a short bright core over a longer tail.
void diffraction_ray_line(std::span<float> row, std::span<float> core_line, float x_core, float x_tail) {
    std::copy(row.begin(), row.end(), core_line.begin());
    exp_smooth_line(core_line, x_core);
    exp_smooth_line(row, x_tail);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = row[i] * 0.39999998f + core_line[i] * 0.6f;
}

// Adds row y of the ray frame, turned back, times share into A.
void resample_from_ray(std::span<const float> Q, std::size_t Wr, std::size_t Hr, float c, float s, std::size_t W,
                       std::size_t H, std::size_t y, float share, float* A) {
    const float b = float(y) + 0.5f - float(H) / 2.0f;
    const float hwr = float(Wr) / 2.0f, hhr = float(Hr) / 2.0f;
    for (std::size_t x = 0; x < W; ++x) {
        const float a = float(x) + 0.5f - float(W) / 2.0f;
        A[x] += sample_plane_bilinear(Q, Wr, Hr, b * s + c * a + hwr - 0.5f, b * c - a * s + hhr - 0.5f) * share;
    }
}

}  // namespace

float sample_plane_bilinear(std::span<const float> plane, std::size_t width, std::size_t height, float x,
                            float y) noexcept {
    const float flx = std::floor(x), fly = std::floor(y);
    const int64_t x0 = sat_cast<int64_t>(flx), y0 = sat_cast<int64_t>(fly);
    const float fx = x - flx, fy = y - fly;
    const int64_t w = int64_t(width), h = int64_t(height);
    auto at = [&](int64_t cx, int64_t cy) -> float {
        if (cx < 0 || cy < 0 || cx >= w || cy >= h) return 0.0f;
        return plane[std::size_t(cy) * width + std::size_t(cx)];
    };
    const float c00 = at(x0, y0), c10 = at(x0 + 1, y0), c01 = at(x0, y0 + 1), c11 = at(x0 + 1, y0 + 1);
    const float top = c00 + (c10 - c00) * fx;
    const float bottom = c01 + (c11 - c01) * fx;
    return top + (bottom - top) * fy;
}

FilterSchema build_diffraction_schema() {
    using namespace schema;
    return filter("diffraction", 1, "dif")
        .add(lights_sources_group())
        .add(group("rays", "difGroup",
                   {
                       select("count", "difCount", {{"4", "difCount4"}, {"6", "difCount6"}, {"8", "difCount8"}}, "6")
                           .with_hint(),
                       slider("rotation", "difRotation", 0, 180, 1, 15, SliderUnit::Degrees, Wrap).with_hint(),
                       slider("length", "difLength", 1, 50, 1, 8, SliderUnit::Percent).with_hint(),
                       slider("thickness", "difThickness", 0.05, 0.5, 0.05, 0.1, SliderUnit::Percent).with_hint(),
                       slider("strength", "difStrength", 0, 100, 1, 30, SliderUnit::Percent).with_hint(),
                       slider("dispersion", "difDispersion", 0, 100, 1, 30, SliderUnit::Percent).with_hint(),
                   }));
}

uint32_t DiffractionFilter::factor(float L) const noexcept {
    const float T = thickness * L;
    const uint32_t fa = std::clamp<uint32_t>(sat_cast<uint32_t>(std::floor(0.25f * T)), 1, 32);
    const uint32_t fb = ceil_u32(L / 2048.0f);
    return std::max(fa, fb);
}

uint32_t DiffractionFilter::margin(float L) const {
    if (!(strength > 0.0f)) return 0;
    const uint64_t m = uint64_t(factor(L)) + ceil_u32(L * settings.size) +
                       ceil_u32((dispersion * 0.25f + 1.0f) * (length * L) * 4.0f);
    return uint32_t(std::min<uint64_t>(m, UINT32_MAX));
}

Result<void, CoreError> DiffractionFilter::analyze(const RgbImage& image) {
    settings.cached_median = auto_headroom_estimate(image);
    return {};
}

Result<StageBox, CoreError> DiffractionFilter::prepare(const RgbImage& src, const RenderView& view) const {
    if (!(strength > 0.0f)) return make_stage<DiffractionIdentityStage>();
    const float L = view.long_edge;
    const uint32_t f = factor(L);
    LowresGrid grid = LowresGrid::create(src.width(), src.height(), f);
    const std::size_t W = grid.plane_width, H = grid.plane_height, n = grid.cells();
    {
        std::vector<float> probe;
        KARVELO_TRY(try_reserve(probe, 8 * n));
    }
    Plane P = KARVELO_TRY(extract_lights(settings, src, grid, L));
    const float ff = float(f);
    const float sigma = thickness * L / ff;
    lights_blur_rows(P, W, sigma);
    KARVELO_TRY(lights_blur_cols(P, W, H, sigma));

    const uint32_t lines = std::max<uint32_t>(count / 2, 1);
    const float share = strength / float(lines);
    const float span = L * length;
    const float lens[3] = {std::max((1.0f + 0.25f * dispersion) * span / ff, 0.5f), std::max(span / ff, 0.5f),
                           std::max((1.0f - 0.25f * dispersion) * span / ff, 0.5f)};
    std::array<Plane, 3> acc;
    for (Plane& A : acc) A = KARVELO_TRY(try_make_vector<float>(n));

    constexpr float PI = 3.14159265f;
    for (uint32_t k = 0; k < lines; ++k) {
        const float theta = float(k) * PI / float(lines) + rotation;
        const float c = std::cos(theta), s = std::sin(theta);
        const std::size_t Wr = std::size_t(ceil_u32(std::fabs(c) * float(W) + std::fabs(s) * float(H))) + 2;
        const std::size_t Hr = std::size_t(ceil_u32(std::fabs(s) * float(W) + std::fabs(c) * float(H))) + 2;
        Plane Q = KARVELO_TRY(try_make_vector<float>(Wr * Hr));
        par::for_range(Hr, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) resample_to_ray(P, W, H, c, s, Wr, Hr, i, Q.data() + i * Wr);
        });
        Plane Qc = KARVELO_TRY(try_make_vector<float>(Wr * Hr));
        for (std::size_t ch = 0; ch < 3; ++ch) {
            const float l = lens[ch];
            const float x_core = std::exp(-1.0f / (l * 0.15f));
            const float x_tail = std::exp(-1.0f / l);
            std::copy(Q.begin(), Q.end(), Qc.begin());
            par::for_range(Hr, 1, [&](std::size_t b, std::size_t e) {
                std::vector<float> core_line(Wr);
                for (std::size_t i = b; i < e; ++i)
                    diffraction_ray_line(std::span<float>(Qc.data() + i * Wr, Wr), core_line, x_core, x_tail);
            });
            Plane& A = acc[ch];
            par::for_range(H, 1, [&](std::size_t b, std::size_t e) {
                for (std::size_t y = b; y < e; ++y) resample_from_ray(Qc, Wr, Hr, c, s, W, H, y, share, A.data() + y * W);
            });
        }
    }
    return make_stage<DiffractionStage>(std::move(grid), std::move(acc));
}

const FilterSchema& DiffractionFactory::schema() const {
    static const FilterSchema s = build_diffraction_schema();
    return s;
}

Result<FilterBox, CoreError> DiffractionFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    auto f = std::make_unique<DiffractionFilter>();
    f->settings = read_lights_settings(s, params);
    const std::string_view c = param_select(s, params, "count");
    uint32_t count = 0;
    const auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), count);
    f->count = (ec == std::errc() && end == c.data() + c.size()) ? count : 6;
    f->rotation = static_cast<float>(param_number(s, params, "rotation")) * 0.017453292f;
    f->length = static_cast<float>(param_number(s, params, "length") / 100.0);
    f->thickness = static_cast<float>(param_number(s, params, "thickness") / 100.0);
    f->strength = static_cast<float>(param_number(s, params, "strength") / 100.0);
    f->dispersion = static_cast<float>(param_number(s, params, "dispersion") / 100.0);
    return FilterBox(std::move(f));
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(diffraction, karvelo::DiffractionFactory)
