// basic: exposure, contrast, hue shift and saturation in one point filter.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/filter.h"
#include "core/params.h"
#include "core/registry.h"

namespace karvelo {

FilterSchema build_basic_schema();

class BasicFilter final : public Filter {
public:
    // Slider values as read from the parameter map: stops, percent, degrees,
    // percent.
    BasicFilter(double exposure, double contrast, double hue, double saturation);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    bool hue_sat_on = false;
    float hue_cos = 1.0f;
    float hue_sin = 0.0f;
    float sat_scale = 1.0f;
    std::array<uint8_t, 256> tone_lut{};
    std::array<float, 256> tone_lin{};
};

class BasicFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "basic"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
