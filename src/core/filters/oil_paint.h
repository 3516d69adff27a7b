// Oil paint: flat strokes with kept edges. Each pixel mixes the mean colours
// of the four square windows it is a corner of, favouring the calmest one.
#pragma once

#include "core/registry.h"

namespace karvelo {

struct AreaSums {
    uint64_t r = 0, g = 0, b = 0, luma = 0, luma2 = 0;
};

class OilPaintFilter final : public Filter {
public:
    OilPaintFilter(float radius, int32_t sharpness) noexcept : radius_(radius), sharpness_(sharpness) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    uint32_t margin(float long_edge) const override;
    MarginXY margin_xy(float long_edge) const override;
    Bounds source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    // The window radius in pixels at long edge L, at least 1.
    uint32_t radius_px(float long_edge) const noexcept;
    int32_t sharpness() const noexcept { return sharpness_; }

private:
    float radius_;
    int32_t sharpness_;
};

class OilPaintStage final : public Stage {
public:
    OilPaintStage(uint64_t radius, int32_t sharpness) noexcept : radius_(radius), sharpness_(sharpness) {}
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;
    uint32_t band_rows() const override;
    void stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const override;

private:
    uint64_t radius_;
    int32_t sharpness_;
};

class OilPaintFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "oil_paint"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
