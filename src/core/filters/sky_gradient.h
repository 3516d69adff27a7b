// sky_gradient: removes the smooth glow of a night sky. A background model of
// per-cell medians (stars barely count), smoothed, is measured once by
// analyze; each render subtracts in linear light the part of the local
// background above a reference level, leaving clearly darker ground alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/filter.h"
#include "core/params.h"
#include "core/registry.h"

namespace karvelo {

FilterSchema build_sky_gradient_schema();

// The background model; lengths refer to the analysed image.
struct SkyBackground {
    std::vector<float> centers_x;  // centre of each cell column, increasing
    std::vector<float> centers_y;  // centre of each cell row, increasing
    std::vector<float> inv_r, inv_g, inv_b;  // 1 / max(background, 1e-5), row-major
    uint64_t tiles_x = 0;
    float long_side = 0.0f;
    std::array<float, 3> ref_rgb{};     // linear reference background
    float ref_luma = 0.0f;
    std::array<float, 3> ref_chroma{};  // ref_rgb minus ref_luma
};

// The two cells whose centres bracket a position, and the blend between them.
struct TileSpan {
    std::size_t i0 = 0;
    std::size_t i1 = 0;
    float t = 0.0f;
    friend bool operator==(const TileSpan&, const TileSpan&) = default;
};

TileSpan locate_between_centres(const std::vector<float>& centres, float v) noexcept;

// Rows per partial histogram of a cell row in fit_sky_background.
inline constexpr uint32_t SKY_HIST_BAND = 64;

// Fits the model on `image`; scale is the cell size as a fraction of its
// long side (cells of at least 8 px). The cells' pixels are counted in
// bands of band_rows rows (at least 1); the model is the same for any.
Result<SkyBackground, CoreError> fit_sky_background(float scale, bool reference_top, const RgbImage& image,
                                                    uint32_t band_rows = SKY_HIST_BAND);

class SkyGradientFilter final : public Filter {
public:
    // strength and scale in percent as read from the parameter map.
    SkyGradientFilter(double strength, double scale, bool reference_top, bool neutral);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Result<void, CoreError> analyze(const RgbImage& image) override;
    bool needs_analysis() const override { return true; }
    std::span<const std::string_view> analysis_params() const override;
    bool adopt_analysis(Filter& earlier) noexcept override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    std::optional<SkyBackground> model;
    float strength = 1.0f;
    float scale = 0.15f;
    bool reference_top = true;
    bool neutral = false;
};

class SkyGradientFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "sky_gradient"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
