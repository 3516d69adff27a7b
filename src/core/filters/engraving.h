// Engraving: the photo redrawn as parallel ink lines on light paper whose
// width follows the smoothed tone; the "engraving" style bends the lines by
// the tone, the "crosshatch" style adds a perpendicular set for dark tones.
#pragma once

#include <array>

#include "core/lowres.h"
#include "core/registry.h"

namespace karvelo {

class EngravingFilter final : public Filter {
public:
    EngravingFilter(float pitch, float angle, float bend, std::array<float, 3> ink, bool crosshatch);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    uint32_t margin(float long_edge) const override;
    MarginXY margin_xy(float long_edge) const override;
    Bounds source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    // The tone sigma in pixels and the grid factor at long edge L.
    float tone_sigma(float long_edge) const noexcept { return 0.35f * pitch_ * long_edge; }
    uint32_t grid_factor(float long_edge) const noexcept;

    float pitch() const noexcept { return pitch_; }
    float angle() const noexcept { return angle_; }
    float bend() const noexcept { return bend_; }
    const std::array<float, 3>& ink() const noexcept { return ink_; }
    const std::array<float, 3>& paper() const noexcept { return paper_; }
    bool crosshatch() const noexcept { return crosshatch_; }

private:
    float pitch_, angle_, bend_;
    std::array<float, 3> ink_;
    std::array<float, 3> paper_;
    bool crosshatch_;
};

class EngravingStage final : public Stage {
public:
    EngravingStage(LowresGrid grid, Plane tone, const EngravingFilter& filter, const RenderView& view);
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;

    float period() const noexcept { return period_; }

private:
    float mark(float w, float phase) const noexcept;

    LowresGrid grid_;
    Plane tone_;
    const EngravingFilter& filter_;
    float dir1_x_, dir1_y_, dir2_x_, dir2_y_;
    float period_;
    float origin_x_, origin_y_;
    float fade_;
};

class EngravingFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "engraving"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
