// Vignette: a cos^4-style fall-off towards the corners in linear light,
// placed in whole-frame coordinates so regions and exports agree.
#pragma once

#include <array>

#include "core/registry.h"

namespace karvelo {

class VignetteFilter final : public Filter {
public:
    using Curve = std::array<float, 4097>;

    // amount in stops (positive darkens), shape in [0, 1].
    VignetteFilter(float amount, float shape, bool oval);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    // Entry i: the gain at squared normalised radius i / 4096.
    const Curve& gain_curve() const noexcept { return *gain_curve_; }
    float amount() const noexcept { return amount_; }
    bool oval() const noexcept { return oval_; }

private:
    std::unique_ptr<Curve> gain_curve_;
    float amount_;
    bool oval_;
};

class VignetteStage final : public Stage {
public:
    VignetteStage(const VignetteFilter& filter, const RenderView& view);
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;

private:
    const VignetteFilter& filter_;
    float mid_x_, mid_y_;
    float scale_x_, scale_y_;
};

using VignetteIdentityStage = IdentityStage<VignetteFilter>;

class VignetteFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "vignette"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
