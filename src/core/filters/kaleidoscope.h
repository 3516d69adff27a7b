// Kaleidoscope: one wedge of the photo repeated with mirrors around the
// frame's centre; the wedge's tip sits on a chosen spot, and reads beyond the
// photo's borders are mirrored back in.
#pragma once

#include "core/registry.h"

namespace karvelo {

// The border mirror: v folded into [0, f] as if the photo repeated mirrored.
float kaleidoscope_fold(float v, float f) noexcept;

class KaleidoscopeFilter final : public Filter {
public:
    KaleidoscopeFilter(float center_x, float center_y, float wedge, float rotate, float zoom) noexcept
        : center_x_(center_x), center_y_(center_y), wedge_(wedge), rotate_(rotate), zoom_(zoom) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Bounds source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    float center_x() const noexcept { return center_x_; }
    float center_y() const noexcept { return center_y_; }
    float wedge() const noexcept { return wedge_; }
    float rotate() const noexcept { return rotate_; }
    float zoom() const noexcept { return zoom_; }

private:
    float center_x_, center_y_, wedge_, rotate_, zoom_;
};

class KaleidoscopeStage final : public Stage {
public:
    KaleidoscopeStage(const KaleidoscopeFilter& filter, const RenderView& view) noexcept;
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;
    uint32_t band_rows() const override { return BAND_ROWS_16; }
    void stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const override;

    // The source points of the four sub-samples of every pixel of buffer row
    // y, w pixels wide (in source-buffer coordinates, before the clamp):
    // pixel x's lanes at px + 4 x and py + 4 x. scratch holds
    // MAP_SCRATCH * 4 * w floats.
    static constexpr std::size_t MAP_SCRATCH = 5;
    void map_row(uint32_t y, uint32_t w, float* scratch, float* px, float* py) const noexcept;

private:
    float pattern_x_, pattern_y_;
    float spot_x_, spot_y_;
    float full_w_, full_h_;
    float wedge_, rotate_, zoom_;
    float origin_x_, origin_y_;
};

class KaleidoscopeFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "kaleidoscope"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
