// diffraction: star rays from the bright lights of the frame, as straight
// aperture blades make them. The lights are softened to the ray thickness,
// smeared along count / 2 directions with a profile bright at the light and
// fading to the tip, and added back in linear light; with the rainbow
// setting red rays reach farther than green, blue the least.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/filter.h"
#include "core/filters/lights.h"
#include "core/params.h"
#include "core/registry.h"

namespace karvelo {

FilterSchema build_diffraction_schema();

// Bilinear value of a plane at (x, y), cells outside the plane reading 0.
float sample_plane_bilinear(std::span<const float> plane, std::size_t width, std::size_t height, float x,
                            float y) noexcept;

class DiffractionFilter final : public Filter {
public:
    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    uint32_t margin(float long_edge) const override;
    Result<void, CoreError> analyze(const RgbImage& image) override;
    bool needs_analysis() const override { return strength > 0.0f; }
    bool adopt_analysis(Filter& earlier) noexcept override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    // Pixels per cell of the ray grid at long edge L.
    uint32_t factor(float long_edge) const noexcept;

    LightsSettings settings;
    uint32_t count = 6;
    float rotation = 0.2617994f;  // radians
    float length = 0.08f;
    float thickness = 0.001f;
    float strength = 0.3f;
    float dispersion = 0.3f;
};

class DiffractionFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "diffraction"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
