// orton: the darkroom sandwich glow. A sharp and a blurred overexposed copy
// of the frame are multiplied and mixed over the photo, on the encoded
// values scaled to 0..1 (no linear light).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/filter.h"
#include "core/params.h"
#include "core/registry.h"

namespace karvelo {

FilterSchema build_orton_schema();

class OrtonFilter final : public Filter {
public:
    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    uint32_t margin(float long_edge) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    float sigma(float long_edge) const noexcept { return long_edge * radius; }
    uint32_t factor(float long_edge) const noexcept;

    std::array<float, 256> exposure_curve{};  // 1 - (1 - i / 255)^(2^exposure)
    float radius = 0.01f;
    float strength = 0.6f;
};

class OrtonFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "orton"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
