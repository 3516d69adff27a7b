// anamorphic: long horizontal streaks from the bright lights of the frame,
// with a short bright core, a long exponential tail and an optional oval
// glow, in a lens-coating colour of luminance 1.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/filter.h"
#include "core/filters/lights.h"
#include "core/params.h"
#include "core/registry.h"

namespace karvelo {

FilterSchema build_anamorphic_schema();

// The colour of hue h (degrees) at saturation sat (percent) and value 1,
// scaled to Rec. 709 luminance 1.
std::array<float, 3> anamorphic_tint(float hue, float saturation);

// Pixels per cell of the streak grid at long edge L.
struct AnamorphicCells {
    uint32_t fx = 1;
    uint32_t fy = 1;
    friend bool operator==(const AnamorphicCells&, const AnamorphicCells&) = default;
};

class AnamorphicFilter final : public Filter {
public:
    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    uint32_t margin(float long_edge) const override;
    MarginXY margin_xy(float long_edge) const override;
    Bounds source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const override;
    Result<void, CoreError> analyze(const RgbImage& image) override;
    bool needs_analysis() const override { return strength > 0.0f; }
    bool adopt_analysis(Filter& earlier) noexcept override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    AnamorphicCells cells(float long_edge) const noexcept;

    LightsSettings settings;
    float length = 0.15f;
    float thickness = 0.0015f;
    float core = 0.65f;
    float glow = 0.3f;
    float strength = 0.3f;
    std::array<float, 3> tint{1.0f, 1.0f, 1.0f};
};

class AnamorphicFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "anamorphic"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
