// Split toning: one tint for the shadows, another for the highlights, added
// as an OKLab chroma offset that keeps each pixel's lightness.
#pragma once

#include "core/registry.h"

namespace karvelo {

class SplitToneFilter final : public Filter {
public:
    // Hues in degrees, strengths in [0, 1], balance in [-1, 1].
    SplitToneFilter(float shadow_hue, float shadow_sat, float light_hue, float light_sat, float balance);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    float pivot() const noexcept { return pivot_; }

private:
    float shadow_a_, shadow_b_;
    float light_a_, light_b_;
    float pivot_;
};

class SplitToneFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "split_tone"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
