// Duotone: one ink on a tinted paper. The brightness of each pixel picks its
// colour on a gradient from the ink to the paper, interpolated in OKLab.
#pragma once

#include <array>
#include <cstdint>

#include "core/registry.h"

namespace karvelo {

struct DuotoneEnds {
    float ink_depth = 0.22f;  // OKLab lightness of the ink
    float ink_sat = 0.6f;     // 0..1
    float ink_hue = 265.0f;   // degrees
    float paper_light = 0.94f;
    float paper_sat = 0.5f;
    float paper_hue = 95.0f;
};

class DuotoneFilter final : public Filter {
public:
    using Gradient = std::array<Rgb, 256>;

    DuotoneFilter(const DuotoneEnds& ends, uint32_t weight);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    const Gradient& gradient() const noexcept { return *gradient_; }
    // Share of the gradient colour in 1/256 steps, 0..256.
    uint32_t weight() const noexcept { return weight_; }

private:
    std::unique_ptr<Gradient> gradient_;
    uint32_t weight_;
};

class DuotoneFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "duotone"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
