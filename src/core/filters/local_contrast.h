// local_contrast: raises (or lowers) the difference between each pixel's log
// luminance and an edge-aware base of its surroundings. The base is a guided
// filter of log2 luminance on a reduced grid aligned to the whole frame, so
// previews, regions and exports agree.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/filter.h"
#include "core/lowres.h"
#include "core/params.h"
#include "core/registry.h"

namespace karvelo {

FilterSchema build_local_contrast_schema();

// The neighbourhood size at one render scale.
struct LocalContrastScale {
    float s = 0.0f;       // radius in pixels: long_edge * radius
    uint32_t factor = 1;  // grid cell, 1..32 px
    uint32_t box_radius;  // box radius in cells, at least 1
};

class LocalContrastFilter final : public Filter {
public:
    // Slider values in percent as read from the parameter map.
    LocalContrastFilter(double amount, double radius, double edges);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    uint32_t margin(float long_edge) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    LocalContrastScale scale(float long_edge) const noexcept;

    float amount = 0.4f;   // -1..1; negative softens
    float radius = 0.03f;  // fraction of the long side
    float epsilon = 0.2f;  // regularisation, in squared stops
};

class LocalContrastFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "local_contrast"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
