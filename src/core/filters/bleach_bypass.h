// Bleach bypass: a silver (black-and-white) image laid over a desaturated
// colour image in linear light, rolled off by a soft-shouldered tone curve.
#pragma once

#include <array>

#include "core/registry.h"

namespace karvelo {

class BleachBypassFilter final : public Filter {
public:
    using Curve = std::array<float, 4097>;

    // silver and color in [0, 1], exposure in stops.
    BleachBypassFilter(float silver, float exposure, float color);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    const Curve& luma_curve() const noexcept { return *luma_curve_; }
    const Curve& tone_curve() const noexcept { return *tone_curve_; }
    float norm() const noexcept { return norm_; }

private:
    std::unique_ptr<Curve> luma_curve_;  // silver factor at luma (i / 4096)^2
    std::unique_ptr<Curve> tone_curve_;  // sRGB output at linear (i / 4096)^2 * norm
    float luma_range_ = 1.0f;
    float norm_ = 1.0f;
    float color_ = 0.0f;
};

class BleachBypassFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "bleach_bypass"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
