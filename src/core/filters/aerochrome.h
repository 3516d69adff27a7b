// aerochrome: false-colour infrared film. An infrared channel is estimated
// from green and red (brightened on foliage, darkened under clear sky) and the
// channels shift infrared to red, red to green, green to blue.
#pragma once

#include <string_view>

#include "core/filter.h"
#include "core/params.h"
#include "core/registry.h"

namespace karvelo {

FilterSchema build_aerochrome_schema();

class AerochromeFilter final : public Filter {
public:
    // Slider values in percent as read from the parameter map.
    AerochromeFilter(double wood, double ir_red, double sky, double strength, bool mono);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    float wood = 1.0f;    // Wood-effect gain, 0..2
    float ir_red = 0.3f;  // share of red in the estimate
    float sky = 0.8f;     // sky darkening
    float strength = 1.0f;
    bool mono = false;
};

class AerochromeFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "aerochrome"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
