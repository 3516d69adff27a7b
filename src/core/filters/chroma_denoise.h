// chroma_denoise: removes coloured noise blotches and keeps brightness. Each
// pixel keeps its OKLab lightness; its chroma is pulled toward a guided-filter
// prediction from lightness computed on a reduced grid aligned to the frame.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/filter.h"
#include "core/lowres.h"
#include "core/params.h"
#include "core/registry.h"

namespace karvelo {

FilterSchema build_chroma_denoise_schema();

// The neighbourhood size at one render scale.
struct ChromaDenoiseScale {
    float s = 0.0f;       // radius in pixels: long_edge * radius
    uint32_t factor = 1;  // grid cell, 1..32 px
    uint32_t box_radius;  // box radius in cells, at least 1
};

class ChromaDenoiseFilter final : public Filter {
public:
    // Slider values in percent as read from the parameter map.
    ChromaDenoiseFilter(double strength, double radius, double edges);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    uint32_t margin(float long_edge) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    ChromaDenoiseScale scale(float long_edge) const noexcept;

    float strength = 0.8f;   // share of the predicted chroma
    float radius = 0.008f;   // fraction of the long side
    float epsilon = 0.002f;  // regularisation added to the variance of L
};

class ChromaDenoiseFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "chroma_denoise"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
