// pro_mist: a diffusion filter in front of the lens. A share of the light
// leaves each point and spreads into a soft halo (a narrow plus a wide
// Gaussian); "black" spreads mostly the highlights and keeps the shadows
// deep, "white" spreads all light. Light is conserved.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/filter.h"
#include "core/params.h"
#include "core/registry.h"

namespace karvelo {

FilterSchema build_pro_mist_schema();

class ProMistFilter final : public Filter {
public:
    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    uint32_t margin(float long_edge) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    // Wide sigma in render pixels and the cell size chosen from it.
    float wide_sigma(float long_edge) const noexcept { return long_edge * radius; }
    uint32_t factor(float long_edge) const noexcept;

    float mix = 0.3f;
    float radius = 0.02f;
    float headroom_excess = 3.0f;
    bool black = true;
};

class ProMistFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "pro_mist"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
