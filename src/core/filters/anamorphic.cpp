/*
 * Draws horizontal streaks from the frame's bright lights and adds them to the image in linear
 * light. prepare extracts a light plane on a coarse grid of cells, blurs it vertically by the
 * thickness, and runs a short core and a long exponential tail along each row of cells. When glow
 * is on, it also adds a separately blurred copy of the plane. AnamorphicStage then samples that
 * plane at every pixel and adds it, times the tint. analyze caches a median estimate in settings,
 * which a later filter of the same type can copy through adopt_analysis; a strength of zero or
 * less gives no margin and an identity stage.
 */
#include "core/filters/anamorphic.h"

#include <algorithm>
#include <cmath>

#include "core/alloc.h"
#include "core/colour.h"
#include "core/lowres.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

namespace {

class AnamorphicStage final : public Stage {
public:
    AnamorphicStage(LowresGrid grid, Plane plane, const AnamorphicFilter& filter)
        : grid_(std::move(grid)), plane_(std::move(plane)), filter_(filter) {}

    void stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const override {
        // Fetched once per row and reused for every pixel's sample below.
        const RowTap rt = grid_.row_tap(y);
        const auto& lin = srgb_to_linear_table();
        const auto& tint = filter_.tint;
        const std::size_t n = std::min(src.size(), dst.size());
        for (std::size_t x = 0; x < n; ++x) {
            const Rgb p = src[x];
            const float I = sample_lowres(grid_, plane_.data(), uint32_t(x), rt);
            // This test is true for zero, negative and NaN intensities, so those pixels pass
            // through unchanged.
            if (!(I > 0.0f)) {
                dst[x] = p;
                continue;
            }
            dst[x] = Rgb{linear_to_srgb8(tint[0] * I + lin[p.r]), linear_to_srgb8(tint[1] * I + lin[p.g]),
                         linear_to_srgb8(tint[2] * I + lin[p.b])};
        }
    }

private:
    LowresGrid grid_;
    Plane plane_;
    // Held by reference, so the filter must outlive every stage it prepares.
    const AnamorphicFilter& filter_;
};

using AnamorphicIdentityStage = IdentityStage<AnamorphicFilter>;

uint32_t ceil_u32(float v) noexcept { return sat_cast<uint32_t>(std::ceil(v)); }

}  // namespace

FilterSchema build_anamorphic_schema() {
    using namespace schema;
    return filter("anamorphic", 2, "ana")
        .add(lights_sources_group())
        .add(group("streak", "anaGroupStreak",
                   {
                       slider("length", "anaLength", 1, 100, 1, 15, SliderUnit::Percent).with_hint(),
                       slider("thickness", "anaThickness", 0.05, 1, 0.05, 0.15, SliderUnit::Percent).with_hint(),
                       slider("core", "anaCore", 0, 100, 1, 65, SliderUnit::Percent).with_hint(),
                       slider("glow", "anaGlow", 0, 100, 1, 30, SliderUnit::Percent).with_hint(),
                       slider("strength", "anaStrength", 0, 100, 1, 30, SliderUnit::Percent).with_hint(),
                       hue("hue", "anaHue", 228,
                           {{"anaChipBlue", 228}, {"anaChipCyan", 190}, {"anaChipViolet", 260}, {"anaChipAmber", 35}})
                           .with_hint(),
                       slider("saturation", "anaSat", 0, 100, 1, 95, SliderUnit::Percent).with_hint(),
                   }));
}

// HSV at value 1, then divided by its Rec. 709 luminance. Example: hue 228 and saturation 95 give
// c = 3.8, C = 0.95 and X = 0.19. Sector 3 plus 1 − C gives (0.05, 0.24, 1.0), with Y ≈ 0.254, so
// the tint is about (0.20, 0.94, 3.93).
std::array<float, 3> anamorphic_tint(float hue, float saturation) {
    float c = std::fmod(hue, 360.0f);
    if (c < 0.0f) c += 360.0f;
    c = c / 60.0f;
    const float C = std::clamp(saturation / 100.0f, 0.0f, 1.0f);
    float m = std::fmod(c, 2.0f);
    if (m < 0.0f) m += 2.0f;
    const float X = (1.0f - std::fabs(m - 1.0f)) * C;
    float r = 0, g = 0, b = 0;
    // c lies in [0, 6), so its integer part is the sector; default covers sector 5.
    switch (sat_cast<uint32_t>(c)) {
        case 0: r = C, g = X, b = 0; break;
        case 1: r = X, g = C, b = 0; break;
        case 2: r = 0, g = C, b = X; break;
        case 3: r = 0, g = X, b = C; break;
        case 4: r = X, g = 0, b = C; break;
        default: r = C, g = 0, b = X; break;
    }
    r += 1.0f - C;
    g += 1.0f - C;
    b += 1.0f - C;
    const float Y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    // The floor keeps the division finite.
    const float d = std::max(Y, 0.001f);
    return {r / d, g / d, b / d};
}

// fx = floor(length·L/80) clamped to 1..8, and fy = floor(thickness·L/4) clamped to 1..32.
// Example: L = 4000 and length 0.15 give fx = floor(7.5) = 7; thickness 0.0015 gives fy =
// floor(1.5) = 1.
AnamorphicCells AnamorphicFilter::cells(float L) const noexcept {
    const uint32_t fx = sat_cast<uint32_t>(std::floor(0.1f * length * L * 0.125f));
    const uint32_t fy = sat_cast<uint32_t>(std::floor(L * thickness * 0.25f));
    return AnamorphicCells{std::clamp<uint32_t>(fx, 1, 8), std::clamp<uint32_t>(fy, 1, 32)};
}

// The tail reaches about 5·length·L pixels and the blur about 3·thickness·L pixels. With glow on,
// they reach at least the glow blur. Example: L = 4000 with the defaults gives mx = 7 + s + 3000
// and my = 1 + s + 48. The sums are taken in 64 bits and then saturated.
MarginXY AnamorphicFilter::margin_xy(float L) const {
    if (!(strength > 0.0f)) return MarginXY{0, 0};
    const AnamorphicCells c = cells(L);
    const uint64_t s = ceil_u32(settings.size * L);
    const bool g = glow > 0.0f;
    const uint64_t mx = c.fx + s + ceil_u32(std::max(5.0f * length, g ? 0.036f : 0.0f) * L);
    const uint64_t my = c.fy + s + ceil_u32(std::max(thickness, g ? 0.004f : 0.0f) * 3.0f * L);
    return MarginXY{uint32_t(std::min<uint64_t>(mx, UINT32_MAX)), uint32_t(std::min<uint64_t>(my, UINT32_MAX))};
}

uint32_t AnamorphicFilter::margin(float L) const {
    const MarginXY m = margin_xy(L);
    return std::max(m.x, m.y);
}

Bounds AnamorphicFilter::source_rect(const Bounds& area, float L, float, float) const {
    return grow_bounds(area, margin_xy(L));
}

Result<void, CoreError> AnamorphicFilter::analyze(const RgbImage& image) {
    settings.cached_median = auto_headroom_estimate(image);
    return {};
}

// The median reads the image alone.
bool AnamorphicFilter::adopt_analysis(Filter& earlier) noexcept {
    // Copies the median even when the earlier filter has none, and reports success only if one is
    // present.
    const auto* e = dynamic_cast<const AnamorphicFilter*>(&earlier);
    if (e == nullptr) return false;
    settings.cached_median = e->settings.cached_median;
    return settings.cached_median.has_value();
}

Result<StageBox, CoreError> AnamorphicFilter::prepare(const RgbImage& src, const RenderView& view) const {
    if (!(strength > 0.0f)) return make_stage<AnamorphicIdentityStage>();
    const float L = view.long_edge;
    const AnamorphicCells c = cells(L);
    // Cells on the frame, so that a region smooths the cells of the whole.
    LowresGrid grid = LowresGrid::new_xy_aligned(src.width(), src.height(), c.fx, c.fy, view.origin_x, view.origin_y);
    const std::size_t pw = grid.plane_width, ph = grid.plane_height, n = grid.cells();
    {
        // Reserving room for two planes and freeing it at once reports an allocation failure
        // before any work is done.
        std::vector<float> probe;
        KARVELO_TRY(try_reserve(probe, 2 * n));
    }
    Plane P = KARVELO_TRY(extract_lights(settings, src, grid, L));
    const float ffx = float(c.fx), ffy = float(c.fy);
    Plane G;
    if (glow > 0.0f) {
        G = KARVELO_TRY(try_make_plane(n));
        std::copy(P.begin(), P.end(), G.begin());
        // Blur radii are given in cells, so pixel lengths are divided by the cell size.
        lights_blur_rows(G, pw, 0.012f * L / ffx);
        KARVELO_TRY(lights_blur_cols(G, pw, ph, 0.004f * L / ffy));
    }
    KARVELO_TRY(lights_blur_cols(P, pw, ph, thickness * L / ffy));
    // Per-cell decay factors; the core decays ten times faster than the tail. Example: L = 4000,
    // length 0.15 and fx = 7 give a tail of exp(−7/600) ≈ 0.988 and a core of exp(−70/600) ≈
    // 0.890.
    const float x_tail = std::exp(-ffx / (L * length));
    const float x_core = std::exp(ffx / (L * length * -0.1f));
    // The glow's share is taken out of the line, so that strength sets the total.
    const float line_gain = (1.0f - glow) * strength;
    // The streak profile of every row, SMOOTH_LANES rows at a time: a short
    // core over a long tail.
    const std::size_t blocks = (ph + SMOOTH_LANES - 1) / SMOOTH_LANES;
    par::for_range(blocks, scratch_grain(blocks), [&](std::size_t b, std::size_t e) {
        std::vector<float> scratch;
        for (std::size_t q = b; q < e; ++q) {
            const std::size_t j0 = q * SMOOTH_LANES;
            float* rows = P.data() + j0 * pw;
            // The last block may hold fewer than SMOOTH_LANES rows.
            exp_smooth_pair_lines(rows, rows, 1, pw, pw, std::min(SMOOTH_LANES, ph - j0), x_core, x_tail, scratch,
                                  [&](float core_v, float tail_v) {
                                      return (tail_v * (1.0f - core) + core_v * core) * line_gain;
                                  });
        }
    });
    if (glow > 0.0f) {
        const float glow_gain = strength * glow;
        par::for_range(n, 1 << 14, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) P[i] += G[i] * glow_gain;
        });
    }
    // The grid and plane move into the stage; the filter itself is referenced, not copied.
    return make_stage<AnamorphicStage>(std::move(grid), std::move(P), *this);
}

const FilterSchema& AnamorphicFactory::schema() const {
    static const FilterSchema s = build_anamorphic_schema();
    return s;
}

Result<FilterBox, CoreError> AnamorphicFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    auto f = std::make_unique<AnamorphicFilter>();
    f->settings = read_lights_settings(s, params);
    const double hue = param_number(s, params, "hue");
    const double sat = param_number(s, params, "saturation");
    // Percent parameters become fractions here; no further clamping is applied.
    f->length = static_cast<float>(param_number(s, params, "length") / 100.0);
    f->thickness = static_cast<float>(param_number(s, params, "thickness") / 100.0);
    f->core = static_cast<float>(param_number(s, params, "core") / 100.0);
    f->glow = static_cast<float>(param_number(s, params, "glow") / 100.0);
    f->strength = static_cast<float>(param_number(s, params, "strength") / 100.0);
    f->tint = anamorphic_tint(static_cast<float>(hue), static_cast<float>(sat));
    return FilterBox(std::move(f));
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(anamorphic, karvelo::AnamorphicFactory)
